#pragma once

#include "ct/gui/GlProjectiveObject.h"
#include "host/gl/GlAnnotation.h"

#include <Eigen/Core>

#include <string>

namespace Ostrelan
{
	class ImageDescriptor;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// An annotation that shows another annotation (borrowed) in the 2-D view of a projection frame, drawn
	/// through an embedded `GlProjectiveObject`. Its appearance (colour, label) is the wrapped annotation's.
	class GlProjectiveAnnotation : public GlAnnotation
	{
	public:
		GlProjectiveAnnotation(GlAnnotation& annotation, const ImageDescriptor& image, const Eigen::Matrix4d& matrix);
		GlProjectiveAnnotation(GlAnnotation& annotation, const SharedImageSet& projections);
		~GlProjectiveAnnotation() override;

		GlAnnotation& annotation() const { return m_annotation; }
		void setWhich(int which) { m_projective.setWhich(which); }
		int which() const { return m_projective.which(); }

		/// Draws the wrapped annotation through the projection while this annotation is visible.
		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override { return m_projective.bounds(); }
		std::string typeName() const override { return "GlProjectiveAnnotation"; }

		/// The wrapped annotation's values: the overlay looks and is named like what it shows.
		const Eigen::Vector4f& color() const override { return m_annotation.color(); }
		float alpha() const override { return m_annotation.alpha(); }
		double lineWidth() const override { return m_annotation.lineWidth(); }
		bool labelVisible() const override { return m_annotation.labelVisible(); }
		bool labelDepthTest() const override { return m_annotation.labelDepthTest(); }
		const Eigen::Vector3d& labelColor() const override { return m_annotation.labelColor(); }
		const std::string& labelText() const override { return m_annotation.labelText(); }
		const std::string& name() const override { return m_annotation.name(); }
		Eigen::Vector4f recordColour() const override { return m_annotation.recordColour(); }
		std::vector<Eigen::Vector3d> recordPoints() const override { return m_annotation.recordPoints(); }

	private:
		GlProjectiveObject m_projective;
		GlAnnotation& m_annotation;
	};
}
