// Pre-processed projections are the same exposures as the raw ones: they keep every frame's source and
// detector placement, so they reconstruct like the raw scan. Checked against the scan's own pinhole
// matrices and against FDK of the raw frames (the linear mapping makes the two volumes proportional).

#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "ct/data/GeometryUtils.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OwningDataList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// 16 frames of 32² around a ball off the axis, each pixel the chord through it (zero around it).
	ScanTest::CircularScan smallScan()
	{
		ScanTest::CircularScan scan;
		scan.width = scan.height = 32;
		scan.pixel = 2.0;
		scan.frames = 16;
		return scan;
	}

	std::unique_ptr<SharedImageSet> ballProjections(const ScanTest::CircularScan& scan)
	{
		const Eigen::Vector3d centre(4.0, -3.0, 2.0);
		return scan.makeProjections([&](int i, int u, int v) {
			return ScanTest::sphereChord(scan.source(i), scan.pixelPoint(i, u, v), centre, 8.0);
		});
	}

	/// One pre-processing run of `input` with the given settings, in place or into a copy.
	struct PreProcessingRun
	{
		int status = Algorithm::Success;
		/// The copy that the run made (null in place and when the run failed).
		std::unique_ptr<SharedImageSet> copy;
		/// The pre-processed frames: the input itself in place, else the copy; null when the run failed.
		SharedImageSet* out = nullptr;
		/// Whether the run handed over nothing.
		bool noOutput = true;
	};

	PreProcessingRun preProcess(SharedImageSet& input, bool inPlace, Properties settings)
	{
		ProjectionPreProcessingAlgorithm algorithm(input);
		settings.setParam("inPlace", inPlace);
		algorithm.configure(&settings);
		algorithm.compute();
		PreProcessingRun run;
		run.status = algorithm.status();
		OwningDataList output = algorithm.takeOutput();
		run.noOutput = output.empty();
		if (run.status != Algorithm::Success)
			return run;
		if (!inPlace)
			run.copy = output.extractFirstImage();
		run.out = inPlace ? &input : run.copy.get();
		return run;
	}

	/// FDK onto 16³ voxels of 2 mm; the voxel values, empty when the reconstruction did not succeed.
	std::vector<double> reconstruct(SharedImageSet& projections)
	{
		auto x = ScanTest::makeVolume(16, 2.0);
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, projections), projections);
		FDK fdk(problem);
		if (fdk.solve(nullptr) != Status::Success)
			return {};
		std::vector<double> values;
		const std::shared_ptr<MemImage> volume = x->get(0)->sharedMem();
		for (size_t k = 0; k < volume->size(); ++k)
			values.push_back(volume->storageToOriginal(volume->valueDouble(k)));
		return values;
	}
}

TEST(PreProcessedGeometry, CopyAndInPlaceKeepEveryFramesGeometryAndReconstructLikeTheRawScan)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	const ScanTest::CircularScan scan = smallScan();
	auto raw = ballProjections(scan);
	const std::vector<double> reference = reconstruct(*raw);
	ASSERT_FALSE(reference.empty());
	double peak = 0.0;
	for (double r : reference)
		peak = std::max(peak, std::abs(r));
	ASSERT_GT(peak, 0.0);

	Properties settings;
	settings.setParam("performLogConversion", false);
	for (const bool inPlace : {false, true})
	{
		SCOPED_TRACE(inPlace ? "in place" : "copy");
		auto input = ballProjections(scan);
		LogRecorder log;
		const PreProcessingRun run = preProcess(*input, inPlace, settings);
		ASSERT_EQ(run.status, Algorithm::Success);
		ASSERT_NE(run.out, nullptr);
		SharedImageSet& out = *run.out;
		ASSERT_EQ(out.size(), scan.frames);

		// Each frame projects as the scan's pinhole matrix says (both scaled to a unit last-row direction).
		for (int i = 0; i < scan.frames; ++i)
		{
			const GeometryUtils::Matrix3x4d expected = scan.projectionMatrix(i);
			const GeometryUtils::Matrix3x4d actual = GeometryUtils::matrixOpenCVToPixel(out, i);
			ASSERT_TRUE(actual.allFinite()) << "frame " << i;
			const double e = expected.block<1, 3>(2, 0).norm(), a = actual.block<1, 3>(2, 0).norm();
			EXPECT_LT((actual / a - expected / e).cwiseAbs().maxCoeff(), 1e-6) << "frame " << i;
		}

		// The values were mapped linearly from a zero background: the volume is the raw one scaled.
		const std::vector<double> result = reconstruct(out);
		ASSERT_EQ(result.size(), reference.size());
		double ab = 0.0, bb = 0.0;
		for (size_t k = 0; k < result.size(); ++k)
		{
			ab += result[k] * reference[k];
			bb += reference[k] * reference[k];
		}
		const double scale = ab / bb;
		EXPECT_GT(scale, 0.0);
		double worst = 0.0;
		for (size_t k = 0; k < result.size(); ++k)
			worst = std::max(worst, std::abs(result[k] - scale * reference[k]));
		EXPECT_LT(worst, 1e-3 * scale * peak);
		EXPECT_FALSE(log.contains(4, "CT.GeometryUtils", "no geometry"));
	}
}

