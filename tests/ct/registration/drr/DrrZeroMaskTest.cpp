/*
 * Checks the mask that Zero::install puts on a DRR set: a pixel is dropped where the DRR's first
 * channel is 0, and elsewhere the shot's own mask decides on the value converted to the shot's
 * pixel type. Most cases go through installed(), which builds a throwaway shot set, installs the
 * mask and returns it from the DRR set. The CPU value is checked against tables first, then serves
 * as the reference for the threaded and GPU forms. The GPU cases share a fixture that skips them
 * without a GL context. The last GPU case feeds the mask to a similarity measure and compares it
 * with a hand-written formula.
 */
#include "ct/registration/DrrZeroMask.h"

#include "host/core/Log.h"
#include "host/gl/GlMask.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/imagemath/GlExpr.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/reg/SimilarityMeasure.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace Ostrelan;
namespace Zero = Ostrelan::CT::DrrZeroMask;

namespace
{
	// NaN compares unequal to 0, so it passes the zero test and reaches the shot mask.
	const float kDrrZeroMaskTestNaN = std::numeric_limits<float>::quiet_NaN();

	std::shared_ptr<SharedImage> imageOfType(PixelType type, int w, int h, int channels = 1)
	{
		// Declared outside the lambda because the typed image exists only inside it; the base
		// pointer carries it out.
		std::unique_ptr<MemImage> mem;
		dispatchPixelType(type, [&](auto v) {
			using T = decltype(v);
			auto t = TypedImage<T>::create(ImageDescriptor(type, w, h, 1, channels));
			// The pattern 0, 1, 2 fits every pixel type, signed or not.
			for (size_t i = 0; i < t->size(); ++i)
				(*t)[i] = T(i % 3);
			mem = std::move(t);
		});
		return std::make_shared<SharedImage>(std::move(mem));
	}

	// Fills the image row by row, repeating the values when there are fewer than pixels. The list
	// must not be empty, since the index is taken modulo its size.
	std::shared_ptr<SharedImage> floatImage(int w, int h, const std::vector<float>& values)
	{
		auto t = TypedImage<float>::create(w, h, 1, 1);
		for (size_t i = 0; i < t->size(); ++i)
			(*t)[i] = values[i % values.size()];
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(t)));
	}

	/// The mask installed on a DRR set for a shot of the pixel type.
	std::shared_ptr<Mask> installed(PixelType type, const std::shared_ptr<Mask>& shotMask, SharedImageSet& drr, int channels = 1)
	{
		// The shot set is local, so callers evaluate the returned mask after that set is gone.
		SharedImageSet shots(imageOfType(type, 4, 4, channels));
		// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
		// Callers that dereference the result check it themselves.
		EXPECT_TRUE(Zero::install(shots, -1, shotMask, drr));
		return drr.mask(-1);
	}

	const PixelType kTypes[] = {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Int, PixelType::UInt,
		PixelType::Float, PixelType::Double, PixelType::HFloat};
}

