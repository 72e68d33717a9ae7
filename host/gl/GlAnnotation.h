#pragma once

#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// An annotation: a coloured figure of lines or points drawn over the views (lines one pixel wide).
	class GlAnnotation : public GlObject
	{
	public:
		void setColor(const Eigen::Vector4f& colour) { m_colour = colour; }
		/// Sets red, green and blue (0 to 1) and keeps the alpha.
		void setColor(const Eigen::Vector3d& rgb) { m_colour.head<3>() = rgb.cast<float>(); }
		const Eigen::Vector4f& color() const { return m_colour; }
		/// The opacity of the colour (0 to 1).
		void setAlpha(double alpha) { m_colour[3] = float(alpha); }
		Eigen::Vector4f recordColour() const override { return m_colour; }

		/// Whether the user may change the annotation with a manipulator (owners read it; default true).
		void setEditable(bool editable) { m_editable = editable; }
		bool editable() const { return m_editable; }
		/// The text shown beside the annotation's first point, its colour and whether it is shown. The
		/// views keep labels as settings of the object (the scene record and the owners read them); they
		/// draw no text.
		void setLabelText(const std::string& text) { m_labelText = text; }
		const std::string& labelText() const { return m_labelText; }
		void setLabelVisible(bool visible) { m_labelVisible = visible; }
		bool labelVisible() const { return m_labelVisible; }
		void setLabelColor(const Eigen::Vector3d& rgb) { m_labelColour = rgb; }
		const Eigen::Vector3d& labelColor() const { return m_labelColour; }
		/// The width of the annotation's lines in pixels (kept as a setting; lines are drawn one pixel wide).
		void setLineWidth(double width) { m_lineWidth = width; }
		double lineWidth() const { return m_lineWidth; }

	protected:
		Eigen::Vector4f m_colour = Eigen::Vector4f(1.f, 1.f, 0.f, 1.f);

	private:
		bool m_editable = true;
		std::string m_labelText;
		bool m_labelVisible = false;
		Eigen::Vector3d m_labelColour = Eigen::Vector3d::Ones();
		double m_lineWidth = 1.0;
	};
}
