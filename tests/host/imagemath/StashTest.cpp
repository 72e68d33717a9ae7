#include "GpuTestUtils.h"

#include "host/imagemath/StashTpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	/// Channel values away from zero lengths, different in every voxel and channel.
	double fieldValue(size_t i) { return std::sin(0.7 * double(i) + 0.3) * 3.0 + (i % 3 == 0 ? 0.5 : -0.25); }

	/// The stash under test: each voxel's channel vector divided by its length, the length computed from the
	/// stashed values (so every output channel reads all input channels).
	template <typename Leaf>
	auto normalised(const Leaf& leaf, int channels)
	{
		const StashVariable<double> v(channels);
		const auto quotient = v / v.pow2().channelSum().sqrt().channelSwizzle(std::vector<size_t>(size_t(channels), 0));
		return internal::StashTpl<Leaf, std::decay_t<decltype(quotient)>>(leaf, quotient);
	}

	/// The same, written as a plain loop over the values of a w x h x d image of the given channels.
	std::vector<double> referenceNormalised(const std::vector<double>& in, int channels)
	{
		std::vector<double> out(in.size());
		for (size_t p = 0; p < in.size() / size_t(channels); ++p)
		{
			double s = 0.0;
			for (int c = 0; c < channels; ++c)
				s += in[p * size_t(channels) + size_t(c)] * in[p * size_t(channels) + size_t(c)];
			for (int c = 0; c < channels; ++c)
				out[p * size_t(channels) + size_t(c)] = in[p * size_t(channels) + size_t(c)] / std::sqrt(s);
		}
		return out;
	}

	std::vector<double> inputValues(size_t n)
	{
		std::vector<double> v(n);
		for (size_t i = 0; i < n; ++i)
			v[i] = double(static_cast<float>(fieldValue(i)));
		return v;
	}
}

TEST(ImageMathStash, DescribesItselfByItsLeafAndInnerExpression)
{
	auto rgb = makeImage<float>(4, 3, 2, 3, fieldValue);
	auto doubles = makeImage<double>(4, 3, 2, 3, fieldValue);
	const Array<const SharedImage> leaf(rgb.get());
	const auto s = normalised(leaf, 3);
	EXPECT_EQ(s.imgDesc().width, 4);
	EXPECT_EQ(s.imgDesc().height, 3);
	EXPECT_EQ(s.imgDesc().slices, 2);
	EXPECT_EQ(s.imgDesc().channels, 3);
	EXPECT_EQ(s.numImgs(), 1);
	EXPECT_EQ(s.deviceStrategy(), DeviceStrategy::Any);
	// One channel out of a three-channel leaf: the inner expression sets the channels.
	const StashVariable<double> v(3);
	const auto length = internal::StashTpl<Array<const SharedImage>, std::decay_t<decltype(v.length())>>(leaf, v.length());
	EXPECT_EQ(length.imgDesc().channels, 1);
	// A leaf that only the CPU reads keeps the stash on the CPU.
	EXPECT_EQ(normalised(Array<const SharedImage>(doubles.get()), 3).deviceStrategy(), DeviceStrategy::CpuOnly);
}

TEST(ImageMathStash, CpuMatchesReferenceAlsoInPlaceAndInParallel)
{
	// 12 slices: the CPU loop runs parallel over slices, each thread on its own cache entry.
	for (const int slices : {1, 12})
	{
		SCOPED_TRACE(std::to_string(slices) + " slices");
		const int w = 5, h = 4, c = 3;
		const size_t n = size_t(w * h * slices * c);
		const std::vector<double> in = inputValues(n);
		const std::vector<double> expected = referenceNormalised(in, c);
		auto source = makeImage<float>(w, h, slices, c, fieldValue);
		auto target = makeImage<float>(w, h, slices, c, [](size_t) { return -7.0; });
		// A thread without GL context: the CPU path.
		std::thread cpu([&] {
			Array<SharedImage> t(target.get());
			EXPECT_TRUE(internal::assignInto(t, normalised(Array<const SharedImage>(source.get()), c)));
			// In place: every channel of a voxel must still see the voxel's old values, which only the stash keeps.
			Array<SharedImage> self(source.get());
			EXPECT_TRUE(internal::assignInto(self, normalised(Array<const SharedImage>(source.get()), c)));
		});
		cpu.join();
		for (size_t i = 0; i < n; ++i)
		{
			EXPECT_NEAR(valueAt<float>(target, i), expected[i], 1e-6) << "element " << i;
			EXPECT_NEAR(valueAt<float>(source, i), expected[i], 1e-6) << "in place, element " << i;
		}
	}
}

