// The assignments that most algorithms use are compiled once here; ImageMath.h declares them extern so
// that other translation units reuse these instances instead of compiling the typed loops again.
#include "host/imagemath/ImageMath.h"

namespace Ostrelan::ImageMath
{
	using ImageLeaf = Array<SharedImage>;
	using SetLeaf = Array<SharedImageSet>;

	template ImageLeaf& ImageLeaf::assign(const ExprBaseTpl<Scalar<double>>&);
	template SetLeaf& SetLeaf::assign(const ExprBaseTpl<Scalar<double>>&);
	template ImageLeaf& ImageLeaf::assign(const ExprBaseTpl<internal::UnaryOpTpl<ImgOps::pow2, ImageLeaf>>&);
	template SetLeaf& SetLeaf::assign(const ExprBaseTpl<internal::UnaryOpTpl<ImgOps::pow2, SetLeaf>>&);
	template ImageLeaf& ImageLeaf::assign(const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::mult, ImageLeaf, ImageLeaf>>&);
	template SetLeaf& SetLeaf::assign(const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::add, SetLeaf, internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, SetLeaf>>>&);
	template SetLeaf& SetLeaf::assign(const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, SetLeaf>>&);
}
