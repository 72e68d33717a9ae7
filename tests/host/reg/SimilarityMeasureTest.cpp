/*
 * Checks global and local normalised correlation of two images, computed with OpenGL, against
 * plain CPU loops and against values that can be worked out by hand. Small float images come from
 * functions or seeded generators; Reference then applies the same masks, weights and flatness
 * limits pixel by pixel. Tests that draw need a current GL context and are skipped without one,
 * while those for accepted images, modes and configuration run anywhere. In the wrapper, mode 2
 * selects the global measure and mode 3 the local one.
 */
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/RandomGenerator.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"
#include "host/reg/SimilarityMeasure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	// Builds a one-channel image with x running fastest, then y, then z. The function is called in
	// that storage order, which matters to callers that draw random numbers in it.
	std::shared_ptr<SharedImage> floatImage(int w, int h, int d, const std::function<float(int, int, int)>& f)
	{
		auto img = TypedImage<float>::create(w, h, d, 1);
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					(*img)[size_t((z * h + y) * w + x)] = f(x, y, z);
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
	}

	std::shared_ptr<SharedImage> randomImage(int w, int h, int d, uint64_t seed, float lo = 0.0f, float hi = 1.0f)
	{
		Random::Generator g(seed);
		// Coordinates are ignored: each call takes the next number, so seed and size fix the image
		// completely.
		return floatImage(w, h, d, [&](int, int, int) { return float(g.getUniformReal<double>(lo, hi)); });
	}

	float valueAt(const SharedImage& image, int x, int y, int z)
	{
		// Casting to a reference throws std::bad_cast for other pixel types, so this helper is for
		// float images only.
		const auto& t = dynamic_cast<const TypedImage<float>&>(*image.mem());
		const ImageDescriptor& d = t.descriptor();
		return t[size_t((z * d.height + y) * d.width + x)];
	}

	/// The plain CPU formulas of the measures, on images of one grid.
	struct Reference
	{
		// The images are referenced, not owned, and must outlive this object. A null w stands for
		// weight 1 everywhere.
		const SharedImage& a;
		const SharedImage& b;
		const SharedImage* w;
		int W, H, D;

		Reference(const SharedImage& a_, const SharedImage& b_, const SharedImage* w_)
			: a(a_), b(b_), w(w_), W(a_.descriptor().width), H(a_.descriptor().height), D(a_.descriptor().slices)
		{
		}

		// Returns the weight with which a pixel counts, or 0 if the weight image or either mask
		// excludes it. All sums below go through here, so both measures leave out the same pixels.
		double weight(int x, int y, int z) const
		{
			const Eigen::Vector3i p(x, y, z);
			const float va = valueAt(a, x, y, z), vb = valueAt(b, x, y, z);
			double c = w ? valueAt(*w, x, y, z) : 1.0;
			// Written as a negation so that a NaN weight is excluded along with zero and negative
			// ones.
			if (!(c > 0.0))
				return 0.0;
			// A mask gets position and value, since a cropping mask decides by position and an
			// intensity mask by value.
			if (a.mask() && a.mask()->maskValue(p, va) == 0)
				return 0.0;
			if (b.mask() && b.mask()->maskValue(p, vb) == 0)
				return 0.0;
			return c;
		}

		double ncc() const
		{
			double vaa, vbb, vab, sw;
			moments(vaa, vbb, vab, sw);
			return vab / std::sqrt(vaa * vbb);
		}

		/// Weighted sums of the products of the deviations from the weighted means, and the weight sum.
		void moments(double& vaa, double& vbb, double& vab, double& sw) const
		{
			// Two passes: the first finds the weighted means, the second sums products of
			// deviations from them. At least one pixel must have a positive weight, otherwise the
			// means divide by zero.
			sw = 0;
			double sa = 0, sb = 0;
			for (int z = 0; z < D; ++z)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
					{
						const double c = weight(x, y, z);
						// Skipping, rather than adding a zero product, keeps NaN in excluded
						// pixels out of the sums, because 0 * NaN is NaN.
						if (c == 0.0)
							continue;
						sw += c;
						sa += c * valueAt(a, x, y, z);
						sb += c * valueAt(b, x, y, z);
					}
			const double ma = sa / sw, mb = sb / sw;
			vaa = vbb = vab = 0;
			for (int z = 0; z < D; ++z)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
					{
						const double c = weight(x, y, z);
						if (c == 0.0)
							continue;
						const double da = valueAt(a, x, y, z) - ma, db = valueAt(b, x, y, z) - mb;
						vaa += c * da * da;
						vbb += c * db * db;
						vab += c * da * db;
					}
		}

		/// The local map and the weighted mean of it (window edge e, box cut at the edges).
		double lncc(int e, std::vector<double>& map) const
		{
			const int r = e / 2;
			// A window edge of 9 gives r = 4, so 9 pixels per axis. A plane has a single slice, so
			// its window does not extend in z.
			const int rz = D > 1 ? r : 0;
			map.assign(size_t(W) * H * D, 0.0);
			// A window is flat in an image below a share of that image's variance.
			double vaa, vbb, vab, sw;
			moments(vaa, vbb, vab, sw);
			// The limit is a variance, the weighted sum divided by the weight sum, with kEpsilon
			// as the floor for images that hardly vary.
			const double flatA = std::max(SimilarityMeasureLNCC_GL::kEpsilon, SimilarityMeasureLNCC_GL::kFlatShare * vaa / sw);
			const double flatB = std::max(SimilarityMeasureLNCC_GL::kEpsilon, SimilarityMeasureLNCC_GL::kFlatShare * vbb / sw);
			double num = 0, den = 0;
			for (int z = 0; z < D; ++z)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
					{
						// An excluded centre pixel keeps 0 in the map and does not enter the mean,
						// even if its neighbours count.
						const double cp = weight(x, y, z);
						if (cp == 0.0)
							continue;
						double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
						for (int k = -rz; k <= rz; ++k)
							for (int j = -r; j <= r; ++j)
								for (int i = -r; i <= r; ++i)
								{
									const int qx = x + i, qy = y + j, qz = z + k;
									// At the border the window is cut off, not padded, so fewer
									// pixels contribute there.
									if (qx < 0 || qy < 0 || qz < 0 || qx >= W || qy >= H || qz >= D)
										continue;
									const double c = weight(qx, qy, qz);
									if (c == 0.0)
										continue;
									const double va = valueAt(a, qx, qy, qz), vb = valueAt(b, qx, qy, qz);
									n += c;
									sa += c * va;
									sb += c * vb;
									saa += c * va * va;
									sbb += c * vb * vb;
									sab += c * va * vb;
								}
						// Sums of squared deviations from plain sums: values 1, 2, 3 with weight 1
						// give 14 - 6 * 6 / 3 = 2. n is positive here because the window contains
						// its own centre, whose weight is not 0.
						const double va = saa - sa * sa / n, vb = sbb - sb * sb / n, cv = sab - sa * sb / n;
						// Flat in both: left out; flat in one: no correlation.
						const bool isFlatA = va <= flatA * n, isFlatB = vb <= flatB * n;
						if (isFlatA && isFlatB)
							continue;
						// With one flat window the 0 still adds cp to den and so lowers the mean;
						// the case of two flat windows above adds nothing to either sum.
						const double v = isFlatA || isFlatB ? 0.0 : cv / std::sqrt(va * vb);
						map[size_t((z * H + y) * W + x)] = v;
						num += cp * v;
						den += cp;
					}
			return num / den;
		}
	};

	struct Case
	{
		// Becomes the suffix of the generated test name, so it may only contain letters, digits
		// and underscores.
		const char* name;
		int w, h, d;
	};
}

