/*
 * Runs the histogram clustering on small synthetic volumes whose right answer is known from the x
 * coordinate alone. The volume builder supplies the input, a helper runs the algorithm and
 * collects label image and size order, and the tests compare labels voxel by voxel or at sample
 * points. Labels count from 1 in order of rising intensity, while the size order lists those
 * labels from the smallest cluster to the largest. The last test covers input that must be
 * refused.
 */
#include "host/lib/HistogramIntensityClusteringAlgorithm.h"

#include "host/core/RandomGenerator.h"
#include "host/lib/DataList.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Ostrelan;

namespace HistogramIntensityClusteringAlgorithmTest
{
	namespace
	{
		/// A 16³ float volume holding f(x, y, z) plus uniform noise of ±noise.
		std::unique_ptr<SharedImageSet> volume(const std::function<double(int, int, int)>& f, double noise)
		{
			// The fixed seed gives the same noise in each run, so the exact label checks cannot
			// change from one run to the next.
			Random::Generator random(7);
			ImageDescriptor d(PixelType::Float, 16, 16, 16);
			d.setSpacing(0.5, 0.5, 2.0, true);
			auto image = std::make_unique<TypedImage<float>>(d);
			for (int z = 0; z < 16; ++z)
				for (int y = 0; y < 16; ++y)
					for (int x = 0; x < 16; ++x)
						image->pointer()[d.index(x, y, z)] = float(f(x, y, z) + random.getUniformReal(-noise, noise));
			return std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		}

		struct Result
		{
			std::unique_ptr<SharedImageSet> labels;
			std::vector<int> order;
		};

		// The checks here are non-fatal, so a failed run still returns a Result. That is why
		// callers assert that labels is not null before reading it.
		Result cluster(SharedImageSet& set, int clusters)
		{
			HistogramIntensityClusteringAlgorithm algorithm(set);
			algorithm.p_numClusters = clusters;
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Success);
			Result r;
			r.order = algorithm.orderAscBySize();
			r.labels = algorithm.takeOutput().extractFirstImage();
			return r;
		}

		// Returns -1 when the first image does not hold uint8_t values. No label has that value,
		// so a wrong pixel type shows up as a failed comparison.
		int labelAt(const SharedImageSet& labels, int x, int y, int z)
		{
			const auto* image = dynamic_cast<const TypedImage<uint8_t>*>(labels.get(0)->mem());
			return image ? int(image->pointer()[image->descriptor().index(x, y, z)]) : -1;
		}
	}

	TEST(HistogramIntensityClusteringAlgorithm, NoisyTwoLevelVolumeSplitsIntoLowAndHigh)
	{
		// A quarter of the voxels (x < 4) at 1.0, the rest at 0.0, both with noise.
		auto set = volume([](int x, int, int) { return x < 4 ? 1.0 : 0.0; }, 0.2);
		Result r = cluster(*set, 2);
		ASSERT_NE(r.labels, nullptr);
		const ImageDescriptor& d = r.labels->get(0)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::UByte);
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(16, 16, 16));
		EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.5, 2.0));
		// Noise of ±0.2 leaves the low voxels within [-0.2, 0.2] and the high ones within [0.8,
		// 1.2]. The ranges do not touch, so any boundary in the gap between them labels each voxel
		// exactly.
		for (int z = 0; z < 16; ++z)
			for (int y = 0; y < 16; ++y)
				for (int x = 0; x < 16; ++x)
					ASSERT_EQ(labelAt(*r.labels, x, y, z), x < 4 ? 2 : 1) << x << " " << y << " " << z;
		// Label 2 has 4 * 256 = 1024 voxels and label 1 has 3072, so ascending size puts 2 first.
		EXPECT_EQ(r.order, (std::vector<int>{2, 1})) << "the bright quarter is the smaller cluster";
	}

	TEST(HistogramIntensityClusteringAlgorithm, ThreeLevelsAndAConstantVolume)
	{
		// Levels 0 (x < 2), 5 (2 ≤ x < 12) and 10 (x ≥ 12): sizes 2, 10 and 4 columns.
		auto levels = volume([](int x, int, int) { return x < 2 ? 0.0 : (x < 12 ? 5.0 : 10.0); }, 0.5);
		Result r = cluster(*levels, 3);
		ASSERT_NE(r.labels, nullptr);
		EXPECT_EQ(labelAt(*r.labels, 0, 3, 3), 1);
		EXPECT_EQ(labelAt(*r.labels, 5, 3, 3), 2);
		EXPECT_EQ(labelAt(*r.labels, 14, 3, 3), 3);
		// The columns hold 256 voxels each: 512 for label 1, 2560 for label 2 and 1024 for label
		// 3.
		EXPECT_EQ(r.order, (std::vector<int>{1, 3, 2}));

		auto constant = volume([](int, int, int) { return 3.0; }, 0.0);
		Result c = cluster(*constant, 2);
		ASSERT_NE(c.labels, nullptr);
		EXPECT_EQ(c.order, std::vector<int>{1}) << "one cluster holds every voxel, the other is dropped";
		EXPECT_EQ(labelAt(*c.labels, 7, 7, 7), 1);
	}

	TEST(HistogramIntensityClusteringAlgorithm, RefusesBadCountsAndEmptySets)
	{
		auto set = volume([](int, int, int) { return 1.0; }, 0.0);
		HistogramIntensityClusteringAlgorithm zero(*set);
		zero.p_numClusters = 0;
		zero.compute();
		EXPECT_EQ(zero.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(zero.takeOutput().empty());
		SharedImageSet empty;
		// An empty set is turned down twice: when a caller asks for compatibility, and again by
		// compute() if the algorithm is built on it directly.
		EXPECT_FALSE(HistogramIntensityClusteringAlgorithm::createCompatible(DataList({&empty})));
		HistogramIntensityClusteringAlgorithm none(empty);
		none.compute();
		EXPECT_EQ(none.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(none.orderAscBySize().empty());
	}
}
