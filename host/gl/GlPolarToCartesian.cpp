/*
 * Resamples a 2-D image between a polar grid, with angle along x and radius along y, and a
 * Cartesian one whose centre is the pole. setParam() only stores the geometry; compute() turns it
 * into two axes and a step per column, uploads them and draws one pass. For each output pixel the
 * shader works out the matching input position and reads there, so no output pixel is left
 * unfilled.
 */
#include "host/gl/GlPolarToCartesian.h"

#include "host/gl/ImageProgram.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"

#include <Eigen/Core>

namespace Ostrelan::GL
{
	namespace
	{
		// Both directions in one shader: positions are computed in millimetres about the Cartesian image's
		// centre, and the input is read with texelFetch so that the interpolation is the shader's own.
		const char* const kGlPolarToCartesianShader = R"(
uniform sampler2D inputImage;
uniform ivec2 inputSize;
uniform ivec2 outputSize;
uniform vec2 cartesianSpacing;
uniform float radialSpacing;
uniform ivec2 polarSize;
uniform float angleStart;
uniform float angleStep;
uniform vec2 axis0;
uniform vec2 axis1;
uniform bool inverse;
uniform bool radiusInwards;
uniform bool periodic;
uniform bool linearInterpolation;
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;

const float degrees = 3.14159265358979 / 180.0;

float fetch(ivec2 p, bool wrapX)
{
	if (wrapX)
		p.x = ((p.x % inputSize.x) + inputSize.x) % inputSize.x;
	else
		p.x = clamp(p.x, 0, inputSize.x - 1);
	p.y = clamp(p.y, 0, inputSize.y - 1);
	return texelFetch(inputImage, p, 0).r;
}

// The input at a position in pixels (pixel centres at integers).
float sampleAt(vec2 p, bool wrapX)
{
	if (!linearInterpolation)
		return fetch(ivec2(floor(p + 0.5)), wrapX);
	vec2 f = floor(p);
	vec2 t = p - f;
	ivec2 i = ivec2(f);
	float a = mix(fetch(i, wrapX), fetch(i + ivec2(1, 0), wrapX), t.x);
	float b = mix(fetch(i + ivec2(0, 1), wrapX), fetch(i + ivec2(1, 1), wrapX), t.x);
	return mix(a, b, t.y);
}

void main()
{
	vec2 pixel = texCoord.xy * vec2(outputSize) - 0.5;
	float value;
	if (inverse)
	{
		float rho = (radiusInwards ? float(polarSize.y - 1) - pixel.y : pixel.y) * radialSpacing;
		float theta = (angleStart + pixel.x * angleStep) * degrees;
		vec2 q = rho * (cos(theta) * axis0 + sin(theta) * axis1);
		value = sampleAt(q / cartesianSpacing + 0.5 * vec2(inputSize - 1), false);
	}
	else
	{
		vec2 q = (pixel - 0.5 * vec2(outputSize - 1)) * cartesianSpacing;
		float rho = length(q) / radialSpacing;
		float theta = atan(dot(q, axis1), dot(q, axis0)) / degrees - angleStart;
		if (periodic)
			theta = mod(theta, 360.0);
		value = sampleAt(vec2(theta / angleStep, radiusInwards ? float(polarSize.y - 1) - rho : rho), periodic);
	}
	fragColor = vec4(value);
}
)";
	}

	// Only a reference is kept, so the framebuffer must outlive this object.
	GlPolarToCartesian::GlPolarToCartesian(Framebuffer& framebuffer)
		: m_framebuffer(framebuffer)
	{
	}

	GlPolarToCartesian::~GlPolarToCartesian() = default;

	// Angles are in degrees. Nothing is checked or drawn here; the values take effect at the next
	// compute().
	void GlPolarToCartesian::setParam(float angleRange, float angleStart, float referenceY, bool clockwise, bool radiusInwards)
	{
		m_angleRange = angleRange;
		m_angleStart = angleStart;
		m_referenceY = referenceY;
		m_clockwise = clockwise;
		m_radiusInwards = radiusInwards;
	}

	bool GlPolarToCartesian::compute(const GlImage& input, GlImage& output)
	{
		// Besides invalid and 3-D images this refuses equal ids, since a pass must not read the
		// texture it draws into.
		if (!hasCurrentContext() || !input.isValid() || !output.isValid() || input.is3D() || output.is3D() || input.id() == output.id())
			return false;
		if (!m_program)
		{
			m_program = ImageProgram::fromSource(kGlPolarToCartesianShader);
			m_program->setFramebuffer(&m_framebuffer);
		}
		const ImageDescriptor& in = input.descriptor();
		const ImageDescriptor& out = output.descriptor();
		// The inverse direction reads a Cartesian image and writes a polar one, so the two
		// descriptors swap roles while the shader formulas keep theirs.
		const ImageDescriptor& cartesian = m_inverse ? in : out;
		const ImageDescriptor& polar = m_inverse ? out : in;
		// The direction of angle 0: +x for a zero reference, otherwise +y or -y. Only the sign of
		// the reference counts, not its size.
		const Eigen::Vector2f axis0 = m_referenceY == 0.f ? Eigen::Vector2f(1.f, 0.f) : Eigen::Vector2f(0.f, m_referenceY > 0.f ? 1.f : -1.f);
		// A quarter turn from axis0, towards which angles grow: (1, 0) gives (0, 1), and clockwise
		// flips it to (0, -1).
		Eigen::Vector2f axis1(-axis0.y(), axis0.x());
		if (m_clockwise)
			axis1 = -axis1;

		ImageProgram& program = *m_program;
		program.enable();
		program.setArgument("inputImage", input);
		program.setArgument("inputSize", Eigen::Vector2i(in.width, in.height));
		program.setArgument("outputSize", Eigen::Vector2i(out.width, out.height));
		program.setArgument("cartesianSpacing", Eigen::Vector2f(float(cartesian.spacing.x()), float(cartesian.spacing.y())));
		program.setArgument("radialSpacing", float(polar.spacing.y()));
		program.setArgument("polarSize", Eigen::Vector2i(polar.width, polar.height));
		program.setArgument("angleStart", m_angleStart);
		// Divided by the width, not width minus one: 360 degrees over 720 columns is 0.5 per
		// column, and the last column lies one step short of the full turn, so none is duplicated.
		program.setArgument("angleStep", polar.width > 0 ? m_angleRange / float(polar.width) : 0.f);
		program.setArgument("axis0", axis0);
		program.setArgument("axis1", axis1);
		program.setArgument("inverse", m_inverse);
		// When set, the last row is the pole: with 100 rows, radius 0 is read from row 99.
		program.setArgument("radiusInwards", m_radiusInwards);
		// Only a range of exactly 360 wraps around. With any other range, angles outside it take
		// the nearest edge column.
		program.setArgument("periodic", m_angleRange == 360.f);
		// Any value other than 1 selects the nearest pixel.
		program.setArgument("linearInterpolation", m_interpolation == 1);
		const bool drawn = program.compute(output);
		program.unbindImages();
		program.disable();
		return drawn;
	}
}