// CPU mask values: the DRR's own value decides the zero test, the value converted to the shot's type feeds the
// shot mask, whose value passes unchanged.
TEST(DrrZeroMask, MaskValueTable)
{
	// A value other than 0 and 1 shows that the shot mask's value is passed on and not reduced to
	// a flag.
	auto constant200 = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 4, 1), uint8_t(200));
	// Lies between 0 and 1 to expose the conversion: 0.7 becomes 0 for a Short shot and fails, but
	// stays 0.7 for a Float shot and passes.
	auto above = std::make_shared<IntensityMask>(PixelType::Float, 0.5f);
	// Among UByte values only 255 exceeds this, which tells saturation from wrapping: 1000
	// saturates to 255 and passes, while 1000 modulo 256 is 232 and would fail.
	auto above254 = std::make_shared<IntensityMask>(PixelType::Float, 254.5f);
	struct Row
	{
		PixelType shot;
		std::shared_ptr<Mask> shotMask;
		float drr;
		int expected;
	};
	const Row rows[] = {
		{PixelType::UByte, constant200, 0.0f, 0},
		{PixelType::UByte, constant200, 3.5f, 200},
		{PixelType::UByte, constant200, 0.5f, 200},  // between −1 and 1, not 0: kept
		{PixelType::Short, constant200, -0.5f, 200},
		{PixelType::Float, constant200, 0.5f, 200},
		{PixelType::Float, constant200, kDrrZeroMaskTestNaN, 200},
		{PixelType::Float, constant200, -0.0f, 0},
		{PixelType::Double, constant200, kDrrZeroMaskTestNaN, 200},
		{PixelType::Short, above, 0.7f, 0},           // converted to 0 for the shot mask
		{PixelType::Short, above, 1.7f, 1},           // converted to 1
		{PixelType::Short, above, -1.7f, 0},
		{PixelType::Float, above, 0.7f, 1},
		{PixelType::UByte, above254, 1000.0f, 1},     // saturated to 255
		{PixelType::UByte, above, -5.0f, 0},          // saturated to 0
		{PixelType::UByte, above, kDrrZeroMaskTestNaN, 0},           // NaN converts to 0, the test passes
		{PixelType::Int, above254, 3e10f, 1},
		{PixelType::UInt, above, -3e10f, 0},
		{PixelType::HFloat, constant200, 0.25f, 200},
	};
	for (const Row& row : rows)
	{
		// A fresh set for each row, so that no mask kept from an earlier row can be returned.
		SharedImageSet drr;
		auto mask = installed(row.shot, row.shotMask, drr);
		ASSERT_TRUE(mask) << pixelTypeName(row.shot);
		// Holds even for the constant mask, because the zero test itself needs the DRR value.
		EXPECT_TRUE(mask->requiresPixelValue());
		// The cast to int makes a failure print a number instead of a character.
		EXPECT_EQ(int(mask->maskValue(Eigen::Vector3i(1, 2, 0), Eigen::Vector4f(row.drr, 0, 0, 0))), row.expected)
			<< pixelTypeName(row.shot) << " " << row.drr;
	}
}

TEST(DrrZeroMask, OnlyTheFirstChannelDecidesTheTest)
{
	// A two-channel shot: the second channel reaches the shot mask only.
	struct SecondChannel : Mask
	{
		// Returns what it receives, so the result shows which value reached the shot mask. The
		// clamp comes before the cast because converting an out-of-range float to uint8_t is
		// undefined.
		uint8_t maskValue(const Eigen::Vector3i&, const Eigen::Vector4f& v) const override { return uint8_t(std::clamp(v[1], 0.0f, 255.0f)); }
	};
	auto shotMask = std::make_shared<SecondChannel>();
	SharedImageSet drr;
	auto mask = installed(PixelType::UByte, shotMask, drr, 2);
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f(2, 17.9f, 0, 0)), 17);
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f(0, 17.9f, 0, 0)), 0);
	// Here the 0 comes from the shot mask, as the first channel is 2 and passes the test.
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f(2, 0, 0, 0)), 0);
	// The same position again with another value: never a stale value.
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f(2, 99, 0, 0)), 99);
	// The shot was a 4 × 4 UByte image with two channels, so compatibility does not demand its
	// size, type or channel count.
	EXPECT_TRUE(mask->isCompatible(imageOfType(PixelType::Float, 3, 3).get()));
	EXPECT_FALSE(mask->isCompatible(nullptr));
}

TEST(DrrZeroMask, KeepsTheInstalledMaskForTheSameShotMask)
{
	auto shotMask = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 4, 1), uint8_t(1));
	SharedImageSet drr;
	auto first = installed(PixelType::UShort, shotMask, drr);
	// installed() makes a new shot image on each call, so reuse hangs on the shot mask and the
	// pixel type, not on the image.
	EXPECT_EQ(installed(PixelType::UShort, shotMask, drr), first);
	// Same contents but another object: shot masks are told apart by identity, and the mask is
	// rebuilt.
	auto other = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 4, 1), uint8_t(1));
	auto second = installed(PixelType::UShort, other, drr);
	EXPECT_NE(second, first);
	auto third = installed(PixelType::Float, other, drr);
	EXPECT_NE(third, second);
	EXPECT_EQ(installed(PixelType::HFloat, other, drr), third) << "half float shares the float mask";

	// Nothing to build from: the DRR keeps its mask.
	SharedImageSet empty;
	EXPECT_FALSE(Zero::install(empty, -1, other, drr));
	SharedImageSet shots(imageOfType(PixelType::Float, 4, 4));
	EXPECT_FALSE(Zero::install(shots, -1, nullptr, drr));
	EXPECT_EQ(drr.mask(-1), third);
}

