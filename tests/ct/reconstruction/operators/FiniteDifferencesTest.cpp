/*
 * Tests an operator that takes forward differences along the image axes, with 0 assumed outside
 * the image, and its adjoint. Small examples fix the numbers by hand, and random images are
 * compared with the plain Reference implementation and with the transpose identity. The remaining
 * tests cover rejected inputs, integer and scaled pixels, selections, update expressions and
 * in-place use. Work is sent to the CPU by running it on a thread without a GL context, since the
 * calling thread may use the GPU.
 */
#include "ct/reconstruction/operators/FiniteDifferences.h"
#include "OperatorTestUtils.h"

#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using OpTest::dot;
	using OpTest::makeImage;
	using OpTest::randomValues;
	using OpTest::setOf;
	using OpTest::valuesOf;

	/// The reference pair, written out plainly: forward differences along the image's own axes with 0
	/// outside the image, and their transpose.
	struct Reference
	{
		int w, h, d;
		// The last axis longer than 1 decides, and shorter axes before it still count: 3 x 1 x 4
		// has 3 dimensions, 1 x 4 x 1 has 2, and a single pixel has 1.
		int dims() const { return d > 1 ? 3 : (h > 1 ? 2 : 1); }
		bool inside(int x, int y, int z) const { return x >= 0 && y >= 0 && z >= 0 && x < w && y < h && z < d; }
		// Row-major with x fastest. The coordinates must be inside the image, so callers ask
		// inside() first for a neighbour.
		size_t pixel(int x, int y, int z) const { return size_t((z * h + y) * w + x); }

		// The result interleaves n channels per pixel: channel k of pixel p is element p * n + k.
		// At the far end of an axis the neighbour counts as 0, which leaves minus the pixel's own
		// value.
		std::vector<double> forward(const std::vector<double>& u) const
		{
			const int n = dims();
			std::vector<double> g(u.size() * size_t(n));
			for (int z = 0; z < d; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
						for (int k = 0; k < n; ++k)
						{
							// Each comparison yields 0 or 1, so the step goes one pixel along axis
							// k and stays put on the others.
							const int sx = x + (k == 0), sy = y + (k == 1), sz = z + (k == 2);
							const double next = inside(sx, sy, sz) ? u[pixel(sx, sy, sz)] : 0.0;
							g[pixel(x, y, z) * size_t(n) + size_t(k)] = next - u[pixel(x, y, z)];
						}
			return g;
		}

		// Pixel p enters forward() twice per axis: with a minus in its own difference and with a
		// plus in that of the pixel before it. Collecting those terms gives the previous
		// difference minus the own one, summed over the axes.
		std::vector<double> adjoint(const std::vector<double>& g) const
		{
			const int n = dims();
			std::vector<double> u(g.size() / size_t(n));
			for (int z = 0; z < d; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
					{
						double s = 0.0;
						for (int k = 0; k < n; ++k)
						{
							const int px = x - (k == 0), py = y - (k == 1), pz = z - (k == 2);
							// The first pixel of an axis has no predecessor, so only its own
							// difference is subtracted.
							const double previous = inside(px, py, pz) ? g[pixel(px, py, pz) * size_t(n) + size_t(k)] : 0.0;
							s += previous - g[pixel(x, y, z) * size_t(n) + size_t(k)];
						}
						u[pixel(x, y, z)] = s;
					}
			return u;
		}
	};

	void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance)
	{
		// In a helper, ASSERT leaves just this function: it keeps the loop within both vectors,
		// but the calling test goes on.
		ASSERT_EQ(actual.size(), expected.size());
		for (size_t k = 0; k < actual.size(); ++k)
			EXPECT_NEAR(actual[k], expected[k], tolerance) << "value " << k;
	}
}

