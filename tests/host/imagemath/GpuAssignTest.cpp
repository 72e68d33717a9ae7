/*
 * Tests when an assignment is drawn on the GPU and what it stores there. The targets get a GPU
 * copy first, the assignment runs, and the counters from assignGlCounts show how many draws were
 * made or declined before the stored values are compared. The cases cover targets that are also
 * read by their own expression, sets handled frame by frame, a thread where the GPU path must
 * decline, and conversion to integer pixels.
 */
#include "GpuTestUtils.h"

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathGpuAssign, VariableBoundToTheTargetUpdatesInPlace)
{
	const Grid g{5, 4, 1};
	Operands o(g);
	auto target = makeImage<float>(g.w, g.h, g.d, 1, bValue);
	ASSERT_TRUE(target->syncGl());
	// In place: the target is read (through the Variable) and written by one pass.
	const auto update = (Variable() * 2.0 + Array<SharedImage>(o.a.get())).uniquePolyWrapper();
	const auto before = internal::assignGlCounts();
	Array<SharedImage> t(target.get());
	// The target is passed twice: as the leaf that is assigned to and as the image that the
	// Variable stands for.
	update->eval(t, target.get());
	EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 1);
	for (size_t p = 0; p < size_t(g.w * g.h); ++p)
		EXPECT_NEAR(readOriginal(*target, p), 2.0 * bValue(p) + aValue(p), 1e-5);

	// The square of the target into itself squares each element once.
	ASSERT_TRUE(target->syncGl());
	t = t.pow2();
	for (size_t p = 0; p < size_t(g.w * g.h); ++p)
		EXPECT_NEAR(readOriginal(*target, p), std::pow(2.0 * bValue(p) + aValue(p), 2.0), 1e-4);
}

TEST(ImageMathGpuAssign, SetFramesGoToTheGpuWhenTheyLiveThere)
{
	auto target = std::make_unique<SharedImageSet>();
	auto source = std::make_unique<SharedImageSet>();
	for (int f = 0; f < 3; ++f)
	{
		target->add(makeImage<float>(3, 2, 1, 1, [](size_t) { return 0.0; }));
		source->add(makeImage<float>(3, 2, 1, 1, [f](size_t i) { return 10.0 * f + double(i); }));
		// Only the target frames are synced. The source frames are left without an explicit sync,
		// and the draws are still expected.
		ASSERT_TRUE(target->get(f)->syncGl());
	}
	const auto before = internal::assignGlCounts();
	Array<SharedImageSet> lt(target.get()), ls(source.get());
	lt = ls * 3.0 - 1.0;
	// Each frame is a draw of its own, so three frames add three.
	EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 3);
	for (int f = 0; f < 3; ++f)
		for (size_t i = 0; i < 6; ++i)
			EXPECT_NEAR(readOriginal(*target->get(f), i), 3.0 * (10.0 * f + double(i)) - 1.0, 1e-5);
}

TEST(ImageMathGpuAssign, DeclinesOnAPoolThreadWithoutAnyGlCall)
{
	auto target = makeImage<float>(3, 2, 1, 1, [](size_t) { return 1.0; });
	auto source = makeImage<float>(3, 2, 1, 1, [](size_t i) { return double(i); });
	const auto before = internal::assignGlCounts();
	// Both flags start at the opposite of the expected result, so the test also fails if the task
	// does not run.
	bool result = true;
	bool hadGpuCopy = true;
	std::unique_ptr<Threading::ThreadPool> pool;
	internal::dispatchThread(
		[&] {
			Array<SharedImage> t(target.get()), s(source.get());
			result = t.assignGl(s * 2.0);
			hadGpuCopy = bool(target->hasGl());
		},
		pool);
	// Destroying the pool waits for its task, so the flags and counters are read only after the
	// worker has finished.
	pool.reset();
	const auto after = internal::assignGlCounts();
	EXPECT_FALSE(result);
	EXPECT_FALSE(hadGpuCopy) << "declining must not create a texture";
	// A declined attempt still counts as an attempt, but not as a draw.
	EXPECT_EQ(after.attempts, before.attempts + 1);
	EXPECT_EQ(after.declined, before.declined + 1);
	EXPECT_EQ(after.rendered, before.rendered);
	EXPECT_EQ(target->dirtyGlCount(), 0);
}