TEST(DrrZeroMask, MaskValueFromEightThreadsEqualsOneThread)
{
	auto shotMask = std::make_shared<IntensityMask>(PixelType::Float, 2.5f);
	std::vector<float> values(4000);
	// Multiples of 7 are 0, the rest run from −2.25 to 5.25 in steps of 0.75. For i = 8 the value
	// 3.75 converts to 3 and passes the 2.5 threshold; for i = 6 the value 2.25 converts to 2 and
	// fails.
	for (size_t i = 0; i < values.size(); ++i)
		values[i] = (i % 7 == 0) ? 0.0f : float(int(i % 11) - 3) * 0.75f;
	// Built with two threads, evaluated with eight: threads 2 to 7 lie beyond the stash.
	const int saved = omp_get_max_threads();
	// Must precede installed(), where the mask is built. The saved count is restored right after,
	// so later tests in the process keep theirs.
	omp_set_num_threads(2);
	SharedImageSet drr;
	auto mask = installed(PixelType::Short, shotMask, drr);
	omp_set_num_threads(saved);
	// Distinct int elements can be written by different threads without a race.
	std::vector<int> one(values.size()), eight(values.size());
	for (size_t i = 0; i < values.size(); ++i)
		one[i] = mask->maskValue(Eigen::Vector3i(int(i % 50), int(i / 50), 0), values[i]);
#pragma omp parallel for num_threads(8) schedule(dynamic, 7)
	for (int i = 0; i < int(values.size()); ++i)
		eight[size_t(i)] = mask->maskValue(Eigen::Vector3i(i % 50, i / 50, 0), values[size_t(i)]);
	EXPECT_EQ(one, eight);
	// Two all-zero results would also be equal, so some pixels must be kept for the comparison to
	// mean anything.
	int kept = 0;
	for (int v : one)
		kept += v;
	EXPECT_GT(kept, 0);
}

class DrrZeroMaskGpuTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
	}
};