TEST(FiniteDifferences, OneDimensionalExampleAndItsTranspose)
{
	auto u = setOf({makeImage(3, 1, 1, 1, {1, 2, 4})});
	FiniteDifferences op(*u);
	auto g = op.createRangeSis();
	ASSERT_EQ(op.apply(*u, *g), Status::Success);
	// 2 - 1, 4 - 2, and 0 - 4 at the border.
	EXPECT_EQ(valuesOf(*g->get(0)), (std::vector<double>{1, 2, -4}));

	auto back = op.createDomainSis();
	ASSERT_EQ(op.applyAdjoint(*g, *back), Status::Success);
	// 0 - 1, 1 - 2 and 2 - (-4).
	EXPECT_EQ(valuesOf(*back->get(0)), (std::vector<double>{-1, -1, 6}));
	// For a transposed pair the product of g with itself equals that of u with the adjoint of g: 1
	// + 4 + 16 = 21, and -1 - 2 + 24 = 21.
	EXPECT_DOUBLE_EQ(dot(valuesOf(*g->get(0)), valuesOf(*g->get(0))), 21.0);
	EXPECT_DOUBLE_EQ(dot(valuesOf(*u->get(0)), valuesOf(*back->get(0))), 21.0);
}

TEST(FiniteDifferences, TwoByTwoExample)
{
	// The rows are (1, 2) and (3, 5).
	auto u = setOf({makeImage(2, 2, 1, 1, {1, 2, 3, 5})});
	FiniteDifferences op(*u);
	auto g = op.createRangeSis();
	ASSERT_EQ(op.apply(*u, *g), Status::Success);
	// Channels interleaved: (channel 0, channel 1) at (0,0), (1,0), (0,1), (1,1).
	EXPECT_EQ(valuesOf(*g->get(0)), (std::vector<double>{1, 2, -2, 3, 2, -3, -5, -5}));

	auto back = op.createDomainSis();
	ASSERT_EQ(op.applyAdjoint(*g, *back), Status::Success);
	// The last pixel, for example, gets 2 - (-5) = 7 along x and 3 - (-5) = 8 along y, together
	// 15.
	EXPECT_EQ(valuesOf(*back->get(0)), (std::vector<double>{-3, 0, 3, 15}));
	// The transpose identity again: the squares of g add up to 81, and so do -3 + 0 + 9 + 75.
	EXPECT_DOUBLE_EQ(dot(valuesOf(*g->get(0)), valuesOf(*g->get(0))), 81.0);
	EXPECT_DOUBLE_EQ(dot(valuesOf(*u->get(0)), valuesOf(*back->get(0))), 81.0);
}

