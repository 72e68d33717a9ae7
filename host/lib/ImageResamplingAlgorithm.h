#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;

	/// Resamples every frame of an image set onto a new grid, either into a new set or in place.
	///
	/// "resamplingMode": 0 target dimensions ("targetDimensions"; same extent and placement), 1 target
	/// spacing ("targetSpacing"; same extent and placement), 2 per-frame target descriptors with their
	/// placement in the world (`setTargetDescriptors`), 3 binning by "targetBinning" (whole blocks; the
	/// remainder at the high end of an axis is dropped, spacing grows by the factor).
	/// "interpolationMode": 0 nearest, 1 linear (clamped to the edge). "reductionMode", for binning:
	/// 0 the first value of the block, 1 average, 2 maximum, 3 minimum. Values keep their pixel type and
	/// value mapping; integer results round half away from zero.
	///
	/// compute reports one progress step per target slice (after every few slices) and asks for Cancel at
	/// each report: a cancelled run ends with status Cancelled, no output and the input unchanged.
	class ImageResamplingAlgorithm : public Algorithm
	{
	public:
		enum ResamplingMode
		{
			TargetDimensions = 0,
			TargetSpacing = 1,
			TargetDescriptors = 2,
			Binning = 3
		};
		enum InterpolationMode
		{
			Nearest = 0,
			Linear = 1
		};
		enum ReductionMode
		{
			Lookup = 0,
			Average = 1,
			Maximum = 2,
			Minimum = 3
		};

		explicit ImageResamplingAlgorithm(SharedImageSet* input);

		/// Accepts a list whose first entry is a non-empty image set; creates the algorithm on it when
		/// `algorithm` is given.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		/// Target grid per frame (mode 2); a single descriptor serves every frame.
		void setTargetDescriptors(std::vector<ImageDescriptorWorld> descriptors);

		void compute() override;
		OwningDataList takeOutput() override;

		Parameter<int> p_interpolationMode{"interpolationMode", Linear, this};
		Parameter<int> p_resamplingMode{"resamplingMode", TargetSpacing, this};
		Parameter<int> p_reductionMode{"reductionMode", Average, this};
		Parameter<bool> p_createNewImage{"createNewImage", true, this};
		Parameter<Eigen::Vector3i> p_targetBinning{"targetBinning", Eigen::Vector3i(2, 2, 2), this};
		Parameter<Eigen::Vector3d> p_targetSpacing{"targetSpacing", Eigen::Vector3d(1, 1, 1), this};
		Parameter<Eigen::Vector3i> p_targetDimensions{"targetDimensions", Eigen::Vector3i(1, 1, 1), this};

	private:
		bool targetFor(int frame, ImageDescriptorWorld& target) const;

		SharedImageSet* m_input;
		std::vector<ImageDescriptorWorld> m_targets;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
