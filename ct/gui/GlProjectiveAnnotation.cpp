/*
 * Hands a borrowed annotation, with a fixed matrix or a borrowed projection set, to the embedded
 * projective object; what is borrowed must outlive this overlay, whose own visibility also gates
 * drawing.
 */
#include "ct/gui/GlProjectiveAnnotation.h"

namespace Ostrelan::CT
{
	GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& annotation, const ImageDescriptor& image,
		const Eigen::Matrix4d& matrix)
		: m_projective(annotation, image, matrix)
		, m_annotation(annotation)
	{
	}

	GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& annotation, const SharedImageSet& projections)
		: m_projective(annotation, projections)
		, m_annotation(annotation)
	{
	}

	GlProjectiveAnnotation::~GlProjectiveAnnotation() = default;

	void GlProjectiveAnnotation::draw(const GlView& view)
	{
		if (visible())
			m_projective.draw(view);
	}
}
