#pragma once

#include "host/lib/CombinedParameterWrapper.h"

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// The optimisable settings of a generator as one vector; writing a vector recomputes the frames
	/// of the set once instead of once per setting.
	class GeometryGeneratorParameterWrapper : public CombinedParameterWrapper
	{
	public:
		explicit GeometryGeneratorParameterWrapper(SharedImageSet& set);
		/// A wrapper on the same set whose only child is the other wrapper.
		GeometryGeneratorParameterWrapper(GeometryGeneratorParameterWrapper&& other);

		void deserialize(const double* x) override;
		std::unique_ptr<ParameterWrapperBase> clone() const override;

		SharedImageSet& set() const { return m_set; }

	private:
		SharedImageSet& m_set;
	};
}
