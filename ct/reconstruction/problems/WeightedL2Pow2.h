#pragma once

#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <limits>
#include <memory>
#include <utility>

namespace Ostrelan::CT
{
	/// The statistical weights exp(-b) over the measured projection set b, read as mapped values. The
	/// expression refers to b: it is evaluated anew from b's current content wherever it is used.
	using StatisticalWeights = decltype((-std::declval<const ImageMath::Array<SharedImageSet>&>()).exp());

	/// Builds exp(-b) on b; b must hold at least one image (its focused image gives the nodes' pixel type)
	/// and must outlive every copy of the expression.
	StatisticalWeights makeStatisticalWeights(SharedImageSet& b);

	/// The weighted squared L2 norm f(r) = 1/2 sum w r^2 with a per-voxel weight expression W, so that for
	/// r = A x - b the value is 1/2 sum w (A x - b)^2, the gradient A^T (w (A x - b)) and the Hessian
	/// A^T diag(w) A. The weights are never stored: W is fused into every expression that needs it.
	template <typename W>
	class WeightedL2Pow2 : public Functional
	{
	public:
		/// A is owned, b borrowed; the Hessian is formed at x (not at the residual).
		WeightedL2Pow2(const W& weights, std::unique_ptr<LinearOperator> A, SharedImageSet* b)
			: Functional(std::move(A), b, false)
			, m_weights(weights)
		{
		}
		~WeightedL2Pow2() override = default;

		/// The weight expression; it refers to the measured set, never to a copy of its pixels.
		const W& weights() const { return m_weights; }

	protected:
		/// 1/2 sum over every frame, voxel and channel of w r^2, summed in double.
		float evalImpl(const SharedImageSet& r) const override
		{
			if (r.size() == 0)
				return 0.f;
			const auto product = m_weights * ImageMath::Array<const SharedImageSet>(&r).pow2();
			const Eigen::VectorXd channelSums = product.sum();
			// A refused reduction (logged by the image expressions, e.g. b and r of different pixel types on
			// the CPU) gives no sums; 0 would pass for a perfect fit.
			if (channelSums.size() != product.imgDesc().channels)
				return std::numeric_limits<float>::quiet_NaN();
			return float(0.5 * channelSums.sum());
		}

		/// g receives w r (the 1/2 of the value and the 2 of the derivative cancel); g may be r.
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& g) const override
		{
			ImageMath::Array<SharedImageSet> target(&g);
			// A refused evaluation (logged by the image expressions) writes nothing: no gradient to pass on.
			if (!target.tryAssign(m_weights * ImageMath::Array<const SharedImageSet>(&r)))
				return Status::Failure;
			return Status::Success;
		}

		/// diag(w) on the residual's b (else the range of its operator, else x).
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& x) const override
		{
			const SharedImageSet* space = &x;
			if (const LinearResidual* res = residual())
			{
				if (res->b())
					space = res->b();
				else if (res->A() && res->A()->rangeRef())
					space = res->A()->rangeRef();
			}
			return std::make_unique<DiagonalOperatorTpl<W>>(m_weights, *space);
		}

	private:
		W m_weights;
	};

	extern template class WeightedL2Pow2<StatisticalWeights>;
	extern template class DiagonalOperatorTpl<StatisticalWeights>;
}
