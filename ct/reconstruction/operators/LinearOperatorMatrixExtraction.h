#pragma once

#include "ct/reconstruction/operators/Status.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	class LinearOperator;

	/// The dense matrix of the operator's apply over the vector views of its sets (images in index order,
	/// each with all its values in memory order, every image counting whatever the selection says): rows are
	/// the values of the range set, columns those of the domain set, and column c is the response of apply to
	/// the unit vector e_c. The operator is probed in its own work sets (createDomainSis, createRangeSis),
	/// which are zeroed entirely first, one application per domain value.
	///
	/// An application that fails stops the extraction: the error is logged under "CT.LinearOperator", the
	/// result is an empty matrix and status (when given) receives the application's status. Sizes whose
	/// product exceeds the 64-bit range throw std::bad_alloc before any application.
	Eigen::MatrixXf extractApplyMatrix(const LinearOperator& op, Status* status = nullptr);

	/// The same for applyAdjoint: rows are the domain's values, columns the range's. For an operator whose
	/// adjoint is exact this is the transpose of extractApplyMatrix; in every case it is what applyAdjoint
	/// computes.
	Eigen::MatrixXf extractApplyAdjointMatrix(const LinearOperator& op, Status* status = nullptr);
}
