// The mesh forward projection on the registration fixture's shots, against exact chord lengths of a
// closed mesh along the same rays.
#include "ct/data/GeometryUtils.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/data/SourceDataComponent.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	/// A closed axis-aligned box [lo, hi] (mm), triangles oriented outwards.
	Mesh box(const Eigen::Vector3f& lo, const Eigen::Vector3f& hi)
	{
		std::vector<Eigen::Vector3f> v;
		for (int k = 0; k < 8; ++k)
			v.emplace_back(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z());
		const std::vector<Eigen::Vector3i> t = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
												{2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
		return Mesh(v, t, "box");
	}

	/// Exact chords along the pixel rays of a world-to-clip matrix (row 0 at the top), source to far plane.
	std::vector<double> chords(const Eigen::Matrix4d& worldToClip, int w, int h, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
	{
		const Eigen::Matrix4d inverse = worldToClip.inverse();
		std::vector<double> out(size_t(w) * size_t(h));
		for (int v = 0; v < h; ++v)
			for (int u = 0; u < w; ++u)
			{
				const double x = (u + 0.5) / w * 2.0 - 1.0, y = 1.0 - (v + 0.5) / h * 2.0;
				const Eigen::Vector4d n = inverse * Eigen::Vector4d(x, y, -1.0, 1.0), f = inverse * Eigen::Vector4d(x, y, 1.0, 1.0);
				out[size_t(v) * size_t(w) + size_t(u)] = Fx::boxChord(n.head<3>() / n.w(), f.head<3>() / f.w(), lo, hi);
			}
		return out;
	}

	struct Comparison
	{
		double maxError = 0.0; ///< mm, pixels away from the silhouette
		double sumRatio = 0.0;
		int covered = 0, coveredExact = 0;
	};

	Comparison compare(SharedImageSet& set, int frame, const std::vector<double>& exact)
	{
		Comparison c;
		EXPECT_TRUE(set.get(frame)->syncMem());
		const auto* image = static_cast<const TypedImage<float>*>(set.mem(frame));
		const int w = image->descriptor().width, h = image->descriptor().height;
		double sum = 0.0, sumExact = 0.0;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const size_t i = size_t(y) * size_t(w) + size_t(x);
				const double r = exact[i];
				sum += image->pointer()[i];
				sumExact += r;
				c.covered += image->pointer()[i] > 1e-3f;
				c.coveredExact += r > 0.0;
				if (x == 0 || y == 0 || x + 1 == w || y + 1 == h)
					continue;
				const bool uniform = (exact[i - 1] > 0) == (r > 0) && (exact[i + 1] > 0) == (r > 0) &&
									 (exact[i - size_t(w)] > 0) == (r > 0) && (exact[i + size_t(w)] > 0) == (r > 0);
				if (uniform)
					c.maxError = std::max(c.maxError, std::abs(image->pointer()[i] - r));
			}
		c.sumRatio = sum / sumExact;
		return c;
	}
}

// The fixture's shots in three states: frames with their own geometry (the legacy geometry converted),
// legacy geometry with the per-frame geometry written beside it, and plain legacy shots, whose frames carry
// no per-frame geometry at all. The projection reads only the per-frame geometry: the first two give the
// exact chord lengths (mm) of an off-centre box, the third is refused frame by frame, the frames untouched.
TEST(MeshForwardProjectionOnShots, ChordLengthsFromThePerFrameGeometryOnly)
{
	PluginTest::ensurePlugin();
	ASSERT_TRUE(GL::hasCurrentContext());
	const Eigen::Vector3d lo(-22, -15, -10), hi(20, 12, 16);
	Mesh mesh = box(lo.cast<float>(), hi.cast<float>());
	enum Variant
	{
		Modern,
		LegacyWithFrames,
		PlainLegacy
	};
	for (Variant variant : {Modern, LegacyWithFrames, PlainLegacy})
	{
		SCOPED_TRACE(int(variant));
		auto shots = Fx::makeShots(2, 90.0);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*shots);
		if (variant == Modern)
			metadata.syncToModernGeometry();
		else if (variant == LegacyWithFrames)
		{
			ASSERT_TRUE(GeometryUtils::applyFullGeometryRepresentation(*shots, GeometryUtils::perFrameGeometry(*shots)));
		}
		EXPECT_EQ(metadata.usingLegacyGeometry(), variant != Modern);
		std::vector<std::vector<float>> before;
		for (int f = 0; f < 2; ++f)
		{
			ASSERT_NE(shots->gl(f), nullptr);
			const auto* image = static_cast<const TypedImage<float>*>(shots->mem(f));
			before.emplace_back(image->pointer(), image->pointer() + image->size());
		}
		LogRecorder log;
		CT::Utils::meshForwardProjection(mesh, *shots);
		for (int f = 0; f < 2; ++f)
		{
			const std::string refused = "Frame " + std::to_string(f) + " has no GPU image or no geometry; it was not rendered.";
			if (variant == PlainLegacy)
			{
				EXPECT_TRUE(log.contains(Log::ERROR, "CT.Utils", refused)) << f;
				ASSERT_TRUE(shots->get(f)->syncMem());
				const auto* image = static_cast<const TypedImage<float>*>(shots->mem(f));
				EXPECT_TRUE(std::equal(before[size_t(f)].begin(), before[size_t(f)].end(), image->pointer())) << f;
				continue;
			}
			EXPECT_FALSE(log.contains(refused)) << f;
			// The rays of the set's own world-to-clip matrix (the legacy one in legacy mode).
			const std::vector<double> exact = chords(GeometryUtils::matrixGlToImage(*shots, f), Fx::kDetector, Fx::kDetector, lo, hi);
			const Comparison c = compare(*shots, f, exact);
			std::cout << "variant " << int(variant) << ", frame " << f << ": largest error " << c.maxError << " mm, sum ratio "
					  << c.sumRatio << ", " << c.covered << " pixels covered (exact " << c.coveredExact << ")\n";
			EXPECT_LT(c.maxError, 1e-3) << f;
			EXPECT_NEAR(c.sumRatio, 1.0, 1e-3) << f;
			EXPECT_GT(c.coveredExact, 300) << f;
			EXPECT_NEAR(c.covered, c.coveredExact, 0.02 * c.coveredExact) << f;
		}
	}
}
