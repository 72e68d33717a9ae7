#include "AugmentationTestUtils.h"

#include "ct/ml/augmentation/XRayFixtureOperation.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::AugmentationTest;

namespace
{
	/// Original value of frame f after the mask, by the plain formula.
	struct FixtureReference
	{
		double radius;
		bool keeps(const ImageDescriptor& d, size_t i) const
		{
			const Eigen::Vector4i p = d.coord(i);
			const double cx = (p[0] + 0.5) / d.width - 0.5, cy = (p[1] + 0.5) / d.height - 0.5, cz = (p[2] + 0.5) / d.slices - 0.5;
			return std::sqrt(cx * cx + cy * cy + cz * cz) < radius;
		}
	};

	std::shared_ptr<SharedImageSet> onesSet(int w, int h, int d = 1, int channels = 1)
	{
		return makeSet<float>(w, h, d, channels, 1, [](int, size_t) { return 1.0; });
	}

	/// Which pixels (channel 0) of frame 0 stay 1 after the mask with the radius.
	std::vector<double> maskOf(int w, int h, double radius, bool gpu)
	{
		XRayFixtureOperation op;
		op.radius() = radius;
		return storedValues(*runOn(op, onesSet(w, h), gpu), 0);
	}
}

TEST(XRayFixtureOperation, MatchesPlainLoopForEveryPixelTypeShapeAndChannelCount)
{
	for (const bool gpu : devices())
		forEachPixelType([&](auto tag) {
			using T = decltype(tag);
			for (const int slices : {3, 1})
				for (const int channels : {1, 3})
				{
					SCOPED_TRACE(std::string(deviceName(gpu)) + " " + pixelTypeName(pixelTypeOf<T>()) + " slices " + std::to_string(slices) +
								 " channels " + std::to_string(channels));
					std::mt19937 random(17);
					// Integer frames carry a mapping that sends 0 elsewhere, so the blanked value is visible.
					const bool integer = std::is_integral_v<T>;
					auto set = makeSet<T>(7, 5, slices, channels, 2, [&](int, size_t) { return randomStored<T>(random); }, integer ? 3.0 : 0.0,
										  integer ? 2.0 : 1.0);
					std::vector<std::vector<double>> before{storedValues(*set, 0), storedValues(*set, 1)};
					const ImageDescriptor desc = set->get(0)->descriptor();

					XRayFixtureOperation op;
					op.radius() = 0.42;
					const uint64_t drawsBefore = ImageMath::internal::assignGlCounts().rendered;
					auto out = runOn(op, set, gpu);
					ASSERT_EQ(out, set);
					// Frames with a GPU form run on the GPU device there, all others on the CPU.
					EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered > drawsBefore, gpu && hasGpuForm(pixelTypeOf<T>()));
					const FixtureReference ref{0.42};
					for (int f = 0; f < 2; ++f)
					{
						const std::vector<double> after = storedValues(*out, f);
						ASSERT_EQ(after.size(), before[size_t(f)].size());
						for (size_t i = 0; i < after.size(); ++i)
						{
							const double original = desc.storageToOriginal(before[size_t(f)][i]);
							const double expected = referenceStore<T>(desc.originalToStorage(ref.keeps(desc, i) ? original : 0.0));
							const double tol = gpu && hasGpuForm(pixelTypeOf<T>()) ? (integer ? 1.0 : 1e-5 * (1.0 + std::abs(expected))) : 0.0;
							ASSERT_NEAR(after[i], expected, tol) << "frame " << f << " value " << i;
						}
					}
				}
		});
}

