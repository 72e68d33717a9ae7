// Frames turned a quarter turn by the pre-processing show the same exposures with the rotation axis along
// their rows; their geometry follows the pixels. FDK filters across the axis's projection, so it must
// reconstruct them as it reconstructs the frames before the turn. References: the raw scan's FDK, for
// cropped and halved frames the FDK of a scan taken natively at the coarser pixels (values averaged over
// the four fine pixels each covers), and the analytic phantom, loosely.

#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/handlers/MemoryManager.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OwningDataList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace FDKTurnedFramesTest
{
	constexpr int nTurned = 18;
	constexpr double voxelTurned = 2.0;

	/// Two overlapping ellipsoids off the axis, so that a transposed or mirrored filtering shows.
	const ScanFixture::Ellipsoid& body()
	{
		static const ScanFixture::Ellipsoid e = [] {
			ScanFixture::Ellipsoid b;
			b.centre = Eigen::Vector3d(2.0, -1.5, 1.0);
			b.axes = Eigen::Vector3d(13.0, 9.0, 11.0);
			b.angle = 25.0;
			return b;
		}();
		return e;
	}
	const ScanFixture::Ellipsoid& insert()
	{
		static const ScanFixture::Ellipsoid e = [] {
			ScanFixture::Ellipsoid b;
			b.centre = Eigen::Vector3d(6.0, 3.0, -5.0);
			b.axes = Eigen::Vector3d::Constant(4.5);
			return b;
		}();
		return e;
	}
	constexpr double muBody = 0.02, muInsert = 0.01;

	double phantomAt(const Eigen::Vector3d& p) { return (body().inside(p) ? muBody : 0.0) + (insert().inside(p) ? muInsert : 0.0); }

	/// 48 frames of 48 x 40 pixels of 2.4 mm (1.2 mm at the axis); arc 360° or a short scan.
	ScanTest::CircularScan scan(double arc = 360.0, int frames = 48)
	{
		ScanTest::CircularScan s;
		s.width = 48;
		s.height = 40;
		s.pixel = 2.4;
		s.frames = frames;
		s.arc = arc;
		return s;
	}

	double lineIntegral(const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return muBody * body().chord(a, b) + muInsert * insert().chord(a, b); }

	std::unique_ptr<SharedImageSet> projections(const ScanTest::CircularScan& s)
	{
		return s.makeProjections([&](int i, int u, int v) { return lineIntegral(s.source(i), s.pixelPoint(i, u, v)); });
	}

	/// The fine scan cropped by (left, right, top, bottom) pixels and halved, taken natively: pixels twice
	/// as large, each the mean of the four fine line integrals it covers, the principal point where the
	/// crop leaves it. The crop must leave even sizes, and the same number of rows above and below.
	std::unique_ptr<SharedImageSet> coarseProjections(const ScanTest::CircularScan& fine, const Eigen::Vector4i& crop)
	{
		ScanTest::CircularScan coarse = fine;
		coarse.width = (fine.width - crop[0] - crop[1]) / 2;
		coarse.height = (fine.height - crop[2] - crop[3]) / 2;
		coarse.pixel = 2.0 * fine.pixel;
		coarse.offsetPixels = (fine.principalU() - crop[0] - 0.5) / 2.0 - (coarse.width - 1) / 2.0;
		return coarse.makeProjections([&](int i, int u, int v) {
			double sum = 0.0;
			for (int a = 0; a < 2; ++a)
				for (int b = 0; b < 2; ++b)
					sum += lineIntegral(fine.source(i), fine.pixelPoint(i, crop[0] + 2 * u + a, crop[2] + 2 * v + b));
			return sum / 4.0;
		});
	}

	/// A copy of the frames reshaped by the pre-processing (no value conversion); null when it failed.
	std::unique_ptr<SharedImageSet> reshaped(SharedImageSet& raw, const Eigen::Vector4i& crop, bool downsample, bool left, bool right)
	{
		ProjectionPreProcessingAlgorithm algorithm(raw);
		Properties p;
		p.setParam("inPlace", false);
		p.setParam("performLogConversion", false);
		p.setParam("performGainCorrection", false);
		p.setParam("normalize", false);
		p.setParam("loadCropping", crop);
		p.setParam("loadDownsample", downsample);
		p.setParam("loadRotateLeft", left);
		p.setParam("loadRotateRight", right);
		algorithm.configure(&p);
		algorithm.compute();
		if (algorithm.status() != Algorithm::Success)
			return nullptr;
		return algorithm.takeOutput().extractFirstImage();
	}

	/// FDK onto n³ voxels; the voxel values, empty when the solve failed.
	std::vector<double> reconstruct(SharedImageSet& b, FDK::AdditionalWeights weights = FDK::AdditionalWeights::None, int subsetSize = 100)
	{
		auto x = ScanTest::makeVolume(nTurned, voxelTurned);
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, b), b);
		FDK fdk(problem);
		fdk.additionalWeights = weights;
		fdk.subsetSize = subsetSize;
		if (fdk.solve(nullptr) != Status::Success)
			return {};
		x->get(0)->syncMem();
		const MemImage* mem = x->get(0)->mem();
		std::vector<double> v(mem->size());
		for (size_t k = 0; k < v.size(); ++k)
			v[k] = mem->valueDouble(k);
		return v;
	}

	struct Comparison
	{
		/// Largest difference to the reference over the reference's peak, everywhere and in the central half.
		double worst = 0.0, worstCentral = 0.0;
		/// Mean over the reference's mean, inside the body's central part.
		double meanRatio = 0.0;
		/// Distance of the two centroids of the positive values, in voxels.
		double centroidShift = 0.0;
	};

	bool central(int x, int y, int z) { return std::min({x, y, z}) >= nTurned / 4 && std::max({x, y, z}) < nTurned - nTurned / 4; }

	Eigen::Vector3d centroid(const std::vector<double>& v)
	{
		Eigen::Vector3d c = Eigen::Vector3d::Zero();
		double sum = 0.0;
		for (int z = 0; z < nTurned; ++z)
			for (int y = 0; y < nTurned; ++y)
				for (int x = 0; x < nTurned; ++x)
				{
					const double value = std::max(0.0, v[(size_t(z) * nTurned + y) * nTurned + x]);
					c += value * Eigen::Vector3d(x, y, z);
					sum += value;
				}
		return sum > 0.0 ? Eigen::Vector3d(c / sum) : Eigen::Vector3d::Zero();
	}

	Comparison compare(const std::vector<double>& v, const std::vector<double>& reference)
	{
		Comparison c;
		double peak = 0.0, mean = 0.0, referenceMean = 0.0;
		for (double r : reference)
			peak = std::max(peak, std::abs(r));
		for (int z = 0; z < nTurned; ++z)
			for (int y = 0; y < nTurned; ++y)
				for (int x = 0; x < nTurned; ++x)
				{
					const size_t k = (size_t(z) * nTurned + y) * nTurned + x;
					const double d = std::abs(v[k] - reference[k]) / peak;
					c.worst = std::max(c.worst, d);
					if (central(x, y, z))
					{
						c.worstCentral = std::max(c.worstCentral, d);
						mean += v[k];
						referenceMean += reference[k];
					}
				}
		c.meanRatio = mean / referenceMean;
		c.centroidShift = (centroid(v) - centroid(reference)).norm();
		return c;
	}

	/// Mean deviation from the phantom in the central half, away from the edges, over μ of the body.
	double phantomError(const std::vector<double>& v)
	{
		double sum = 0.0;
		int count = 0;
		const ScanFixture::Ellipsoid inner = body().grown(-3.0), insertInner = insert().grown(-2.0), outer = body().grown(3.0);
		for (int z = 0; z < nTurned; ++z)
			for (int y = 0; y < nTurned; ++y)
				for (int x = 0; x < nTurned; ++x)
				{
					const Eigen::Vector3d p = ScanTest::voxelCentre(nTurned, voxelTurned, x, y, z);
					const bool clear = (inner.inside(p) && !insert().grown(2.0).inside(p)) || insertInner.inside(p) || !outer.inside(p);
					if (!central(x, y, z) || !clear)
						continue;
					sum += std::abs(v[(size_t(z) * nTurned + y) * nTurned + x] - phantomAt(p));
					++count;
				}
		return sum / count / muBody;
	}

	/// One line of figures; the phantom error is left out when negative.
	void print(const char* name, const Comparison& c, double error = -1.0)
	{
		std::printf("%-40s worst %.2e (central %.2e), mean ratio %.4f, centroid shift %.3f voxel", name, c.worst, c.worstCentral, c.meanRatio,
			c.centroidShift);
		if (error >= 0.0)
			std::printf(", phantom error %.3f", error);
		std::printf("\n");
	}
}

