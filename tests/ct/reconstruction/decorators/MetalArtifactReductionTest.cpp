// Metal-artefact reduction on a simulated scan: a water cube holding a small metal block, projected with
// the GPU projector, the metal traces checked against an independent ray–box test and the corrected
// projections against the analytic chord lengths of the water cube alone.

#include "ct/reconstruction/MetalArtifactReduction.h"

#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kN = 32;          ///< phantom of kN³ voxels of 1 mm around the origin, all water (1)
	constexpr int kBlockFirst = 15; ///< metal (5) in voxels 15 … 17 along every axis
	constexpr int kBlockLast = 17;
	constexpr double kMetal = 5.0;
	constexpr double kThreshold = 3.0;

	ScanFixture::CircularScan scan()
	{
		ScanFixture::CircularScan s;
		s.sod = 200.0;
		s.sdd = 400.0;
		s.width = 64;
		s.height = 48;
		s.pixel = 2.0;
		s.frames = 36;
		return s;
	}

	/// World box of voxels first … last (voxel centres at i − (kN − 1) / 2), grown by the margin.
	struct Box
	{
		Eigen::Vector3d lo, hi;
		static Box voxels(int first, int last, double margin)
		{
			const double c = (kN - 1) / 2.0;
			return {Eigen::Vector3d::Constant(first - c - 0.5 - margin), Eigen::Vector3d::Constant(last - c + 0.5 + margin)};
		}
		/// Length of the segment a → b inside the box (slab method).
		double chord(const Eigen::Vector3d& a, const Eigen::Vector3d& b) const
		{
			double t0 = 0.0, t1 = 1.0;
			const Eigen::Vector3d d = b - a;
			for (int k = 0; k < 3; ++k)
			{
				if (std::abs(d[k]) < 1e-12)
				{
					if (a[k] < lo[k] || a[k] > hi[k])
						return 0.0;
					continue;
				}
				double ta = (lo[k] - a[k]) / d[k], tb = (hi[k] - a[k]) / d[k];
				if (ta > tb)
					std::swap(ta, tb);
				t0 = std::max(t0, ta);
				t1 = std::min(t1, tb);
			}
			return t1 > t0 ? (t1 - t0) * d.norm() : 0.0;
		}
	};

	std::vector<float> frameValues(const SharedImageSet& set, int i)
	{
		set.get(i)->syncMem();
		const MemImage& mem = *set.get(i)->mem();
		std::vector<float> out(mem.size());
		for (size_t k = 0; k < out.size(); ++k)
			out[k] = float(mem.valueDouble(k));
		return out;
	}

	/// 1 where a pixel of the trace lies within r pixels (in x and in y), by two one-dimensional passes.
	std::vector<int> nearTrace(const std::vector<float>& mask, int w, int h, int r)
	{
		std::vector<int> rows(mask.size(), 0), out(mask.size(), 0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int d = -r; d <= r && !rows[size_t(y * w + x)]; ++d)
					rows[size_t(y * w + x)] = x + d >= 0 && x + d < w && mask[size_t(y * w + x + d)] == 1.f;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int d = -r; d <= r && !out[size_t(y * w + x)]; ++d)
					out[size_t(y * w + x)] = y + d >= 0 && y + d < h && rows[size_t((y + d) * w + x)];
		return out;
	}

	/// Cancels when the metal-artefact task reaches the step.
	class CancelAtStep : public Progress
	{
	public:
		explicit CancelAtStep(int step)
			: m_step(step)
		{
		}
		void onTaskUpdated(const Task* task) override
		{
			if (task->text() == "Metal artifact reduction..." && task->currentStep() == m_step)
				cancel();
		}

	private:
		int m_step;
	};

	class MetalArtifactReductionTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			PluginTest::ensurePlugin();
			s_phantom = ScanFixture::makeImages(1, kN, kN, kN, PixelType::Float, [](int, size_t k) {
				const int x = int(k % kN), y = int((k / kN) % kN), z = int(k / (kN * kN));
				auto in = [](int i) { return i >= kBlockFirst && i <= kBlockLast; };
				return in(x) && in(y) && in(z) ? kMetal : 1.0;
			}).release();
			s_phantom->get(0)->setSpacing(Eigen::Vector3d::Ones(), true);
			s_phantom->setModality(Data::CT);
			s_projections = scan().makeProjections().release();
			GlCBCTProjector projector(*s_phantom, *s_projections);
			ASSERT_EQ(projector.apply(*s_phantom, *s_projections), Status::Success);
			for (int i = 0; i < s_projections->size(); ++i)
				s_projections->get(i)->syncMem();
		}
		static void TearDownTestSuite()
		{
			delete s_projections;
			delete s_phantom;
		}

		/// A fresh copy of the simulated projections (CPU copies only).
		static std::unique_ptr<SharedImageSet> projections()
		{
			auto copy = s_projections->clone();
			return copy;
		}

		static std::unique_ptr<MetalArtifactReduction> make(SharedImageSet& projections, SharedImageSet* volume)
		{
			auto mar = std::make_unique<MetalArtifactReduction>(projections, volume);
			mar->getReconAlgorithm()->setVolumeDescriptor(s_phantom->get(0)->descriptorWorld(), false);
			mar->p_metalThreshold = kThreshold;
			return mar;
		}

		static SharedImageSet* s_phantom;
		static SharedImageSet* s_projections;
	};

	SharedImageSet* MetalArtifactReductionTest::s_phantom = nullptr;
	SharedImageSet* MetalArtifactReductionTest::s_projections = nullptr;
}