TEST_F(DrrZeroMaskGpuTest, IncludeArgumentsPerShotType)
{
	struct Expected
	{
		PixelType type;
		bool integer;
		// For 8 and 16 bits, shift is the lowest value and shift + scale the highest: −32768 +
		// 65535 = 32767 for Short. For 32 bits the scale is 2^32, which is also what 2^32 − 1
		// rounds to as a float.
		double shift, scale;
	};
	const Expected table[] = {
		{PixelType::Byte, true, -128, 255},
		{PixelType::UByte, true, 0, 255},
		{PixelType::Short, true, -32768, 65535},
		{PixelType::UShort, true, 0, 65535},
		{PixelType::Int, true, -2147483648.0, 4294967296.0},
		{PixelType::UInt, true, 0, 4294967296.0},
		{PixelType::Float, false, 0, 1},
		{PixelType::Double, false, 0, 1},
		{PixelType::HFloat, false, 0, 1},
	};
	// Nothing is drawn; the shader only has to compile with the mask include, so that its
	// arguments can be set and read back.
	const char* const shader = R"(
in vec3 texCoord;
out vec4 fragColor;
void main()
{
	float m = -1.0;
#ifdef INCLUDE_mask
	m = mask_maskValue(texCoord, vec4(1.0));
#endif
	fragColor = vec4(m);
}
)";
	GL::ProgramCache cache(GL::ImageProgram::fromSource(shader, GL::ImageProgram::genericSamplerDefine(false)));
	auto shotMask = std::make_shared<IntensityMask>(PixelType::Float, 0.5f);
	for (const Expected& e : table)
	{
		SCOPED_TRACE(pixelTypeName(e.type));
		SharedImageSet drr;
		auto mask = installed(e.type, shotMask, drr);
		auto* base = dynamic_cast<ImageMath::OperandMaskBase*>(mask.get());
		ASSERT_NE(base, nullptr);
		GlMask* gl = mask->glMask();
		ASSERT_EQ(gl, dynamic_cast<GlMask*>(mask.get()));
		ASSERT_EQ(gl->dependentIncludes().size(), 1u);
		EXPECT_EQ(gl->dependentIncludes()[0]->name(), "maskExpr");
		EXPECT_EQ(gl->includePath(), "OstrelanLib/ImageMath/OpenGL/ImageMathOperandMask.glh");
		const auto include = gl->createMultiInclude("mask");
		auto* program = cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{include.get()}, "");
		program->enable();
		ImageMath::GlExpr expr(base->expressionGl());
		const int n = expr.setIncludeArguments(*program, "maskExpr");
		// The expression's own n arguments, counted just above, plus the integer flag, shift and
		// scale checked below.
		EXPECT_EQ(gl->setIncludeArguments(*program, "mask"), n + 3);
		const auto& args = program->arguments();
		ASSERT_TRUE(args.count("maskMaskInteger"));
		EXPECT_EQ(args.at("maskMaskInteger").at(0) != 0.0, e.integer);
		EXPECT_EQ(args.at("maskMaskTypeShift").at(0), e.shift);
		EXPECT_EQ(args.at("maskMaskTypeScale").at(0), e.scale);
		program->unbindImages(true);
		program->disable();
	}
}

// The GPU form decides every pixel as the CPU does, for every shot type, on DRR values around 0, between −1
// and 1, beyond the integer ranges and NaN, with a shot mask that reads the converted value and one that reads
// the position.
TEST_F(DrrZeroMaskGpuTest, ExplicitMaskOnGpuEqualsCpu)
{
	const std::vector<float> values = {0.0f, 0.5f, -0.5f, 3.5f, -1.7f, 1.2f, 300.0f, -40000.0f, 70000.0f, kDrrZeroMaskTestNaN, 2.0f, -0.0f, 0.9f};
	// The width equals the number of values, so each column holds one value in all 7 rows.
	auto drrImage = floatImage(13, 7, values);
	auto box = std::make_shared<CroppingMask>(Eigen::Vector3i(13, 7, 1));
	// The borders differ by side and axis, so a GPU form that swapped them would disagree with the
	// CPU.
	box->setBorder(Eigen::Vector3i(1, 2, 0), Eigen::Vector3i(3, 1, 0));
	const std::shared_ptr<Mask> shotMasks[] = {std::make_shared<IntensityMask>(PixelType::Float, 0.5f), box};
	for (const auto& shotMask : shotMasks)
		for (PixelType type : kTypes)
		{
			SCOPED_TRACE(pixelTypeName(type));
			SharedImageSet drr;
			auto mask = installed(type, shotMask, drr);
			auto cpu = mask->createExplicitMask(*drrImage);
			ASSERT_TRUE(cpu);
			auto gpu = mask->glMask()->createExplicitMaskGl(*drrImage->gl(), false);
			ASSERT_TRUE(gpu);
			TypedImage<uint8_t> back(gpu->descriptor());
			ASSERT_TRUE(gpu->download(back));
			int kept = 0;
			for (size_t i = 0; i < back.size(); ++i)
			{
				EXPECT_EQ(int(back[i]), int(cpu->pointer()[i])) << "pixel " << i << ", DRR value " << values[i % values.size()];
				kept += cpu->pointer()[i];
			}
			EXPECT_GT(kept, 0);
		}
}

