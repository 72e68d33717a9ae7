/*
 * Instantiates the diagonal operator for float and double constants, matching the header's extern
 * declarations.
 */
#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"

namespace Ostrelan::CT
{
	template class DiagonalOperatorTpl<ImageMath::Scalar<float>>;
	template class DiagonalOperatorTpl<ImageMath::Scalar<double>>;
}
