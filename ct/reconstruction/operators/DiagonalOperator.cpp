/*
 * Supplies construction, copying, assignment and destruction for the common base of the diagonal
 * operators, which adds no data of its own.
 */
#include "ct/reconstruction/operators/DiagonalOperator.h"

namespace Ostrelan::CT
{
	DiagonalOperator::DiagonalOperator(const SharedImageSet* domain, const SharedImageSet* range)
		: LinearOperatorEvalInputExpr<0>(domain, range)
	{
	}

	// A move takes nothing away from its source: the references and settings are copied.
	DiagonalOperator::DiagonalOperator(const DiagonalOperator& other) = default;
	// The named parameter is an lvalue, so this selects the base's copy constructor; wrapping it
	// in std::move could empty the source.
	DiagonalOperator::DiagonalOperator(DiagonalOperator&& other)
		: LinearOperatorEvalInputExpr<0>(other)
	{
	}
	DiagonalOperator& DiagonalOperator::operator=(const DiagonalOperator& other) = default;
	DiagonalOperator& DiagonalOperator::operator=(DiagonalOperator&& other)
	{
		LinearOperatorEvalInputExpr<0>::operator=(other);
		return *this;
	}
	DiagonalOperator::~DiagonalOperator() = default;
}
