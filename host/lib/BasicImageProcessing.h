#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

#include <Eigen/Core>
#include <memory>

namespace Ostrelan
{
	class SharedImageSet;

	/// Elementary operations on the frames of an image set, chosen by "mode". The one operation offered is
	/// the box crop (mode 6): every frame loses `lower[k]` voxels at the low end and `upper[k]` voxels at
	/// the high end of axis k (x, y, z); stored values, value mapping and spacing stay, and the frame's
	/// matrix is moved so that every kept voxel keeps its world position. With "createNewImage" false the
	/// frames of the input are replaced; otherwise a new set (the input's settings and components, the
	/// cropped frames) becomes the output.
	///
	/// Negative crop values, or crops that leave no voxel on some axis, end compute with InvalidInput and
	/// change nothing; so does any other mode.
	class BasicImageProcessing : public Algorithm
	{
	public:
		enum Mode
		{
			Crop = 6
		};

		explicit BasicImageProcessing(SharedImageSet& input);
		~BasicImageProcessing() override;

		/// One non-empty image set.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void setCreateNew(bool createNew) { p_createNewImage = createNew; }
		void setCropParams(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);

		void compute() override;
		OwningDataList takeOutput() override;

		Parameter<int> p_mode{"mode", Crop, this};
		Parameter<bool> p_createNewImage{"createNewImage", true, this};
		Parameter<Eigen::Vector3i> p_cropLower{"cropLower", Eigen::Vector3i::Zero(), this};
		Parameter<Eigen::Vector3i> p_cropUpper{"cropUpper", Eigen::Vector3i::Zero(), this};

	private:
		SharedImageSet& m_input;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