TEST(FiniteDifferences, MatchesReferenceAndIsExactTransposeOnRandomImages)
{
	// Both devices: the calling thread holds the GL context (GPU where the host takes the stencil), a thread
	// of its own has none (CPU).
	for (const bool cpu : {false, true})
	{
	SCOPED_TRACE(cpu ? "CPU" : "calling thread");
	// Shapes with axes of extent 1 before longer ones take their differences along the image's own axes,
	// as every other shape does; 10 slices take the parallel CPU loop.
	const std::vector<std::array<int, 3>> shapes = {{7, 1, 1}, {5, 4, 1}, {4, 3, 5}, {3, 1, 4}, {1, 4, 1}, {1, 1, 5}, {1, 3, 4}, {6, 4, 10}, {1, 1, 1}};
	// Seeded anew for each device, so both work on the same random images.
	std::mt19937 rng(7);
	for (const auto& s : shapes)
	{
		SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1] << " x " << s[2]);
		const Reference ref{s[0], s[1], s[2]};
		const int n = ref.dims();
		const size_t pixels = size_t(s[0] * s[1] * s[2]);
		const std::vector<double> uValues = randomValues(pixels, rng);
		const std::vector<double> gValues = randomValues(pixels * size_t(n), rng);

		auto u = setOf({makeImage(s[0], s[1], s[2], 1, uValues)});
		auto g = setOf({makeImage(s[0], s[1], s[2], n, gValues)});
		FiniteDifferences op(*u);
		auto gradient = op.createRangeSis();
		ASSERT_EQ(gradient->get(0)->descriptor().channels, n);
		auto divergence = op.createDomainSis();
		// Starting from Error means a status that was never assigned cannot pass as success.
		Status forwardStatus = Status::Error, adjointStatus = Status::Error;
		// The lambda just records the statuses. An ASSERT inside it would leave the lambda and not
		// the test, so the checks wait until after the join.
		auto run = [&] {
			forwardStatus = op.apply(*u, *gradient);
			adjointStatus = op.applyAdjoint(*g, *divergence);
		};
		if (cpu)
			std::thread(run).join();
		else
			run();
		ASSERT_EQ(forwardStatus, Status::Success);
		ASSERT_EQ(adjointStatus, Status::Success);

		// The inputs were stored as float: the reference reads the same float values.
		const std::vector<double> uStored = valuesOf(*u->get(0));
		const std::vector<double> gStored = valuesOf(*g->get(0));
		expectNear(valuesOf(*gradient->get(0)), ref.forward(uStored), 1e-6);
		expectNear(valuesOf(*divergence->get(0)), ref.adjoint(gStored), 1e-6);

		// Transpose identity on independent random data: the gradient of u times g must equal u
		// times the adjoint of g.
		const double lhs = dot(valuesOf(*gradient->get(0)), gStored);
		const double rhs = dot(uStored, valuesOf(*divergence->get(0)));
		// The tolerance grows with the size of the product, and the added 1 keeps it above zero
		// when the product is close to 0.
		EXPECT_NEAR(lhs, rhs, 1e-5 * (1.0 + std::abs(lhs)));
	}
	}
}

TEST(FiniteDifferences, RangeHasOneChannelPerAxisAndTheDomainsPixelType)
{
	struct Case
	{
		int w, h, d, channels;
	};
	for (const Case& c : {Case{4, 3, 2, 3}, Case{4, 3, 1, 2}, Case{4, 1, 1, 1}})
	{
		auto domain = setOf({makeImage<uint16_t>(c.w, c.h, c.d, 1), makeImage<uint16_t>(c.w, c.h, c.d, 1)});
		// Only image 1 is selected, yet the range must hold an image for both and take over the
		// selection.
		domain->setSelection(Selection({1}));
		FiniteDifferences op(*domain);
		auto range = op.createRangeSis();
		ASSERT_EQ(range->size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_EQ(range->get(i)->descriptor().channels, c.channels);
			EXPECT_EQ(range->get(i)->descriptor().pixelType, PixelType::UShort);
			EXPECT_EQ(range->get(i)->descriptor().dimensions(), domain->get(i)->descriptor().dimensions());
		}
		EXPECT_EQ(range->selection(), domain->selection());
	}
}

