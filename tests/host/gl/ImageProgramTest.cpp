#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Geometry.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/MemImage.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Ostrelan;

namespace
{
	// Writes v = x + 4y + 16z + mark at every voxel, normalised for the target's pixel type; a voxel whose
	// slice index disagrees with its texture coordinate gets -1000.
	const char* const kPositionShader = R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform ivec3 size;
uniform float typeShift;
uniform float typeScale;
uniform float mark;
void main()
{
	ivec3 p = ivec3(floor(texCoord * vec3(size)));
	float v = float(p.x + 4 * p.y + 16 * p.z) + mark;
	if (p.z != sliceIndex)
		v = -1000.0;
	fragColor = vec4((v - typeShift) / typeScale);
}
)";

	double expectedValue(int x, int y, int z, double mark)
	{
		return x + 4 * y + 16 * z + mark;
	}

	class PositionProgram
	{
	public:
		PositionProgram()
			: program(GL::ImageProgram::fromSource(kPositionShader))
		{
		}

		bool draw(GlImage& target, double mark, const GL::ImageProgram::Cuboid& region = GL::ImageProgram::Cuboid())
		{
			double shift, scale;
			GlUtils::typeNormalization(target.descriptor(), shift, scale);
			program->enable();
			program->setArgument("size", Eigen::Vector3i(target.width(), target.height(), target.slices()));
			program->setArgument("typeShift", shift);
			program->setArgument("typeScale", scale);
			program->setArgument("mark", mark);
			const bool ok = program->compute(target, region);
			program->disable();
			return ok;
		}

		std::unique_ptr<GL::ImageProgram> program;
	};

	/// Checks every voxel against the expected value given by f (NaN: do not check).
	void expectVoxels(const GlImage& image, const std::function<double(int, int, int)>& f, const std::string& what)
	{
		auto out = MemImage::create(image.descriptor());
		ASSERT_TRUE(out);
		ASSERT_TRUE(image.download(*out));
		int wrong = 0;
		for (int z = 0; z < image.slices(); ++z)
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
				{
					const double want = f(x, y, z);
					const double got = out->valueDouble(out->index(x, y, z));
					if (got != want && wrong++ < 5)
						ADD_FAILURE() << what << " at (" << x << ", " << y << ", " << z << "): " << got << " instead of "
									  << want;
				}
		EXPECT_EQ(wrong, 0) << what;
	}
}