namespace tf = FDKTurnedFramesTest;

// Left and right quarter turns, in subsets and in one whole-set pass: the same pixels and the same rays, so
// the same volume to float rounding.
TEST(FDKTurnedFrames, ReconstructLikeTheRawFrames)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	auto raw = tf::projections(tf::scan());
	const std::vector<double> reference = tf::reconstruct(*raw);
	ASSERT_FALSE(reference.empty());
	EXPECT_LT(tf::phantomError(reference), 0.05);

	struct Case
	{
		const char* name;
		bool left;
		int subsetSize;
	};
	const Case cases[] = {{"turned left", true, 100}, {"turned right", false, 100}, {"turned right, whole set", false, 0}, {"turned left, subsets of 20", true, 20}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto turned = tf::reshaped(*raw, Eigen::Vector4i::Zero(), false, c.left, !c.left);
		ASSERT_NE(turned, nullptr);
		ASSERT_EQ(turned->get(0)->descriptor().width, 40);
		const std::vector<double> volume = tf::reconstruct(*turned, FDK::AdditionalWeights::None, c.subsetSize);
		ASSERT_FALSE(volume.empty());
		const tf::Comparison d = tf::compare(volume, reference);
		tf::print(c.name, d, tf::phantomError(volume));
		EXPECT_LT(d.worst, 1e-4);
		EXPECT_NEAR(d.meanRatio, 1.0, 1e-4);
		EXPECT_LT(d.centroidShift, 1e-3);
		EXPECT_LT(tf::phantomError(volume), 0.05);
	}
}

