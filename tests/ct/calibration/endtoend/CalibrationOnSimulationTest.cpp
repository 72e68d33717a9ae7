#include "tests/ct/calibration/simulation/SimulationTestUtils.h"

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/calibration/PhantomFiles.h"
#include "ct/plugin/CTAlgorithmFactory.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/lib/DataList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationSimulationTest;

namespace
{
	struct Truth
	{
		std::vector<ProjectiveGeometry::Matrix3x4d> P;
		std::vector<Eigen::Vector3d> sources;
		std::vector<Eigen::Vector3d> axes;
	};

	Truth truthOf(const SharedImageSet& set)
	{
		Truth truth;
		for (int i = 0; i < set.size(); ++i)
		{
			const ProjectiveGeometry::Matrix3x4d P = camera(set, i);
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			EXPECT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true));
			truth.P.push_back(P);
			truth.sources.push_back(-R.transpose() * t);
			truth.axes.push_back(R.row(2).transpose());
		}
		return truth;
	}

	double angleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
	{
		return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / M_PI;
	}

	std::unique_ptr<ConeBeamCalibration> calibration(SharedImageSet& set, const std::string& phantomFile,
													 const std::string& folder, bool optimizePoints)
	{
		CTAlgorithmFactory catalogue;
		std::unique_ptr<Algorithm> created = catalogue.instantiateAlgorithm("CT.ConeBeamCalibration", DataList({&set}));
		EXPECT_TRUE(created);
		auto* raw = dynamic_cast<ConeBeamCalibration*>(created.get());
		EXPECT_NE(raw, nullptr);
		if (!raw)
			return nullptr;
		created.release();
		std::unique_ptr<ConeBeamCalibration> c(raw);
		Properties p;
		p.setParam("pixelSize", 400.0 / 512.0);
		p.setParam("optimizePoints", optimizePoints);
		p.setParam("phantomFile", phantomFile);
		p.setParam("outputFolder", folder);
		c->configure(&p);
		c->setVerbosity(0);
		return c;
	}
}

// A simulated acquisition of 48 frames over 180° (512², no distortion, no noise) calibrated through the
// catalogue: the markers are found, tracked and the cameras estimated close to the true ones. The marker
// volume has the default spacing of 0.5: at 1 mm the two top markers, 14 px apart on the far side of the
// helix, run together in the last frames and their tracks break.
TEST(CalibrationOnSimulation, RecoversTheCamerasOfASimulatedAcquisition)
{
	PluginTest::ensurePlugin();
	constexpr int kSize = 512, kFrames = 48;
	PointCloud cloud(helix());
	ConeBeamCalibrationSimulationAlgorithm sim(std::vector<PointCloud*>{&cloud});
	configureRun(sim, kSize, kFrames, false, false, 180.0, false, 400, 0.5);
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	SharedImageSet* set = sim.projData();
	ASSERT_NE(set, nullptr);
	OwningDataList output = sim.takeOutput();
	const Truth truth = truthOf(*set);

	// The phantom file lists the markers as the track sorting numbers them: by descending mean row.
	const std::vector<Eigen::Vector3d> markers = helix();
	std::vector<double> meanRow(markers.size(), 0.0);
	for (size_t j = 0; j < markers.size(); ++j)
		for (int i = 0; i < kFrames; ++i)
			meanRow[j] += project(truth.P[size_t(i)], markers[j]).y() / kFrames;
	std::vector<size_t> order(markers.size());
	std::iota(order.begin(), order.end(), 0);
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return meanRow[a] > meanRow[b]; });
	std::vector<Eigen::Vector3d> phantom;
	for (size_t j : order)
		phantom.push_back(markers[j]);
	const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("ostrelan-calsim-" + std::to_string(::getpid()));
	std::filesystem::create_directories(folder);
	const std::string phantomFile = (folder / "simulated-phantom.txt").string();
	{
		std::ofstream out(phantomFile);
		PhantomFiles::writePhantom(out, phantom);
	}

	auto fixed = calibration(*set, phantomFile, (folder / "fixed").string(), false);
	ASSERT_TRUE(fixed);
	fixed->compute();
	EXPECT_EQ(fixed->status(), 0);
	std::vector<std::vector<ConeBeamCalibration::PointInfo>> points;
	fixed->imagePoints(points);
	int tracks = 0;
	for (const auto& list : points)
		for (const auto& p : list)
			tracks = std::max(tracks, p.trackId + 1);
	EXPECT_EQ(tracks, 24);

	Eigen::Matrix3d K;
	std::vector<Eigen::Matrix3d> R;
	std::vector<Eigen::Vector3d> t, X;
	double error = -1.0;
	fixed->getResults(K, R, t, X, error);
	EXPECT_GE(error, 0.0);
	EXPECT_LT(error, 0.3);
	ASSERT_EQ(R.size(), size_t(kFrames));
	ASSERT_EQ(t.size(), size_t(kFrames));
	double worstSource = 0.0, worstAxis = 0.0;
	for (int i = 0; i < kFrames; ++i)
	{
		worstSource = std::max(worstSource, (-R[size_t(i)].transpose() * t[size_t(i)] - truth.sources[size_t(i)]).norm());
		worstAxis = std::max(worstAxis, angleDegrees(R[size_t(i)].row(2).transpose(), truth.axes[size_t(i)]));
	}
	EXPECT_LT(worstSource, 3.0);
	EXPECT_LT(worstAxis, 0.3);
	EXPECT_NEAR(K(0, 0) * 400.0 / 512.0, 1200.0, 1200.0 * 0.003);

	// The calibrated legacy geometry of the set projects the markers where the true cameras do.
	double worstProjection = 0.0;
	for (int i = 0; i < kFrames; ++i)
	{
		const ProjectiveGeometry::Matrix3x4d P = camera(*set, i);
		for (const Eigen::Vector3d& m : markers)
			worstProjection = std::max(worstProjection, (project(P, m) - project(truth.P[size_t(i)], m)).norm());
	}
	EXPECT_LT(worstProjection, 0.5);

	// Free markers: the error and the sources only (a circular run leaves the principal point and the
	// axis tilt weakly determined).
	auto free = calibration(*set, phantomFile, (folder / "free").string(), true);
	ASSERT_TRUE(free);
	free->setImagePoints(points);
	free->compute();
	EXPECT_EQ(free->status(), 0);
	free->getResults(K, R, t, X, error);
	EXPECT_LT(error, 0.3);
	ASSERT_EQ(R.size(), size_t(kFrames));
	worstSource = 0.0;
	for (int i = 0; i < kFrames; ++i)
		worstSource = std::max(worstSource, (-R[size_t(i)].transpose() * t[size_t(i)] - truth.sources[size_t(i)]).norm());
	EXPECT_LT(worstSource, 3.0);

	std::filesystem::remove_all(folder);
}
