#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class MemImage;
	class SharedImage;
	class SharedImageSet;

	/// Elementary operations on the frames of an image set, chosen by "mode":
	/// - the box crop (mode 6): every frame loses `lower[k]` voxels at the low end and `upper[k]` voxels at
	///   the high end of axis k (x, y, z); stored values, value mapping and spacing stay, and the frame's
	///   matrix is moved so that every kept voxel keeps its world position;
	/// - the float copy (mode 17): every frame becomes a float image of the same size, channels, placement
	///   and spacing holding the same stored values with the same value mapping (the frame's CPU copy is
	///   read, downloaded first when only the GPU copy is current).
	/// - the pass-through (mode 7): values, pixel type and placement stay as they are; the frames of the input
	///   are left untouched, and with "createNewImage" the output is a deep copy of the input. Callers that
	///   prepare frames with it rely on nothing changing.
	/// With "createNewImage" false the frames of the input are replaced; otherwise a new set (the input's
	/// settings and components, the new frames) becomes the output.
	///
	/// Negative crop values, crops that leave no voxel on some axis and frames without a readable copy end
	/// compute with InvalidInput and change nothing; so does any other mode.
	class BasicImageProcessing : public Algorithm
	{
	public:
		enum Mode
		{
			Crop = 6,
			PassThrough = 7,
			FloatCopy = 17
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
		/// The new frames of the mode, all or none (empty after an error, which is logged).
		std::vector<std::shared_ptr<MemImage>> cropFrames();
		std::vector<std::shared_ptr<MemImage>> floatFrames();
		/// The frame's placement after the mode's change.
		Eigen::Matrix4d newMatrix(const SharedImage& frame) const;

		SharedImageSet& m_input;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
