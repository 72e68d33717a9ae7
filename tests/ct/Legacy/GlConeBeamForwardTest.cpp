/*
 * Renders forward projections of small synthetic volumes on the GPU and compares downloaded pixels
 * with values worked out by hand. Most tests share one setup: a uniform 32 mm cube, a 33 × 33
 * float target and one axis-aligned frame, so the central ray has a known length and the corner
 * ray misses. Settings stay on a projector between compute calls, so the order of the setters
 * within a test matters. Two tests look at the shader variants instead, through the define text
 * and the arguments left on the cached program. The last one covers refused input, replaced
 * programs and batches.
 */
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/GlConeBeamForward.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/gl/Program.h"
#include "host/gl/ProgramCache.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/Mask.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GlConeBeamForwardTest
{
	namespace
	{
		constexpr int kGlConeBeamForwardTestDetector = 33; // odd, so that one pixel lies on the central ray
		constexpr int kGlConeBeamForwardTestVolume = 32;   // voxels of 1 mm: a cube of side 32 mm

		std::unique_ptr<GlImage> uniformVolume(double value, double spacing = 1.0)
		{
			ImageDescriptor d(PixelType::Float, kGlConeBeamForwardTestVolume, kGlConeBeamForwardTestVolume, kGlConeBeamForwardTestVolume);
			d.spacing = Eigen::Vector3d::Constant(spacing);
			std::vector<float> values(d.size(), float(value));
			return std::make_unique<GlImage>(d, 0, values.data());
		}

		std::unique_ptr<GlImage> floatImage(int w, int h, float value)
		{
			std::vector<float> values(size_t(w) * size_t(h), value);
			return std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, w, h), 0, values.data());
		}

		// The download needs a memory image of the same descriptor. A failure is reported with
		// EXPECT because ASSERT cannot be used in a function that returns a value.
		std::vector<float> pixels(const GlImage& image)
		{
			TypedImage<float> mem(image.descriptor());
			EXPECT_TRUE(image.download(mem));
			return std::vector<float>(mem.pointer(), mem.pointer() + mem.size());
		}

		/// A circular frame looking along a world axis at a volume centred on the iso-centre.
		Eigen::Matrix4d axisAlignedFrame()
		{
			// The detector pixels are 66 mm / 33 = 2 mm wide, so the centre of a corner pixel lies
			// 32 mm off axis in both directions. Scaled back to the near face of the cube, 734 mm
			// from the source, that is about 23.5 mm, beyond the half side of 16 mm.
			ConeBeamGeometry g;
			g.m_pars[0] = 1000.0; // source to detector
			g.m_pars[1] = 750.0;  // source to iso-centre
			g.m_pars[2] = 66.0;	  // detector width and height (mm)
			g.m_pars[3] = 66.0;
			// Makes matrix() work from the parameters above, since no matrices are supplied.
			g.m_useMatrices = false;
			return g.matrix(0, 1);
		}

		// Valid only for a 33 × 33 image: row 16, column 16, index 16 · 33 + 16 = 544.
		float centralPixel(const std::vector<float>& image) { return image[size_t(kGlConeBeamForwardTestDetector / 2) * kGlConeBeamForwardTestDetector + kGlConeBeamForwardTestDetector / 2]; }

		class GlConeBeamForwardTest : public ::testing::Test
		{
		protected:
			void SetUp() override { PluginTest::ensurePlugin(); }
		};

		// Implements only the CPU lookup, which is what makes setMask warn and ignore it in
		// RefusalsAndBatching.
		class MaskWithoutGpuForm : public Mask
		{
		public:
			uint8_t maskValue(const Eigen::Vector3i&, const Eigen::Vector4f&) const override { return 1; }
		};
	}

	TEST_F(GlConeBeamForwardTest, UniformCubeGivesItsSideAndTheDetectorValue)
	{
		auto volume = uniformVolume(1.0);
		// Filled with -1 so that the 0 expected in the corner proves the pixel was written and not
		// left over.
		auto target = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, -1.0f);
		GlConeBeamForward projector(*volume);
		ASSERT_NE(projector.programCache(), nullptr);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		const std::vector<float> lineIntegrals = pixels(*target);
		// 32 voxels of 1 mm and value 1 add up to 32; the tolerance is 1 %.
		EXPECT_NEAR(centralPixel(lineIntegrals), 32.0, 0.32);
		// Rays near the border of the detector miss the cube: the detector is twice as wide as its shadow.
		EXPECT_EQ(lineIntegrals[0], 0.0f);

		// The intensity scale divides the line integrals.
		projector.setIntensityScaling(2.0, 0.0);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		EXPECT_NEAR(centralPixel(pixels(*target)), 16.0, 0.16);

		// Detector values: i0 · exp(−attScale · L).
		projector.setIntensityScaling(1.0, 1000.0);
		// ln 4095 is about 8.318, so the scale is about 0.1202. The central ray then gives 1000 ·
		// exp(-32 · 0.1202), about 21.3.
		const double attScale = 1.0 / std::log(4095.0);
		EXPECT_DOUBLE_EQ(projector.attenuationScale(), attScale);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		const std::vector<float> detector = pixels(*target);
		EXPECT_NEAR(centralPixel(detector), 1000.0 * std::exp(-32.0 * attScale), 0.01 * 1000.0 * std::exp(-32.0 * attScale));
		// A ray that misses the cube has L = 0, and exp(0) leaves i0 itself.
		EXPECT_NEAR(detector[0], 1000.0, 1e-3);

		// Physical units: 1 / (W · scale) / (sx · 0.001 · 0.017).
		projector.setUsePhysicalUnits(true);
		// With W = 32, scale 1 and sx = 1 this is 0.03125 / 0.000017, about 1838.
		EXPECT_NEAR(projector.attenuationScale(), (1.0 / 32.0) / (0.001 * 0.017), 1e-9);
	}

	TEST_F(GlConeBeamForwardTest, DifferenceAndMaskImage)
	{
		auto volume = uniformVolume(1.0);
		auto target = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, 0.0f);
		auto measured = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, 100.0f);
		GlConeBeamForward projector(*volume);
		// With a measured image the target receives measured minus rendered: 100 - 32 = 68 in the
		// centre and 100 - 0 in the corner.
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame(), measured.get()));
		const std::vector<float> difference = pixels(*target);
		EXPECT_NEAR(centralPixel(difference), 100.0 - 32.0, 0.32);
		EXPECT_EQ(difference[0], 100.0f);

		// Multiplicative mode: the ratio measured / rendered (0 where nothing was rendered).
		projector.setMultiplicative(true);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame(), measured.get()));
		const std::vector<float> ratio = pixels(*target);
		// 100 / 32 = 3.125. In the corner the rendered value is 0, and the result is 0 rather than
		// a division by zero.
		EXPECT_NEAR(centralPixel(ratio), 100.0 / 32.0, 0.04);
		EXPECT_EQ(ratio[0], 0.0f);

		// A mask image zeroes the pixels where it is 0.
		projector.setMultiplicative(false);
		std::vector<float> maskValues(size_t(kGlConeBeamForwardTestDetector) * kGlConeBeamForwardTestDetector, 1.0f);
		maskValues[size_t(kGlConeBeamForwardTestDetector / 2) * kGlConeBeamForwardTestDetector + kGlConeBeamForwardTestDetector / 2] = 0.0f;
		GlImage mask(ImageDescriptor(PixelType::Float, kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector), 0, maskValues.data());
		// No measured image this time, so the target holds plain line integrals again and the mask
		// is the only influence on them.
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame(), nullptr, &mask));
		const std::vector<float> masked = pixels(*target);
		EXPECT_EQ(centralPixel(masked), 0.0f);
		// The right-hand neighbour keeps its full value, so the mask acts on single pixels.
		EXPECT_NEAR(masked[size_t(kGlConeBeamForwardTestDetector / 2) * kGlConeBeamForwardTestDetector + kGlConeBeamForwardTestDetector / 2 + 1], 32.0, 0.5);
	}

	TEST_F(GlConeBeamForwardTest, DefineTexts)
	{
		auto volume = uniformVolume(1.0);
		auto second = uniformVolume(1.0);
		auto projection = floatImage(4, 4, 0.0f);
		GlConeBeamForward projector(*volume);
		EXPECT_EQ(projector.defines(nullptr, nullptr), "");

		projector.setSecondVolume(second.get());
		projector.setUseFanBeam(true, 0.0);
		// The comparison is exact, so the order of the defines counts as well as their presence.
		// Fan beam is on even though its height is 0.
		EXPECT_EQ(projector.defines(projection.get(), nullptr), "#define DIFF\n#define MULTI\n#define FANBEAM\n");

		struct Case
		{
			double i0;
			double metal;
			bool withProjection;
			const char* expected;
		};
		GlConeBeamForward plain(*volume);
		// An i0 of 0 switches detector values off, while NaN counts as set. The metal threshold
		// has an effect only together with a projection: 0.5 alone gives no define, 0.5 with a
		// projection gives METAL after DIFF.
		for (const Case& c : {Case{0.0, 0.0, false, ""}, Case{std::numeric_limits<double>::quiet_NaN(), 0.0, false, "#define DETVAL\n"},
							  Case{0.0, 0.5, false, ""}, Case{0.0, 0.5, true, "#define DIFF\n#define METAL\n"}})
		{
			plain.setIntensityScaling(1.0, c.i0);
			plain.setMetalThreshold(c.metal);
			EXPECT_EQ(plain.defines(c.withProjection ? projection.get() : nullptr, nullptr), c.expected) << c.i0 << " " << c.metal;
		}
		// The loop leaves its last threshold of 0.5 on the projector, so both settings are put
		// back first.
		plain.setMetalThreshold(0.0);
		plain.setIntensityScaling(1.0, 0.0);
		plain.setMultiplicative(true);
		plain.setUpdateMetalMask(true);
		// The image is passed as the second argument here, the mask, so it yields MASK and not
		// DIFF.
		EXPECT_EQ(plain.defines(nullptr, projection.get()), "#define MULT\n#define MASK\n#define METAL_MASK_ONLY\n");
	}

	TEST_F(GlConeBeamForwardTest, ArgumentsOfTheProgram)
	{
		// Fetches the variant that compute used by asking the cache for the same define text, then
		// reads back the arguments compute left on it. Call it after compute and with unchanged
		// settings, or another variant may be returned.
		const auto argumentsOf = [](GlConeBeamForward& projector, const GlImage* projection) {
			GL::Program* program = projector.programCache()->getProgram(std::vector<const GL::MultiAbstractInclude*>{nullptr},
																		projector.defines(projection, nullptr));
			return program->arguments();
		};

		// A signed 16-bit volume with shift 1024: the default minimum is the normalised value of storage 0.
		ImageDescriptor d(PixelType::Short, 8, 8, 8);
		d.shift = 1024.0;
		// No pixel data is passed because only program arguments are checked, not the rendered
		// result.
		GlImage shortVolume(d);
		GlConeBeamForward projector(shortVolume);
		auto target = floatImage(8, 8, 0.0f);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		auto args = argumentsOf(projector, nullptr);
		EXPECT_NEAR(args.at("minVal")[0], GlUtils::storageToNormalized(d, 0.0), 1e-12);
		// Neither detector values nor fan beam is switched on, so their arguments must not be set
		// at all.
		EXPECT_EQ(args.count("attScale"), 0u);
		EXPECT_EQ(args.count("yScaleFarPlane"), 0u);
		// One step is one voxel in normalised volume coordinates: 1 / 8 for 8 voxels per side.
		EXPECT_DOUBLE_EQ(args.at("step")[0], 1.0 / 8.0);
		// An explicit minimum replaces the default derived from the shift.
		projector.setMinVal(0.25);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		EXPECT_EQ(argumentsOf(projector, nullptr).at("minVal")[0], 0.25);
		EXPECT_EQ(projector.minVal(), 0.25);

		// A float volume of shift 0: 0. Fan beam of height 0: the scale is 0; NaN i0 sets attScale and i0.
		auto volume = uniformVolume(1.0);
		GlConeBeamForward floatProjector(*volume);
		floatProjector.setUseFanBeam(true, 0.0);
		floatProjector.setIntensityScaling(4.0, std::numeric_limits<double>::quiet_NaN());
		ASSERT_TRUE(floatProjector.compute(target.get(), axisAlignedFrame()));
		args = argumentsOf(floatProjector, nullptr);
		EXPECT_EQ(args.at("minVal")[0], 0.0);
		EXPECT_EQ(args.at("yScaleFarPlane")[0], 0.0);
		// The shader gets the reciprocal of the intensity scale: 1 / 4 = 0.25.
		EXPECT_EQ(args.at("scale")[0], 0.25);
		EXPECT_EQ(args.count("attScale"), 1u);
		EXPECT_EQ(args.count("i0"), 1u);
	}

	TEST_F(GlConeBeamForwardTest, FanBeamRowsFollowTheCentralRow)
	{
		// A volume whose value grows with z: without fan beam the rows differ, with a fan of height 0 every row
		// shows the central row.
		ImageDescriptor d(PixelType::Float, kGlConeBeamForwardTestVolume, kGlConeBeamForwardTestVolume, kGlConeBeamForwardTestVolume);
		std::vector<float> values(d.size());
		// The integer division by 32 · 32 = 1024 gives the slice index, so the values run from 1
		// in the first slice to 32 in the last.
		for (size_t i = 0; i < values.size(); ++i)
			values[i] = float(i / (size_t(kGlConeBeamForwardTestVolume) * kGlConeBeamForwardTestVolume) + 1);
		GlImage volume(d, 0, values.data());
		auto target = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, 0.0f);
		GlConeBeamForward projector(volume);
		projector.setUseFanBeam(true, 0.0);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		const std::vector<float> fan = pixels(*target);
		const float central = centralPixel(fan);
		EXPECT_GT(central, 0.0f);
		// Rows 8 to 24 are compared, at most 16 mm from the central row on the detector.
		for (int row = 8; row < kGlConeBeamForwardTestDetector - 8; ++row)
			EXPECT_FLOAT_EQ(fan[size_t(row) * kGlConeBeamForwardTestDetector + kGlConeBeamForwardTestDetector / 2], central) << row;

		// A fan as high as the detector renders like the cone along the rows' centres.
		projector.setUseFanBeam(false, 0.0);
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		const std::vector<float> cone = pixels(*target);
		// Rows 12 and 20 lie four rows either side of the central row 16, so a merely symmetric
		// fall-off would make them equal; only the gradient along z tells them apart.
		EXPECT_NE(cone[size_t(12) * kGlConeBeamForwardTestDetector + kGlConeBeamForwardTestDetector / 2], cone[size_t(20) * kGlConeBeamForwardTestDetector + kGlConeBeamForwardTestDetector / 2]);
	}

	TEST_F(GlConeBeamForwardTest, RefusalsAndBatching)
	{
		auto volume = uniformVolume(1.0);
		GlConeBeamForward projector(*volume);
		EXPECT_FALSE(projector.compute(nullptr, axisAlignedFrame()));

		// Has to exist before setMask, which is where the warning is logged.
		LogRecorder log;
		projector.setMask(std::make_shared<MaskWithoutGpuForm>());
		EXPECT_TRUE(log.contains(Log::WARNING, "CT.GlConeBeamForward", "Mask does not have OpenGL representation. Mask will not be used."));
		auto target = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, 0.0f);
		// The refused mask leaves the projector usable, and the centre still shows the unmasked
		// 32.
		ASSERT_TRUE(projector.compute(target.get(), axisAlignedFrame()));
		EXPECT_NEAR(centralPixel(pixels(*target)), 32.0, 0.32);

		// A program given to the constructor is the base of the variants until a second volume replaces it;
		// the same second volume again rebuilds nothing.
		auto second = uniformVolume(1.0);
		// release() gives up ownership, so nothing in this test deletes the program. The projector
		// must use this very object, hence the comparison of addresses below.
		GL::Program* given = GL::Program::createVertexFragment("OstrelanCT/Legacy/ConeBeamForward.vert",
															   "OstrelanCT/Legacy/ConeBeamForward.frag", "", 1).release();
		GlConeBeamForward own(*volume, given);
		EXPECT_EQ(&own.programCache()->prototype(), given);
		own.setSecondVolume(second.get());
		const GL::ProgramCache* multi = own.programCache();
		EXPECT_NE(multi->prototype().assembledSource(0x8B30).find("vol2"), std::string::npos); // GL_FRAGMENT_SHADER
		// An unchanged address of the cache shows that the repeated call kept it.
		own.setSecondVolume(second.get());
		EXPECT_EQ(own.programCache(), multi);
		own.setSecondVolume(nullptr);
		EXPECT_EQ(own.programCache()->prototype().assembledSource(0x8B30).find("vol2"), std::string::npos);

		// A variant that does not compile: logged, nothing drawn, the target keeps its content.
		const std::string fragment = "in vec2 ndc;\nout vec4 fragColor;\nvoid main()\n{\n#ifdef DIFF\n\tnot glsl\n#endif\n\tfragColor = vec4(7.0);\n}\n";
		const std::string vertex = "layout(location = 0) in vec2 position;\nout vec2 ndc;\nvoid main() { ndc = position; gl_Position = vec4(position, 0.0, 1.0); }\n";
		GlConeBeamForward faulty(*volume, GL::Program::fromSources(vertex, fragment).release());
		auto untouched = floatImage(4, 4, 5.0f);
		// Shows first that the program itself works, so the later failure comes from the DIFF
		// variant alone.
		ASSERT_TRUE(faulty.compute(untouched.get(), axisAlignedFrame()));
		EXPECT_EQ(pixels(*untouched)[0], 7.0f);
		auto measured = floatImage(4, 4, 1.0f);
		auto kept = floatImage(4, 4, 5.0f);
		LogRecorder errors;
		EXPECT_FALSE(faulty.compute(kept.get(), axisAlignedFrame(), measured.get()));
		EXPECT_TRUE(errors.contains(Log::ERROR, "CT.GlConeBeamForward", "Could not instantiate shaders for forward projection."));
		EXPECT_EQ(pixels(*kept)[0], 5.0f);

		// Queue interval: about 1800 ms of work between two waits.
		EXPECT_EQ(GlConeBeamForward::flushInterval(10, 600.0), 3);
		// 1800 / 2000 is below one frame, and the interval is raised to 1.
		EXPECT_EQ(GlConeBeamForward::flushInterval(10, 2000.0), 1);
		// 1800 / 100 would be 18, which is capped at the 10 frames given.
		EXPECT_EQ(GlConeBeamForward::flushInterval(10, 100.0), 10);

		// Batched rendering: only min(targets, matrices) frames; one mask image serves every frame.
		auto a = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, -1.0f), b = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, -1.0f), c = floatImage(kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector, -1.0f);
		std::vector<float> maskValues(size_t(kGlConeBeamForwardTestDetector) * kGlConeBeamForwardTestDetector, 1.0f);
		maskValues[0] = 0.0f;
		GlImage mask(ImageDescriptor(PixelType::Float, kGlConeBeamForwardTestDetector, kGlConeBeamForwardTestDetector), 0, maskValues.data());
		const std::vector<const GlImage*> masks{&mask};
		// Clears the mask, so that only the mask image acts on the batch.
		projector.setMask(nullptr);
		projector.setIntensityScaling(1.0, 1000.0);
		// Three targets and two matrices give two frames: a and b are drawn, c keeps its -1. The
		// empty list means no measured images.
		projector.compute({a.get(), b.get(), c.get()}, {axisAlignedFrame(), axisAlignedFrame()}, {}, &masks);
		EXPECT_EQ(pixels(*a)[0], 0.0f);
		EXPECT_EQ(pixels(*b)[0], 0.0f);
		// Pixel 1 also misses the cube but is not masked, so it shows i0. That proves the 0 in
		// pixel 0 comes from the mask, applied after the conversion to detector values.
		EXPECT_NEAR(pixels(*b)[1], 1000.0, 1e-3);
		EXPECT_EQ(pixels(*c)[0], -1.0f);
	}
}
