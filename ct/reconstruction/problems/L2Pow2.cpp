#include "ct/reconstruction/problems/L2Pow2.h"

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/ResidualAssignment.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <limits>

namespace Ostrelan::CT
{
	L2Pow2::L2Pow2(std::unique_ptr<LinearOperator> A, SharedImageSet* b)
		: Functional(std::move(A), b, false)
	{
	}

	L2Pow2::L2Pow2(std::unique_ptr<LinearResidual> residual)
		: Functional(std::move(residual), false)
	{
	}

	L2Pow2::~L2Pow2() = default;

	float L2Pow2::evalImpl(const SharedImageSet& r) const
	{
		if (r.size() == 0)
			return 0.f;
		const auto square = ImageMath::Array<const SharedImageSet>(&r).pow2();
		const Eigen::VectorXd channelSums = square.sum();
		// A refused reduction (logged by the image expressions) gives no sums; 0 would pass for a perfect fit.
		if (channelSums.size() != square.imgDesc().channels)
			return std::numeric_limits<float>::quiet_NaN();
		return float(0.5 * channelSums.sum());
	}

	Status L2Pow2::gradientImpl(const SharedImageSet& r, SharedImageSet& g) const
	{
		// In the chain rule the call is made in place on the residual, where the copy would change nothing.
		if (&r == &g)
			return Status::Success;
		// A refused copy (logged) leaves g as it was: no gradient to pass on.
		return detail::copyInto(r, g) ? Status::Success : Status::Failure;
	}

	std::unique_ptr<LinearOperator> L2Pow2::hessianImpl(const SharedImageSet&) const
	{
		return nullptr;
	}
}