TEST(XRayFixtureOperation, BlanksExactlyTheExpectedPixels)
{
	for (const bool gpu : devices())
	{
		SCOPED_TRACE(deviceName(gpu));
		// 4 x 4 with 0.5: the corners lie at 0.5303, the edge pixels at 0.3953.
		const std::vector<double> m4 = maskOf(4, 4, 0.5, gpu);
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 4; ++x)
			{
				const bool corner = (x == 0 || x == 3) && (y == 0 || y == 3);
				EXPECT_EQ(m4[size_t(x + 4 * y)], corner ? 0.0 : 1.0) << x << "," << y;
			}
		// 4 x 1 with 0.375: the outer pixels lie exactly on the radius and are blanked.
		EXPECT_EQ(maskOf(4, 1, 0.375, gpu), (std::vector<double>{0, 1, 1, 0}));
		// 2 x 2: every pixel at 0.3536.
		EXPECT_EQ(maskOf(2, 2, 0.5, gpu), (std::vector<double>{1, 1, 1, 1}));
		EXPECT_EQ(maskOf(2, 2, 0.35, gpu), (std::vector<double>{0, 0, 0, 0}));
		// 512 x 512 with the default radius.
		XRayFixtureOperation op;
		const std::vector<double> big = storedValues(*runOn(op, onesSet(512, 512), gpu), 0);
		EXPECT_EQ(big[0], 0.0);
		EXPECT_EQ(big[256], 1.0);
		// Radius 0 or below blanks everything, 0.70711 keeps a single-slice frame whole.
		for (const double r : {0.0, -1.0})
			for (const double v : maskOf(5, 3, r, gpu))
				EXPECT_EQ(v, 0.0) << r;
		for (const double v : maskOf(5, 3, 0.70711, gpu))
			EXPECT_EQ(v, 1.0);
		// A 1 x 1 frame keeps its value for any positive radius.
		EXPECT_EQ(maskOf(1, 1, 1e-9, gpu), (std::vector<double>{1}));
	}
}

TEST(XRayFixtureOperation, ChannelsSelectionAndValueMapping)
{
	for (const bool gpu : devices())
	{
		SCOPED_TRACE(deviceName(gpu));
		// Three channels of a pixel go together.
		{
			XRayFixtureOperation op;
			const std::vector<double> v = storedValues(*runOn(op, makeSet<float>(4, 4, 1, 3, 1, [](int, size_t i) { return 1.0 + double(i % 3); }), gpu), 0);
			for (int p = 0; p < 16; ++p)
			{
				const bool corner = p == 0 || p == 3 || p == 12 || p == 15;
				for (int c = 0; c < 3; ++c)
					EXPECT_EQ(v[size_t(3 * p + c)], corner ? 0.0 : 1.0 + c) << p << " " << c;
			}
		}
		// An unselected frame keeps its values.
		{
			auto set = makeSet<float>(4, 4, 1, 1, 2, [](int, size_t) { return 1.0; });
			set->setSelection(Selection(std::vector<int>{1}));
			XRayFixtureOperation op;
			runOn(op, set, gpu);
			EXPECT_EQ(storedValues(*set, 0), std::vector<double>(16, 1.0));
			EXPECT_EQ(storedValues(*set, 1)[0], 0.0);
		}
		// An unsigned-short frame whose mapping sends 0 to 1000 stores 1000 where it blanks.
		{
			auto set = makeSet<uint16_t>(4, 4, 1, 1, 1, [](int, size_t) { return 3000.0; }, 500.0, 2.0);
			XRayFixtureOperation op;
			const std::vector<double> v = storedValues(*runOn(op, set, gpu), 0);
			EXPECT_EQ(v[0], 1000.0);
			EXPECT_EQ(v[5], 3000.0);
		}
	}
	// Nothing to do for a null or an empty set.
	XRayFixtureOperation op;
	EXPECT_EQ(runOn(op, nullptr, false), nullptr);
	auto empty = std::make_shared<SharedImageSet>();
	EXPECT_EQ(runOn(op, empty, false), empty);
}

TEST(XRayFixtureOperation, CopiesAndMovesProcessAsTheOriginal)
{
	XRayFixtureOperation original;
	original.radius() = 0.35;
	XRayFixtureOperation copy(original);
	XRayFixtureOperation moved(std::move(copy));
	XRayFixtureOperation assigned;
	assigned = moved;
	for (XRayFixtureOperation* op : {&original, &moved, &assigned})
	{
		EXPECT_EQ(op->radius().owner(), op);
		EXPECT_EQ(paramOf<double>(op->configuration(), "fixture_radius_tex"), 0.35);
		EXPECT_EQ(storedValues(*runOn(*op, onesSet(2, 2), false), 0), (std::vector<double>{0, 0, 0, 0}));
	}
}