// Every pixel type with a normalised or floating GPU form: a 2-D image and all slices of a 3-D one.
TEST(GlImageProgram, RendersIntoTwoAndThreeDimensionalTargetsOfEveryFormat)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PositionProgram pp;
	const PixelType types[] = {PixelType::Float, PixelType::UByte, PixelType::Byte, PixelType::UShort,
		PixelType::Short, PixelType::HFloat};
	for (PixelType t : types)
	{
		const std::string name = pixelTypeName(t);
		// Byte images hold -128..127, so their marks keep the values in range; the others go beyond 127.
		const double mark = t == PixelType::Byte ? -60.0 : 150.0;
		GlImage flat(ImageDescriptor(t, 4, 3, 1, 1));
		ASSERT_TRUE(flat.isValid()) << name;
		EXPECT_FALSE(flat.is3D());
		ASSERT_TRUE(pp.draw(flat, mark));
		expectVoxels(flat, [&](int x, int y, int z) { return expectedValue(x, y, z, mark); }, name + " 2-D");

		GlImage volume(ImageDescriptor(t, 4, 3, 5, 1));
		ASSERT_TRUE(volume.isValid()) << name;
		EXPECT_TRUE(volume.is3D());
		const int passes = pp.program->passCount();
		ASSERT_TRUE(pp.draw(volume, mark));
		EXPECT_EQ(pp.program->passCount() - passes, 5) << "one pass per slice";
		expectVoxels(volume, [&](int x, int y, int z) { return expectedValue(x, y, z, mark); }, name + " 3-D");
	}
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlImageProgram, DrawsOnlyTheClampedRegion)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PositionProgram pp;
	GlImage volume(ImageDescriptor(PixelType::Float, 4, 3, 5, 1));
	ASSERT_TRUE(pp.draw(volume, 0.0));

	// A slab of slices 1 and 2 (both corners included).
	const auto slab = [](int x, int y, int z) { return expectedValue(x, y, z, (z == 1 || z == 2) ? 50.0 : 0.0); };
	ASSERT_TRUE(pp.draw(volume, 50.0, GL::ImageProgram::Cuboid(Eigen::Vector3i(0, 0, 1), Eigen::Vector3i(4, 3, 2))));
	expectVoxels(volume, slab, "slab");

	// A region reaching beyond the volume (and given in reverse order) draws its part inside.
	ASSERT_TRUE(pp.draw(volume, 200.0, GL::ImageProgram::Cuboid(Eigen::Vector3i(2, 1, 10), Eigen::Vector3i(1, 1, 3))));
	expectVoxels(volume,
		[&](int x, int y, int z) {
			if (x >= 1 && x <= 2 && y == 1 && z >= 3)
				return expectedValue(x, y, z, 200.0);
			return slab(x, y, z);
		},
		"clamped region");

	// A box in voxels works like the corners; an empty box is the whole image.
	ASSERT_TRUE(pp.draw(volume, 0.0, Geometry::AlignedBox()));
	expectVoxels(volume, [](int x, int y, int z) { return expectedValue(x, y, z, 0.0); }, "empty box");
	ASSERT_TRUE(pp.draw(volume, 9.0, Geometry::AlignedBox(Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(3.5, 2.5, 4.2))));
	expectVoxels(volume, [](int x, int y, int z) { return expectedValue(x, y, z, z == 4 ? 9.0 : 0.0); }, "box");

	// Wholly outside: nothing drawn, and no error.
	const int passes = pp.program->passCount();
	ASSERT_TRUE(pp.draw(volume, 999.0, GL::ImageProgram::Cuboid(Eigen::Vector3i(0, 0, 7), Eigen::Vector3i(4, 3, 9))));
	ASSERT_TRUE(pp.draw(volume, 999.0, GL::ImageProgram::Cuboid(Eigen::Vector3i(0, 0, -4), Eigen::Vector3i(4, 3, -1))));
	EXPECT_EQ(pp.program->passCount(), passes);

	// A 2-D target takes the x and y extent of a region; fractional corners name the voxels they lie in.
	GlImage flat(ImageDescriptor(PixelType::Float, 4, 3, 1, 1));
	ASSERT_TRUE(pp.draw(flat, 0.0));
	ASSERT_TRUE(pp.draw(flat, 7.0, GL::ImageProgram::Cuboid(Eigen::Vector3d(2.5, 0.2, -3.0), Eigen::Vector3d(3.0, 0.9, 3.0))));
	expectVoxels(flat, [](int x, int y, int z) { return expectedValue(x, y, z, (x >= 2 && y <= 0) ? 7.0 : 0.0); },
		"2-D region");
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlImageProgram, RestoresStateAndKeepsBlendingOffWhileDrawing)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PositionProgram pp;
	GlImage flat(ImageDescriptor(PixelType::Float, 4, 3, 1, 1));
	// Blending left on by a caller must not mix the result with the old content.
	glEnable(GL_BLEND);
	glBlendFunc(GL_ONE, GL_ONE);
	glViewport(0, 0, 9, 9);
	ASSERT_TRUE(pp.draw(flat, 1.0));
	ASSERT_TRUE(pp.draw(flat, 1.0));
	expectVoxels(flat, [](int x, int y, int z) { return expectedValue(x, y, z, 1.0); }, "no blending");
	EXPECT_TRUE(glIsEnabled(GL_BLEND));
	GLint vp[4];
	glGetIntegerv(GL_VIEWPORT, vp);
	EXPECT_EQ(vp[2], 9);
	GLint fb = -1;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fb);
	EXPECT_EQ(fb, 0);
	glDisable(GL_BLEND);
	glBlendFunc(GL_ONE, GL_ZERO);

	EXPECT_EQ(GL::ImageProgram::genericSamplerDefine(true).find("#define GenericSampler sampler3D") != std::string::npos, true);
	EXPECT_EQ(GL::ImageProgram::genericSamplerDefine(false).find("sampler2D") != std::string::npos, true);
}

// A shader written once with the generic sampler defines reads 2-D and 3-D images alike.
TEST(GlImageProgram, GenericSamplerDefineServesBothDimensions)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const char* copy = R"(
in vec3 texCoord;
out vec4 fragColor;
uniform GenericSampler src;
void main() { fragColor = texture(src, genericCoord(texCoord)) * 2.0; }
)";
	PositionProgram pp;
	for (bool is3D : {false, true})
	{
		GlImage src(ImageDescriptor(PixelType::Float, 4, 3, is3D ? 5 : 1, 1));
		GlImage dst(src.descriptor());
		ASSERT_TRUE(pp.draw(src, 0.0));
		auto program = GL::ImageProgram::fromSource(copy, GL::ImageProgram::genericSamplerDefine(is3D));
		program->enable();
		program->setArgument("src", src);
		ASSERT_TRUE(program->compute(dst));
		program->unbindImages(true);
		program->disable();
		expectVoxels(dst, [](int x, int y, int z) { return 2.0 * expectedValue(x, y, z, 0.0); }, is3D ? "3-D" : "2-D");
	}
}
