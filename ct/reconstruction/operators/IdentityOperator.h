#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

#include <memory>

namespace Ostrelan::GL
{
	class ProgramCache;
}

namespace Ostrelan::CT
{
	/// The identity on one image space: a copy of the input into the output frame by frame on the GPU,
	/// for the frames taking part in both sets; its own adjoint. Needs the GL context on the calling thread.
	/// The input expression is read through the program's "exprIn" include with the filtering the caller
	/// gave it (inputs with leaves the GPU cannot read are evaluated into a float work set first); an update
	/// expression the GPU can read is applied as the "exprOut" include into a float work set that is then
	/// copied into y, any other update on the CPU from that work set.
	/// Results: Success; InvalidInput when x and y hold different numbers of frames or channel counts that
	/// do not fit; Failure for an update expression without Variable, an input or update expression that
	/// the expression engine refuses, or when the GPU copy fails.
	class IdentityOperator : public LinearOperatorEvalInputExpr<0>
	{
	public:
		explicit IdentityOperator(const SharedImageSet& space);
		~IdentityOperator() override;

		using LinearOperatorEvalInputExpr<0>::apply;
		using LinearOperatorEvalInputExpr<0>::applyAdjoint;
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		std::unique_ptr<LinearOperator> clone() const override;

	private:
		mutable std::unique_ptr<GL::ProgramCache> m_programs;
		mutable bool m_programs3D = true;
	};
}
