#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

#include <memory>

namespace Ostrelan
{
	class GlConvolutionFilter;
	class GlImage;
}

namespace Ostrelan::CT
{
	/// Convolution of every taking-part frame with one kernel image on the GPU (the host's convolution
	/// filter: a one-row kernel along the image rows). applyAdjoint convolves with the mirrored kernel,
	/// which is the exact adjoint (and equal to apply for symmetric kernels).
	class ConvolutionFilter : public LinearOperatorEvalInputExpr<0>
	{
	public:
		/// The kernel is borrowed and must outlive its use; null leaves the filter without a valid kernel.
		ConvolutionFilter(const SharedImageSet& space, const GlImage* kernel);
		~ConvolutionFilter() override;

		/// Uses the kernel; false (and no valid kernel) for null or a kernel the host filter refuses.
		bool setKernel(const GlImage* kernel);
		const GlImage* kernel() const { return m_kernel; }
		bool hasValidKernel() const { return m_kernelValid; }

		using LinearOperatorEvalInputExpr<0>::apply;
		using LinearOperatorEvalInputExpr<0>::applyAdjoint;
		/// Failure with "No valid kernel", "Input and output images should not be the same!" or "Input and
		/// output images do not have matching sizes" (error, empty category), checked in that order.
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		std::unique_ptr<LinearOperator> clone() const override;

	private:
		Status filter(bool mirrored, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const;

		const GlImage* m_kernel = nullptr;
		bool m_kernelValid = false;
		std::unique_ptr<GlConvolutionFilter> m_filter;
		/// The mirrored kernel for the adjoint, made when first needed.
		mutable std::unique_ptr<GlImage> m_mirroredKernel;
		mutable std::unique_ptr<GlConvolutionFilter> m_mirroredFilter;
	};
}