class SimilarityMeasureGpuTest : public ::testing::TestWithParam<Case>
{
protected:
	// A skip raised in SetUp also keeps the test body from running.
	void SetUp() override
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
	}
};

// Both measures and the map against the plain loops, on correlated random images with a box mask on image
// 1, an intensity mask on image 2 and random weights with zeros.
TEST_P(SimilarityMeasureGpuTest, MatchesCpuLoopsUnderMasksAndWeights)
{
	const Case c = GetParam();
	auto a = randomImage(c.w, c.h, c.d, 11);
	Random::Generator g(12);
	// Image 2 is 0.7 times image 1 plus noise up to 0.5, which gives a correlation clearly between
	// 0 and 1.
	auto b = floatImage(c.w, c.h, c.d, [&](int x, int y, int z) { return 0.7f * valueAt(*a, x, y, z) + float(g.getUniformReal<double>(0.0, 0.5)); });
	Random::Generator gw(13);
	auto w = floatImage(c.w, c.h, c.d, [&](int, int, int) {
		const double v = gw.getUniformReal<double>(0.0, 1.0);
		// About 15 % of the weights become exactly 0, so the exclusion by weight is exercised
		// within windows as well.
		return v < 0.15 ? 0.0f : float(v);
	});
	auto box = std::make_shared<CroppingMask>(Eigen::Vector3i(c.w, c.h, c.d));
	// The borders differ per side, so swapped sides or axes would show. The plane keeps 31 × 25 of
	// 37 × 29 pixels, the volume 8 × 8 × 8 of 14 × 12 × 11.
	box->setBorder(Eigen::Vector3i(2, 3, c.d > 1 ? 1 : 0), Eigen::Vector3i(4, 1, c.d > 1 ? 2 : 0));
	a->setMask(box);
	b->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.2f));

	const Reference ref(*a, *b, w.get());
	// Read before the first computation; the higher count afterwards shows that the result came
	// from drawing.
	const uint64_t draws = SimilarityMeasureGl::drawCount();

	SimilarityMeasureWrapper ncc(a.get(), b.get(), 2);
	ncc.setWeights(w.get(), nullptr);
	bool ok = false;
	const double expectedNcc = ref.ncc();
	EXPECT_NEAR(ncc.compute(&ok), expectedNcc, 1e-4);
	EXPECT_TRUE(ok);
	EXPECT_GT(SimilarityMeasureGl::drawCount(), draws);

	// The weights given as the product of two images.
	auto w1 = floatImage(c.w, c.h, c.d, [&](int x, int y, int z) { return std::sqrt(valueAt(*w, x, y, z)); });
	ncc.setWeights(w1.get(), w1.get());
	EXPECT_NEAR(ncc.compute(&ok), expectedNcc, 1e-4);
	// Back to the single weight image, the form in which the reference was computed.
	ncc.setWeights(w.get(), nullptr);

	SimilarityMeasureWrapper local(a.get(), b.get(), 3);
	ASSERT_TRUE(local.setPatchSize(9, 1, 0));
	local.setWeights(w.get(), nullptr);
	std::vector<double> map;
	const double expected = ref.lncc(9, map);
	// Makes sure that mode 3 really uses the GL class whose limits the reference has borrowed.
	ASSERT_NE(dynamic_cast<SimilarityMeasureLNCC_GL*>(local.measure(false)), nullptr);
	EXPECT_NEAR(local.compute(&ok), expected, 1e-4);
	EXPECT_TRUE(ok);

	auto perPixel = local.computePerPixel(&ok);
	ASSERT_TRUE(perPixel);
	const auto& m = dynamic_cast<const TypedImage<float>&>(*perPixel->mem());
	// The map covers the whole grid. Pixels that were left out are compared too and must hold 0 as
	// in the reference.
	ASSERT_EQ(m.size(), map.size());
	double worst = 0.0;
	for (size_t i = 0; i < map.size(); ++i)
	{
		worst = std::max(worst, std::abs(double(m[i]) - map[i]));
	}
	EXPECT_LT(worst, 1e-4);
}

