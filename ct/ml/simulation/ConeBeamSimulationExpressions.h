#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

/// The pixel-wise expressions of the cone-beam simulation operation. Each is a value tree over image-set
/// leaves (read as original values, nearest filtering, clamped to the edge); assigned to a set it runs on
/// the GPU where the engine can, else one job per selected frame on the CPU, and frames outside the
/// target's selection stay untouched. Integer targets receive values rounded half away from zero.
namespace Ostrelan::CT::ConeBeamSimulationExpressions
{
	using SetLeaf = ImageMath::Array<const SharedImageSet>;
	using FloatSetLeaf = ImageMath::Array<const SharedImageSet, float>;

	/// v − m: the volume shifted so that its smallest value m becomes 0 (the projector's input).
	inline auto shiftedVolume(const SharedImageSet& volume, double minimum)
	{
		return SetLeaf(&volume) - minimum;
	}

	/// 1 where the label map's original value equals the label exactly, else 0 (NaN gives 0), as float.
	inline auto labelIndicator(const SharedImageSet& labels, int label)
	{
		return ((SetLeaf(&labels) - double(label)).abs() == 0.0).castTo<float>();
	}

	/// 1 where a projected label indicator is positive, else 0 (0, −0, negatives and NaN give 0); the
	/// projections are read as float whatever the target's pixel type.
	inline auto projectedLabelMask(const SharedImageSet& projections)
	{
		return (FloatSetLeaf(&projections) > 0.0).castTo<float>();
	}

	/// exp(−p / M): line integrals p turned into intensities normalised by the largest line integral M.
	inline auto projectionIntensity(const SharedImageSet& projections, double maximum)
	{
		return ((-1.0 * SetLeaf(&projections)) / maximum).exp();
	}

	/// The smallest value of the selected frames over all channels; +1.7976931348623157e308 when no frame
	/// is selected or every value is NaN.
	inline double setMinimum(const SharedImageSet& set)
	{
		const Eigen::VectorXd perChannel = SetLeaf(&set).min();
		return perChannel.size() > 0 ? perChannel.minCoeff() : std::numeric_limits<double>::max();
	}

	/// The largest value of the selected frames over all channels; −1.7976931348623157e308 when no frame is
	/// selected or every value is NaN.
	inline double setMaximum(const SharedImageSet& set)
	{
		const Eigen::VectorXd perChannel = SetLeaf(&set).max();
		return perChannel.size() > 0 ? perChannel.maxCoeff() : std::numeric_limits<double>::lowest();
	}
}
