#include "ct/reconstruction/operators/LaplaceOperator.h"

#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	template <typename T = float>
	std::shared_ptr<SharedImage> makeImage(int w, int h, int d, int c, const std::vector<double>& values = {})
	{
		auto image = TypedImage<T>::create(w, h, d, c);
		for (size_t k = 0; k < values.size(); ++k)
			image->pointer()[k] = static_cast<T>(values[k]);
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
	}

	std::unique_ptr<SharedImageSet> makeSet(std::vector<std::shared_ptr<SharedImage>> images)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (auto& image : images)
			set->add(image);
		return set;
	}

	std::vector<double> valuesOf(const SharedImage& image)
	{
		const std::shared_ptr<MemImage> mem = image.sharedMem();
		std::vector<double> v(mem->size());
		for (size_t k = 0; k < v.size(); ++k)
			v[k] = mem->valueDouble(k);
		return v;
	}

	double dot(const std::vector<double>& a, const std::vector<double>& b)
	{
		double s = 0.0;
		for (size_t k = 0; k < a.size(); ++k)
			s += a[k] * b[k];
		return s;
	}

	/// The Laplacian written out plainly: neighbours outside the image take the edge value, so an axis of
	/// extent 1 contributes nothing.
	std::vector<double> referenceLaplacian(const std::vector<double>& u, int w, int h, int d, int c)
	{
		const int axes = d > 1 ? 3 : (h > 1 ? 2 : 1);
		const int extent[3] = {w, h, d};
		std::vector<double> out(u.size());
		auto at = [&](int x, int y, int z, int ch) { return u[size_t(((z * h + y) * w + x) * c + ch)]; };
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int ch = 0; ch < c; ++ch)
					{
						double s = 0.0;
						for (int k = 0; k < axes; ++k)
						{
							int p[3] = {x, y, z}, q[3] = {x, y, z};
							p[k] = std::min(p[k] + 1, extent[k] - 1);
							q[k] = std::max(q[k] - 1, 0);
							s += (at(p[0], p[1], p[2], ch) - 2.0 * at(x, y, z, ch)) + at(q[0], q[1], q[2], ch);
						}
						out[size_t(((z * h + y) * w + x) * c + ch)] = s;
					}
		return out;
	}
}

TEST(LaplaceOperator, ConstantFrameMapsToZero)
{
	for (const auto& s : {std::array<int, 3>{5, 4, 1}, std::array<int, 3>{3, 4, 5}})
	{
		auto x = makeSet({makeImage(s[0], s[1], s[2], 1, std::vector<double>(size_t(s[0] * s[1] * s[2]), 3.5))});
		LaplaceOperator op(*x);
		auto y = op.createRangeSis();
		ASSERT_EQ(op.apply(*x, *y), Status::Success);
		EXPECT_EQ(valuesOf(*y->get(0)), std::vector<double>(size_t(s[0] * s[1] * s[2]), 0.0));
	}
}

TEST(LaplaceOperator, OneAxisEdgeValues)
{
	auto x = makeSet({makeImage(4, 1, 1, 1, {1, 4, 2, 8})});
	LaplaceOperator op(*x);
	auto y = op.createRangeSis();
	ASSERT_EQ(op.apply(*x, *y), Status::Success);
	// a1 − a0, then a(j+1) − 2·a(j) + a(j−1) inside, a(n−2) − a(n−1) at the end.
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{3, -5, 8, -6}));
}

