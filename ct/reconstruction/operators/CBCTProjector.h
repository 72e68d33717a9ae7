#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"
#include "host/core/Parameter.h"

namespace Ostrelan::CT
{
	/// The cone-beam projector contract between a volume set (domain) and a cone-beam projection set
	/// (range): apply projects, applyAdjoint backprojects. It carries the four mask switches that both
	/// directions honour.
	class CBCTProjector : public LinearOperatorEvalInputExpr<0>
	{
	public:
		CBCTProjector(const SharedImageSet* domain, const SharedImageSet* range);
		CBCTProjector(const CBCTProjector& other);
		CBCTProjector(CBCTProjector&& other);
		~CBCTProjector() override;

		Parameter<bool> p_useMaskInputApply{"useMaskInputApply", true, this};
		Parameter<bool> p_useMaskOutputApply{"useMaskOutputApply", true, this};
		Parameter<bool> p_useMaskInputApplyAdjoint{"useMaskInputApplyAdjoint", true, this};
		Parameter<bool> p_useMaskOutputApplyAdjoint{"useMaskOutputApplyAdjoint", true, this};
	};
}