TEST(FiniteDifferences, RejectsMismatchedSetsAndChannelsWithoutWriting)
{
	LogRecorder rec(0);
	auto u = setOf({makeImage(3, 2, 1, 1, {1, 2, 3, 4, 5, 6}), makeImage(3, 2, 1, 1, {1, 2, 3, 4, 5, 6})});
	FiniteDifferences op(*u);

	// One image against the two of u. The 9s are a marker that the gradient would overwrite, so
	// finding them again proves that nothing was written.
	auto one = setOf({makeImage(3, 2, 1, 2, std::vector<double>(12, 9.0))});
	EXPECT_EQ(op.apply(*u, *one), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "Number of images does not match."));
	EXPECT_EQ(valuesOf(*one->get(0)), std::vector<double>(12, 9.0));

	// Image 1 has 3 channels where the 2-axis input asks for 2: nothing is written, image 0 included.
	auto wrong = setOf({makeImage(3, 2, 1, 2, std::vector<double>(12, 9.0)), makeImage(3, 2, 1, 3, std::vector<double>(18, 9.0))});
	EXPECT_EQ(op.apply(*u, *wrong), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "Number of channels in output not correct."));
	EXPECT_EQ(valuesOf(*wrong->get(0)), std::vector<double>(12, 9.0));

	auto y = setOf({makeImage(3, 2, 1, 1, std::vector<double>(6, 9.0)), makeImage(3, 2, 1, 1, std::vector<double>(6, 9.0))});
	// The set with the 3-channel image now serves as input, so the same mismatch is reported for
	// the other side.
	EXPECT_EQ(op.applyAdjoint(*wrong, *y), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "Number of channels in Input not correct."));
	EXPECT_EQ(valuesOf(*y->get(0)), std::vector<double>(6, 9.0));

	// A multi-channel input has no defined gradient; a multi-channel adjoint output neither.
	auto twoChannels = setOf({makeImage(3, 2, 1, 2), makeImage(3, 2, 1, 2)});
	auto gradients = setOf({makeImage(3, 2, 1, 2), makeImage(3, 2, 1, 2)});
	// The adjoint call above already logged this very text; without clearing, the old entry would
	// satisfy the check.
	rec.clear();
	EXPECT_EQ(op.apply(*twoChannels, *gradients), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "Number of channels in Input not correct."));
	// Cleared for the same reason: the message expected next was logged earlier for the wrong
	// output.
	rec.clear();
	EXPECT_EQ(op.applyAdjoint(*gradients, *twoChannels), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "Number of channels in output not correct."));

	// Outputs of another image size would be read or written outside their images.
	auto larger = setOf({makeImage(4, 2, 1, 2, std::vector<double>(16, 9.0)), makeImage(4, 2, 1, 2, std::vector<double>(16, 9.0))});
	rec.clear();
	EXPECT_EQ(op.apply(*u, *larger), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "Image sizes do not match."));
	EXPECT_EQ(valuesOf(*larger->get(0)), std::vector<double>(16, 9.0));
	EXPECT_EQ(op.applyAdjoint(*larger, *y), Status::InvalidInput);
	EXPECT_EQ(valuesOf(*y->get(0)), std::vector<double>(6, 9.0));
}

TEST(FiniteDifferences, EmptyInputAndForeignPixelTypesGiveClearStatus)
{
	LogRecorder rec(0);
	SharedImageSet empty, alsoEmpty;
	// Building the operator from an empty set is allowed; the error comes when it is applied.
	FiniteDifferences op(empty);
	EXPECT_EQ(op.apply(empty, alsoEmpty), Status::InvalidInput);
	EXPECT_EQ(op.applyAdjoint(empty, alsoEmpty), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "The input image set holds no image."));

	// A double input (which has no GPU form) cannot be read in the CPU loop of a float output.
	auto u = setOf({makeImage<double>(4, 1, 1, 1, {1, 2, 3, 4})});
	auto g = setOf({makeImage(4, 1, 1, 1, {7, 7, 7, 7})});
	rec.clear();
	EXPECT_EQ(op.apply(*u, *g), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.FiniteDifferences", "Cannot compute image 0"));
	EXPECT_TRUE(rec.contains("pixel type"));
	EXPECT_EQ(valuesOf(*g->get(0)), (std::vector<double>{7, 7, 7, 7}));
	// The write counter still at 0 shows that the output was not even marked as changed.
	EXPECT_EQ(g->get(0)->dirtyMemCount(), 0);
}

