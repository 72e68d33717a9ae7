#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/imagemath/OperandMask.h"

#include <memory>

namespace Ostrelan
{
	class Mask;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// The DRR zero masks: the mask that a DRR image set gets when the similarity measure is to leave out
	/// the DRR pixels of value 0 and the pixels outside the shot's own mask.
	///
	/// For a DRR pixel with value v (up to four channels) at position p the mask value is
	///   m × f, where f = 1 when v's first channel, as the DRR holds it (float), is not 0 (NaN counts as
	///   not 0), else 0; and m = the shot mask's value at p for the pixel value u = v converted to the shot's
	///   pixel type T (integer types: saturated to T's range, then truncated toward zero; NaN gives 0).
	/// The test reads the DRR's own value, so an integer shot does not lose the DRR values strictly
	/// between −1 and 1 (line integrals are mostly below 1); the converted value feeds the shot mask only.
	namespace DrrZeroMask
	{
		/// The operand leaves and the expression of the mask for a shot of pixel type T with c channels.
		template <typename T>
		auto product(int channels, std::shared_ptr<Mask> shotMask)
		{
			const ImageMath::StashVariable<T> operand(channels);
			const ImageMath::StashVariable<float> drrValue(1);
			const ImageMath::MaskLeaf<ImageMath::StashVariable<T>> leaf(operand, std::move(shotMask));
			return leaf * (drrValue != 0.0).template castTo<float>();
		}

		template <typename T>
		using Product = decltype(product<T>(1, nullptr));
		template <typename T>
		using ExpressionMask = ImageMath::OperandMask<Product<T>, T>;

		/// A new expression mask for a shot of pixel type T with c channels (c at most 4).
		template <typename T>
		std::shared_ptr<Mask> create(int channels, std::shared_ptr<Mask> shotMask)
		{
			return std::make_shared<ExpressionMask<T>>(product<T>(channels, std::move(shotMask)));
		}

		/// Whether the mask is the expression mask of type T over exactly this shot-mask object.
		template <typename T>
		bool isOver(const Mask* mask, const Mask* shotMask)
		{
			const auto* m = dynamic_cast<const ExpressionMask<T>*>(mask);
			return m && m->expression().lhs().mask().get() == shotMask;
		}

		/// The expression-mask step of the registration's DRR masks: for the shot image `frame` of the shot
		/// set (−1: the focused one) and its mask (not null), the DRR set's mask (its set mask, index −1)
		/// becomes the expression mask for the shot's pixel type over this shot mask. A mask installed before
		/// that is already the expression mask of this type over the same shot-mask object stays (so repeated
		/// calls leave the installed object alone); another type or another shot-mask object is replaced.
		/// A shot of pixel type half float is served by the float mask. Returns false (and changes nothing)
		/// without a shot image or a shot mask.
		bool install(const SharedImageSet& shots, int frame, const std::shared_ptr<Mask>& shotMask, SharedImageSet& drr);
	}
}
