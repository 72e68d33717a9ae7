/*
 * Evaluates a type-erased expression, first binding its variable if one is given; the bound copy
 * lives only for the call.
 */
#include "host/imagemath/ExprBase.h"

#include "host/imagemath/ExprInterface.h"

namespace Ostrelan::ImageMath
{
	ImageDescriptor ExprBase::imgDesc() const
	{
		return exprInterface().imgDesc();
	}

	bool ExprBase::eval(Array<SharedImageSet>& target, const SharedImageSet* variable) const
	{
		if (!variable)
			return tryEvalInto(target);
		const std::unique_ptr<ExprBase> bound = substituteVariable(variable);
		return bound && bound->tryEvalInto(target);
	}

	bool ExprBase::eval(Array<SharedImage>& target, const SharedImage* variable) const
	{
		const std::unique_ptr<ExprBase> bound = variable ? substituteVariable(variable) : nullptr;
		// No bound copy means nothing to substitute, so the expression itself is evaluated.
		return (bound ? *bound : *this).tryEvalInto(target);
	}
}