TEST(FiniteDifferences, IntegerOutputsAndValueMappings)
{
	// No clamping: an 8-bit gradient keeps the low bits of negative differences.
	{
		auto u = setOf({makeImage<uint8_t>(2, 1, 1, 1, {3, 1})});
		FiniteDifferences op(*u);
		auto g = op.createRangeSis();
		ASSERT_EQ(op.apply(*u, *g), Status::Success);
		// 1 - 3 = -2 is stored as 254 and 0 - 1 = -1 as 255.
		EXPECT_EQ(valuesOf(*g->get(0)), (std::vector<double>{254, 255}));
	}
	// Halves round away from zero: stored (0, 5) at scale 2 are the original values (0, 2.5).
	{
		auto u = setOf({makeImage<uint8_t>(2, 1, 1, 1, {0, 5})});
		u->get(0)->setScale(2.0);
		FiniteDifferences op(*u);
		auto g = op.createRangeSis();
		ASSERT_EQ(op.apply(*u, *g), Status::Success);
		// 2.5 - 0 rounds to 3; 0 - 2.5 rounds to -3, stored as 253.
		EXPECT_EQ(valuesOf(*g->get(0)), (std::vector<double>{3, 253}));
	}
	// Outside the image the original value is 0, not the stored 0: stored v means 2v + 10 here.
	{
		auto u = setOf({makeImage(2, 1, 1, 1, {0, 0})});
		u->get(0)->setScale(0.5);
		u->get(0)->setShift(-10.0);
		FiniteDifferences op(*u);
		auto g = op.createRangeSis();
		ASSERT_EQ(op.apply(*u, *g), Status::Success);
		// Both pixels mean 10, so the inner difference is 0 and the border gives 0 - 10. Using the
		// stored zeros would give 0 there.
		EXPECT_EQ(valuesOf(*g->get(0)), (std::vector<double>{0, -10}));
	}
}

TEST(FiniteDifferences, SelectionDecidesWhichImagesAreComputed)
{
	const std::vector<double> ramp = {1, 2, 4};
	auto u = setOf({makeImage(3, 1, 1, 1, ramp), makeImage(3, 1, 1, 1, ramp), makeImage(3, 1, 1, 1, ramp)});
	auto y = setOf({makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9})});
	u->setSelection(Selection({0, 1}));
	y->setSelection(Selection({0}));
	FiniteDifferences op(*u);

	// Image 0 in both sets, image 1 only in x, image 2 in neither.
	ASSERT_EQ(op.apply(*u, *y), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{1, 2, -4}));
	// An image selected in x but not in y is set to 0, neither computed nor left at 9.
	EXPECT_EQ(valuesOf(*y->get(1)), (std::vector<double>{0, 0, 0}));
	EXPECT_EQ(valuesOf(*y->get(2)), (std::vector<double>{9, 9, 9}));

	auto z = setOf({makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9})});
	z->setSelection(Selection({0}));
	// With one axis a gradient has one channel, so u can serve as the adjoint's input.
	ASSERT_EQ(op.applyAdjoint(*u, *z), Status::Success);
	// 0 - 1, 1 - 2 and 2 - 4.
	EXPECT_EQ(valuesOf(*z->get(0)), (std::vector<double>{-1, -1, -2}));
	EXPECT_EQ(valuesOf(*z->get(1)), (std::vector<double>{0, 0, 0}));
	// Here the adjoint differs from apply: image 2, selected in neither set, is cleared as well
	// and does not keep its 9s.
	EXPECT_EQ(valuesOf(*z->get(2)), (std::vector<double>{0, 0, 0}));
}

TEST(FiniteDifferences, UpdateExpressionCombinesWithTheOutput)
{
	using namespace Ostrelan::ImageMath;
	auto u = setOf({makeImage(3, 1, 1, 1, {1, 2, 4})});
	FiniteDifferences op(*u);

	// y + result is applied image by image; 0.5·y + result goes through a temporary output.
	auto y = setOf({makeImage(3, 1, 1, 1, {10, 20, 30})});
	// Variable(1) stands for the operator's result. The expression is built on a pointer to y, so
	// y has to outlive it.
	const auto add = (Array<SharedImageSet>(y.get()) + Variable(1)).polyWrapper();
	ASSERT_EQ(op.apply(*u, *y, &add), Status::Success);
	// 10 + 1, 20 + 2 and 30 - 4.
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{11, 22, 26}));

	auto z = setOf({makeImage(3, 1, 1, 1, {10, 20, 30})});
	const auto half = (0.5 * Array<SharedImageSet>(z.get()) + Variable(1)).polyWrapper();
	ASSERT_EQ(op.apply(*u, *z, &half), Status::Success);
	// 5 + 1, 10 + 2 and 15 - 4.
	EXPECT_EQ(valuesOf(*z->get(0)), (std::vector<double>{6, 12, 11}));

	// The expression form evaluates its input first: 2·u gives twice the gradient.
	auto w = op.createRangeSis();
	const auto doubled = (2.0 * Array<SharedImageSet>(u.get())).polyWrapper();
	ASSERT_EQ(op.apply(doubled, *u, *w), Status::Success);
	EXPECT_EQ(valuesOf(*w->get(0)), (std::vector<double>{2, 4, -8}));
}

