#include "ct/reconstruction/problems/IsotropicTV.h"

#include "ct/reconstruction/operators/FiniteDifferences.h"
#include "host/imagemath/ImageMath.h"
#include "host/imagemath/StashTpl.h"
#include "host/lib/SharedImageSet.h"

#include <limits>
#include <stdexcept>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		using ReadLeaf = ImageMath::Array<const SharedImageSet>;
	}

	IsotropicTV::IsotropicTV(const SharedImageSet& volumeSpace)
		: Functional(std::make_unique<FiniteDifferences>(volumeSpace), nullptr, false)
	{
	}

	IsotropicTV::~IsotropicTV() = default;

	float IsotropicTV::evalImpl(const SharedImageSet& r) const
	{
		// Every image of r counts, whatever r's own selection says.
		const Eigen::VectorXd channelSums = ReadLeaf(&r).length().sum();
		// The reduction yields one value per channel of its operand (here one) and nothing only when it was
		// refused (logged by the facility): a refused sum must not pass for a perfectly smooth volume.
		if (channelSums.size() == 0)
			return std::numeric_limits<float>::quiet_NaN();
		double total = 0.0;
		for (Eigen::Index c = 0; c < channelSums.size(); ++c)
			total += channelSums[c];
		return static_cast<float>(total);
	}

	Status IsotropicTV::gradientImpl(const SharedImageSet& r, SharedImageSet& g) const
	{
		const std::shared_ptr<SharedImage> focused = r.getShared(-1);
		if (!focused || g.size() == 0)
			return Status::Success;
		// The residual of the difference operator has one channel per image axis; a residual of another
		// channel count is normalised over the channels it has.
		const int channels = focused->descriptor().channels;
		const ImageMath::StashVariable<double> v(channels);
		const auto magnitude = (v.pow2().channelSum() + ImageMath::Scalar<float>(epsilon)).sqrt();
		const auto quotient = v / magnitude.channelSwizzle(std::vector<size_t>(size_t(channels), 0));
		// The stash reads each voxel of r once for all its channels, which also makes g = r safe: a voxel's
		// channels are all read before the first of them is overwritten.
		ImageMath::Array<SharedImageSet> out(&g);
		return out.tryAssign(ImageMath::stash(ReadLeaf(&r), quotient, channels)) ? Status::Success : Status::Failure;
	}

	std::unique_ptr<LinearOperator> IsotropicTV::hessianImpl(const SharedImageSet&) const
	{
		throw std::runtime_error("Not implemented");
	}
}