// The plane tests windows without depth. In the volume a window of edge 9 fits completely only in
// slices 4 to 6 of 11, so the cut in z is covered as well.
INSTANTIATE_TEST_SUITE_P(Grids, SimilarityMeasureGpuTest,
	::testing::Values(Case{"plane", 37, 29, 1}, Case{"volume", 14, 12, 11}),
	[](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Image 2 follows image 1 on the left half and is flat on the right half. With 3 × 3 windows the 11 left
// columns correlate fully, the 2 columns at the seam lie between -1 and 1, and the 11 right columns show
// structure over a flat image: they count with 0 (a mismatch), unless image 1 is flat there as well (left
// out: nothing to compare).
TEST(SimilarityMeasure, AWindowFlatInOneImageCountsAsNoCorrelation)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	auto a = randomImage(24, 20, 1, 7);
	// The left half is an affine copy of image 1, which correlation cannot tell from the image
	// itself.
	auto b = floatImage(24, 20, 1, [&](int x, int y, int z) { return x < 12 ? 3.0f * valueAt(*a, x, y, z) + 2.0f : 7.0f; });
	SimilarityMeasureWrapper m(a.get(), b.get(), 3);
	ASSERT_TRUE(m.setPatchSize(3, 1, 0));
	bool ok = false;
	const double mismatch = m.compute(&ok);
	EXPECT_TRUE(ok);
	// All 24 columns count: 11 with 1, 11 with 0 and the two at the seam with anything from -1 to
	// 1. The mean lies between 9 / 24 = 0.375 and 13 / 24 = 0.542.
	EXPECT_GE(mismatch, (11.0 - 2.0) / 24.0);
	EXPECT_LE(mismatch, (11.0 + 2.0) / 24.0);

	auto flatRight = floatImage(24, 20, 1, [&](int x, int y, int z) { return x < 12 ? valueAt(*a, x, y, z) : 1.0f; });
	ASSERT_TRUE(m.setImage1(flatRight.get()));
	const double gap = m.compute(&ok);
	EXPECT_TRUE(ok);
	// Now 11 columns drop out of the mean and 13 remain, so the lowest possible value is 9 / 13 =
	// 0.692.
	EXPECT_GE(gap, (11.0 - 2.0) / 13.0);
	EXPECT_LE(gap, 1.0);
}

TEST(SimilarityMeasure, AffineRelationsAndIgnoredPixels)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	auto a = randomImage(24, 20, 1, 5);
	auto affine = floatImage(24, 20, 1, [&](int x, int y, int z) { return 3.0f * valueAt(*a, x, y, z) + 2.0f; });
	auto negated = floatImage(24, 20, 1, [&](int x, int y, int z) { return -valueAt(*a, x, y, z); });
	// Scaling by a positive factor and adding a constant must give 1, a change of sign -1, for the
	// global and the local measure alike.
	for (int mode : {2, 3})
	{
		SimilarityMeasureWrapper m(a.get(), affine.get(), mode);
		EXPECT_NEAR(m.compute(), 1.0, 1e-5) << mode;
		// Replaces the image in a wrapper that has already computed, so an outdated result would
		// be noticed.
		ASSERT_TRUE(m.setImage2(negated.get()));
		EXPECT_NEAR(m.compute(), -1.0, 1e-5) << mode;
	}

	// Values under mask 0 or weight 0 do not change the result, not even NaN.
	auto b = randomImage(24, 20, 1, 6);
	auto w = floatImage(24, 20, 1, [](int x, int, int) { return x < 12 ? 1.0f : 0.0f; });
	// NaN fills exactly the columns that have weight 0. One such value reaching a sum would turn
	// the whole result into NaN.
	auto spoiled = floatImage(24, 20, 1, [&](int x, int y, int z) { return x < 12 ? valueAt(*b, x, y, z) : NAN; });
	auto box = std::make_shared<CroppingMask>(Eigen::Vector3i(24, 20, 1));
	// The second vector cuts 12 columns from the upper x side, which leaves x < 12, the same
	// pixels that the weights select.
	box->setBorder(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(12, 0, 0));
	for (int mode : {2, 3})
	{
		SimilarityMeasureWrapper m(a.get(), b.get(), mode);
		m.setWeights(w.get(), nullptr);
		const double clean = m.compute();
		ASSERT_TRUE(m.setImage2(spoiled.get()));
		// The comparison allows only a few units in the last place, so excluded pixels may have
		// practically no influence.
		EXPECT_DOUBLE_EQ(m.compute(), clean) << mode;
		// The same pixels left out by a mask instead of the weights.
		m.setWeights(nullptr, nullptr);
		a->setMask(box);
		EXPECT_DOUBLE_EQ(m.compute(), clean) << mode;
		// Switches off the mask of image 1 while the one of image 2 stays enabled; the weights are
		// gone already, so nothing excludes the NaN columns any more.
		m.enableMasks(false, true);
		bool ok = true;
		m.compute(&ok);
		EXPECT_FALSE(ok) << "NaN reaches the sums once the mask is off";
		// Image 1 is shared by both passes of the loop. With the mask left on, the next mode would
		// not get its clean value from the weights alone.
		a->setMask(nullptr);
	}
}

