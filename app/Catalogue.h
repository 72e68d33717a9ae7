#pragma once

#include "host/lib/AlgorithmFactory.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;
	class DataList;
}

namespace Ostrelan::App
{
	/// The catalogue entry of the id, tried as given and with each factory's prefix put before it.
	const AlgorithmFactory::Descriptor* findDescriptor(const std::string& id);

	/// Small stand-in data of one kind of input list the catalogue's algorithms take (a volume, a
	/// cone-beam projection set, both, ...), with the words that name it. `describe` and
	/// `--write-settings` make an algorithm on the first of them it accepts, when no files are given.
	struct SampleInputs
	{
		std::string words;
		std::vector<std::unique_ptr<Data>> owned;
		std::vector<Data*> data() const;
	};

	/// Every kind of sample input list, the empty list first.
	std::vector<SampleInputs> sampleInputs();

	/// Loads a native data file; its data are appended to `into` and kept alive by `keep`. False with a
	/// message on `err` when the file is missing or does not load.
	bool loadNativeFile(const std::string& file, std::vector<std::unique_ptr<DataList>>& keep, std::vector<Data*>& into,
						std::ostream& err);

	/// Words for the data in a list ("volume, image set").
	std::string describeData(const DataList& data);
}
