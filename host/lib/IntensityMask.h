#pragma once

#include "host/lib/Image.h"
#include "host/lib/Mask.h"

namespace Ostrelan
{
	/// Keeps the pixels whose (first channel) value is above a threshold; NaN values are left out.
	class IntensityMask : public Mask
	{
	public:
		IntensityMask(Image::Type type, float threshold);

		uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& value) const override;
		using Mask::maskValue;
		bool requiresPixelValue() const override { return true; }
		std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i& dimensions) const override;
		/// The GPU form: the same test on the value the shader hands over (see IntensityMaskGl).
		GlMask* glMask() const override { return factoryGlForm(); }

		Image::Type type() const { return m_type; }
		float threshold() const { return m_threshold; }

	private:
		Image::Type m_type;
		float m_threshold;
	};
}