TEST(ImageMathGpuAssign, VariableBoundToASetUpdatesEveryFrameOnTheGpu)
{
	auto target = std::make_unique<SharedImageSet>();
	auto source = std::make_unique<SharedImageSet>();
	for (int f = 0; f < 2; ++f)
	{
		target->add(makeImage<float>(3, 2, 1, 1, [f](size_t i) { return double(f) + double(i); }));
		source->add(makeImage<float>(3, 2, 1, 1, [f](size_t i) { return 100.0 * f - double(i); }));
		ASSERT_TRUE(target->get(f)->syncGl());
	}
	// Variable and source are paired frame by frame. Element 2 of frame 1 becomes 2 * 3 + 98 =
	// 104.
	const auto update = (Variable() * 2.0 + Array<SharedImageSet>(source.get())).uniquePolyWrapper();
	const auto before = internal::assignGlCounts();
	Array<SharedImageSet> t(target.get());
	update->eval(t, target.get());
	EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 2);
	for (int f = 0; f < 2; ++f)
		for (size_t i = 0; i < 6; ++i)
			EXPECT_NEAR(readOriginal(*target->get(f), i), 2.0 * (double(f) + double(i)) + 100.0 * f - double(i), 1e-5);
}

TEST(ImageMathGpuAssign, IntegerTargetsFollowTheCpuStoreRules)
{
	// Every value is a float, so that the GPU's float arithmetic sees what the reference sees: rounding
	// ties, the largest float below 0.5, whole floats where adding 0.5 would round, NaN, infinities and
	// magnitudes beyond the 64-bit range (1e39 becomes inf in a float uniform).
	const float inf = std::numeric_limits<float>::infinity();
	// Out-of-range values keep their low bits: in uint8, 300 is stored as 44 and -1 as 255. Ties
	// round away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
	const std::vector<double> values = {2.5, -2.5, 300.0, -1.0, 200.0, 0.5, 1.4999, 0.49999997f, -0.49999997f, 8388609.0,
										-8388609.0, 4294967296.0, 2147483904.0, std::numeric_limits<float>::quiet_NaN(), inf,
										-inf, 1e19f, -1e19f, 1e30f, -1e30f, 9223372036854775808.0, -9223372036854775808.0};
	const int n = int(values.size());
	auto source = makeImage<float>(n, 1, 1, 1, [&](size_t i) { return values[i]; });
	Array<SharedImage> lv(source.get());

	auto check = [&](auto tag, const char* typeName) {
		using T = decltype(tag);
		// None of the references is 7, so an element that was not written shows up as a mismatch.
		auto target = makeImage<T>(n, 1, 1, 1, [](size_t) { return 7.0; });
		ASSERT_TRUE(target->syncGl());
		Array<SharedImage> lt(target.get());
		auto expectStored = [&](const std::string& how) {
			for (int i = 0; i < n; ++i)
				EXPECT_EQ(valueAt<T>(target, size_t(i)), referenceStore<T>(values[size_t(i)]))
					<< typeName << " " << how << " of " << values[size_t(i)];
		};
		const auto before = internal::assignGlCounts();
		ASSERT_TRUE(lt.assignGl(lv));
		expectStored("image operand");
		// Multiplying by 2 and then by 0.5 leaves the values unchanged, so the same references
		// apply to a computed operand.
		ASSERT_TRUE(lt.assignGl(lv * 2.0 * 0.5));
		expectStored("expression");
		// A constant fills the image: one draw per value.
		auto one = makeImage<T>(1, 1, 1, 1, [](size_t) { return 7.0; });
		ASSERT_TRUE(one->syncGl());
		Array<SharedImage> lo(one.get());
		for (double v : values)
		{
			ASSERT_TRUE(lo.assignGl(Scalar<double>(v)));
			EXPECT_EQ(valueAt<T>(one, 0), referenceStore<T>(v)) << typeName << " constant " << v;
		}
		ASSERT_TRUE(lo.assignGl(Scalar<double>(1e39)));
		EXPECT_EQ(valueAt<T>(one, 0), referenceStore<T>(1e39)) << typeName << " constant 1e39";
		// The 3 stands for the two draws over the whole row and the 1e39 constant. The loop adds
		// one draw per value.
		EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 3 + values.size());
	};
	// Signed and unsigned types of both widths are checked because the same low bits read
	// differently: 200 stays 200 in uint8 but is -56 in int8.
	check(uint8_t{}, "uint8");
	check(int8_t{}, "int8");
	check(uint16_t{}, "uint16");
	check(int16_t{}, "int16");
}