// Cropped and halved frames, turned or not, reconstruct as a scan taken at the coarser pixels in the first
// place: neither the detector's centre moved by the crop nor the doubled pixel size changes the result.
TEST(FDKTurnedFrames, CroppedAndHalvedFramesReconstructLikeANativelyCoarseScan)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	const ScanTest::CircularScan fine = tf::scan();
	const Eigen::Vector4i crop(2, 4, 2, 2);
	auto coarse = tf::coarseProjections(fine, crop);
	const std::vector<double> reference = tf::reconstruct(*coarse);
	ASSERT_FALSE(reference.empty());
	EXPECT_LT(tf::phantomError(reference), 0.05);
	auto raw = tf::projections(fine);
	struct Case
	{
		const char* name;
		bool left, right;
	};
	for (const Case& c : {Case{"cropped and halved", false, false}, Case{"cropped, halved, turned left", true, false},
			 Case{"cropped, halved, turned right", false, true}})
	{
		SCOPED_TRACE(c.name);
		auto reshaped = tf::reshaped(*raw, crop, true, c.left, c.right);
		ASSERT_NE(reshaped, nullptr);
		const std::vector<double> volume = tf::reconstruct(*reshaped);
		ASSERT_FALSE(volume.empty());
		const tf::Comparison d = tf::compare(volume, reference);
		tf::print(c.name, d, tf::phantomError(volume));
		EXPECT_LT(d.worst, 1e-4);
		EXPECT_NEAR(d.meanRatio, 1.0, 1e-4);
		EXPECT_LT(d.centroidShift, 1e-3);
	}
}

// A short scan's Parker weights follow the fan angle across the axis, in the sense of the rotation: on
// turned frames they must weigh the same rays as on the raw ones.
TEST(FDKTurnedFrames, ShortScanWithParkerWeights)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	const int frames = 40;
	ScanTest::CircularScan s = tf::scan(360.0, frames);
	const double halfFan = std::atan(0.5 * s.width * s.pixel / s.sdd) * 180.0 / std::numbers::pi;
	s.arc = (180.0 + 2.0 * halfFan + 6.0) * frames / (frames - 1);
	auto raw = tf::projections(s);
	const std::vector<double> reference = tf::reconstruct(*raw, FDK::AdditionalWeights::Parker);
	ASSERT_FALSE(reference.empty());
	EXPECT_LT(tf::phantomError(reference), 0.05);
	for (const bool left : {true, false})
	{
		SCOPED_TRACE(left ? "turned left" : "turned right");
		auto turned = tf::reshaped(*raw, Eigen::Vector4i::Zero(), false, left, !left);
		ASSERT_NE(turned, nullptr);
		const std::vector<double> volume = tf::reconstruct(*turned, FDK::AdditionalWeights::Parker);
		ASSERT_FALSE(volume.empty());
		const tf::Comparison d = tf::compare(volume, reference);
		tf::print(left ? "short scan, turned left" : "short scan, turned right", d, tf::phantomError(volume));
		EXPECT_LT(d.worst, 1e-4);
		EXPECT_NEAR(d.meanRatio, 1.0, 1e-4);
		EXPECT_LT(tf::phantomError(volume), 0.05);
	}
}

