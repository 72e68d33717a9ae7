/*
 * Exercises the ring artifact reduction at two levels: the filter steps on small arrays with
 * hand-computed results, and the whole algorithm on synthetic volumes. The filter tests use plain
 * vectors and need no GL context; the tests that call compute() share a fixture that demands one.
 * Those fill a volume from a function of the voxel position, copy its voxels out, run the
 * algorithm and compare. The copy must come before compute(), which corrects the volume in place
 * unless p_inPlace is set to false.
 */
#include "ct/processing/RingArtifactFilters.h"
#include "ct/processing/RingArtifactReduction.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace RingArtifactReductionTest
{
	namespace
	{
		// The value is computed as a double and cast to T, so integer volumes drop the fraction:
		// 1002.7 is stored as 1002 in 16 bits. Values must fit the range of T, because C++ leaves
		// an out-of-range conversion to an integer undefined.
		template <typename T>
		std::unique_ptr<SharedImageSet> makeVolume(int n, int slices, const std::function<double(int, int, int)>& value, double spacing = 1.0)
		{
			ImageDescriptor d(pixelTypeOf<T>(), n, n, slices);
			d.setSpacing(spacing, spacing, spacing, true);
			auto image = std::make_unique<TypedImage<T>>(d);
			for (int z = 0; z < slices; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
						image->pointer()[d.index(x, y, z)] = T(value(x, y, z));
			auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
			set->setModality(Data::CT);
			return set;
		}

		// For an even n the centre lies between pixels: at n = 64 it is 31.5, so the four
		// innermost pixels have radius 0.71 and none has radius 0.
		double radiusOf(int n, int x, int y) { return std::hypot(x - (n - 1) / 2.0, y - (n - 1) / 2.0); }

		/// A disc of 1000 (radius 24 mm) with a smooth ring of amplitude 20 at 12 mm, in a 64² slice of 1 mm.
		double ringPhantom(int x, int y)
		{
			const double r = radiusOf(64, x, y);
			if (r > 24.0)
				return 0.0;
			// The ring profile has a standard deviation of 1.5 mm: the value is 1020 at radius 12,
			// about 1002.7 at 9 and 15, and practically 1000 below 6 and above 18. The radius
			// bands of the tests rest on these numbers.
			return 1000.0 + 20.0 * std::exp(-(r - 12.0) * (r - 12.0) / (2.0 * 1.5 * 1.5));
		}

		// Returns a copy, so voxels taken before compute() stay as they were. T must be the pixel
		// type of the set, since the cast gives null for another type.
		template <typename T>
		std::vector<T> values(const SharedImageSet& set)
		{
			const auto* image = dynamic_cast<const TypedImage<T>*>(set.mem(-1));
			return std::vector<T>(image->pointer(), image->pointer() + image->size());
		}

		/// The largest deviation from the disc value over the voxels of a slice whose radius lies in [r0, r1].
		double largestDeviation(const std::vector<float>& v, int slice, double r0, double r1)
		{
			double worst = 0.0;
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
				{
					const double r = radiusOf(64, x, y);
					if (r >= r0 && r <= r1)
						worst = std::max(worst, std::abs(v[size_t(x + 64 * (y + 64 * slice))] - 1000.0));
				}
			return worst;
		}

		/// The largest change between two volumes over the voxels of a slice whose radius lies in [r0, r1].
		double largestChange(const std::vector<float>& a, const std::vector<float>& b, int slice, double r0, double r1)
		{
			double worst = 0.0;
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
				{
					const double r = radiusOf(64, x, y);
					const size_t i = size_t(x + 64 * (y + 64 * slice));
					if (r >= r0 && r <= r1)
						worst = std::max(worst, double(std::abs(a[i] - b[i])));
				}
			return worst;
		}

		/// Cancels once the task reaches the given step.
		class CancelAt : public Progress
		{
		public:
			explicit CancelAt(int step) : m_step(step) {}
			void onTaskUpdated(const Task* task) override
			{
				if (task->currentStep() >= m_step)
					cancel();
			}

		private:
			int m_step;
		};

		class RingArtifactReductionGpu : public ::testing::Test
		{
		protected:
			void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }
		};
	}

	TEST(RingArtifactReduction, PolarGridAndSettings)
	{
		auto set = makeVolume<float>(512, 1, [](int, int, int) { return 0.0; }, 0.5);
		RingArtifactReduction ring(*set);
		const ImageDescriptor& grid = ring.polarGrid();
		// The height agrees with half the slice diagonal, 512 · √2 / 2 = 362.04 pixels, and the
		// width with π times that, 1137.4. For 64 pixels the same sum gives 142.2, in line with
		// the width of 142 in the phantom test.
		EXPECT_EQ(grid.width, 1137);
		EXPECT_EQ(grid.height, 362);
		EXPECT_EQ(grid.slices, 1);
		EXPECT_EQ(grid.pixelType, PixelType::Float);
		EXPECT_DOUBLE_EQ(grid.spacing.x(), 360.0 / 1137.0);
		EXPECT_EQ(grid.spacing.y(), 0.5);
		EXPECT_EQ(ring.p_meanFilterSize.value(), 1137);

		Properties p;
		ring.configuration(&p);
		EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"diffThreshold", "inPlace", "meanFilterSize", "medianFilterRadius", "numIterations"}));
		EXPECT_EQ(p.paramAttributes("medianFilterRadius"), (Properties::Attributes{{"min", "0"}}));
		EXPECT_EQ(p.paramAttributes("meanFilterSize"), (Properties::Attributes{{"min", "1"}}));
		EXPECT_EQ(p.paramAttributes("numIterations"), (Properties::Attributes{{"min", "1"}}));
		EXPECT_EQ(p.paramAttributes("diffThreshold"), (Properties::Attributes{{"min", "0"}}));

		EXPECT_STREQ(RingArtifactReduction::kId, "RingArtifactReduction");
		EXPECT_STREQ(RingArtifactReduction::kMenuPath, "CT;Ring Artifact Reduction");
		Algorithm* created = nullptr;
		EXPECT_TRUE(RingArtifactReduction::createCompatible(DataList({set.get()}), &created));
		ASSERT_NE(created, nullptr);
		delete created;
		EXPECT_FALSE(RingArtifactReduction::createCompatible(DataList({set.get(), set.get()})));
		EXPECT_FALSE(RingArtifactReduction::createCompatible(DataList()));
	}

	TEST(RingArtifactFilters, ClippedMean)
	{
		struct Case
		{
			std::vector<float> values;
			double mean;
		};
		// Values further than one standard deviation from the plain mean are left out and the rest
		// is averaged. For 5, 5, 5, 100 the mean is 28.75 and the deviation 41.1; 100 lies 71.25
		// away and drops out, leaving 5. For 1, 2 both values lie exactly one deviation (0.5) from
		// 1.5, and both count.
		const Case cases[] = {
			{{1.f, 2.f}, 1.5},
			{{4.f}, 4.0},
			{{5.f, 5.f, 5.f, 100.f}, 5.0},
			{{1.f, 2.f, 3.f}, 2.0},
			{{-3.f, 10.f, 10.f, 10.f, 10.f}, 10.0},
		};
		for (const Case& c : cases)
			EXPECT_DOUBLE_EQ(RingArtifactFilters::clippedMean(c.values.data(), c.values.size()), c.mean);
		// Equal values whose rounded variance comes out negative: never NaN.
		for (float v : {0.1f, 0.3f, 1e-3f, 123.456f, -7.77f})
		{
			const std::vector<float> same(1137, v);
			const double m = RingArtifactFilters::clippedMean(same.data(), same.size());
			EXPECT_FALSE(std::isnan(m)) << v;
			EXPECT_NEAR(m, v, 1e-6 * std::abs(v)) << v;
		}
	}

	TEST(RingArtifactFilters, MedianStepThresholdAndWindows)
	{
		// Two columns of five rows: column 0 holds 0 1 2 3 4, column 1 holds 10 11 12 13 14.
		const int angles = 2, radii = 5;
		// Arrays are stored row by row: column a of row r is at a + 2 · r, so index 8 is row 4 of
		// column 0. R starts at 99 to show that the step assigns the difference P − M and does not
		// add to what is there.
		std::vector<float> P = {0, 10, 1, 11, 2, 12, 3, 13, 7, 14}, M(10), R(10, 99.f);
		// Radius 1: row 4 of column 0 sees 3, 7, 7 (the last row repeats): median 7; row 0 sees row 1 of the
		// opposite column (11), 0 and 1: median 1.
		RingArtifactFilters::medianStep(P.data(), M.data(), R.data(), angles, radii, 1, 100.0, true);
		EXPECT_EQ(M[0], 1.f);
		EXPECT_EQ(R[0], -1.f);
		EXPECT_EQ(M[8], 7.f);
		EXPECT_EQ(R[8], 0.f);
		// Row 3 of column 0 sees 2, 3, 7: median 3, difference 0.
		EXPECT_EQ(R[6], 0.f);

		// A difference equal to the threshold counts as structure: M takes P, R stays.
		std::vector<float> P2 = {0, 0, 0, 0, 5, 5, 0, 0, 0, 0}, M2(10), R2(10, 0.f);
		RingArtifactFilters::medianStep(P2.data(), M2.data(), R2.data(), angles, radii, 1, 5.0, true);
		EXPECT_EQ(M2[4], 5.f);
		EXPECT_EQ(R2[4], 0.f);
		RingArtifactFilters::medianStep(P2.data(), M2.data(), R2.data(), angles, radii, 1, 5.000001, true);
		EXPECT_EQ(M2[4], 0.f);
		EXPECT_EQ(R2[4], 5.f);

		// A median radius beyond the grid stays inside it.
		RingArtifactFilters::medianStep(P.data(), M.data(), R.data(), angles, radii, 12, 100.0, true);
		// A window of 25 rows around row 2 holds four values below 7, eleven that are 7 (the last
		// row and its repeats) and ten from the opposite column, which are 10 or more, so the
		// median is 7.
		EXPECT_EQ(M[4], 7.f);
	}

	TEST(RingArtifactFilters, MeanStepWindows)
	{
		const int angles = 6, radii = 1;
		const std::vector<float> ring0 = {1, 1, 1, 1, 1, 40};
		const std::vector<float> M(6, 100.f);
		// The step replaces R by the mean over its window and sets P to M plus the old R minus the
		// new one, so each run needs its own copy of the ring values.
		auto run = [&](int window) {
			std::vector<float> P(6), R = ring0;
			RingArtifactFilters::meanStep(P.data(), M.data(), R.data(), angles, radii, window);
			return std::make_pair(P, R);
		};
		// The whole row: the outlier lies beyond one deviation; the ring value is the common value.
		const auto [P6, R6] = run(6);
		EXPECT_EQ(R6, std::vector<float>(6, 1.f));
		// The mean is 7.5 and the deviation about 14.5, so 40 drops out and the ring value is 1.
		// Column 5 becomes 100 + 40 − 1 = 139: its excess stays in the image because it does not
		// belong to the whole ring.
		EXPECT_EQ(P6, (std::vector<float>{100, 100, 100, 100, 100, 139}));
		// A window larger than the row averages the whole row.
		EXPECT_EQ(run(5000).second, R6);
		// Window 1: each column keeps its own value; window 2: the plain mean of the column and its left neighbour.
		EXPECT_EQ(run(1).second, ring0);
		// Columns wrap round the circle: the left neighbour of column 0 is column 5, so both get
		// the mean of 1 and 40.
		EXPECT_EQ(run(2).second, (std::vector<float>{20.5f, 1, 1, 1, 1, 20.5f}));
	}

	// With radius 0 the median of a pixel is the pixel itself, so the differences are 0 and no
	// ring value can arise. Comparing bytes demands that the way through the filter and back loses
	// nothing for the four pixel types.
	TEST_F(RingArtifactReductionGpu, ZeroMedianRadiusLeavesTheVolumeUnchanged)
	{
		std::mt19937 random(7);
		std::uniform_real_distribution<double> u(-500.0, 3000.0);
		auto floats = makeVolume<float>(32, 3, [&](int, int, int) { return u(random); });
		auto shorts = makeVolume<uint16_t>(24, 2, [&](int, int, int) { return std::abs(u(random)); });
		shorts->get(-1)->setShift(1024.0);
		// These values reach 3e8, beyond 2^24, up to which float holds each integer exactly, so a
		// trip through float would alter them.
		auto ints = makeVolume<int32_t>(16, 2, [&](int, int, int) { return 100000 * u(random); });
		auto doubles = makeVolume<double>(16, 2, [&](int, int, int) { return u(random); });
		auto bytesOf = [](const SharedImageSet& set) {
			const MemImage* m = set.mem(-1);
			const auto* p = static_cast<const char*>(m->data());
			return std::vector<char>(p, p + m->descriptor().byteSize());
		};
		for (SharedImageSet* set : {floats.get(), shorts.get(), ints.get(), doubles.get()})
		{
			const std::vector<char> before = bytesOf(*set);
			const int glWrites = set->get(-1)->dirtyGlCount();
			RingArtifactReduction ring(*set);
			ring.p_medianFilterRadius = 0;
			LogRecorder log(3);
			ring.compute();
			std::string messages;
			for (const auto& r : log.records())
				messages += r.category + ": " + r.text + "\n";
			ASSERT_EQ(ring.status(), Algorithm::Success) << int(set->get(-1)->descriptor().pixelType) << "\n" << messages;
			EXPECT_TRUE(ring.takeOutput().empty());
			EXPECT_EQ(bytesOf(*set), before) << int(set->get(-1)->descriptor().pixelType);
			// Float and 16-bit slices are written back on the GPU, 32-bit integers and doubles on the CPU.
			const PixelType type = set->get(-1)->descriptor().pixelType;
			const bool gpu = type == PixelType::Float || type == PixelType::UShort;
			EXPECT_EQ(set->get(-1)->dirtyGlCount() > glWrites, gpu) << int(type);
		}
	}

	TEST_F(RingArtifactReductionGpu, RingPhantomLosesItsRing)
	{
		auto set = makeVolume<float>(64, 2, [](int x, int y, int) { return ringPhantom(x, y); });
		const std::vector<float> before = values<float>(*set);
		// Confirms that the ring is there at first; the limits below would also hold for a volume
		// without one.
		ASSERT_GT(largestDeviation(before, 1, 11.5, 12.5), 19.0);
		RingArtifactReduction ring(*set);
		EXPECT_EQ(ring.polarGrid().width, 142);
		ring.compute();
		ASSERT_EQ(ring.status(), Algorithm::Success);
		const std::vector<float> after = values<float>(*set);
		for (int slice = 0; slice < 2; ++slice)
		{
			// The band is the ring radius plus or minus two standard deviations. A remainder below
			// 5 means that over three quarters of the amplitude of 20 are gone.
			EXPECT_LT(largestDeviation(after, slice, 9.0, 15.0), 5.0) << slice;
			// At radius 6 and at 18 the ring adds only 20 · e^−8, about 0.007, so these bands have
			// next to nothing to correct. The outer one ends at 20, short of the disc edge at 24.
			EXPECT_LT(largestChange(before, after, slice, 0.0, 6.0), 1.0) << slice;
			EXPECT_LT(largestChange(before, after, slice, 18.0, 20.0), 1.0) << slice;
		}
	}

	TEST_F(RingArtifactReductionGpu, CopyLeavesTheInputAlone)
	{
		auto set = makeVolume<float>(64, 1, [](int x, int y, int) { return ringPhantom(x, y); });
		const std::vector<float> before = values<float>(*set);
		RingArtifactReduction ring(*set);
		ring.p_inPlace = false;
		ring.compute();
		ASSERT_EQ(ring.status(), Algorithm::Success);
		EXPECT_EQ(values<float>(*set), before);
		OwningDataList list = ring.takeOutput();
		auto out = list.extractFirstImage();
		ASSERT_TRUE(out);
		EXPECT_EQ(out->modality(), Data::CT);
		EXPECT_LT(largestDeviation(values<float>(*out), 0, 9.0, 15.0), 5.0);
		EXPECT_TRUE(ring.takeOutput().empty());
	}

	namespace
	{
		std::vector<char> bytes(const SharedImageSet& set)
		{
			const MemImage* m = set.mem(-1);
			const auto* p = static_cast<const char*>(m->data());
			return std::vector<char>(p, p + m->descriptor().byteSize());
		}

		/// 32² × 6 slices of 1 mm: a disc of 1000 + 10 · slice (radius 12 mm) with a ring of amplitude 20 at 6 mm.
		double smallRingPhantom(int x, int y, int z)
		{
			const double r = radiusOf(32, x, y);
			if (r > 12.0)
				return 0.0;
			// The step of 10 per slice tells the slices apart, so a result written to the wrong
			// slice would show in the bytes.
			return 1000.0 + 10.0 * z + 20.0 * std::exp(-(r - 6.0) * (r - 6.0) / 2.0);
		}
	}

	TEST_F(RingArtifactReductionGpu, CancellingLeavesTheVolumeAsItWas)
	{
		for (bool inPlace : {true, false})
		{
			auto set = makeVolume<float>(32, 6, smallRingPhantom);
			const std::vector<char> before = bytes(*set);
			CancelAt progress(2);
			RingArtifactReduction ring(*set);
			ring.p_inPlace = inPlace;
			ring.setProgress(&progress);
			ring.compute();
			EXPECT_TRUE(progress.wasCanceled()) << inPlace;
			EXPECT_EQ(ring.status(), 1) << inPlace;
			// No voxel may differ even in place, so slices finished before the cancel must not
			// stay corrected in the volume.
			EXPECT_TRUE(bytes(*set) == before) << "in place: " << inPlace;
			EXPECT_TRUE(ring.takeOutput().empty()) << inPlace;
		}
	}

	TEST_F(RingArtifactReductionGpu, InPlaceEqualsTheCopy)
	{
		// Float and 16-bit volumes are corrected on the GPU, doubles on the CPU.
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		sets.push_back(makeVolume<float>(32, 6, smallRingPhantom));
		sets.push_back(makeVolume<uint16_t>(32, 6, smallRingPhantom));
		sets.push_back(makeVolume<double>(32, 6, smallRingPhantom));
		for (auto& set : sets)
		{
			const int type = int(set->get(-1)->descriptor().pixelType);
			const std::vector<char> before = bytes(*set);
			std::unique_ptr<SharedImageSet> source = set->clone();
			RingArtifactReduction reference(*source);
			reference.p_inPlace = false;
			reference.compute();
			ASSERT_EQ(reference.status(), Algorithm::Success) << type;
			OwningDataList list = reference.takeOutput();
			auto expected = list.extractFirstImage();
			ASSERT_TRUE(expected) << type;

			RingArtifactReduction ring(*set);
			ring.compute();
			ASSERT_EQ(ring.status(), Algorithm::Success) << type;
			EXPECT_TRUE(ring.takeOutput().empty()) << type;
			const std::vector<char> after = bytes(*set);
			// Without this check two runs that changed nothing would also agree.
			EXPECT_FALSE(after == before) << type;
			EXPECT_TRUE(after == bytes(*expected)) << type;
		}
	}
}
