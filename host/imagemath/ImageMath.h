#pragma once

// The image-expression facility: build trees by value from image leaves, constants and operators, then
// assign them to an image or image-set leaf (or reduce them). Include this header where expressions are
// written; the node headers are not meant to be included one by one.
#include "host/imagemath/Array.h"
#include "host/imagemath/Assignment.h"
#include "host/imagemath/BinaryOpTpl.h"
#include "host/imagemath/ChannelNodes.h"
#include "host/imagemath/ChannelWiseScalar.h"
#include "host/imagemath/Coordinates.h"
#include "host/imagemath/DeviceStrategyWrapperTpl.h"
#include "host/imagemath/ExprBase.h"
#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprBaseTplImpl.h"
#include "host/imagemath/PolyWrapper.h"
#include "host/imagemath/ReductionWrapperTpl.h"
#include "host/imagemath/ResampleTpl.h"
#include "host/imagemath/Scalar.h"
#include "host/imagemath/SelectTpl.h"
#include "host/imagemath/StringLeaf.h"
#include "host/imagemath/UnaryOpTpl.h"
#include "host/imagemath/Variable.h"

namespace Ostrelan::ImageMath
{
	// Compiled once in CommonInstances.cpp.
	extern template Array<SharedImage>& Array<SharedImage>::assign(const ExprBaseTpl<Scalar<double>>&);
	extern template Array<SharedImageSet>& Array<SharedImageSet>::assign(const ExprBaseTpl<Scalar<double>>&);
	extern template Array<SharedImage>& Array<SharedImage>::assign(const ExprBaseTpl<internal::UnaryOpTpl<ImgOps::pow2, Array<SharedImage>>>&);
	extern template Array<SharedImageSet>& Array<SharedImageSet>::assign(const ExprBaseTpl<internal::UnaryOpTpl<ImgOps::pow2, Array<SharedImageSet>>>&);
	extern template Array<SharedImage>& Array<SharedImage>::assign(
		const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::mult, Array<SharedImage>, Array<SharedImage>>>&);
	extern template Array<SharedImageSet>& Array<SharedImageSet>::assign(
		const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::add, Array<SharedImageSet>, internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, Array<SharedImageSet>>>>&);
	extern template Array<SharedImageSet>& Array<SharedImageSet>::assign(
		const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, Array<SharedImageSet>>>&);
}
