#pragma once

#include "ct/reconstruction/operators/Status.h"

namespace Ostrelan
{
	class DataList;
}

namespace Ostrelan::CT
{
	/// A pipeline step that turns a list of input data into a list of output data. It holds no data, so
	/// copies copy nothing.
	class Block
	{
	public:
		Block() = default;
		Block(const Block&) {}
		Block& operator=(const Block&) { return *this; }
		virtual ~Block();

		/// A block that does not run itself answers Status::Error and changes nothing.
		virtual Status runBlock(DataList& in, DataList& out);
	};
}