TEST(SimilarityMeasure, HalfSizeCopyOfSmoothImage)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	auto smooth = [](double u, double v) { return float(std::sin(3.0 * u) + std::cos(2.0 * v) + u * v); };
	// Both images sample one function over the unit square at their own pixel centres. The first
	// centre of the half-size image, 0.5 / 32, lies midway between the first two of the full one,
	// 0.5 / 64 and 1.5 / 64, so the result comes close to 1 without having to reach it.
	auto full = floatImage(64, 48, 1, [&](int x, int y, int) { return smooth((x + 0.5) / 64.0, (y + 0.5) / 48.0); });
	auto half = floatImage(32, 24, 1, [&](int x, int y, int) { return smooth((x + 0.5) / 32.0, (y + 0.5) / 24.0); });
	SimilarityMeasureWrapper m(full.get(), half.get(), 2);
	EXPECT_GT(m.compute(), 0.999);
}

TEST(SimilarityMeasure, NothingComputableGivesZeroWithError)
{
	auto a = randomImage(8, 8, 1, 1);
	auto flat = floatImage(8, 8, 1, [](int, int, int) { return 4.0f; });
	SimilarityMeasureWrapper m(a.get(), nullptr, 2);
	LogRecorder log;
	// Starts as true, so the false below must have been written by compute.
	bool ok = true;
	std::string error;
	EXPECT_EQ(m.compute(&ok, &error), 0.0);
	EXPECT_FALSE(ok);
	EXPECT_FALSE(error.empty());
	// A plain return instead of a skip, since the checks with the absent second image have already
	// run and should count.
	if (!GL::hasCurrentContext())
		return;
	ASSERT_TRUE(m.setImage2(flat.get()));
	EXPECT_EQ(m.compute(&ok, &error), 0.0);
	EXPECT_FALSE(ok);
	// A constant image has no variance to divide by; the message has to name this reason and not
	// just report a failure.
	EXPECT_NE(error.find("variance"), std::string::npos);
	auto zero = floatImage(8, 8, 1, [](int, int, int) { return 0.0f; });
	ASSERT_TRUE(m.setImage2(a.get()));
	// Image 2 is replaced by a varying one first, so that the zero weights are the only cause left
	// for the error.
	m.setWeights(zero.get(), nullptr);
	EXPECT_EQ(m.compute(&ok, &error), 0.0);
	EXPECT_FALSE(ok);
	EXPECT_NE(error.find("no pixel counts"), std::string::npos);
}