// A similarity under the DRR zero mask equals the plain formula over the pixels the mask keeps.
TEST_F(DrrZeroMaskGpuTest, MeasureUnderTheZeroMask)
{
	const int w = 24, h = 18;
	auto drrImage = floatImage(w, h, {0.0f});
	auto shot = floatImage(w, h, {0.0f});
	auto& d = dynamic_cast<TypedImage<float>&>(*drrImage->mem());
	auto& s = dynamic_cast<TypedImage<float>&>(*shot->mem());
	for (int i = 0; i < w * h; ++i)
	{
		const int x = i % w, y = i / w;
		d[size_t(i)] = (x + y) % 5 == 0 ? 0.0f : float(std::sin(0.3 * x) + 0.1 * y);
		// Half the DRR plus an unrelated cosine: the images correlate, but not perfectly.
		s[size_t(i)] = float(std::cos(0.2 * x * y)) + 0.5f * d[size_t(i)];
	}
	// The loop wrote through references to the memory images, so the shared images must be told
	// that their memory changed, after the last write and before the measure reads them.
	drrImage->setDirtyMem();
	shot->setDirtyMem();
	auto box = std::make_shared<CroppingMask>(Eigen::Vector3i(w, h, 1));
	box->setBorder(Eigen::Vector3i(2, 1, 0), Eigen::Vector3i(3, 4, 0));
	SharedImageSet drr(drrImage);
	SharedImageSet shots(shot);
	ASSERT_TRUE(Zero::install(shots, 0, box, drr));
	// The measure receives the image and not the set, so the set's mask has to be put on the image
	// too.
	drrImage->setMask(drr.mask(-1));

	double sw = 0, sa = 0, sb = 0;
	std::vector<int> kept;
	// Applies the rule independently of the installed mask. The box decides by position, so the
	// value passed to it is a dummy.
	for (int i = 0; i < w * h; ++i)
		if (d[size_t(i)] != 0.0f && box->maskValue(Eigen::Vector3i(i % w, i / w, 0), 0.0f))
			kept.push_back(i);
	for (int i : kept)
	{
		sw += 1;
		sa += d[size_t(i)];
		sb += s[size_t(i)];
	}
	// A second pass, since the centred sums need the means sa / sw and sb / sw from the first.
	double vaa = 0, vbb = 0, vab = 0;
	for (int i : kept)
	{
		const double a = d[size_t(i)] - sa / sw, b = s[size_t(i)] - sb / sw;
		vaa += a * a;
		vbb += b * b;
		vab += a * b;
	}
	SimilarityMeasureWrapper measure(drrImage.get(), shot.get(), 2);
	bool ok = false;
	EXPECT_NEAR(measure.compute(&ok), vab / std::sqrt(vaa * vbb), 1e-4);
	EXPECT_TRUE(ok);
}

TEST(DrrZeroMask, MaskLeafWithoutMaskOrGpuForm)
{
	using Leaf = ImageMath::MaskLeaf<ImageMath::StashVariable<uint8_t>>;
	{
		// Must exist before the leaf, whose constructor logs the error.
		LogRecorder log;
		const Leaf leaf(ImageMath::StashVariable<uint8_t>(1), nullptr);
		bool logged = false;
		for (const auto& r : log.records())
			logged = logged || (r.level == Log::ERROR && r.category.empty() && r.text == "No mask provided!");
		EXPECT_TRUE(logged);
	}
	// A shot mask without GPU form keeps the leaf, and so the product, on the CPU.
	struct CpuOnlyMask : Mask
	{
		uint8_t maskValue(const Eigen::Vector3i&, const Eigen::Vector4f&) const override { return 1; }
	};
	const Leaf cpu(ImageMath::StashVariable<uint8_t>(1), std::make_shared<CpuOnlyMask>());
	EXPECT_EQ(cpu.deviceStrategy(), ImageMath::DeviceStrategy::CpuOnly);
	const Leaf gpu(ImageMath::StashVariable<uint8_t>(1), std::make_shared<IntensityMask>(PixelType::Float, 0.0f));
	EXPECT_EQ(gpu.deviceStrategy(), ImageMath::DeviceStrategy::Any);
	EXPECT_EQ(Zero::product<uint8_t>(1, std::make_shared<CpuOnlyMask>()).deviceStrategy(), ImageMath::DeviceStrategy::CpuOnly);
}
