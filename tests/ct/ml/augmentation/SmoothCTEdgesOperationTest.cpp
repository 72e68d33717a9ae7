#include "AugmentationTestUtils.h"

#include "ct/ml/augmentation/SmoothCTEdgesOperation.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::AugmentationTest;

namespace
{
	/// The weight of voxel i by the plain formula: the ramp of the axis nearest to its face.
	double referenceWeight(const ImageDescriptor& d, size_t i)
	{
		const Eigen::Vector4i p = d.coord(i);
		const int n[3] = {d.width, d.height, d.slices};
		double distance = 0.0;
		for (int a = 0; a < 3; ++a)
			distance = std::max(distance, std::abs((p[a] + 0.5) * (1.0 / n[a]) - 0.5));
		return std::min(std::max((0.5 - distance) / 0.05, 0.0), 1.0);
	}

	/// Weights measured with air value 0 on a float volume of ones.
	std::vector<double> weights(int w, int h, int d, bool gpu)
	{
		SmoothCTEdgesOperation op;
		op.airValue() = 0;
		return storedValues(*runOn(op, makeSet<float>(w, h, d, 1, 1, [](int, size_t) { return 1.0; }), gpu), 0);
	}
}

TEST(SmoothCTEdgesOperation, MatchesPlainLoopForEveryPixelTypeShapeAndChannelCount)
{
	for (const bool gpu : devices())
		forEachPixelType([&](auto tag) {
			using T = decltype(tag);
			for (const int slices : {3, 1})
				for (const int channels : {1, 3})
				{
					SCOPED_TRACE(std::string(deviceName(gpu)) + " " + pixelTypeName(pixelTypeOf<T>()) + " slices " + std::to_string(slices) +
								 " channels " + std::to_string(channels));
					std::mt19937 random(23);
					const bool integer = std::is_integral_v<T>;
					auto set = makeSet<T>(7, 5, slices, channels, 2, [&](int, size_t) { return randomStored<T>(random); }, integer ? 3.0 : 0.5,
										  integer ? 2.0 : 1.0);
					std::vector<std::vector<double>> before{storedValues(*set, 0), storedValues(*set, 1)};
					const ImageDescriptor desc = set->get(0)->descriptor();

					SmoothCTEdgesOperation op;
					op.airValue() = -3;
					const uint64_t drawsBefore = ImageMath::internal::assignGlCounts().rendered;
					runOn(op, set, gpu);
					EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered > drawsBefore, gpu && hasGpuForm(pixelTypeOf<T>()));
					for (int f = 0; f < 2; ++f)
					{
						const std::vector<double> after = storedValues(*set, f);
						for (size_t i = 0; i < after.size(); ++i)
						{
							const double v = desc.storageToOriginal(before[size_t(f)][i]);
							const double expected = referenceStore<T>(desc.originalToStorage((v - -3) * referenceWeight(desc, i / size_t(channels))));
							const double tol = gpu && hasGpuForm(pixelTypeOf<T>()) ? (integer ? 1.0 : 1e-5 * (1.0 + std::abs(expected)))
																					: (std::is_same_v<T, double> ? 1e-12 * std::abs(expected) : 0.0);
							ASSERT_NEAR(after[i], expected, tol) << "frame " << f << " value " << i;
						}
					}
				}
		});
}

TEST(SmoothCTEdgesOperation, WeightRampsAlongEachAxis)
{
	for (const bool gpu : devices())
	{
		SCOPED_TRACE(deviceName(gpu));
		// Float frames: the CPU stores the double weight narrowed to float; the GPU computes it in single
		// precision, where the division by 0.05 magnifies the coordinates' rounding.
		const double tol = gpu ? 5e-6 : 0.0;
		const auto near = [&](double measured, double w) { return std::abs(measured - double(float(w))) <= tol; };
		const std::vector<double> w512 = weights(512, 1, 1, gpu);
		for (const auto& [i, w] : std::vector<std::pair<int, double>>{{0, 0.01953125}, {1, 0.05859375}, {25, 0.99609375}, {26, 1.0}})
		{
			EXPECT_TRUE(near(w512[size_t(i)], w)) << i << " " << w512[size_t(i)];
			EXPECT_TRUE(near(w512[size_t(511 - i)], w)) << 511 - i;
		}
		for (int i = 26; i <= 485; ++i)
			ASSERT_NEAR(w512[size_t(i)], 1.0, tol) << i;
		const std::vector<double> w100 = weights(100, 1, 1, gpu);
		for (const auto& [i, w] : std::vector<std::pair<int, double>>{{0, 0.1}, {1, 0.3}, {4, 0.9}, {5, 1.0}})
		{
			EXPECT_TRUE(near(w100[size_t(i)], w)) << i << " " << w100[size_t(i)];
			EXPECT_TRUE(near(w100[size_t(99 - i)], w)) << 99 - i << " " << w100[size_t(99 - i)];
		}
		// Fewer than 10 voxels: no fade at all.
		for (const double w : weights(9, 1, 1, gpu))
			EXPECT_NEAR(w, 1.0, tol);
		// A single slice fades in x and y only; a volume also along z.
		const std::vector<double> slice = weights(20, 20, 1, gpu);
		EXPECT_TRUE(near(slice[10 + 20 * 10], 1.0)) << slice[10 + 20 * 10];
		EXPECT_TRUE(near(slice[0 + 20 * 10], 0.5)) << slice[0 + 20 * 10];
		const std::vector<double> volume = weights(20, 20, 20, gpu);
		EXPECT_TRUE(near(volume[10 + 20 * 10], 0.5)) << volume[10 + 20 * 10];
		EXPECT_TRUE(near(volume[10 + 20 * 10 + 400 * 10], 1.0)) << volume[10 + 20 * 10 + 400 * 10];
	}
	// The weight is the smallest ramp of the three axes, not their product (CPU: a large volume).
	const std::vector<double> w = weights(512, 100, 20, false);
	EXPECT_EQ(w[0 + 512 * 1 + 512 * 100 * 10], 0.01953125);
	EXPECT_EQ(w[30 + 512 * 1 + 512 * 100 * 10], double(0.3f));
}

