#pragma once

#include <memory>

namespace Ostrelan
{
	class GlImage;
}

namespace Ostrelan::GL
{
	class Framebuffer;
	class ImageProgram;

	/// Resamples a 2-D image between Cartesian and polar grids on the GPU.
	///
	/// The polar grid: column a stands for the angle θ = angleStart + a · angleRange / columns (degrees),
	/// row r for the distance ρ = r · s from the centre of the Cartesian image, s being the polar image's
	/// y spacing (mm); with `radiusInwards` row 0 is the outermost, ρ = (rows − 1 − r) · s. Angle 0 points
	/// from the centre towards the point (0, referenceY) of the Cartesian image (image coordinates in mm,
	/// y along the rows); a reference of 0 points along +x. Angles grow from there towards the direction
	/// turned by +90° (from +x towards +y), or the other way with `clockwise`.
	///
	/// `setInverse(true)` samples the Cartesian input at the polar grid's points (Cartesian → polar);
	/// `setInverse(false)` samples the polar input at every Cartesian pixel (polar → Cartesian), periodic
	/// along the angle when angleRange is 360. Interpolation mode 0 is nearest, 1 bilinear; positions
	/// beyond an image's edge take the edge value. The first channel of the input is read and written
	/// into every channel of the output, as texel values (no value mapping).
	class GlPolarToCartesian
	{
	public:
		explicit GlPolarToCartesian(Framebuffer& framebuffer);
		~GlPolarToCartesian();
		GlPolarToCartesian(const GlPolarToCartesian&) = delete;
		GlPolarToCartesian& operator=(const GlPolarToCartesian&) = delete;

		void setParam(float angleRange, float angleStart, float referenceY, bool clockwise, bool radiusInwards);
		void setInterpolationMode(int mode) { m_interpolation = mode; }
		void setInverse(bool inverse) { m_inverse = inverse; }
		bool isInverse() const { return m_inverse; }

		/// Draws the output from the input. False without a context, for 3-D or invalid images, and when
		/// input and output are the same texture (a pass never samples the texture it renders into).
		bool compute(const GlImage& input, GlImage& output);

	private:
		Framebuffer& m_framebuffer;
		std::unique_ptr<ImageProgram> m_program;
		float m_angleRange = 360.f;
		float m_angleStart = 0.f;
		float m_referenceY = 0.f;
		bool m_clockwise = false;
		bool m_radiusInwards = false;
		int m_interpolation = 1;
		bool m_inverse = false;
	};
}
