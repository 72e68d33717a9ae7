#pragma once

#include "host/lib/Mask.h"

#include <Eigen/Core>

namespace Ostrelan
{
	/// Keeps the pixels of an axis-aligned box given in normalised coordinates (0 to 1 across the grid on
	/// each axis): pixel i of an axis of n pixels is kept when its centre (i + 0.5) / n lies between the
	/// corners "min" and "max" on every axis, bounds included (in double, from the float corners). On a
	/// single-slice grid the centre's third coordinate is 0.5, so corners (…, −1) to (…, 1) keep every
	/// slice. Corners default to (0, 0, 0) and (1, 1, 1): every pixel.
	///
	/// Settings: "min" and "max" (Vector3f). Resizing keeps the normalised box.
	class BoxMask : public Mask
	{
	public:
		explicit BoxMask(const Eigen::Vector3i& dimensions);

		uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& value) const override;
		using Mask::maskValue;
		std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i& dimensions) const override;
		/// The GPU form: the same test in GLSL in double precision (see BoxMaskGl).
		GlMask* glMask() const override { return factoryGlForm(); }

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		const Eigen::Vector3i& dimensions() const { return m_dimensions; }
		void setBox(const Eigen::Vector3f& min, const Eigen::Vector3f& max);
		const Eigen::Vector3f& min() const { return m_min; }
		const Eigen::Vector3f& max() const { return m_max; }

	private:
		Eigen::Vector3i m_dimensions;
		Eigen::Vector3f m_min = Eigen::Vector3f::Zero();
		Eigen::Vector3f m_max = Eigen::Vector3f::Ones();
	};
}