TEST(SmoothCTEdgesOperation, ShiftsByTheAirValueAndStoresLikeTheEngine)
{
	for (const bool gpu : devices())
	{
		SCOPED_TRACE(deviceName(gpu));
		// Default air value: air becomes 0 everywhere, the interior is shifted by 1024.
		{
			SmoothCTEdgesOperation op;
			auto air = makeSet<float>(20, 20, 20, 1, 1, [](int, size_t) { return -1024.0; });
			for (const double v : storedValues(*runOn(op, air, gpu), 0))
				ASSERT_EQ(v, 0.0);
			const size_t centre = 10 + 20 * 10 + 400 * 10;
			auto set = makeSet<float>(20, 20, 20, 1, 2, [&](int f, size_t) { return f == 0 ? 0.0 : 1000.0; });
			runOn(op, set, gpu);
			EXPECT_EQ(storedValues(*set, 0)[centre], 1024.0);
			EXPECT_EQ(storedValues(*set, 1)[centre], 2024.0);
		}
		// Short frames round halves away from zero: scale 0.5 and air -1 make the stored results 2.5, -2.5.
		{
			SmoothCTEdgesOperation op;
			op.airValue() = -1;
			auto set = makeSet<int16_t>(5, 1, 1, 1, 1, [](int, size_t i) { return i % 2 ? -3.0 : 2.0; }, 0.0, 0.5);
			EXPECT_EQ(storedValues(*runOn(op, set, gpu), 0), (std::vector<double>{3, -3, 3, -3, 3}));
		}
		// Results beyond an unsigned-byte frame's range hold at its ends (the default air value shifts
		// 0 to 1024, and 200 to 1224; an air value of 100 sends 0 to -100).
		{
			SmoothCTEdgesOperation op;
			auto set = makeSet<uint8_t>(5, 1, 1, 1, 1, [](int, size_t i) { return i % 2 ? 200.0 : 0.0; });
			EXPECT_EQ(storedValues(*runOn(op, set, gpu), 0), (std::vector<double>{255, 255, 255, 255, 255}));
			op.airValue() = 100;
			auto low = makeSet<uint8_t>(5, 1, 1, 1, 1, [](int, size_t i) { return i % 2 ? 200.0 : 0.0; });
			EXPECT_EQ(storedValues(*runOn(op, low, gpu), 0), (std::vector<double>{0, 100, 0, 100, 0}));
		}
		// A mapped frame: the air value stores the stored value of 0; every channel takes the same weight.
		{
			SmoothCTEdgesOperation op;
			auto set = makeSet<uint16_t>(5, 1, 1, 3, 1, [](int, size_t i) { return i % 3 == 0 ? 0.0 : 2048.0 + double(i % 3); }, 1024.0, 1.0);
			const std::vector<double> v = storedValues(*runOn(op, set, gpu), 0);
			for (size_t i = 0; i < v.size(); ++i)
				EXPECT_EQ(v[i], i % 3 == 0 ? 1024.0 : 3072.0 + double(i % 3)) << i;
		}
		// An unselected frame keeps its values.
		{
			SmoothCTEdgesOperation op;
			auto set = makeSet<float>(5, 1, 1, 1, 2, [](int, size_t) { return 0.0; });
			set->setSelection(Selection(std::vector<int>{0}));
			runOn(op, set, gpu);
			EXPECT_EQ(storedValues(*set, 0)[2], 1024.0);
			EXPECT_EQ(storedValues(*set, 1)[2], 0.0);
		}
	}
	SmoothCTEdgesOperation op;
	EXPECT_EQ(runOn(op, nullptr, false), nullptr);
	auto empty = std::make_shared<SharedImageSet>();
	EXPECT_EQ(runOn(op, empty, false), empty);
}

TEST(SmoothCTEdgesOperation, IntFramesStayOnTheCpuEvenWithGpuCopies)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto set = makeSet<int32_t>(5, 1, 1, 1, 1, [](int, size_t) { return 0.0; });
	SmoothCTEdgesOperation op;
	op.setComputingDevice(ML::ComputingDevice::GPU);
	set->get(0)->syncGl();
	const bool hadGl = bool(set->get(0)->hasGl());
	const auto before = ImageMath::internal::assignGlCounts();
	op.process(set);
	const auto after = ImageMath::internal::assignGlCounts();
	EXPECT_EQ(after.attempts, before.attempts) << "GPU copy before: " << hadGl;
	EXPECT_EQ(after.rendered, before.rendered);
	EXPECT_EQ(storedValues(*set, 0), std::vector<double>(5, 1024.0));
}

TEST(SmoothCTEdgesOperation, CopiesAndMovesProcessAsTheOriginal)
{
	SmoothCTEdgesOperation original;
	original.airValue() = 10;
	SmoothCTEdgesOperation copy(original);
	SmoothCTEdgesOperation moved(std::move(copy));
	SmoothCTEdgesOperation assigned;
	assigned = moved;
	for (SmoothCTEdgesOperation* op : {&original, &moved, &assigned})
	{
		EXPECT_EQ(op->airValue().owner(), op);
		EXPECT_EQ(storedValues(*runOn(*op, makeSet<float>(5, 1, 1, 1, 1, [](int, size_t) { return 12.0; }), false), 0),
				  std::vector<double>(5, 2.0));
	}
}