// Cropped, downsampled or turned frames show the detector differently: each frame's geometry must follow, so
// that the ball's centre projects where the reshaping moved its image. The expected pixel is the input
// matrix's projection moved by hand (pixel centres at whole numbers).
TEST(PreProcessedGeometry, ReshapedFramesCarryAGeometryThatFollowsThePixels)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	const ScanTest::CircularScan scan = smallScan();
	const Eigen::Vector3d ball(4.0, -3.0, 2.0);
	struct Row
	{
		const char* name;
		Eigen::Vector4i crop; // left, right, top, bottom
		bool downsample, left, right;
	};
	const Row rows[] = {
		{"crop", {3, 5, 2, 6}, false, false, false},
		{"downsample", {0, 0, 0, 0}, true, false, false},
		{"rotate left", {0, 0, 0, 0}, false, true, false},
		{"rotate right", {0, 0, 0, 0}, false, false, true},
		{"crop, downsample and rotate right", {1, 4, 3, 0}, true, false, true},
	};
	for (const Row& row : rows)
	{
		for (const bool inPlace : {false, true})
		{
			SCOPED_TRACE(std::string(row.name) + (inPlace ? ", in place" : ", copy"));
			auto input = ballProjections(scan);
			Properties settings;
			settings.setParam("performLogConversion", false);
			settings.setParam("loadCropping", row.crop);
			settings.setParam("loadDownsample", row.downsample);
			settings.setParam("loadRotateLeft", row.left);
			settings.setParam("loadRotateRight", row.right);
			const PreProcessingRun run = preProcess(*input, inPlace, settings);
			ASSERT_EQ(run.status, Algorithm::Success);
			ASSERT_NE(run.out, nullptr);
			SharedImageSet& out = *run.out;
			ASSERT_EQ(out.size(), scan.frames);

			for (int i = 0; i < scan.frames; ++i)
			{
				const Eigen::Vector3d h = scan.projectionMatrix(i) * ball.homogeneous();
				double u = h.x() / h.z(), v = h.y() / h.z();
				int w = scan.width, ht = scan.height;
				u -= row.crop[0];
				v -= row.crop[2];
				w -= row.crop[0] + row.crop[1];
				ht -= row.crop[2] + row.crop[3];
				if (row.downsample)
				{
					u = (u - 0.5) / 2.0;
					v = (v - 0.5) / 2.0;
					w /= 2;
					ht /= 2;
				}
				if (row.left)
					std::tie(u, v, w, ht) = std::make_tuple(v, w - 1 - u, ht, w);
				else if (row.right)
					std::tie(u, v, w, ht) = std::make_tuple(ht - 1 - v, u, ht, w);
				ASSERT_EQ(out.get(i)->descriptor().width, w) << "frame " << i;
				ASSERT_EQ(out.get(i)->descriptor().height, ht) << "frame " << i;

				const Eigen::Vector3d g = GeometryUtils::matrixOpenCVToPixel(out, i) * ball.homogeneous();
				ASSERT_TRUE(g.allFinite()) << "frame " << i;
				EXPECT_NEAR(g.x() / g.z(), u, 1e-6) << "frame " << i;
				EXPECT_NEAR(g.y() / g.z(), v, 1e-6) << "frame " << i;
			}
		}
	}
}

