#include "host/imagemath/ExprBase.h"

#include "host/imagemath/ExprInterface.h"

namespace Ostrelan::ImageMath
{
	ImageDescriptor ExprBase::imgDesc() const
	{
		return exprInterface().imgDesc();
	}

	void ExprBase::eval(Array<SharedImageSet>& target, const SharedImageSet* variable) const
	{
		if (!variable)
		{
			evalInto(target);
			return;
		}
		if (const std::unique_ptr<ExprBase> bound = substituteVariable(variable))
			bound->evalInto(target);
	}

	void ExprBase::eval(Array<SharedImage>& target, const SharedImage* variable) const
	{
		const std::unique_ptr<ExprBase> bound = variable ? substituteVariable(variable) : nullptr;
		(bound ? *bound : *this).evalInto(target);
	}
}