TEST(SimilarityMeasure, AcceptsAndRefusesImages)
{
	auto plane = randomImage(8, 6, 1, 1);
	auto plane2 = randomImage(4, 3, 1, 2);
	auto volume = randomImage(4, 4, 4, 3);
	auto line = randomImage(8, 1, 1, 4);
	auto twoChannels = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(8, 6, 1, 2)));
	auto doubles = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<double>::create(8, 6, 1, 1)));
	auto bytes = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<uint8_t>::create(8, 6, 1, 1)));

	SimilarityMeasureWrapper m(nullptr, nullptr, 2);
	struct Row
	{
		const char* what;
		SharedImage* image;
		bool taken;
	};
	// Image 1 stays a one-channel plane during the table, so each row is judged against it.
	EXPECT_TRUE(m.setImage1(plane.get()));
	// The order matters: each refused row must leave the image of the last accepted one in place,
	// and the final null clears image 2 for the checks after the loop.
	const Row rows[] = {
		{"another 2-D image", plane2.get(), true},
		{"unsigned bytes", bytes.get(), true},
		{"a volume against a plane", volume.get(), false},
		{"two channels", twoChannels.get(), false},
		{"double pixels", doubles.get(), false},
		{"a line", line.get(), false},
		{"null", nullptr, true},
	};
	for (const Row& row : rows)
	{
		SharedImage* before = m.image2();
		EXPECT_EQ(m.setImage2(row.image), row.taken) << row.what;
		EXPECT_EQ(m.image2(), row.taken ? row.image : before) << row.what;
	}
	// With image 2 cleared, image 1 may change its dimension.
	EXPECT_TRUE(m.setImage1(volume.get()));
	// The roles are reversed now: with a volume as image 1, the plane accepted earlier is refused.
	EXPECT_FALSE(m.setImage2(plane.get()));
	EXPECT_TRUE(m.setImage1(nullptr));
	EXPECT_EQ(m.image1(), nullptr);
}