TEST_F(MetalArtifactReductionTest, TracesMaskAndInpaintingWithTheVolumeInput)
{
	auto input = projections();
	std::vector<std::vector<float>> before;
	for (int i = 0; i < input->size(); ++i)
		before.push_back(frameValues(*input, i));
	auto mar = make(*input, s_phantom);
	mar->compute();
	ASSERT_EQ(mar->status(), Algorithm::Success);

	const ScanFixture::CircularScan s = scan();
	// Half a detector pixel, taken back to the metal block.
	const double margin = 0.5 * s.pixel * s.sod / s.sdd;
	const Box inner = Box::voxels(kBlockFirst, kBlockLast, -margin), outer = Box::voxels(kBlockFirst, kBlockLast, margin);
	const Box water = Box::voxels(0, kN - 1, 0.0);
	// The cube's largest chord, its space diagonal.
	const double largestChord = kN * std::sqrt(3.0);

	SharedImageSet* masks = mar->projMetalMask();
	ASSERT_NE(masks, nullptr);
	ASSERT_EQ(masks->size(), s.frames);
	auto output = mar->takeOutput();
	ASSERT_EQ(output.size(), 2);
	auto* volume = dynamic_cast<SharedImageSet*>(output.get(0));
	auto* corrected = dynamic_cast<SharedImageSet*>(output.get(1));
	ASSERT_NE(volume, nullptr);
	ASSERT_NE(corrected, nullptr);
	EXPECT_EQ(mar->projMetalMask(), masks) << "masks not handed over stay reachable";
	int traced = 0, checkedInside = 0, checkedOutside = 0;
	double worstInside = 0.0, sumInside = 0.0;
	for (int f = 0; f < s.frames; ++f)
	{
		EXPECT_EQ(frameValues(*input, f), before[size_t(f)]) << "the input stays untouched, frame " << f;
		const std::vector<float> mask = frameValues(*masks, f);
		const std::vector<float> out = frameValues(*corrected, f);
		const std::vector<int> near = nearTrace(mask, s.width, s.height, 20);
		for (int v = 0; v < s.height; ++v)
			for (int u = 0; u < s.width; ++u)
			{
				const size_t k = size_t(v * s.width + u);
				const Eigen::Vector3d a = s.source(f), b = s.pixelPoint(f, u, v);
				if (inner.chord(a, b) > 0.0)
					EXPECT_EQ(mask[k], 1.f) << f << ": " << u << ", " << v;
				else if (outer.chord(a, b) == 0.0)
					EXPECT_EQ(mask[k], 0.f) << f << ": " << u << ", " << v;
				traced += mask[k] == 1.f;

				if (!near[k])
				{
					EXPECT_EQ(out[k], before[size_t(f)][k]) << f << ": " << u << ", " << v;
					++checkedOutside;
				}
				if (mask[k] == 1.f)
				{
					worstInside = std::max(worstInside, std::abs(out[k] - water.chord(a, b)));
					sumInside += std::abs(out[k] - water.chord(a, b));
					++checkedInside;
				}
			}
	}
	EXPECT_GT(traced, s.frames * 4);
	EXPECT_GT(checkedInside, 0);
	EXPECT_GT(checkedOutside, 0);
	// Interpolation along the rows cannot restore the peak of the cube's tent-shaped profile in the
	// diagonal views, so the bound holds on average and twice it at worst.
	EXPECT_LT(sumInside / checkedInside, 0.05 * largestChord);
	EXPECT_LT(worstInside, 0.10 * largestChord);

	// The volume mask leaves out exactly the metal voxels.
	auto* keep = dynamic_cast<ExplicitMask*>(volume->mask(-1).get());
	ASSERT_NE(keep, nullptr);
	int zeros = 0;
	for (int z = 0; z < kN; ++z)
		for (int y = 0; y < kN; ++y)
			for (int x = 0; x < kN; ++x)
			{
				const bool metal = x >= kBlockFirst && x <= kBlockLast && y >= kBlockFirst && y <= kBlockLast && z >= kBlockFirst &&
								   z <= kBlockLast;
				const uint8_t value = keep->maskImageTyped()->at(x, y, z);
				EXPECT_EQ(value, metal ? 0 : 1) << x << ", " << y << ", " << z;
				zeros += value == 0;
			}
	EXPECT_EQ(zeros, 27);
}
