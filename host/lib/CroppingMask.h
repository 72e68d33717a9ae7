#pragma once

#include "host/lib/Mask.h"

namespace Ostrelan
{
	/// Keeps the pixels of a box inside the grid: a border of pixels is left out at the lower and upper
	/// end of each axis. With a roundness above 0 the box's corners are rounded (100: an ellipse inscribed in
	/// the box), in the x-y plane (roundness dimensions 0; a cylinder along z) or in all three axes (other
	/// values). Inverted, the mask keeps exactly the pixels the plain mask leaves out (the border around
	/// the box, say), and leaves out the box.
	class CroppingMask : public Mask
	{
	public:
		explicit CroppingMask(const Eigen::Vector3i& dimensions);

		uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& value) const override;
		using Mask::maskValue;
		bool isCompatible(const SharedImage* image) const override;
		std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i& dimensions) const override;
		/// The GPU form: border and roundness evaluated in GLSL (see CroppingMaskGl).
		GlMask* glMask() const override { return factoryGlForm(); }

		const Eigen::Vector3i& dimensions() const { return m_dimensions; }
		/// Pixels left out at the lower and upper end of each axis (negative values count as 0).
		void setBorder(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		std::pair<Eigen::Vector3i, Eigen::Vector3i> border() const { return {m_lower, m_upper}; }
		/// Roundness in percent, clamped to [0, 100].
		void setRoundness(int percent);
		int roundness() const { return m_roundness; }
		void setRoundnessDims(int dims) { m_roundnessDims = dims; }
		int roundnessDims() const { return m_roundnessDims; }
		/// Whether the mask keeps the outside of the (rounded) box instead of its inside.
		void setInverted(bool inverted) { m_inverted = inverted; }
		bool inverted() const { return m_inverted; }

		/// The rounding of one axis: a kept pixel p is inside when the sum over the rounded axes of
		/// (max(|p - centre| - inner, 0) / radius)^2 is at most 1; axes with radius 0 add nothing.
		struct RoundedAxis
		{
			double centre = 0.0;
			double inner = 0.0;
			double radius = 0.0;
		};
		/// Number of rounded axes (0 without roundness, 2 for the x-y plane, 3 for all axes).
		int roundedAxisCount() const;
		/// The rounding of axis k (0, 1, 2). The GPU form uses the same numbers, so both decide alike.
		RoundedAxis roundedAxis(int k) const;

	private:
		bool insideBox(const Eigen::Vector3i& position) const;

		Eigen::Vector3i m_dimensions;
		Eigen::Vector3i m_lower = Eigen::Vector3i::Zero();
		Eigen::Vector3i m_upper = Eigen::Vector3i::Zero();
		int m_roundness = 0;
		int m_roundnessDims = 0;
		bool m_inverted = false;
	};
}