TEST(SimilarityMeasure, ModeAndConfiguration)
{
	SimilarityMeasureWrapper m(nullptr, nullptr, 2);
	{
		LogRecorder log;
		// An unknown mode is refused with a warning and the previous mode stays in force.
		EXPECT_FALSE(m.setMode(5));
		EXPECT_EQ(m.mode(), 2);
		bool warned = false;
		for (const auto& r : log.records())
			warned = warned || r.level == Log::WARNING;
		EXPECT_TRUE(warned);
	}
	// An even edge has no centre pixel, and an edge of 1 leaves a single pixel, which has no
	// variance.
	EXPECT_FALSE(m.setPatchSize(8, 1, 0));
	EXPECT_FALSE(m.setPatchSize(1, 1, 0));
	EXPECT_FALSE(m.setPatchSize(9, 2, 0));
	EXPECT_FALSE(m.setPatchSize(9, 1, 1));
	// The size is set while mode 2 is active. The wrapper has to remember it and hand it to the
	// local measure created for mode 3.
	EXPECT_TRUE(m.setPatchSize(5, 1, 0));
	ASSERT_TRUE(m.setMode(3));
	auto* local = dynamic_cast<SimilarityMeasureLNCC_GL*>(m.measure(false));
	ASSERT_NE(local, nullptr);
	EXPECT_EQ(local->patchEdge(), 5);

	Properties p;
	m.configuration(&p);
	// The copy starts in another mode than the saved one, so mode 3 can only come from the
	// properties.
	SimilarityMeasureWrapper copy(nullptr, nullptr, 2);
	copy.configure(&p);
	EXPECT_EQ(copy.mode(), 3);
	EXPECT_EQ(copy.patchSize(), Eigen::Vector3i(5, 1, 0));
	// Saving the copy again checks the full round trip, and also that both keys are written under
	// these names.
	Properties q;
	copy.configuration(&q);
	int mode = 0;
	Eigen::Vector3i patch;
	EXPECT_TRUE(q.param("mode", mode));
	EXPECT_TRUE(q.param("patchSize", patch));
	EXPECT_EQ(mode, 3);
	EXPECT_EQ(patch, Eigen::Vector3i(5, 1, 0));
}
