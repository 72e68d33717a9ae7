// The pixel-wise steps of the beam-hardening compensation on both devices: the CPU when the target has
// no GPU copy, the GPU when it has one (the engine's counters tell which ran).

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningTerms.h"

#include "host/imagemath/ExprBase.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace BeamHardeningTermsTest
{
	namespace
	{
		/// A float set of frames w × h × d holding f(frame, x, y, z); on the GPU when asked.
		std::unique_ptr<SharedImageSet> floats(int frames, int w, int h, int d, bool gpu, const std::function<double(int, int, int, int)>& f)
		{
			// Each frame becomes its own one-channel image. Only the function's first argument
			// changes from one frame to the next.
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < frames; ++i)
			{
				auto image = TypedImage<float>::create(w, h, d, 1);
				const ImageDescriptor& desc = image->descriptor();
				for (int z = 0; z < d; ++z)
					for (int y = 0; y < h; ++y)
						for (int x = 0; x < w; ++x)
							image->pointer()[desc.index(x, y, z)] = float(f(i, x, y, z));
				set->add(std::unique_ptr<MemImage>(std::move(image)));
			}
			// The upload comes after the last frame is filled, so the GPU copies hold the final
			// values. These copies are also what makes a later step choose the GPU.
			if (gpu)
			{
				EXPECT_TRUE(set->uploadGl());
			}
			return set;
		}

		float at(const SharedImageSet& set, int frame, int x, int y = 0, int z = 0)
		{
			const MemImage* mem = set.get(frame)->mem();
			return float(mem->valueDouble(mem->descriptor().index(x, y, z)));
		}

		/// Runs the step and checks that it ran on the device asked for.
		void onDevice(bool gpu, const std::function<void()>& step)
		{
			// The engine's counter is read on both sides of the step and only has to grow, so the
			// number of draws doesn't matter. In the CPU case a single draw is already a failure.
			const auto before = ImageMath::internal::assignGlCounts();
			step();
			const auto after = ImageMath::internal::assignGlCounts();
			EXPECT_EQ(after.rendered > before.rendered, gpu) << (gpu ? "expected the GPU" : "expected the CPU");
		}

		// The parameter is the device: false runs a test on the CPU, true on the GPU.
		class BeamHardeningTermsTest : public ::testing::TestWithParam<bool>
		{
		protected:
			// The context is demanded for the CPU cases too. A fatal failure here keeps the test
			// body from running.
			void SetUp() override
			{
				ASSERT_TRUE(GL::hasCurrentContext());
				PluginTest::ensurePlugin();
			}
		};
	}

	TEST_P(BeamHardeningTermsTest, BoneWeightingRampsBetweenTheThresholds)
	{
		const bool gpu = GetParam();
		// One value below the ramp, one in its middle, one above it and one on each threshold. At
		// 0.40 the weight is (0.40 − 0.35) / (0.45 − 0.35) = 0.5, so the result is 0.5 · 0.40 =
		// 0.2. From 0.45 upwards the value passes whole, and at 0.35 or less it becomes 0.
		const double values[] = {0.30, 0.40, 0.50, 0.35, 0.45};
		auto volume = floats(1, 5, 1, 1, gpu, [&](int, int x, int, int) { return values[x]; });
		// The filler −1 is not among the expected results, so a voxel left unwritten shows up.
		auto out = floats(1, 5, 1, 1, gpu, [](int, int, int, int) { return -1.0; });
		const auto weighted = BeamHardeningTerms::boneWeightedVolume(*volume, 0.35f, 0.45f);
		ImageMath::Array<SharedImageSet> target(out.get());
		onDevice(gpu, [&] { EXPECT_TRUE(weighted->eval(target)); });
		const float expected[] = {0.0f, 0.2f, 0.5f, 0.0f, 0.45f};
		for (int x = 0; x < 5; ++x)
			EXPECT_NEAR(at(*out, 0, x), expected[x], 1e-6) << values[x];
	}

	TEST_P(BeamHardeningTermsTest, PowerTermsAndMonomials)
	{
		// The frame number is part of p, so reading the wrong frame gives an error of at least 1.
		const bool gpu = GetParam();
		// Two frames of p; a one-frame bone projection b serves every frame.
		auto p = floats(2, 4, 3, 1, gpu, [](int f, int x, int y, int) { return 0.5 + 0.25 * x - 0.1 * y + f; });
		auto b = floats(1, 4, 3, 1, gpu, [](int, int x, int y, int) { return 0.2 * x + 0.3 * y; });
		auto q = floats(2, 4, 3, 1, gpu, [](int, int, int, int) { return 7.0; });
		// q is carried from one call to the next and k climbs from 0 without a gap. The call with
		// k = 0 must replace the filler 7 by 1. At frame 0, x = 1, y = 2, p is 0.55, so the terms
		// run 1, 0.55, 0.3025, 0.166375.
		for (int k = 0; k <= 3; ++k)
		{
			// ASSERT_TRUE inside the lambda leaves only the lambda, so after a failed step the
			// value checks below still run.
			onDevice(gpu, [&] { ASSERT_TRUE(BeamHardeningTerms::nextPowerTerm(*q, *p, k)); });
			for (int f = 0; f < 2; ++f)
				for (int x = 0; x < 4; ++x)
					EXPECT_NEAR(at(*q, f, x, 2), std::pow(at(*p, f, x, 2), k), 1e-5) << "k " << k;
		}
		using M = BeamHardeningTerms::Monomial;
		// Each monomial is paired with a plain formula of p and b. At frame 1, x = 2, y = 1, p is
		// 1.9 and b is 0.7, which gives 1.33 for PB and 0.931 for PB2.
		const std::pair<M, std::function<double(double, double)>> table[] = {
			{M::PB, [](double pv, double bv) { return pv * bv; }},
			{M::B2, [](double, double bv) { return bv * bv; }},
			{M::PB2, [](double pv, double bv) { return pv * bv * bv; }},
			{M::P2B, [](double pv, double bv) { return pv * pv * bv; }},
			{M::B3, [](double, double bv) { return bv * bv * bv; }},
		};
		// q still holds the cube of p at first, then the previous row's monomial. Each call must
		// therefore overwrite its target, not add to it.
		for (const auto& row : table)
		{
			const auto monomial = row.first;
			const auto& formula = row.second;
			onDevice(gpu, [&] { ASSERT_TRUE(BeamHardeningTerms::writeMonomial(*q, *p, *b, monomial)); });
			for (int f = 0; f < 2; ++f)
				for (int x = 0; x < 4; ++x)
					EXPECT_NEAR(at(*q, f, x, 1), formula(at(*p, f, x, 1), at(*b, 0, x, 1)), 1e-5) << int(monomial);
		}
	}

	TEST_P(BeamHardeningTermsTest, TotalVariationVanishesInsideAConstantVolume)
	{
		const bool gpu = GetParam();
		const int n = 6;
		auto v = floats(1, n, n, n, gpu, [](int, int, int, int) { return 2.0; });
		auto tv = floats(1, n, n, n, gpu, [](int, int, int, int) { return -1.0; });
		// The mask is one everywhere, so each voxel counts towards the sum. It is created with CPU
		// memory only, in the GPU case as well.
		SharedImage mask(std::unique_ptr<MemImage>(TypedImage<uint8_t>::create(n, n, n, 1)));
		static_cast<TypedImage<uint8_t>*>(mask.mem())->fill(1);
		double sum = 0.0;
		onDevice(gpu, [&] { sum = BeamHardeningTerms::maskedTotalVariation(*v, *tv, mask); });
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					// Counts the forward neighbours that lie beyond the volume. A voxel on one far
					// face has one and gets |2 − 0| = 2; the far corner has three and gets 6.
					const int outside = (x == n - 1) + (y == n - 1) + (z == n - 1);
					// Interior voxels see three equal neighbours; each neighbour beyond the volume reads 0.
					ASSERT_NEAR(at(*tv, 0, x, y, z), 2.0 * outside, 1e-6) << x << " " << y << " " << z;
				}
		// Each of the three far faces holds n² = 36 voxels and adds 2 per voxel, 216 in all.
		// Voxels on shared edges count once per face, as they do above.
		EXPECT_NEAR(sum, 2.0 * 3 * n * n, 1e-3);
	}

	TEST_P(BeamHardeningTermsTest, RangeNormalisationMapsTheCropExtremesToZeroAndOne)
	{
		const bool gpu = GetParam();
		// The values 1 to 5 reach past the range 2 to 4 on both sides. The map (v − 2) / (4 − 2)
		// is applied in place and doesn't clamp: 1 becomes −0.5 and 5 becomes 1.5.
		auto e = floats(1, 5, 1, 1, gpu, [](int, int x, int, int) { return 1.0 + x; });
		onDevice(gpu, [&] { ASSERT_TRUE(BeamHardeningTerms::normalizeRange(*e, 2.0, 4.0)); });
		const float expected[] = {-0.5f, 0.0f, 0.5f, 1.0f, 1.5f};
		for (int x = 0; x < 5; ++x)
			EXPECT_NEAR(at(*e, 0, x), expected[x], 1e-6);
	}

	// The suffix makes the two runs of each test distinguishable by name in the report.
	INSTANTIATE_TEST_SUITE_P(Devices, BeamHardeningTermsTest, ::testing::Values(false, true),
		[](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Gpu" : "Cpu"; });
}