TEST(LaplaceOperator, MatchesReferenceAndIsSelfAdjointOnRandomData)
{
	struct Case
	{
		int w, h, d, c;
	};
	// A single column or row before longer axes, several channels, and 10 slices for the parallel loop.
	std::mt19937 rng(11);
	std::uniform_real_distribution<double> dist(-1.0, 1.0);
	for (const Case& s : {Case{6, 1, 1, 1}, Case{5, 4, 1, 1}, Case{4, 3, 5, 1}, Case{1, 4, 1, 1}, Case{3, 1, 4, 1}, Case{4, 3, 2, 3}, Case{5, 4, 10, 1}})
	{
		SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << " x " << s.d << " x " << s.c);
		const size_t n = size_t(s.w * s.h * s.d * s.c);
		std::vector<double> a(n), b(n);
		for (size_t k = 0; k < n; ++k)
		{
			a[k] = float(dist(rng));
			b[k] = float(dist(rng));
		}
		auto u = makeSet({makeImage(s.w, s.h, s.d, s.c, a)});
		auto v = makeSet({makeImage(s.w, s.h, s.d, s.c, b)});
		LaplaceOperator op(*u);
		auto lu = op.createRangeSis();
		auto lv = op.createRangeSis();
		ASSERT_EQ(op.apply(*u, *lu), Status::Success);
		ASSERT_EQ(op.applyAdjoint(*v, *lv), Status::Success);
		const std::vector<double> expected = referenceLaplacian(a, s.w, s.h, s.d, s.c);
		const std::vector<double> actual = valuesOf(*lu->get(0));
		for (size_t k = 0; k < n; ++k)
			EXPECT_NEAR(actual[k], expected[k], 1e-6) << "value " << k;
		const double lhs = dot(valuesOf(*lu->get(0)), b);
		const double rhs = dot(a, valuesOf(*lv->get(0)));
		EXPECT_NEAR(lhs, rhs, 1e-5 * (1.0 + std::abs(lhs)));
	}
}

TEST(LaplaceOperator, RejectsMismatchedSets)
{
	LogRecorder rec(0);
	auto x = makeSet({makeImage(3, 1, 1, 1, {1, 2, 3})});
	auto y = makeSet({makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9})});
	LaplaceOperator op(*x);
	EXPECT_EQ(op.apply(*x, *y), Status::InvalidInput);
	EXPECT_EQ(op.applyAdjoint(*x, *y), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "Number of images does not match."));
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{9, 9, 9}));

	auto twoChannels = makeSet({makeImage(3, 1, 1, 2, std::vector<double>(6, 9.0))});
	EXPECT_EQ(op.apply(*x, *twoChannels), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "Number of channels in output not correct."));

	SharedImageSet empty, alsoEmpty;
	EXPECT_EQ(op.apply(empty, alsoEmpty), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "The input image set holds no image."));

	auto ushortOut = makeSet({makeImage<uint16_t>(3, 1, 1, 1, {9, 9, 9})});
	EXPECT_EQ(op.apply(*x, *ushortOut), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "Cannot compute image 0"));
	EXPECT_EQ(valuesOf(*ushortOut->get(0)), (std::vector<double>{9, 9, 9}));
}

TEST(LaplaceOperator, SelectionUpdateInPlaceAndIntegerStore)
{
	using namespace Ostrelan::ImageMath;
	auto x = makeSet({makeImage(3, 1, 1, 1, {0, 0, 3}), makeImage(3, 1, 1, 1, {0, 0, 3})});
	x->setSelection(Selection({1}));
	auto y = makeSet({makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9})});
	LaplaceOperator op(*x);
	ASSERT_EQ(op.apply(*x, *y), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{9, 9, 9}));
	EXPECT_EQ(valuesOf(*y->get(1)), (std::vector<double>{0, 3, -3}));

	const auto add = (Array<SharedImageSet>(y.get()) + Variable(1)).polyWrapper();
	ASSERT_EQ(op.apply(*x, *y, &add), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(1)), (std::vector<double>{0, 6, -6}));

	// In place: the stencil reads the old values everywhere.
	auto z = makeSet({makeImage(3, 1, 1, 1, {0, 0, 3})});
	ASSERT_EQ(op.apply(*z, *z), Status::Success);
	EXPECT_EQ(valuesOf(*z->get(0)), (std::vector<double>{0, 3, -3}));

	// An unsigned output keeps the low bits of a negative result.
	auto b = makeSet({makeImage<uint8_t>(3, 1, 1, 1, {0, 0, 3})});
	auto c = makeSet({makeImage<uint8_t>(3, 1, 1, 1)});
	ASSERT_EQ(op.apply(*b, *c), Status::Success);
	EXPECT_EQ(valuesOf(*c->get(0)), (std::vector<double>{0, 3, 253}));
}
