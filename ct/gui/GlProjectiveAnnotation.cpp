#include "ct/gui/GlProjectiveAnnotation.h"

namespace Ostrelan::CT
{
	GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& annotation, const ImageDescriptor& image,
		const Eigen::Matrix4d& matrix)
		: m_projective(annotation, image, matrix)
		, m_annotation(annotation)
	{
		m_colour = annotation.color();
	}

	GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& annotation, const SharedImageSet& projections)
		: m_projective(annotation, projections)
		, m_annotation(annotation)
	{
		m_colour = annotation.color();
	}

	GlProjectiveAnnotation::~GlProjectiveAnnotation() = default;

	void GlProjectiveAnnotation::draw(const GlView& view)
	{
		// Callers that read the colour through the base class see the wrapped annotation's.
		m_colour = m_annotation.color();
		if (visible())
			m_projective.draw(view);
	}
}