// The same on a scan described as a whole (the legacy parametric geometry, its own pixel and rotation
// conventions), its frames the phantom's forward projection: the turn back must restore the sense in which
// the Parker weights read the fan angle.
TEST(FDKTurnedFrames, ShortScanOfAWholeScanGeometry)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	const int frames = 40;
	auto raw = TestSets::makeProjections(frames, 48, 40, 2.4);
	ConeBeamMetadata::get(*raw).geometry() = TestSets::legacyGeometry(48 * 2.4, 40 * 2.4, true);
	{
		auto phantom = ScanFixture::makePhantom(tf::nTurned, tf::voxelTurned, tf::body(), tf::muBody);
		GlCBCTProjector projector(*phantom, *raw);
		ASSERT_EQ(projector.apply(*phantom, *raw), Status::Success);
		raw->get(0)->syncMem();
	}
	const std::vector<double> reference = tf::reconstruct(*raw, FDK::AdditionalWeights::Parker);
	ASSERT_FALSE(reference.empty());
	for (const bool left : {true, false})
	{
		SCOPED_TRACE(left ? "turned left" : "turned right");
		auto turned = tf::reshaped(*raw, Eigen::Vector4i::Zero(), false, left, !left);
		ASSERT_NE(turned, nullptr);
		const std::vector<double> volume = tf::reconstruct(*turned, FDK::AdditionalWeights::Parker);
		ASSERT_FALSE(volume.empty());
		const tf::Comparison d = tf::compare(volume, reference);
		tf::print(left ? "whole-scan geometry, turned left" : "whole-scan geometry, turned right", d);
		EXPECT_LT(d.worst, 1e-4);
		EXPECT_NEAR(d.meanRatio, 1.0, 1e-4);
	}
}

// A mask is drawn in the frames' pixel order and would not turn with them: such frames are refused before
// any pass, with the reason.
TEST(FDKTurnedFrames, TurnedFramesWithAMaskAreRefused)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	ScanTest::CircularScan s = tf::scan(360.0, 8);
	auto raw = s.makeProjections();
	auto turned = tf::reshaped(*raw, Eigen::Vector4i::Zero(), false, true, false);
	ASSERT_NE(turned, nullptr);
	turned->setMask(std::make_shared<CroppingMask>(Eigen::Vector3i(40, 48, 1)));
	auto x = ScanTest::makeVolume(8, 2.0);
	LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *turned), *turned);
	FDK fdk(problem);
	LogRecorder log;
	EXPECT_EQ(fdk.solve(nullptr), Status::InvalidInput);
	EXPECT_TRUE(log.contains(4, "CT.Solver.FDK", "masks or deformations"));
}

// Turned frames are reconstructed from the copy turned back, and only that copy goes to the GPU: the turned
// frames themselves get no GPU copy, whether the solve keeps the whole set on the GPU or streams it subset
// by subset. Frames that need no turn are read as they are, so they are the ones uploaded.
TEST(FDKTurnedFrames, OnlyTheFramesReadAreUploaded)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	auto raw = tf::projections(tf::scan(360.0, 12));
	auto turned = tf::reshaped(*raw, Eigen::Vector4i::Zero(), false, true, false);
	ASSERT_NE(turned, nullptr);
	const auto dropGpuCopies = [](SharedImageSet& set) {
		for (int i = 0; i < set.size(); ++i)
			set.get(i)->makeExclusive(Image::Memory);
	};
	const auto uploaded = [](const SharedImageSet& set) {
		int count = 0;
		for (int i = 0; i < set.size(); ++i)
			count += set.get(i)->hasGl() != nullptr;
		return count;
	};
	struct Case
	{
		const char* name;
		MemoryManager::MemoryOption memory;
		int subsetSize;
	};
	for (const Case& c : {Case{"whole set on the GPU", MemoryManager::AlwaysUploadToGL, 100}, Case{"streamed in subsets of 5", MemoryManager::StreamToGL, 5}})
		for (SharedImageSet* b : {turned.get(), raw.get()})
		{
			const bool isTurned = b == turned.get();
			SCOPED_TRACE(std::string(c.name) + (isTurned ? ", turned frames" : ", raw frames"));
			dropGpuCopies(*b);
			auto x = ScanTest::makeVolume(tf::nTurned, tf::voxelTurned);
			LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
			FDK fdk(problem);
			fdk.subsetSize = c.subsetSize;
			for (const auto& handler : fdk.eventHandlers())
				if (auto* memory = dynamic_cast<MemoryManager*>(handler.get()))
					memory->memoryManagement = c.memory;
			ASSERT_EQ(fdk.solve(nullptr), Status::Success);
			if (isTurned)
				EXPECT_EQ(uploaded(*b), 0) << "turned frames were uploaded beside the copy the solve reads";
			else if (c.memory == MemoryManager::AlwaysUploadToGL)
				EXPECT_EQ(uploaded(*b), b->size()) << "the frames the solve reads are kept on the GPU";
			else
				EXPECT_EQ(uploaded(*b), 0) << "streamed frames are released after their subset";
		}
}
