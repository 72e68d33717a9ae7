/*
 * Checks the projection images that a 2D/3D registration renders from a volume against shots
 * computed analytically from the same ellipsoid phantom. The volume is built once for the suite
 * and shared by its tests. An evaluation has to come first, since no rendered image is available
 * before it; each image is then read back from the GPU and compared by relative L2 difference and
 * by centroid.
 */
#include "ct/registration/Gl2D3DRegistration.h"

#include "ct/Legacy/GlConeBeamForward.h"
#include "ct/data/SequentialMotion.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/GlImage.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/Progress.h"
#include "host/reg/SimilarityMeasure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	// Copies the set's first image from the GPU into a plain vector, row by row; the set must hold
	// a float image.
	std::vector<float> pixels(const SharedImageSet& set)
	{
		TypedImage<float> mem(set.gl(0)->descriptor());
		EXPECT_TRUE(set.gl(0)->download(mem));
		return std::vector<float>(mem.pointer(), mem.pointer() + mem.size());
	}

	/// Pixels within 2 of the edge of some ellipsoid's shadow (its 5 × 5 neighbourhood holds pixels inside
	/// and outside that shadow) in the analytic shots of a frame.
	std::vector<bool> shadowEdges(const SharedImageSet& shots, int frame, int w, int h,
								  const Eigen::Matrix4d& volumeToWorld = Eigen::Matrix4d::Identity(),
								  const Eigen::Vector3d& shift = Eigen::Vector3d::Zero())
	{
		std::vector<bool> edge(size_t(w) * size_t(h), false);
		for (const Fx::Ellipsoid& e : Fx::phantom(shift))
		{
			// Each ellipsoid is projected alone, because its outline inside another one's shadow
			// would have positive pixels on both sides in the combined shot and go unnoticed.
			const std::vector<float> one = Fx::analyticShot(shots, frame, w, h, {e}, volumeToWorld);
			for (int v = 0; v < h; ++v)
				for (int u = 0; u < w; ++u)
				{
					bool in = false, out = false;
					for (int dv = -2; dv <= 2; ++dv)
						for (int du = -2; du <= 2; ++du)
						{
							// Clamping repeats the border pixels, so a shadow cut off by the image
							// border does not count as an edge there.
							const int uu = std::clamp(u + du, 0, w - 1), vv = std::clamp(v + dv, 0, h - 1);
							(one[size_t(vv) * size_t(w) + size_t(uu)] > 0.0f ? in : out) = true;
						}
					if (in && out)
						edge[size_t(v) * size_t(w) + size_t(u)] = true;
				}
		}
		return edge;
	}

	/// Relative L2 difference over the pixels away from the shadow edges.
	double relativeL2(const std::vector<float>& a, const std::vector<float>& reference, const std::vector<bool>& edge)
	{
		// Both sums skip the same pixels. For a = (3, 5) and reference = (3, 4) the result is
		// sqrt(1 / 25) = 0.2. The reference needs a non-zero pixel off the edges, or the division
		// has no meaning.
		double diff = 0.0, norm = 0.0;
		for (size_t k = 0; k < a.size(); ++k)
			if (!edge[k])
			{
				diff += (a[k] - reference[k]) * (a[k] - reference[k]);
				norm += reference[k] * reference[k];
			}
		return std::sqrt(diff / norm);
	}

	// Mean pixel position weighted by intensity, in pixel indices: value 1 at u = 2 and value 3 at
	// u = 6 give (2 + 18) / 4 = 5. The image must not sum to zero.
	Eigen::Vector2d centroid(const std::vector<float>& a, int w, int h)
	{
		Eigen::Vector2d c = Eigen::Vector2d::Zero();
		double sum = 0.0;
		for (int v = 0; v < h; ++v)
			for (int u = 0; u < w; ++u)
			{
				const double x = a[size_t(v) * size_t(w) + size_t(u)];
				c += x * Eigen::Vector2d(u, v);
				sum += x;
			}
		return c / sum;
	}

	ConeBeamGeometry& geometry(SharedImageSet& shots) { return ConeBeamMetadata::get(shots).geometry(); }

	class Gl2D3DRegistrationTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			PluginTest::ensurePlugin();
			// The raw pointer takes over ownership; TearDownTestSuite deletes the volume.
			s_volume = Fx::makeVolume().release();
		}
		static void TearDownTestSuite()
		{
			delete s_volume;
			s_volume = nullptr;
		}
		// Stops a test early if the volume has no GPU image to render from.
		void SetUp() override { ASSERT_NE(s_volume->gl(-1), nullptr); }

		static SharedImageSet* s_volume;
	};
	SharedImageSet* Gl2D3DRegistrationTest::s_volume = nullptr;
}

TEST_F(Gl2D3DRegistrationTest, DrrAtTheTruthMatchesTheAnalyticShots)
{
	auto shots = Fx::makeShots(2, 90.0);
	Gl2D3DRegistration reg(shots.get(), s_volume);
	EXPECT_EQ(reg.computeDrr(0), nullptr) << "no DRR before the first evaluation";
	reg.evaluate();
	for (int frame : {0, 1})
	{
		SCOPED_TRACE(frame);
		SharedImageSet* drr = reg.computeDrr(frame);
		ASSERT_NE(drr, nullptr);
		const std::vector<float> rendered = pixels(*drr);
		const std::vector<float> analytic = Fx::analyticShot(*shots, frame, Fx::kDetector, Fx::kDetector, Fx::phantom());
		EXPECT_LT(relativeL2(rendered, analytic, shadowEdges(*shots, frame, Fx::kDetector, Fx::kDetector)), 0.03);
		// Covers all pixels, edges included, so it also notices a small shift that shows mainly at
		// the outlines left out above; the limit is a quarter of a pixel.
		EXPECT_LT((centroid(rendered, Fx::kDetector, Fx::kDetector) - centroid(analytic, Fx::kDetector, Fx::kDetector)).norm(), 0.25);
	}
}
