#include "tests/ct/calibration/simulation/SimulationTestUtils.h"

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/calibration/PhantomFiles.h"
#include "ct/plugin/CTAlgorithmFactory.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/lib/DataList.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include <unistd.h>
#include <numbers>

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

	/// Writes the markers into a phantom file in the order the track sorting numbers them (by descending
	/// mean row over the frames of the truth), so that track k is marker k of the file; returns them in
	/// that order.
	std::vector<Eigen::Vector3d> writePhantomInTrackOrder(const std::vector<Eigen::Vector3d>& markers, const Truth& truth, const std::string& file)
	{
		const size_t frames = truth.P.size();
		std::vector<double> meanRow(markers.size(), 0.0);
		for (size_t j = 0; j < markers.size(); ++j)
			for (size_t i = 0; i < frames; ++i)
				meanRow[j] += project(truth.P[i], markers[j]).y() / double(frames);
		std::vector<size_t> order(markers.size());
		std::iota(order.begin(), order.end(), 0);
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return meanRow[a] > meanRow[b]; });
		std::vector<Eigen::Vector3d> phantom;
		for (size_t j : order)
			phantom.push_back(markers[j]);
		std::ofstream out(file);
		PhantomFiles::writePhantom(out, phantom);
		return phantom;
	}

	double angleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
	{
		return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / std::numbers::pi;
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

	const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("ostrelan-calsim-" + std::to_string(::getpid()));
	std::filesystem::create_directories(folder);
	const std::string phantomFile = (folder / "simulated-phantom.txt").string();
	const std::vector<Eigen::Vector3d> markers = helix();
	writePhantomInTrackOrder(markers, truth, phantomFile);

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

namespace
{
	struct Bead
	{
		Eigen::Vector3d position;
		double diameter;
	};

	/// 20 steel beads of 1.5 to 3 mm on one turn of a helix of radius 10 mm, 3 mm between heights: small
	/// enough for a detector of 224 × 384 pixels of 0.3 mm, on which the smallest bead is 8 to 9 pixels
	/// across. Small and large beads alternate, so that two neighbours stand apart also where the
	/// rotation lines them up at the edge of the silhouette.
	std::vector<Bead> steelHelix()
	{
		const double diameters[4] = {1.5, 3.0, 1.5, 2.0};
		std::vector<Bead> beads;
		for (int k = 0; k < 20; ++k)
		{
			const double a = k * 2.0 * std::numbers::pi / 19.0;
			beads.push_back({Eigen::Vector3d(10.0 * std::cos(a), 10.0 * std::sin(a), -28.5 + 3.0 * k), diameters[k % 4]});
		}
		return beads;
	}
}

// Steel beads at the contrast of a real phantom (each darkens the air by at least 30 % at its centre),
// Poisson noise at the full photon count, and a C-arm whose detector is shifted by 6 mm, turned by 1° and
// tilted by 2°, on a short scan of 30 frames over 200° (the beads move at most 7 pixels a frame): the
// default extraction and tracking find nearly every bead in every frame and give one track per bead, and
// the calibration with the default settings finds the cameras.
TEST(CalibrationOnSimulation, CalibratesNoisySteelBeadsOnAPerturbedCArm)
{
	PluginTest::ensurePlugin();
	constexpr int kWidth = 224, kHeight = 384, kFrames = 30;
	constexpr double kPixel = 0.3;
	// Steel attenuates about 0.5 per mm at the energies of a C-arm, some 30 times as much as water.
	constexpr int kSteelHu = 30000;
	const std::vector<Bead> beads = steelHelix();

	// One cloud per bead size: the simulation takes one radius per cloud. `markers` lists the beads in
	// the order of the clouds.
	std::vector<double> sizes;
	for (const Bead& b : beads)
		if (std::find(sizes.begin(), sizes.end(), b.diameter) == sizes.end())
			sizes.push_back(b.diameter);
	std::vector<std::unique_ptr<PointCloud>> clouds;
	std::vector<PointCloud*> cloudPointers;
	std::vector<Eigen::Vector3d> markers;
	for (double size : sizes)
	{
		std::vector<Eigen::Vector3d> points;
		for (const Bead& b : beads)
			if (b.diameter == size)
				points.push_back(b.position);
		markers.insert(markers.end(), points.begin(), points.end());
		clouds.push_back(std::make_unique<PointCloud>());
		clouds.back()->setPoints(std::move(points));
		cloudPointers.push_back(clouds.back().get());
	}
	ConeBeamCalibrationSimulationAlgorithm sim(cloudPointers);
	{
		Properties p;
		p.setParam("spacing", Eigen::Vector3d(0.25, 0.25, 0.25));
		p.setParam("phantomNoiseStd", 0.0);
		Properties* projections = p.addSubProperties("Projections");
		projections->setParam("width", kWidth);
		projections->setParam("height", kHeight);
		projections->setParam("numberOfFrames", kFrames);
		// The noise is added below, seeded.
		projections->setParam("addPoissonNoise", false);
		Properties* geometry = p.addSubProperties("Geometry");
		geometry->setParam("angleRange", 200.0);
		geometry->setParam("detSizeX", kWidth * kPixel);
		geometry->setParam("detSizeY", kHeight * kPixel);
		geometry->setParam("detOffsetX", 6.0);
		geometry->setParam("detRotation", 1.0);
		geometry->setParam("angleTilt", 2.0);
		Properties* distortion = p.addSubProperties("Distortion");
		distortion->setParam("addCameraDistortion", false);
		distortion->setParam("addElecMagDistortion", false);
		for (size_t i = 0; i < sizes.size(); ++i)
		{
			Properties* cloud = p.addSubProperties("PointCloud-" + std::to_string(i));
			cloud->setParam("markerRadius", sizes[i] / 2.0);
			cloud->setParam("huVal", kSteelHu);
		}
		sim.configure(&p);
	}
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	SharedImageSet* set = sim.projData();
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->size(), kFrames);
	OwningDataList output = sim.takeOutput();
	const Truth truth = truthOf(*set);

	// Before the noise: every bead well inside the frame and at least 30 % darker than the air at its
	// centre.
	const double air = 0.98 * 65535.0;
	double faintest = 0.0;
	for (int i = 0; i < kFrames; ++i)
	{
		const MemImage* mem = set->get(i)->mem();
		for (const Eigen::Vector3d& m : markers)
		{
			const Eigen::Vector2d x = project(truth.P[size_t(i)], m);
			const int px = int(std::lround(x.x())), py = int(std::lround(x.y()));
			ASSERT_TRUE(px >= 10 && py >= 10 && px < kWidth - 10 && py < kHeight - 10) << "frame " << i << " at " << x.transpose();
			faintest = std::max(faintest, mem->valueDouble(size_t(py) * kWidth + size_t(px)) / air);
		}
	}
	EXPECT_LE(faintest, 0.7);

	// Poisson noise on the photon counts.
	std::mt19937 generator(97);
	for (int i = 0; i < kFrames; ++i)
	{
		auto* mem = dynamic_cast<TypedImage<uint16_t>*>(set->get(i)->mem());
		ASSERT_NE(mem, nullptr);
		uint16_t* v = mem->pointer();
		for (size_t k = 0; k < size_t(kWidth) * kHeight; ++k)
		{
			std::poisson_distribution<int> poisson(static_cast<double>(v[k]));
			v[k] = uint16_t(std::min(poisson(generator), 65535));
		}
		set->get(i)->setDirtyMem();
	}

	const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("ostrelan-steel-" + std::to_string(::getpid()));
	std::filesystem::create_directories(folder);
	const std::string phantomFile = (folder / "steel-phantom.txt").string();
	const std::vector<Eigen::Vector3d> phantom = writePhantomInTrackOrder(markers, truth, phantomFile);

	// The default settings, but for the detector's pixel size, the phantom and the output folder.
	CTAlgorithmFactory catalogue;
	std::unique_ptr<Algorithm> created = catalogue.instantiateAlgorithm("CT.ConeBeamCalibration", DataList({set}));
	auto* calibration = dynamic_cast<ConeBeamCalibration*>(created.get());
	ASSERT_NE(calibration, nullptr);
	Properties p;
	p.setParam("pixelSize", kPixel);
	p.setParam("phantomFile", phantomFile);
	p.setParam("outputFolder", (folder / "out").string());
	calibration->configure(&p);
	calibration->setVerbosity(0);
	calibration->compute();

	std::vector<std::vector<ConeBeamCalibration::PointInfo>> points;
	calibration->imagePoints(points);
	ASSERT_EQ(points.size(), size_t(kFrames));
	int tracks = 0;
	size_t found = 0;
	double worstPoint = 0.0;
	for (int i = 0; i < kFrames; ++i)
	{
		found += points[size_t(i)].size();
		for (const auto& q : points[size_t(i)])
		{
			tracks = std::max(tracks, q.trackId + 1);
			ASSERT_GE(q.trackId, 0);
			ASSERT_LT(size_t(q.trackId), phantom.size());
			// Each point lies on the bead its track is paired with.
			worstPoint = std::max(worstPoint, (project(truth.P[size_t(i)], phantom[size_t(q.trackId)]) - Eigen::Vector2d(q.center[0], q.center[1])).norm());
		}
	}
	EXPECT_EQ(tracks, int(markers.size()));
	EXPECT_GE(found, markers.size() * kFrames * 97 / 100) << "of " << markers.size() * kFrames;
	EXPECT_LT(worstPoint, 1.0);

	Eigen::Matrix3d K;
	std::vector<Eigen::Matrix3d> R;
	std::vector<Eigen::Vector3d> t, X;
	double error = -1.0;
	calibration->getResults(K, R, t, X, error);
	EXPECT_GE(error, 0.0);
	EXPECT_LE(error, 0.5);
	ASSERT_EQ(R.size(), size_t(kFrames));
	ASSERT_EQ(t.size(), size_t(kFrames));
	double worstSource = 0.0;
	for (int i = 0; i < kFrames; ++i)
		worstSource = std::max(worstSource, (-R[size_t(i)].transpose() * t[size_t(i)] - truth.sources[size_t(i)]).norm());
	EXPECT_LE(worstSource, 3.0);

	std::filesystem::remove_all(folder);
}
