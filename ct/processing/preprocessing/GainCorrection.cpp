/*
 * Levels out brightness drift along the frame sequence in three stages: measure a mean per frame,
 * fit a line through the means, then scale each frame by the ratio of the line's central value to
 * its value there. The stages are kept apart so that no frame changes until all means and factors
 * are known. The same list of selected frames serves measurement and scaling, so positions in it
 * match points and factors.
 */
#include "ct/processing/preprocessing/GainCorrection.h"

#include "ct/processing/preprocessing/PreProcessingExpressions.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/core/LoggingTimer.h"
#include "host/lib/Geometry.h"

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace Ostrelan::CT::PreProcessing
{
	namespace
	{
		/// The mean of channel 0 of a frame in original units (on the GPU when the engine takes it).
		std::optional<double> frameMean(SharedImage& frame)
		{
			const FrameLeaf leaf(&frame);
			const Eigen::VectorXd sums = frameSumExpr(leaf).reduce();
			const ImageDescriptor& d = frame.descriptor();
			// The product is formed in double, so it cannot overflow an integer, and a zero count
			// is caught before the division.
			const double pixels = double(d.width) * double(d.height) * double(d.slices) * double(leaf.numImgs());
			if (sums.size() < 1 || !(pixels > 0.0))
				return std::nullopt;
			return sums[0] / pixels;
		}

		/// The factors fitted((n − 1) / 2) / fitted(k) of the line l0·x + l1·y + l2 = 0; empty when the fitted
		/// mean at some position is not positive and finite.
		std::vector<double> gainFactors(const double line[3], size_t n)
		{
			// Solves the line equation for the mean at position x. If l1 is 0, the division gives
			// an infinity or NaN, which the check in the loop rejects.
			auto fitted = [&](double x) { return -(line[0] * x + line[2]) / line[1]; };
			// For fitted means 100, 110 and 120 the centre is 110, so the factors are 1.1, 1 and
			// about 0.917. An even number of frames puts the centre halfway between two positions.
			const double centre = fitted(0.5 * double(n - 1));
			std::vector<double> factors;
			for (size_t k = 0; k < n; ++k)
			{
				const double mean = fitted(double(k));
				if (!(mean > 0.0) || !std::isfinite(mean))
				{
					LOG_ERROR(kLogCategory, "Cannot apply the gain correction: the fitted mean at frame position " << k << " is " << mean
											<< ", not a positive number; no frame was scaled.");
					return {};
				}
				factors.push_back(centre / mean);
			}
			return factors;
		}
	}

	bool applyGainCorrection(SharedImageSet* input, SharedImageSet* output, bool inPlace, double inlierThreshold)
	{
		LoggingTimer timer("applyGainCorrection()", kTimerCategory, true, 1, true);
		SharedImageSet* corrected = inPlace ? input : output;
		if (!corrected)
		{
			LOG_ERROR(kLogCategory, "applyGainCorrection(): no set to correct.");
			return false;
		}
		const std::vector<std::shared_ptr<SharedImage>> frames = corrected->selectedImages();
		if (frames.empty())
			return true;

		std::vector<Eigen::Vector2d> points;
		for (size_t i = 0; i < frames.size(); ++i)
		{
			const std::optional<double> mean = frameMean(*frames[i]);
			if (!mean)
			{
				LOG_ERROR(kLogCategory, "Cannot apply the gain correction: the mean of frame position " << i << " cannot be taken.");
				return false;
			}
			// The abscissa is the position within the selection, not the frame's index in the set.
			points.emplace_back(double(i), *mean);
		}
		const double nan = std::numeric_limits<double>::quiet_NaN();
		// NaN marks the line as unset. If the fit leaves it untouched, the fitted means are NaN
		// and gainFactors returns no factors.
		double line[3] = {nan, nan, nan};
		std::vector<int> inliers;
		Geometry::fitLineRANSAC(points, line, inliers, inlierThreshold);
		const std::vector<double> factors = gainFactors(line, frames.size());
		// At least one frame exists at this point, so an empty list can only mean that a fitted
		// mean was refused.
		if (factors.empty())
			return false;

		for (size_t k = 0; k < frames.size(); ++k)
			if (!evaluateInto(*frames[k], gainScaleExpr(FrameLeaf(frames[k].get()), factors[k])))
				return false;
		return true;
	}
}
