/*
 * Builds two image expressions and runs each with a single tryAssign, whose result tells the
 * caller whether the write was accepted. One turns distances into CT-like values, reading and
 * overwriting the same float set; the other copies an image onto a different grid. Each expression
 * asks for the GPU, and allowGpu false overrides that on the destination array.
 */
#include "ct/simulation/SyntheticCTExpressions.h"

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	using namespace ImageMath;

	bool SyntheticCTExpressions::assignSyntheticValues(const SharedImageSet& labels, SharedImageSet& target, const Coefficients& c,
		bool allowGpu)
	{
		const Array<const SharedImageSet, uint8_t> L(&labels, false, MagFilter::Nearest, Wrap::ClampToEdge);
		const Array<SharedImageSet, float> D(&target, false, MagFilter::Nearest, Wrap::ClampToEdge);
		const auto condition = L > 0.0;
		// With the default coefficients a distance of 2 mm gives exp(−1) ≈ 0.368 inside, and
		// exp(−20) + 0.2 · exp(−0.4) ≈ 0.134 outside.
		const auto inside = (Scalar<double>(-c.insideDecay) * D).exp();
		const auto outside = c.firstOutsideAmplitude * (Scalar<double>(-c.firstOutsideDecay) * D).exp() +
							 c.secondOutsideAmplitude * (Scalar<double>(-c.secondOutsideDecay) * D).exp();
		const auto root = select(condition, inside, outside).forceGPU();
		Array<SharedImageSet, float> out(&target, false, MagFilter::Nearest, Wrap::ClampToEdge);
		if (!allowGpu)
			out.setDeviceStrategy(DeviceStrategy::CpuOnly);
		return out.tryAssign(root);
	}

	bool SyntheticCTExpressions::resampleInto(const SharedImage& source, SharedImage& target, bool allowGpu)
	{
		const Array<const SharedImage> S(&source, false, MagFilter::Linear, Wrap::ClampToEdge);
		const auto root = resample(S, source.descriptorWorld(), target.descriptorWorld()).forceGPU();
		Array<SharedImage> out(&target, false, MagFilter::Nearest, Wrap::ClampToEdge);
		if (!allowGpu)
			out.setDeviceStrategy(DeviceStrategy::CpuOnly);
		return out.tryAssign(root);
	}
}