// A one-axis gradient has as many values as its input, so a set can be its own output. Each
// difference must still see the old neighbour: the middle pixel needs 4 - 2 = 2, whereas the
// already replaced -4 would give -6.
TEST(FiniteDifferences, InPlaceOneAxisGradient)
{
	auto u = setOf({makeImage(3, 1, 1, 1, {1, 2, 4})});
	FiniteDifferences op(*u);
	ASSERT_EQ(op.apply(*u, *u), Status::Success);
	EXPECT_EQ(valuesOf(*u->get(0)), (std::vector<double>{1, 2, -4}));
}

TEST(FiniteDifferences, GpuAgreesWithCpu)
{
	// Both sets live on the GPU; when the host's GPU evaluation takes the stencils, the CPU copies are left
	// stale and the results are read back from the GPU.
	const std::vector<double> values = {1, 2, 4, 3, 5, 8, 6, 1, 2, 7, 9, 0};
	auto u = setOf({makeImage(4, 3, 1, 1, values)});
	FiniteDifferences op(*u);
	auto g = op.createRangeSis();
	auto back = op.createDomainSis();
	// All three sets need a GPU copy first, or the comparison would say nothing about the GPU.
	if (!u->get(0)->syncGl() || !g->get(0)->syncGl() || !back->get(0)->syncGl())
		GTEST_SKIP() << "No GPU copies can be made (no OpenGL context).";
	// The counter tells where apply ran: a write in CPU memory raises it, so an unchanged count
	// means the GPU did the work.
	const int cpuWrites = g->get(0)->dirtyMemCount();
	ASSERT_EQ(op.apply(*u, *g), Status::Success);
	if (g->get(0)->dirtyMemCount() != cpuWrites)
		GTEST_SKIP() << "The host's GPU evaluation of image expressions declined the stencil; CPU and GPU are compared once it takes it.";
	ASSERT_EQ(op.applyAdjoint(*g, *back), Status::Success);
	// The small whole numbers are exact in float, so the reference can start from the original
	// list.
	const Reference ref{4, 3, 1};
	expectNear(valuesOf(*g->get(0)), ref.forward(values), 1e-6);
	expectNear(valuesOf(*back->get(0)), ref.adjoint(ref.forward(values)), 1e-6);

	// The same on the CPU: a thread without GL context.
	auto cpuG = setOf({makeImage(4, 3, 1, 2)});
	auto cpuBack = setOf({makeImage(4, 3, 1, 1)});
	std::thread([&] {
		EXPECT_EQ(op.apply(*u, *cpuG), Status::Success);
		EXPECT_EQ(op.applyAdjoint(*cpuG, *cpuBack), Status::Success);
	}).join();
	// No write was recorded on the GPU side, so these values do come from the CPU path.
	EXPECT_EQ(cpuG->get(0)->dirtyGlCount(), 0);
	expectNear(valuesOf(*cpuG->get(0)), valuesOf(*g->get(0)), 1e-6);
	expectNear(valuesOf(*cpuBack->get(0)), valuesOf(*back->get(0)), 1e-6);
}
