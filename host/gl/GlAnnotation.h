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
		const Eigen::Vector4f& color() const { return m_colour; }
		Eigen::Vector4f recordColour() const override { return m_colour; }
		/// The name the user gave the annotation (empty: none).
		void setName(const std::string& name) { m_name = name; }
		const std::string& name() const { return m_name; }

	protected:
		Eigen::Vector4f m_colour = Eigen::Vector4f(1.f, 1.f, 0.f, 1.f);
		std::string m_name;
	};
}
