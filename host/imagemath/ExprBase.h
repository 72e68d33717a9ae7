#pragma once

#include "host/imagemath/Forward.h"
#include "host/lib/ImageDescriptor.h"

#include <cstddef>
#include <memory>

namespace Ostrelan::ImageMath
{
	class ExprInterface;
	namespace internal
	{
		class GlExprInterface;
	}

	/// A type-erased expression (a tree copied into a PolyWrapper): it can be cloned, bound to a value,
	/// viewed per frame and evaluated into an image or image-set leaf.
	class ExprBase
	{
	public:
		virtual ~ExprBase() = default;

		/// A new, independent copy.
		virtual std::unique_ptr<ExprBase> clone() const = 0;
		/// The expression with every Variable replaced by a read-only leaf over the set (a copy when it holds
		/// no Variable).
		virtual std::unique_ptr<ExprBase> substituteVariable(const SharedImageSet* set) const = 0;
		/// The same with a leaf over one image; empty when the expression holds no Variable.
		virtual std::unique_ptr<ExprBase> substituteVariable(const SharedImage* image) const = 0;
		/// The per-frame form: every image-set leaf replaced by a leaf over that frame's image (image 0 of a
		/// one-image set); a copy for an expression over single images.
		virtual std::unique_ptr<ExprBase> convertToSharedImgExpr(size_t frame) const = 0;
		/// 0 without image leaves, 1 over single images, 2 over at least one image set.
		virtual int exprKind() const = 0;
		/// Evaluates into every selected frame of the set; does nothing for an expression over single images
		/// and fails with a log message while a Variable is unbound.
		virtual void evalInto(Array<SharedImageSet>& target) const = 0;
		/// Evaluates into the image; does nothing for an expression over image sets.
		virtual void evalInto(Array<SharedImage>& target) const = 0;
		/// evalInto that says whether the target was written: false when the evaluation was refused (an unbound
		/// Variable, an expression of the other kind, operands the engine cannot combine; logged), and then
		/// the target (or each refused frame of a set) is left untouched. A node that cannot tell reports true.
		virtual bool tryEvalInto(Array<SharedImageSet>& target) const
		{
			evalInto(target);
			return true;
		}
		virtual bool tryEvalInto(Array<SharedImage>& target) const
		{
			evalInto(target);
			return true;
		}

		const ExprInterface& exprInterface() const { return erasedExprInterface(); }
		const internal::GlExprInterface& glExprInterface() const { return erasedGlExprInterface(); }
		internal::GlExprInterface& glExprInterface() { return erasedGlExprInterface(); }
		ImageDescriptor imgDesc() const;

		/// Evaluates with every Variable bound to the given set (or without binding when it is null). True when
		/// the target was written, false when the evaluation was refused (logged; nothing written).
		bool eval(Array<SharedImageSet>& target, const SharedImageSet* variable = nullptr) const;
		/// Evaluates with every Variable bound to the given image (or without binding when it is null); the
		/// result as above.
		bool eval(Array<SharedImage>& target, const SharedImage* variable = nullptr) const;

		// Other names of the same operations.
		std::unique_ptr<ExprBase> bindVariable(const SharedImageSet* set) const { return substituteVariable(set); }
		std::unique_ptr<ExprBase> bindVariable(const SharedImage* image) const { return substituteVariable(image); }
		std::unique_ptr<ExprBase> atFrame(size_t frame) const { return convertToSharedImgExpr(frame); }
		int sourceKind() const { return exprKind(); }
		int exprType() const { return exprKind(); }
		int containerKind() const { return exprKind(); }
		int resultKind() const { return exprKind(); }
		void assignTo(Array<SharedImageSet>& target) const { evalInto(target); }
		void assignTo(Array<SharedImage>& target) const { evalInto(target); }

	protected:
		ExprBase() = default;
		ExprBase(const ExprBase&) = default;
		ExprBase& operator=(const ExprBase&) = default;

	private:
		virtual const ExprInterface& erasedExprInterface() const = 0;
		virtual const internal::GlExprInterface& erasedGlExprInterface() const = 0;
		virtual internal::GlExprInterface& erasedGlExprInterface() = 0;
	};
}
