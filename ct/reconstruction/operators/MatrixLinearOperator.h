#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	/// A linear operator given by a dense single-precision matrix M between two image sets of any pixel types
	/// and sizes. Each set is read as one vector: its images in index order, each with all its stored values
	/// in memory order (channels included), every image counting whether selected or not; rows of M belong to
	/// the range side, columns to the domain side. apply computes y = M x, applyAdjoint y = Mᵀ x, with the
	/// offsets taken from the sets handed to the call. The products are accumulated in float over all input
	/// images and stored once per output value by the store rules of image expressions; the images' value
	/// mappings take no part. Errors are logged under "CT.MatrixLinearOperator".
	///
	/// The matrix is borrowed: the caller keeps it alive, and its size unchanged, as long as the operator and
	/// its copies exist; a change of its values shows in the next call. Copies and clones share it.
	class MatrixLinearOperator : public LinearOperatorEvalInputExpr<1>
	{
	public:
		MatrixLinearOperator(const SharedImageSet& domain, const SharedImageSet& range, const Eigen::MatrixXf& matrix);
		/// A temporary matrix would be gone before the first application.
		MatrixLinearOperator(const SharedImageSet& domain, const SharedImageSet& range, Eigen::MatrixXf&& matrix) = delete;
		MatrixLinearOperator(const MatrixLinearOperator& other) = default;
		MatrixLinearOperator& operator=(const MatrixLinearOperator& other) = default;
		~MatrixLinearOperator() override;

		using LinearOperatorEvalInputExpr<1>::apply;
		using LinearOperatorEvalInputExpr<1>::applyAdjoint;

		/// y = M x over the selected images: an input image not selected in x contributes zeros (its values
		/// still count in the offsets), an output image not selected in y is left untouched. InvalidInput,
		/// writing nothing, for an empty x, an image of a pixel type without CPU form, an image without CPU
		/// copy, or a matrix too small for the value counts of x and y.
		Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;
		/// y = Mᵀ x, with the same rules.
		Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;

		std::unique_ptr<LinearOperator> clone() const override;

		const Eigen::MatrixXf& matrix() const { return *m_matrix; }

	private:
		Status run(bool adjoint, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const;

		const Eigen::MatrixXf* m_matrix;
	};
}