TEST(ImageMathStash, CopiesAndConvertedFormsUseTheirOwnCache)
{
	auto source = makeImage<float>(3, 2, 1, 2, fieldValue);
	const std::vector<double> expected = referenceNormalised(inputValues(12), 2);
	auto target = makeImage<float>(3, 2, 1, 2, [](size_t) { return 0.0; });
	std::unique_ptr<internal::StashTpl<Array<const SharedImage>, std::decay_t<decltype(normalised(Array<const SharedImage>(nullptr), 2).inner())>>> copy;
	{
		const auto original = normalised(Array<const SharedImage>(source.get()), 2);
		copy = std::make_unique<std::decay_t<decltype(original)>>(original);
	}
	// The original is gone: the copy's variables must point at the copy (ASan reports a dangling link).
	std::thread cpu([&] {
		Array<SharedImage> t(target.get());
		EXPECT_TRUE(internal::assignInto(t, *copy));
	});
	cpu.join();
	for (size_t i = 0; i < expected.size(); ++i)
		EXPECT_NEAR(valueAt<float>(target, i), expected[i], 1e-6);
	// A type-erased copy evaluates as well.
	auto second = makeImage<float>(3, 2, 1, 2, [](size_t) { return 0.0; });
	const std::unique_ptr<ExprBase> erased = copy->uniquePolyWrapper();
	copy.reset();
	std::thread cpu2([&] {
		Array<SharedImage> t(second.get());
		EXPECT_TRUE(erased->eval(t));
	});
	cpu2.join();
	for (size_t i = 0; i < expected.size(); ++i)
		EXPECT_NEAR(valueAt<float>(second, i), expected[i], 1e-6);
}

TEST(ImageMathStash, SetsReductionsAndUnlinkedVariables)
{
	auto set = std::make_unique<SharedImageSet>();
	auto out = std::make_unique<SharedImageSet>();
	for (int f = 0; f < 3; ++f)
	{
		set->add(makeImage<float>(3, 2, 2, 3, [f](size_t i) { return fieldValue(i + size_t(f) * 5); }));
		out->add(makeImage<float>(3, 2, 2, 3, [](size_t) { return -1.0; }));
	}
	out->setSelection(Selection(std::vector<int>{1}));
	std::thread cpu([&] {
		Array<SharedImageSet> t(out.get());
		EXPECT_TRUE(internal::assignInto(t, normalised(Array<const SharedImageSet>(set.get()), 3)));
	});
	cpu.join();
	std::vector<double> frame1(36);
	for (size_t i = 0; i < 36; ++i)
		frame1[i] = double(static_cast<float>(fieldValue(i + 5)));
	const std::vector<double> expected = referenceNormalised(frame1, 3);
	for (size_t i = 0; i < 36; ++i)
	{
		EXPECT_NEAR(valueAt<float>(out->getShared(1), i), expected[i], 1e-6);
		EXPECT_EQ(valueAt<float>(out->getShared(0), i), -1.0) << "unselected frames stay";
	}

	// A reduction over a stash: every normalised voxel has length 1, so the sum of lengths is the voxel count.
	const StashVariable<double> v(3);
	const auto unitLength = (v / v.length().channelSwizzle({0, 0, 0})).length();
	const internal::StashTpl<Array<const SharedImageSet>, std::decay_t<decltype(unitLength)>> lengths(Array<const SharedImageSet>(set.get()), unitLength);
	Eigen::VectorXd sum;
	std::thread reduce([&] { sum = lengths.sum(); });
	reduce.join();
	ASSERT_EQ(sum.size(), 1);
	EXPECT_NEAR(sum[0], 3.0 * 12.0, 1e-9);

	// A variable outside any stash has nothing to read: the assignment is refused and writes nothing.
	auto target = makeImage<float>(3, 2, 1, 1, [](size_t) { return 4.0; });
	std::thread bare([&] {
		Array<SharedImage> t(target.get());
		EXPECT_FALSE(internal::assignInto(t, StashVariable<double>(1) * 2.0));
	});
	bare.join();
	EXPECT_EQ(valueAt<float>(target, 0), 4.0);
}

TEST(ImageMathStash, GpuPathComputesTheStashOnceAsALocalValue)
{
	const int w = 5, h = 4, d = 3, c = 3;
	const size_t n = size_t(w * h * d * c);
	const std::vector<double> expected = referenceNormalised(inputValues(n), c);
	auto source = makeImage<float>(w, h, d, c, fieldValue);
	auto target = makeImage<float>(w, h, d, c, [](size_t) { return 0.0; });
	ASSERT_TRUE(source->syncGl());
	ASSERT_TRUE(target->syncGl());
	const auto expr = normalised(Array<const SharedImage>(source.get()), c);
	const internal::GeneratedGlsl glsl = internal::generateGlsl(expr, {0}, "");
	EXPECT_NE(glsl.variables.find("vec3 stash0 = "), std::string::npos) << glsl.variables;
	EXPECT_NE(glsl.text.find("stash0"), std::string::npos) << glsl.text;

	const auto before = internal::assignGlCounts();
	Array<SharedImage> t(target.get());
	EXPECT_TRUE(internal::assignInto(t, expr));
	// In place on the GPU as well.
	Array<SharedImage> self(source.get());
	EXPECT_TRUE(internal::assignInto(self, normalised(Array<const SharedImage>(source.get()), c)));
	EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 2) << "both passes must have been drawn on the GPU";
	for (size_t i = 0; i < n; ++i)
	{
		EXPECT_NEAR(readOriginal(*target, i), expected[i], 1e-5) << "element " << i;
		EXPECT_NEAR(readOriginal(*source, i), expected[i], 1e-5) << "in place, element " << i;
	}
}
