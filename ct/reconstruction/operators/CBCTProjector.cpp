#include "ct/reconstruction/operators/CBCTProjector.h"

namespace Ostrelan::CT
{
	CBCTProjector::CBCTProjector(const SharedImageSet* domain, const SharedImageSet* range)
		: LinearOperatorEvalInputExpr<0>(domain, range)
	{
	}

	CBCTProjector::CBCTProjector(const CBCTProjector& other) = default;

	CBCTProjector::CBCTProjector(CBCTProjector&& other)
		: LinearOperatorEvalInputExpr<0>(other)
		, p_useMaskInputApply(std::move(other.p_useMaskInputApply))
		, p_useMaskOutputApply(std::move(other.p_useMaskOutputApply))
		, p_useMaskInputApplyAdjoint(std::move(other.p_useMaskInputApplyAdjoint))
		, p_useMaskOutputApplyAdjoint(std::move(other.p_useMaskOutputApplyAdjoint))
	{
	}

	CBCTProjector::~CBCTProjector() = default;

	CBCTProjector::ReportDraws::ReportDraws(const CBCTProjector* projector, Progress* progress)
		: m_projector(projector)
	{
		if (m_projector)
			m_projector->m_drawProgress.progress = progress;
	}

	CBCTProjector::ReportDraws::~ReportDraws()
	{
		if (m_projector)
			m_projector->m_drawProgress.progress = nullptr;
	}

	CBCTProjector::WeighBackprojection::WeighBackprojection(const CBCTProjector* projector, BackprojectionWeight weight)
		: m_projector(projector)
	{
		if (m_projector)
			m_projector->m_weight.weight = weight;
	}

	CBCTProjector::WeighBackprojection::~WeighBackprojection()
	{
		if (m_projector)
			m_projector->m_weight.weight = BackprojectionWeight::Adjoint;
	}
}