// A scan described as a whole (with detector offset and shear) cannot describe cropped or turned frames:
// the copy carries the moved geometry frame by frame.
TEST(PreProcessedGeometry, ReshapedFramesOfAWholeScanGeometryCarryItFrameByFrame)
{
	PluginTest::ensurePlugin();
	const int frames = 6;
	auto input = TestSets::makeProjections(frames, 16, 12, 0.5);
	ConeBeamMetadata::get(*input).geometry() = TestSets::legacyGeometry(8.0, 6.0, false);
	ASSERT_TRUE(ConeBeamMetadata::get(*input).usingLegacyGeometry());
	for (int i = 0; i < frames; ++i)
	{
		auto* values = static_cast<float*>(input->get(i)->mem()->data());
		for (int k = 0; k < 16 * 12; ++k)
			values[k] = float(1 + k % 7);
	}
	const Eigen::Vector4d point(1.0, 2.0, -3.0, 1.0);
	const std::vector<GeometryUtils::FullGeometryRepresentation> whole = GeometryUtils::perFrameGeometry(*input);
	ASSERT_EQ(whole.size(), size_t(frames));
	std::vector<Eigen::Vector2d> before;
	for (int i = 0; i < frames; ++i)
	{
		const Eigen::Vector3d h = GeometryUtils::matrixOpenCVToPixel(whole[size_t(i)]) * point;
		ASSERT_TRUE(h.allFinite());
		before.emplace_back(h.x() / h.z(), h.y() / h.z());
	}
	ProjectionPreProcessingAlgorithm algorithm(*input);
	Properties p;
	p.setParam("performLogConversion", false);
	p.setParam("loadCropping", Eigen::Vector4i(1, 3, 2, 0));
	p.setParam("loadDownsample", true);
	p.setParam("loadRotateLeft", true);
	algorithm.configure(&p);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	std::unique_ptr<SharedImageSet> out = algorithm.takeOutput().extractFirstImage();
	ASSERT_EQ(out->size(), frames);
	const std::vector<GeometryUtils::FullGeometryRepresentation> moved = GeometryUtils::perFrameGeometry(*out);
	ASSERT_EQ(moved.size(), size_t(frames));
	for (int i = 0; i < frames; ++i)
	{
		// Crop to 12 x 10, halve to 6 x 5, turn left to 5 x 6: (u, v) -> (v, 5 - u).
		const double u = (before[size_t(i)].x() - 1.0 - 0.5) / 2.0, v = (before[size_t(i)].y() - 2.0 - 0.5) / 2.0;
		ASSERT_EQ(out->get(i)->descriptor().dimensions(), Eigen::Vector3i(5, 6, 1));
		const Eigen::Vector3d g = GeometryUtils::matrixOpenCVToPixel(moved[size_t(i)]) * point;
		ASSERT_TRUE(g.allFinite()) << "frame " << i;
		EXPECT_NEAR(g.x() / g.z(), v, 1e-6) << "frame " << i;
		EXPECT_NEAR(g.y() / g.z(), 5.0 - u, 1e-6) << "frame " << i;
	}
}

// A mirrored frame cannot be described by a source and detector placement: the step refuses, says so once,
// and leaves the frames as they were.
TEST(PreProcessedGeometry, FlippingFramesWithGeometryIsRefused)
{
	PluginTest::ensurePlugin();
	const ScanTest::CircularScan scan = smallScan();
	for (const char* key : {"loadFlipHorizontal", "loadFlipVertical"})
	{
		for (const bool inPlace : {false, true})
		{
			SCOPED_TRACE(std::string(key) + (inPlace ? ", in place" : ", copy"));
			auto input = ballProjections(scan);
			const double before = input->get(5)->mem()->valueDouble(3 + 32 * 20);
			Properties settings;
			settings.setParam(key, true);
			ProjectionPreProcessingAlgorithm ahead(*input);
			ahead.configure(&settings);
			const std::optional<AlgorithmInputChecks::Misfit> misfit = ahead.settingMisfit();
			ASSERT_TRUE(misfit);
			EXPECT_EQ(misfit->key, key);
			LogRecorder log;
			const PreProcessingRun run = preProcess(*input, inPlace, settings);
			EXPECT_EQ(run.status, Algorithm::InvalidInput);
			EXPECT_TRUE(log.contains(4, "CT.ProjectionPreProcessing.Algorithm", "cannot be flipped"));
			EXPECT_TRUE(run.noOutput);
			EXPECT_EQ(input->get(5)->mem()->valueDouble(3 + 32 * 20), before);
		}
	}
}
