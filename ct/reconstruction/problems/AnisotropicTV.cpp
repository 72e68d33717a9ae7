#include "ct/reconstruction/problems/AnisotropicTV.h"

#include "ct/reconstruction/operators/FiniteDifferences.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <limits>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		using ReadLeaf = ImageMath::Array<const SharedImageSet>;
	}

	AnisotropicTV::AnisotropicTV(const SharedImageSet& x) : Functional(std::make_unique<FiniteDifferences>(x), nullptr, false) {}

	AnisotropicTV::~AnisotropicTV() = default;

	float AnisotropicTV::evalImpl(const SharedImageSet& r) const
	{
		// Every image of r counts, whatever r's own selection says.
		const Eigen::VectorXd channelSums = ReadLeaf(&r).abs().sum();
		// A set without channels sums to nothing; a refused reduction (logged by the facility) also yields
		// nothing, and must not pass for a constant volume.
		if (channelSums.size() == 0)
		{
			const std::shared_ptr<SharedImage> focused = r.getShared(-1);
			const bool hasValues = focused && focused->descriptor().channels > 0 && focused->descriptor().size() > 0;
			return hasValues ? std::numeric_limits<float>::quiet_NaN() : 0.f;
		}
		double total = 0.0;
		for (Eigen::Index c = 0; c < channelSums.size(); ++c)
			total += channelSums[c];
		return static_cast<float>(total);
	}

	Status AnisotropicTV::gradientImpl(const SharedImageSet& r, SharedImageSet& g) const
	{
		if (g.size() == 0)
			return Status::Success;
		ImageMath::Array<SharedImageSet> out(&g);
		return out.tryAssign(ReadLeaf(&r).sign()) ? Status::Success : Status::Failure;
	}

	std::unique_ptr<LinearOperator> AnisotropicTV::hessianImpl(const SharedImageSet&) const
	{
		throw std::runtime_error("Not implemented");
	}
}
