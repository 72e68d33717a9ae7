/*
 * Implements the sums and scaled additions that the conjugate-gradient recurrence is made of, as
 * lazy image expressions. The two sums share one reduction over the selection of their first
 * argument. addScaled picks a plain scalar or a channel-wise one from the coefficient count and
 * the target's channels, then evaluates the expression into the target.
 */
#include "ct/reconstruction/solvers/ConjugateGradientVectors.h"

#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <array>

namespace Ostrelan::CT::detail
{
	namespace
	{
		using SetLeaf = ImageMath::Array<SharedImageSet>;

		/// The sum of the expression over the frames that set selects.
		template <typename X>
		Eigen::VectorXd sumOverSelection(const X& expr, const SharedImageSet& set)
		{
			return expr.sum(set.selection());
		}

		template <int N>
		ImageMath::ChannelWiseScalar<double, N> perChannel(const Eigen::VectorXd& c)
		{
			std::array<double, N> values{};
			for (int i = 0; i < N; ++i)
				values[size_t(i)] = c.size() == 1 ? c[0] : c[i];
			return ImageMath::ChannelWiseScalar<double, N>(values);
		}

		template <typename Coefficient>
		bool assignScaled(SharedImageSet& target, SharedImageSet& a, const Coefficient& c, SharedImageSet& b)
		{
			// Nothing is computed until tryEvalInto. CG also passes the target as a or b, as in x
			// = x + α p.
			const auto expr = (SetLeaf(&a) + c * SetLeaf(&b)).uniquePolyWrapper();
			SetLeaf out(&target);
			return expr->tryEvalInto(out);
		}
	}

	Eigen::VectorXd selectedSquaredNorm(SharedImageSet& a)
	{
		return sumOverSelection(SetLeaf(&a).pow2(), a);
	}

	Eigen::VectorXd selectedDot(SharedImageSet& a, SharedImageSet& b)
	{
		return sumOverSelection(SetLeaf(&a) * SetLeaf(&b), a);
	}

	bool addScaled(SharedImageSet& target, SharedImageSet& a, const Eigen::VectorXd& c, SharedImageSet& b)
	{
		const std::shared_ptr<SharedImage> focused = target.getShared(-1);
		const int channels = focused ? focused->descriptor().channels : 0;
		// One coefficient works for any channel count, so (−1) subtracts b in all channels; two
		// coefficients for a three-channel volume are refused below.
		if (c.size() == 1 || channels == 1)
			return c.size() >= 1 && assignScaled(target, a, ImageMath::Scalar<double>(c[0]), b);
		if (c.size() != channels)
		{
			LOG_ERROR("CT.Solver.CG", "Expected " << channels << " coefficients, got " << c.size());
			return false;
		}
		// The channel count is a template argument of the scalar, so each supported count needs
		// its own instantiation.
		switch (channels)
		{
			case 2: return assignScaled(target, a, perChannel<2>(c), b);
			case 3: return assignScaled(target, a, perChannel<3>(c), b);
			case 4: return assignScaled(target, a, perChannel<4>(c), b);
			default: LOG_ERROR("CT.Solver.CG", "Per-channel coefficients need 1 to 4 channels, the volume has " << channels); return false;
		}
	}
}
