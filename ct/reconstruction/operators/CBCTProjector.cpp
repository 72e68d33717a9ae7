/*
 * Implements the projector's construction and the scoped guards that change its state for the
 * length of a call. The guards write into slots of a const projector: the progress that draws
 * report to, the backprojection weight and the cached work images. Each accepts a null projector
 * and then does nothing; otherwise the projector must outlive the guard.
 */
#include "ct/reconstruction/operators/CBCTProjector.h"

#include "ct/data/GlWorkImages.h"

namespace Ostrelan::CT
{
	CBCTProjector::CBCTProjector(const SharedImageSet* domain, const SharedImageSet* range)
		: LinearOperatorEvalInputExpr<0>(domain, range)
	{
	}

	CBCTProjector::CBCTProjector(const CBCTProjector& other) = default;

	// As a named reference, other is an lvalue, so the base is copied; the four mask settings are
	// moved.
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
		{
			// Remembering the outer progress lets these guards nest.
			m_outer = m_projector->m_drawProgress.progress;
			m_projector->m_drawProgress.progress = progress;
		}
	}

	CBCTProjector::ReportDraws::~ReportDraws()
	{
		if (m_projector)
			m_projector->m_drawProgress.progress = m_outer;
	}

	CBCTProjector::WeighBackprojection::WeighBackprojection(const CBCTProjector* projector, BackprojectionWeight weight)
		: m_projector(projector)
	{
		if (m_projector)
			m_projector->m_weight.weight = weight;
	}

	CBCTProjector::WeighBackprojection::~WeighBackprojection()
	{
		// Resets to Adjoint rather than to the earlier weight, so an inner guard also ends the
		// weight of an outer one.
		if (m_projector)
			m_projector->m_weight.weight = BackprojectionWeight::Adjoint;
	}

	CBCTProjector::KeepWorkImages::KeepWorkImages(const CBCTProjector* projector)
	{
		// A guard takes charge only if no images exist yet, so a nested one frees nothing and the
		// outermost sets their lifetime.
		if (projector && !projector->m_workImages.images)
		{
			m_projector = projector;
			m_projector->m_workImages.images = std::make_unique<detail::GlWorkImages>();
		}
	}

	CBCTProjector::KeepWorkImages::~KeepWorkImages()
	{
		if (m_projector)
			m_projector->m_workImages.images.reset();
	}

	CBCTProjector::WorkImagesSlot::WorkImagesSlot() = default;
	// A copied slot starts empty and an assigned one keeps its own images, so projectors never
	// share work images.
	CBCTProjector::WorkImagesSlot::WorkImagesSlot(const WorkImagesSlot&) {}
	CBCTProjector::WorkImagesSlot& CBCTProjector::WorkImagesSlot::operator=(const WorkImagesSlot&) { return *this; }
	CBCTProjector::WorkImagesSlot::~WorkImagesSlot() = default;
}
