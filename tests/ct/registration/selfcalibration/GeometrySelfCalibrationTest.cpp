#include "ct/registration/GeometrySelfCalibration.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/solvers/Solver.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/GlImageMetric.h"
#include "host/lib/DataList.h"
#include "host/lib/DataLogger.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PlainRays.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::FrontEndTest;

namespace
{
	using Algo = GeometrySelfCalibration;
	using Mode = Algo::Mode;

	// A small scan keeps every evaluation (one whole reconstruction) cheap: 24 frames of 48 × 64 pixels of
	// 2 mm, reconstructed on 22 × 22 × 40 voxels of 1.6 mm inside the field of view. The tall detector
	// lets balls far above and below the central plane show the detector rotation.
	constexpr int kFrames = 24;
	constexpr int kDetectorWidth = 48;
	constexpr int kDetectorHeight = 64;
	constexpr double kPixel = 2.0;
	const Eigen::Vector3i kGrid(22, 22, 40);
	constexpr double kVoxel = 1.6;
	// The truth differs from the geometry the scan is handed with in the detector offset and rotation.
	constexpr double kTruthOffset = 4.0;
	constexpr double kTruthRotation = 1.0;
	const char* const kCategory = "CT:GeometrySelfCalibration";
	// Evaluations a two-parameter known-truth search may take.
	constexpr int kSearchCap = 30;

	struct Ball
	{
		ScanFixture::Ellipsoid shape;
		double density;
	};

	Ball ball(const Eigen::Vector3d& centre, double radius, double density)
	{
		ScanFixture::Ellipsoid e;
		e.centre = centre;
		e.axes = Eigen::Vector3d::Constant(radius);
		return Ball{e, density};
	}

	/// Five balls of different densities and radii at different heights and none at the centre: the
	/// detector rotation shifts the rows of each height by another amount, so it is told apart from the
	/// offset.
	std::vector<Ball> balls()
	{
		return {ball({8, -4, 26}, 4.5, 0.02), ball({-7, 6, -26}, 4.0, 0.04), ball({3, 9, 2}, 3.5, 0.03),
			ball({-6, -8, 12}, 3.0, 0.05), ball({10, 7, -12}, 3.0, 0.03)};
	}

	/// What a scan shows and the truth it was taken with.
	struct ScanShape
	{
		std::vector<Ball> balls;
		int width, height;
		double pixel, truthOffset, truthRotation;
	};

	/// The scan of the known-truth searches: the five balls on the tall detector, offset and rotation off.
	ScanShape searchScan() { return {balls(), kDetectorWidth, kDetectorHeight, kPixel, kTruthOffset, kTruthRotation}; }

	/// The search scan's truth with five balls of 5 to 7 mm radius in the same arrangement (the outer ones
	/// moved in to fit): wider than the error of the geometry, so a wrong geometry blurs each ball instead
	/// of splitting its edges apart.
	ScanShape largeBallScan()
	{
		ScanShape shape = searchScan();
		shape.balls = {ball({8, -4, 22}, 7.0, 0.02), ball({-7, 6, -22}, 7.0, 0.04), ball({3, 9, 2}, 6.0, 0.03),
			ball({-8, -8, 10}, 5.0, 0.05), ball({10, 7, -8}, 5.0, 0.03)};
		return shape;
	}
	// Frames of the large-ball scan: with fewer (24, 36) the streaks of the few views make the total
	// variation dip at the truth.
	constexpr int kLargeBallFrames = 60;
	// Its evaluations reconstruct more than twice the frames: a shorter search, which reaches the truth
	// within the tolerances after about 16 of them.
	constexpr int kLargeBallSearchCap = 20;

	/// Three balls close to the central plane on 64² pixels of 1.5 mm, only the detector offset off (3 mm):
	/// the scan on which the total variation of the reconstruction is highest at the truth.
	ScanShape centralScan()
	{
		return {{ball({7, -5, 3}, 8.0, 0.02), ball({-9, 7, -4}, 6.0, 0.04), ball({4, 11, 8}, 4.0, 0.03)}, 64, 64, 1.5,
			3.0, 0.0};
	}

	/// The line integral of the balls along the ray of pixel (u, v) of a world-to-clip matrix (image row 0
	/// at clip y = +1), from the near to the far plane; units: the balls' maps to the unit ball. In plain
	/// numbers: a scan's many rays take seconds otherwise in the unoptimised test build.
	double lineIntegral(const ScanShape& shape, const std::vector<PlainRays::UnitMap>& units, const PlainRays::InverseClip& inverseClip,
		double u, double v)
	{
		double a[3], b[3];
		PlainRays::clipRay(inverseClip.m, shape.width, shape.height, u, v, a, b);
		// Most rays pass far from most balls: leave those out before the exact chord.
		const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
		const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
		double sum = 0.0;
		for (size_t k = 0; k < shape.balls.size(); ++k)
		{
			const Ball& q = shape.balls[k];
			const double c[3] = {q.shape.centre[0] - a[0], q.shape.centre[1] - a[1], q.shape.centre[2] - a[2]};
			const double r = q.shape.axes.maxCoeff(), t = (c[0] * d[0] + c[1] * d[1] + c[2] * d[2]) / dd;
			const double e[3] = {c[0] - t * d[0], c[1] - t * d[1], c[2] - t * d[2]};
			if (e[0] * e[0] + e[1] * e[1] + e[2] * e[2] > r * r)
				continue;
			sum += q.density * units[k].chord(a, b);
		}
		return sum;
	}

	/// The legacy scan: frames over 360°, SDD 800, SPD 500; the pixels are the exact line integrals along
	/// the rays of the truth (by default "Detector Offset" 4 mm, "Detector Rotation" 1°); afterwards the
	/// geometry is left with both at 0.
	std::unique_ptr<SharedImageSet> makeScan(int frames = kFrames, const ScanShape& shape = searchScan())
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::Float, shape.width, shape.height);
		d.setSpacing(shape.pixel, shape.pixel, 1.0, true);
		for (int i = 0; i < frames; ++i)
			set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		set->setModality(Data::XRay);
		CT::Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 800.0;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = 500.0;
		g.m_pars[ConeBeamGeometry::DetSizeX] = shape.width * shape.pixel;
		g.m_pars[ConeBeamGeometry::DetSizeY] = shape.height * shape.pixel;
		g.m_pars[ConeBeamGeometry::ReconSize] = kGrid.maxCoeff() * kVoxel;
		g.m_pars[ConeBeamGeometry::AngleRange] = 360.0;
		g.m_pars[ConeBeamGeometry::DetOffsetX] = shape.truthOffset;
		g.m_pars[ConeBeamGeometry::DetRotation] = shape.truthRotation;
		g.m_useMatrices = false;
		g.m_framePars.resize(frames);
		std::vector<PlainRays::UnitMap> units;
		for (const Ball& q : shape.balls)
			units.emplace_back(q.shape.toUnit(), q.shape.centre);
		for (int i = 0; i < frames; ++i)
		{
			const PlainRays::InverseClip inverse(GeometryUtils::matrixGlToImage(*set, i).inverse());
			auto* image = static_cast<TypedImage<float>*>(set->mem(i));
			for (int v = 0; v < shape.height; ++v)
				for (int u = 0; u < shape.width; ++u)
					(*image)[size_t(v) * shape.width + size_t(u)] = float(lineIntegral(shape, units, inverse, u, v));
			set->get(i)->setDirtyMem();
		}
		g.m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		g.m_pars[ConeBeamGeometry::DetRotation] = 0.0;
		return set;
	}

	Eigen::Vector3i cube(int n) { return Eigen::Vector3i::Constant(n); }

	/// The balls voxelised on a grid of the dimensions and spacing centred at the origin (3³ sub-samples
	/// per voxel).
	std::unique_ptr<SharedImageSet> makeReference(const Eigen::Vector3i& n = kGrid, double spacing = kVoxel)
	{
		const std::vector<Ball> all = balls();
		auto set = ScanFixture::makeImages(1, n.x(), n.y(), n.z(), PixelType::Float, [&](int, size_t k) {
			const int x = int(k % size_t(n.x())), y = int((k / size_t(n.x())) % size_t(n.y())), z = int(k / (size_t(n.x()) * size_t(n.y())));
			const Eigen::Vector3d centre((x - (n.x() - 1) / 2.0) * spacing, (y - (n.y() - 1) / 2.0) * spacing, (z - (n.z() - 1) / 2.0) * spacing);
			double sum = 0.0;
			for (const Ball& b : all)
			{
				// Voxels far from the ball's surface need no sub-samples.
				const double r = b.shape.axes.x(), d = (centre - b.shape.centre).norm();
				if (d > r + spacing)
					continue;
				if (d < r - spacing)
				{
					sum += 27 * b.density;
					continue;
				}
				for (int s = 0; s < 27; ++s)
				{
					const Eigen::Vector3d p = centre + Eigen::Vector3d(s % 3 - 1, s / 3 % 3 - 1, s / 9 - 1) * (spacing / 3.0);
					sum += (p - b.shape.centre).norm() <= r ? b.density : 0.0;
				}
			}
			return sum / 27.0;
		});
		set->get(0)->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		set->setModality(Data::CT);
		return set;
	}

	/// Sets the embedded grid to voxels of the dimensions and spacing centred at the origin.
	void setGrid(Algo& algorithm, const Eigen::Vector3i& n = kGrid, double spacing = kVoxel)
	{
		ReconstructionAlgorithm& reconstruction = *algorithm.getReconAlgorithm();
		ImageDescriptorWorld grid = reconstruction.volumeDescriptor();
		grid.setDimensions(n, false);
		grid.setSpacing(Eigen::Vector3d::Constant(spacing), true);
		grid.setMatrixToWorld(Eigen::Matrix4d::Identity());
		reconstruction.setVolumeDescriptor(grid, true);
	}

	/// Searches only "Detector Offset", with an evaluation cap.
	void searchOffsetOnly(Algo& algorithm, int cap)
	{
		std::vector<bool> selection(17, false);
		selection[ConeBeamGeometry::DetOffsetX] = true;
		algorithm.optimizer()->setSelection(selection);
		algorithm.optimizer()->setMaxEvaluations(cap);
	}

	double offset(const SharedImageSet& projections)
	{
		return ConeBeamMetadata::get(projections).geometry().m_pars[ConeBeamGeometry::DetOffsetX];
	}

	std::vector<double> parameters(const SharedImageSet& projections)
	{
		const auto& p = ConeBeamMetadata::get(projections).geometry().m_pars;
		return std::vector<double>(p.begin(), p.end());
	}

	bool hasAttribute(const Properties& p, const std::string& key, const std::string& name, const std::string& value)
	{
		for (const auto& [n, v] : p.paramAttributes(key))
			if (n == name && v == value)
				return true;
		return false;
	}

	/// Records the best score of the search in its direction.
	class RecordingCalibration : public Algo
	{
	public:
		using Algo::Algo;
		double evaluate(int n, const double* x, double* gradient) override
		{
			const double score = Algo::evaluate(n, x, gradient);
			++evaluations;
			if (std::isfinite(score) && (evaluations == 1 || (minimizes(p_mode.value()) ? score < best : score > best)))
				best = score;
			return score;
		}
		double best = std::numeric_limits<double>::quiet_NaN();
		int evaluations = 0;
	};

	/// Asks for a Cancel as the given evaluation ends; searches the detector offset only, with a cap of 16
	/// evaluations, on a 16³ grid of 3.75 mm voxels.
	class CancellingCalibration : public Algo
	{
	public:
		CancellingCalibration(SharedImageSet& projections, Progress& progress, int cancelAfterEvaluation)
			: Algo(projections, nullptr)
			, cancelAfter(cancelAfterEvaluation)
		{
			setGrid(*this, cube(16), 3.75);
			searchOffsetOnly(*this, 16);
			setProgress(&progress);
		}
		double evaluate(int n, const double* x, double* gradient) override
		{
			const double score = Algo::evaluate(n, x, gradient);
			if (++evaluations == cancelAfter)
				progress()->cancel();
			return score;
		}
		int cancelAfter = 0;
		int evaluations = 0;
	};

	class GeometrySelfCalibrationTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			ensureRegistries();
			ProbeSolver::result = Status::Success;
		}
		void TearDown() override { ProbeSolver::result = Status::Success; }
	};
}

TEST_F(GeometrySelfCalibrationTest, ConstructionSetsGridOptimizerAndModes)
{
	auto projections = makeScan(4);
	ReconstructionAlgorithm plain(*projections);
	const ImageDescriptorWorld before = plain.volumeDescriptor();
	LogRecorder log;
	Algo algorithm(*projections, nullptr);
	EXPECT_TRUE(log.contains(2, kCategory, "Initialize default optimizer"));

	// Without a reference: 128³ over the extent the grid had.
	const ImageDescriptorWorld& grid = algorithm.getReconAlgorithm()->volumeDescriptor();
	EXPECT_EQ(grid.dimensions(), Eigen::Vector3i::Constant(128));
	for (int k = 0; k < 3; ++k)
		EXPECT_NEAR(grid.spacing[k] * 128, before.spacing[k] * before.dimensions()[k], 1e-9);
	EXPECT_TRUE(algorithm.getReconAlgorithm()->solver()->forcePositivity.value());

	auto* nl = dynamic_cast<OptimizerNL*>(algorithm.optimizer().get());
	ASSERT_NE(nl, nullptr);
	EXPECT_EQ(nl->dimension(), 17);
	EXPECT_EQ(nl->type(), 34);
	EXPECT_EQ(nl->paramNames().size(), 17u);
	EXPECT_EQ(nl->paramNames()[4], "Detector Offset");
	for (int i = 0; i < 17; ++i)
	{
		const bool moved = i == 4 || i == 5 || i == 6 || i == 15 || i == 16;
		EXPECT_EQ(nl->isSelected(i), moved) << i;
		EXPECT_EQ(nl->scale(i), i >= 15 ? 0.1 : 1.0) << i;
	}
	Properties p;
	algorithm.configuration(&p);
	EXPECT_EQ(p.paramType("mode"), 8);
	EXPECT_TRUE(hasAttribute(p, "mode", "values", "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D"));

	// With a reference: its dimensions and spacing, six metrics.
	auto reference = makeReference(cube(20), 2.0);
	Algo withReference(*projections, reference.get());
	const ImageDescriptorWorld& refGrid = withReference.getReconAlgorithm()->volumeDescriptor();
	EXPECT_EQ(refGrid.dimensions(), Eigen::Vector3i::Constant(20));
	EXPECT_TRUE(refGrid.spacing.isApprox(Eigen::Vector3d::Constant(2.0)));
	Properties q;
	withReference.configuration(&q);
	EXPECT_TRUE(hasAttribute(q, "mode", "values", "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D, LocalNCC3D, Residual3D"));
}

TEST_F(GeometrySelfCalibrationTest, CreateCompatibleTable)
{
	auto projections = makeScan(2);
	auto reference = makeReference(cube(8), 2.0);
	auto xray = makeReference(cube(8), 2.0);
	xray->setModality(Data::XRay);
	struct Row
	{
		std::vector<Data*> items;
		bool accepted;
		bool withVolume;
	};
	const std::vector<Row> rows = {
		{{}, false, false},
		{{projections.get()}, true, false},
		{{projections.get(), reference.get()}, true, true},
		{{projections.get(), xray.get()}, false, false},
		{{projections.get(), reference.get(), reference.get()}, false, false},
		{{reference.get()}, false, false},
	};
	for (size_t r = 0; r < rows.size(); ++r)
	{
		Algorithm* created = nullptr;
		EXPECT_EQ(Algo::createCompatible(DataList(rows[r].items), nullptr), rows[r].accepted) << r;
		EXPECT_EQ(Algo::createCompatible(DataList(rows[r].items), &created), rows[r].accepted) << r;
		std::unique_ptr<Algorithm> owned(created);
		if (!rows[r].accepted)
			EXPECT_EQ(created, nullptr) << r;
		else
			EXPECT_EQ(static_cast<Algo*>(created)->referenceVolume() != nullptr, rows[r].withVolume) << r;
	}
}

TEST_F(GeometrySelfCalibrationTest, ConfigurationHidesLimitsAndDirectionFollowsMode)
{
	auto projections = makeScan(2);
	Algo algorithm(*projections, nullptr);
	for (bool thresholds : {false, true})
	{
		algorithm.p_enableThresholds = thresholds;
		Properties p;
		algorithm.configuration(&p);
		const char* hidden = thresholds ? "false" : "true";
		EXPECT_TRUE(hasAttribute(p, "sharpnessMinIntensity", "hidden", hidden)) << thresholds;
		EXPECT_TRUE(hasAttribute(p, "sharpnessMaxIntensity", "hidden", hidden)) << thresholds;
	}
	const std::vector<std::pair<Mode, bool>> directions = {{Mode::Residual2D, true}, {Mode::Sharpness3D, false},
		{Mode::IsotropicTotalVariation, false}, {Mode::LocalNCC2D, false}, {Mode::LocalNCC3D, false}, {Mode::Residual3D, true}};
	for (const auto& [mode, minimise] : directions)
	{
		Properties p;
		p.setParam("mode", int(mode));
		algorithm.configure(&p);
		EXPECT_EQ(algorithm.p_mode.value(), mode);
		EXPECT_EQ(algorithm.optimizer()->minimize(), minimise) << int(mode);
	}

	// The sharpness measure comes with the first switch to Sharpness3D and takes the settings of then.
	EXPECT_NE(algorithm.sharpnessMetric(), nullptr);
}

TEST_F(GeometrySelfCalibrationTest, SharpnessSettingsInForceAtEachRun)
{
	auto projections = makeScan(4);
	Algo algorithm(*projections, nullptr);
	setGrid(algorithm, cube(16), 3.75);
	EXPECT_EQ(algorithm.sharpnessMetric(), nullptr);
	algorithm.p_mode = Mode::Sharpness3D;
	ASSERT_NE(algorithm.sharpnessMetric(), nullptr);
	EXPECT_EQ(algorithm.sharpnessMetric()->mode(), GlImageMetric::Sharpness);
	EXPECT_FALSE(algorithm.sharpnessMetric()->thresholdsEnabled());
	// Changed while the mode stays: the next run uses it.
	algorithm.p_enableThresholds = true;
	searchOffsetOnly(algorithm, 2);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_TRUE(algorithm.sharpnessMetric()->thresholdsEnabled());
	// Another mode keeps the measure.
	algorithm.p_mode = Mode::Residual2D;
	EXPECT_NE(algorithm.sharpnessMetric(), nullptr);
}

TEST_F(GeometrySelfCalibrationTest, FailuresAreRefusedOrTheWorstScore)
{
	auto projections = makeScan(4);
	Algo algorithm(*projections, nullptr);
	setGrid(algorithm, cube(16), 3.75);
	std::vector<double> x = parameters(*projections);

	// A failing reconstruction: the worst value of the direction, never 0.
	algorithm.getReconAlgorithm()->p_solver = std::string(kAnyProblem);
	ProbeSolver::result = Status::Failure;
	for (Mode mode : {Mode::Residual2D, Mode::LocalNCC2D})
	{
		algorithm.p_mode = mode;
		algorithm.optimizer()->setMinimize(Algo::minimizes(mode));
		LogRecorder log;
		const double worst = Algo::minimizes(mode) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
		EXPECT_EQ(algorithm.evaluate(17, x.data(), nullptr), worst);
		EXPECT_TRUE(log.contains(2, kCategory, "Failed to compute CT reconstruction"));
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
	}
	// ...and a search where every evaluation fails fails.
	algorithm.optimizer()->setMaxEvaluations(3);
	searchOffsetOnly(algorithm, 3);
	{
		const std::vector<double> before = parameters(*projections);
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, kCategory, "No evaluation"));
		EXPECT_EQ(parameters(*projections), before);
	}
	ProbeSolver::result = Status::Success;

	// Reference modes without a reference, and an optimiser of another dimension, are refused.
	for (Mode mode : {Mode::LocalNCC3D, Mode::Residual3D})
	{
		algorithm.p_mode = mode;
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, kCategory, "reference volume"));
	}
	algorithm.p_mode = Mode::Residual2D;
	algorithm.setOptimizer(std::make_shared<OptimizerNL>(5, 34));
	{
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, kCategory, "17"));
	}

	// A projection set without frames: construction works, compute and resetGeometry refuse.
	SharedImageSet empty;
	Algo none(empty, nullptr);
	LogRecorder log;
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::Error);
	none.resetGeometry();
	EXPECT_TRUE(log.contains(4, kCategory, "Invalid cone-beam data configuration"));
}

// A score asked for on its own is a finished computation: after a search, a direct evaluation leaves the
// status at 0 when it scores and at 1 when it fails.
TEST_F(GeometrySelfCalibrationTest, DirectEvaluationEndsWithItsOwnStatus)
{
	auto projections = makeScan(4);
	Algo algorithm(*projections, nullptr);
	setGrid(algorithm, cube(16), 2.5);
	searchOffsetOnly(algorithm, 2);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	std::vector<double> x = parameters(*projections);
	EXPECT_TRUE(std::isfinite(algorithm.evaluate(17, x.data(), nullptr)));
	EXPECT_EQ(algorithm.status(), Algorithm::Success);

	algorithm.getReconAlgorithm()->p_solver = std::string(kAnyProblem);
	ProbeSolver::result = Status::Failure;
	EXPECT_EQ(algorithm.evaluate(17, x.data(), nullptr), std::numeric_limits<double>::infinity());
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
}

// A Cancel in the run (in the local search, in the check around the result) ends it
// Cancelled and leaves the scan exactly the geometry it had: a best point cut short is not handed over.
TEST_F(GeometrySelfCalibrationTest, CancelLeavesTheGeometryAsItWas)
{
	// Offset only, cap 16: 5 evaluations of sampling, 5 of search, 6 of check; the cancels fall in the
	// search and in the check, where the run had already moved the offset (to 1 and to -2 on this scan).
	auto projections = makeScan(4);
	for (int cancelAfter : {7, 13})
	{
		SCOPED_TRACE(::testing::Message() << "cancel after evaluation " << cancelAfter);
		ConeBeamMetadata::get(*projections).geometry().m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		Progress progress;
		CancellingCalibration algorithm(*projections, progress, cancelAfter);
		const std::vector<double> before = parameters(*projections);
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Cancelled);
		EXPECT_EQ(algorithm.evaluations, cancelAfter);
		EXPECT_EQ(parameters(*projections), before);
		EXPECT_TRUE(log.contains(2, kCategory, "cancelled; the geometry is unchanged"));
	}
}

// No reconstruction starts after a Cancel: a cancel that comes as the check around the result begins (after
// its centre, after its first probe) ends the run without the probes that follow, each a whole
// reconstruction on a long scan. Counted as the computations the embedded reconstruction finishes.
TEST_F(GeometrySelfCalibrationTest, NoReconstructionStartsAfterACancel)
{
	// Offset only, cap 16: 5 evaluations of sampling, 5 of search, then the check: its centre (11), the
	// probes one step either side (12, 13), further out (14, 15) and the result again (16).
	auto projections = makeScan(4);
	for (int cancelAfter : {11, 12})
	{
		SCOPED_TRACE(::testing::Message() << "cancel after evaluation " << cancelAfter);
		ConeBeamMetadata::get(*projections).geometry().m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		Progress progress;
		CancellingCalibration algorithm(*projections, progress, cancelAfter);
		int reconstructions = 0, afterCancel = 0;
		algorithm.getReconAlgorithm()->signalOutputChanged.connect(&algorithm, [&] {
			++reconstructions;
			afterCancel += progress.wasCanceled();
		});
		const std::vector<double> before = parameters(*projections);
		LogRecorder log;
		algorithm.compute();
		std::cout << "cancel after evaluation " << cancelAfter << ": " << reconstructions << " reconstructions, " << afterCancel
				  << " after the cancel\n";
		EXPECT_EQ(algorithm.status(), Algorithm::Cancelled);
		EXPECT_EQ(afterCancel, 0);
		EXPECT_EQ(reconstructions, cancelAfter);
		EXPECT_EQ(parameters(*projections), before);
		for (const Log::Record& r : log.records())
			EXPECT_LT(r.level, Log::ERROR) << r.text;
	}
}

namespace
{
	/// Counts the draws of projections that end after a Cancel; with `atFirstDraw`, asks for the Cancel as
	/// the first draw of a projection ends.
	class CancelWhileScoring : public Progress
	{
	public:
		explicit CancelWhileScoring(bool atFirstDraw) : m_atFirstDraw(atFirstDraw) {}
		void onTaskUpdated(const Task* task) override
		{
			if (task->text() != "Projecting..." || task->currentStep() < 1)
				return;
			if (wasCanceled())
				++drawsAfterCancel;
			else if (m_atFirstDraw)
				cancel();
		}
		int drawsAfterCancel = 0;

	private:
		bool m_atFirstDraw;
	};

	class ScoringCalibration : public Algo
	{
	public:
		/// A Cancel as reconstruction `cancelAfterReconstruction` ends (0: none).
		ScoringCalibration(SharedImageSet& projections, CancelWhileScoring& progress, int cancelAfterReconstruction)
			: Algo(projections, nullptr)
		{
			setGrid(*this, cube(16), 3.75);
			searchOffsetOnly(*this, 16);
			setProgress(&progress);
			getReconAlgorithm()->signalOutputChanged.connect(this, [this, &progress, cancelAfterReconstruction] {
				if (++reconstructions == cancelAfterReconstruction)
					progress.cancel();
			});
		}
		double evaluate(int n, const double* x, double* gradient) override
		{
			const bool cancelledBefore = progress()->wasCanceled();
			const double score = Algo::evaluate(n, x, gradient);
			if (!cancelledBefore && progress()->wasCanceled() && std::isfinite(score))
				++scoredAfterCancel;
			return score;
		}
		int reconstructions = 0;
		int scoredAfterCancel = 0;
	};

	/// Records the run's own bar (its text names the run): whether it was the first task opened, its texts in
	/// order, the largest fraction it showed, its fraction as each reconstruction began and as it closed.
	class RunBar : public Progress
	{
	public:
		static bool isRun(const Task* task) { return task->text().rfind("Geometry self-calibration", 0) == 0; }
		void onTaskAdded(Task* task) override
		{
			if (tasksAdded++ == 0)
				openedFirst = isRun(task);
			if (isRun(task))
				open = true;
			else if (task->text() == "Reconstructing...")
				atReconstructions.push_back(open ? fraction : -1.0);
			record(task);
		}
		void onTaskUpdated(const Task* task) override { record(task); }
		void onTaskRemoved(Task* task) override
		{
			if (!isRun(task))
				return;
			open = false;
			closedAt = task->fraction();
		}
		std::vector<std::string> texts;
		/// The run's fraction as each reconstruction began (−1: the run's bar was not open).
		std::vector<double> atReconstructions;
		double largest = 0.0, closedAt = -1.0;
		bool openedFirst = false;

	private:
		void record(const Task* task)
		{
			if (!isRun(task))
				return;
			if (texts.empty() || texts.back() != task->text())
				texts.push_back(task->text());
			fraction = task->fraction();
			largest = std::max(largest, fraction);
		}
		int tasksAdded = 0;
		bool open = false;
		double fraction = 0.0;
	};
}

// A Cancel that comes while an evaluation scores its reconstruction (the reprojection of every frame, as
// long as the reconstruction on a long scan) ends that scoring: it scores nothing, no projection draws
// after the one under way, and the run ends Cancelled with the geometry as it was. The Cancel comes as a
// reconstruction ends (in the sampling, and in the check around the result, where each probe also
// reprojects for the fit and the correlation) or as the scoring's first draw ends.
TEST_F(GeometrySelfCalibrationTest, CancelWhileScoringEndsTheEvaluation)
{
	// Offset only, cap 16: 5 evaluations of sampling, 5 of search, then the check (11 to 16).
	auto projections = makeScan(4);
	struct Row
	{
		Mode mode;
		int cancelAfterReconstruction; // 0: at the first draw of a projection
	};
	for (const Row& row : {Row{Mode::Residual2D, 2}, Row{Mode::Residual2D, 12}, Row{Mode::Residual2D, 0}, Row{Mode::LocalNCC2D, 0}})
	{
		SCOPED_TRACE(::testing::Message() << "mode " << int(row.mode) << ", cancel after reconstruction " << row.cancelAfterReconstruction);
		ConeBeamMetadata::get(*projections).geometry().m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		CancelWhileScoring progress(row.cancelAfterReconstruction == 0);
		ScoringCalibration algorithm(*projections, progress, row.cancelAfterReconstruction);
		algorithm.p_mode = row.mode;
		const std::vector<double> before = parameters(*projections);
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Cancelled);
		EXPECT_EQ(algorithm.reconstructions, std::max(row.cancelAfterReconstruction, 1));
		EXPECT_EQ(algorithm.scoredAfterCancel, 0) << "the evaluation under way scored after the Cancel";
		EXPECT_LE(progress.drawsAfterCancel, 1);
		EXPECT_EQ(parameters(*projections), before);
		// Nothing is reported as failed: only the warning about the coarse grid before the search.
		for (const Log::Record& r : log.records())
		{
			if (r.level >= Log::WARNING)
			{
				EXPECT_NE(r.text.find("times the projections' pixels at the centre of rotation"), std::string::npos) << r.text;
			}
		}
	}
}

// The run's own bar counts its evaluations stage by stage: it opens first, is past 0 when the second
// evaluation's reconstruction begins, names the sampling, the local search and the check in turn, and is full at
// the end; with a cap and without one (the search counted as it goes).
TEST_F(GeometrySelfCalibrationTest, TheRunsBarCountsItsEvaluations)
{
	auto projections = makeScan(4);
	for (const int cap : {16, 0})
	{
		SCOPED_TRACE(::testing::Message() << "cap " << cap);
		ConeBeamMetadata::get(*projections).geometry().m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		RecordingCalibration algorithm(*projections, nullptr);
		setGrid(algorithm, cube(16), 3.75);
		searchOffsetOnly(algorithm, cap);
		RunBar bar;
		algorithm.setProgress(&bar);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_TRUE(bar.openedFirst);
		ASSERT_GE(bar.atReconstructions.size(), 2u);
		EXPECT_EQ(bar.atReconstructions[0], 0.0) << "the run's bar opens before the first evaluation";
		EXPECT_GT(bar.atReconstructions[1], 0.0) << "the run's bar stood still after the first evaluation";
		const std::vector<std::string> stages = {"Geometry self-calibration: sampling each parameter", "Geometry self-calibration: local search",
			"Geometry self-calibration: checking the result"};
		EXPECT_EQ(bar.texts, stages);
		EXPECT_GT(bar.largest, 0.0);
		EXPECT_DOUBLE_EQ(bar.closedAt, 1.0);
	}
}

// The evaluation cap bounds the whole run, the sampling before the search and the check after it included.
// A cap too small for the check leaves it out and says so; one with room for it runs it in silence here.
TEST_F(GeometrySelfCalibrationTest, EvaluationCapBoundsEveryReconstructionOfTheRun)
{
	struct Row
	{
		int searched; // the offset, then the rotation
		int cap;
		bool checked;
	};
	// One parameter: the check takes 6 evaluations, all the sampling 5; two: 12 and 9.
	const std::vector<Row> rows = {{1, 1, false}, {1, 5, false}, {1, 8, true}, {1, 16, true}, {2, 20, true}};
	auto projections = makeScan(4);
	for (const Row& row : rows)
	{
		SCOPED_TRACE(::testing::Message() << row.searched << " searched, cap " << row.cap);
		ConeBeamMetadata::get(*projections).geometry().m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		RecordingCalibration algorithm(*projections, nullptr);
		setGrid(algorithm, cube(16), 3.75);
		searchOffsetOnly(algorithm, row.cap);
		if (row.searched == 2)
		{
			std::vector<bool> selection = algorithm.optimizer()->selection();
			selection[ConeBeamGeometry::DetRotation] = true;
			algorithm.optimizer()->setSelection(selection);
		}
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_GE(algorithm.evaluations, 1);
		EXPECT_LE(algorithm.evaluations, row.cap);
		// The user's setting is left as it was.
		EXPECT_EQ(algorithm.optimizer()->maxEvaluations(), row.cap);
		EXPECT_EQ(log.contains(3, kCategory, "leaves no room to check the result"), !row.checked);
	}
}

// Voxels much coarser than the pixels at the centre of rotation (1.25 mm on this scan) are warned about before
// the search, whatever the mode; voxels of about the pixels' size are not.
TEST_F(GeometrySelfCalibrationTest, CoarseGridIsWarnedAbout)
{
	auto projections = makeScan(4);
	for (const auto& [voxel, warned] : {std::pair{3.75, true}, std::pair{2.5, true}, std::pair{2.0, false}, std::pair{1.25, false}})
	{
		SCOPED_TRACE(voxel);
		Algo algorithm(*projections, nullptr);
		setGrid(algorithm, cube(16), voxel);
		searchOffsetOnly(algorithm, 1);
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_EQ(log.contains(3, kCategory, "times the projections' pixels at the centre of rotation"), warned);
	}
}

// Non-finite projections or reference values are refused before the search, naming the frames and the
// count, and the scan keeps exactly the geometry it had.
TEST_F(GeometrySelfCalibrationTest, NonFiniteDataLeavesTheGeometryAsItWas)
{
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	struct Row
	{
		const char* name;
		Mode mode;
		bool inReference;
		std::vector<std::pair<int, double>> damage; // (frame or voxel slice, value)
		const char* message;
	};
	const std::vector<Row> rows = {
		{"one NaN pixel", Mode::Residual2D, false, {{2, nan}}, "Non-finite values in the projections: 1 NaN or infinite values in frame 2;"},
		{"infinities in two frames", Mode::Sharpness3D, false, {{0, inf}, {3, -inf}}, "the projections: 2 NaN or infinite values in frames 0, 3;"},
		{"NaN reference voxel", Mode::Residual3D, true, {{5, nan}}, "the reference volume: 1 NaN or infinite values in frame 0;"},
		{"NaN reference, metric without it", Mode::Residual2D, true, {{5, nan}}, "the reference volume: 1 NaN or infinite values in frame 0;"},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		auto projections = makeScan(4);
		auto reference = makeReference(cube(16), 2.5);
		SharedImageSet& damaged = row.inReference ? *reference : *projections;
		for (const auto& [where, value] : row.damage)
		{
			const int frame = row.inReference ? 0 : where;
			const size_t index = row.inReference ? size_t(where) * 16 * 16 + 8 * 16 + 8 : size_t(20) * kDetectorWidth + 20;
			(*static_cast<TypedImage<float>*>(damaged.mem(frame)))[index] = float(value);
			damaged.get(frame)->setDirtyMem();
		}
		Algo algorithm(*projections, reference.get());
		algorithm.p_mode = row.mode;
		searchOffsetOnly(algorithm, 4);
		const std::vector<double> before = parameters(*projections);
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_EQ(parameters(*projections), before);
		EXPECT_TRUE(log.contains(4, kCategory, row.message));
	}
}

TEST_F(GeometrySelfCalibrationTest, ReferenceOnAnotherGridIsNotCompatible)
{
	auto projections = makeScan(4);
	auto reference = makeReference(cube(16), 3.75);
	Algo algorithm(*projections, reference.get());
	setGrid(algorithm, cube(16), 3.0); // another spacing than the reference's
	std::vector<double> x = parameters(*projections);
	const std::vector<std::pair<Mode, const char*>> rows = {{Mode::LocalNCC3D, "Volumes not compatible"},
		{Mode::Residual3D, "Volumes are not compatible"}};
	for (const auto& [mode, message] : rows)
	{
		algorithm.p_mode = mode;
		algorithm.optimizer()->setMinimize(Algo::minimizes(mode));
		LogRecorder log;
		const double worst = Algo::minimizes(mode) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
		EXPECT_EQ(algorithm.evaluate(17, x.data(), nullptr), worst);
		EXPECT_TRUE(log.contains(3, kCategory, message)) << message;
	}
}

namespace
{
	struct TruthRow
	{
		Mode mode;
		bool reference;
		bool largeBalls = false;
	};

	class KnownTruth : public GeometrySelfCalibrationTest, public ::testing::WithParamInterface<TruthRow>
	{
	};

	std::string truthName(const ::testing::TestParamInfo<TruthRow>& info)
	{
		static const char* const names[] = {"Residual2D", "Sharpness3D", "IsotropicTotalVariation", "LocalNCC2D", "LocalNCC3D", "Residual3D"};
		return names[int(info.param.mode)];
	}

	double rotation(const SharedImageSet& projections)
	{
		return ConeBeamMetadata::get(projections).geometry().m_pars[ConeBeamGeometry::DetRotation];
	}
}

// Both perturbed parameters searched from 0: every metric finds the offset within half a detector pixel
// and the rotation within half a degree, and calls the two separable.
TEST_P(KnownTruth, FindsDetectorOffsetAndRotation)
{
	const TruthRow row = GetParam();
	static std::unique_ptr<SharedImageSet> scans[2];
	std::unique_ptr<SharedImageSet>& scan = scans[row.largeBalls ? 1 : 0];
	if (!scan)
		scan = row.largeBalls ? makeScan(kLargeBallFrames, largeBallScan()) : makeScan();
	static std::unique_ptr<SharedImageSet> reference;
	if (row.reference && !reference)
		reference = makeReference();
	ConeBeamGeometry& geometry = ConeBeamMetadata::get(*scan).geometry();
	geometry.m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
	geometry.m_pars[ConeBeamGeometry::DetRotation] = 0.0;
	const std::vector<double> start = parameters(*scan);

	RecordingCalibration algorithm(*scan, row.reference ? reference.get() : nullptr);
	if (!row.reference)
		setGrid(algorithm);
	algorithm.p_mode = row.mode;
	std::vector<bool> selection(17, false);
	selection[ConeBeamGeometry::DetOffsetX] = selection[ConeBeamGeometry::DetRotation] = true;
	algorithm.optimizer()->setSelection(selection);
	algorithm.optimizer()->setMaxEvaluations(row.largeBalls ? kLargeBallSearchCap : kSearchCap);
	// A twentieth of the parameters' values is well inside the tolerances checked below.
	algorithm.optimizer()->setTolerance(0.05);
	LogRecorder log;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	// The offset moves the projection of the centre by SDD / SPD times its value.
	EXPECT_NEAR(offset(*scan), kTruthOffset, kPixel / 2 * 500.0 / 800.0);
	EXPECT_NEAR(rotation(*scan), kTruthRotation, 0.5);
	EXPECT_FALSE(log.contains(3, kCategory, "The score"));

	// The geometry holds the best point of all evaluations.
	std::vector<double> x = parameters(*scan);
	const double final = algorithm.Algo::evaluate(17, x.data(), nullptr);
	EXPECT_NEAR(final, algorithm.best, 1e-6 * std::abs(algorithm.best));

	// resetGeometry goes back to the parameters of construction.
	algorithm.resetGeometry();
	EXPECT_EQ(parameters(*scan), start);
}

// IsotropicTotalVariation searches a scan of its own. The total variation peaks at the truth only where a
// wrong geometry blurs the features, and a blur never raises it; where the error is as large as a feature,
// its edges come apart into rings with streaks between them, and the total variation rises again away from
// the truth. On the five small balls (radii 3 to 4.5 mm against the 4 mm error) the truth is at best a local
// maximum a couple of millimetres wide, and the search from 0 ends near -2.4 mm / 0.6° with 24 frames and
// near -3.6 mm / 2.1° with 60, at a maximum of its own that the separation probe finds well curved; more
// frames (180) do not change that. Balls of radii 5 to 7 mm put the maximum at the truth once there are
// enough frames (from about 48 on this detector); with 24 or 36 the streaks of the few views make the truth
// a dip instead. The clipping of negative values that the algorithm switches on is needed too: without it
// the negative streaks of a geometry far off raise the total variation above the truth's even on the large
// balls. The voxel size (1.15 to 2.2 mm) changes none of this.
INSTANTIATE_TEST_SUITE_P(Modes, KnownTruth,
	::testing::Values(TruthRow{Mode::Residual2D, false}, TruthRow{Mode::Sharpness3D, false},
		TruthRow{Mode::IsotropicTotalVariation, false, true}, TruthRow{Mode::LocalNCC2D, false},
		TruthRow{Mode::LocalNCC3D, true}, TruthRow{Mode::Residual3D, true}),
	truthName);

// The default selection moves the detector offset and the shear X together with the rotation, the angle
// range and the tilt. On a circular scan the offset trades against the others (the shear X and the tilt
// shift and turn the projections of an object near the centre much as the offset and the rotation do), so
// the score cannot tell them apart: the search says so and names the offset with the parameters it trades
// against. Which of the others the probe names depends on where the short search ends (small changes of the
// reconstruction move it between the shear X and the rotation, angle range and tilt).
TEST_F(GeometrySelfCalibrationTest, DefaultSelectionNamesTheParametersItCannotSeparate)
{
	auto scan = makeScan(kFrames / 2);
	Algo algorithm(*scan, nullptr);
	setGrid(algorithm);
	// The warning comes from probing the cost around wherever the search ends: a short search will do. The
	// probes of five parameters take 42 evaluations of the cap.
	algorithm.optimizer()->setMaxEvaluations(60);
	LogRecorder log;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	bool named = false;
	for (const Log::Record& record : log.records())
	{
		if (record.level != 3 || record.category != kCategory || record.text.find("cannot separate") == std::string::npos)
			continue;
		named = true;
		EXPECT_NE(record.text.find("\"Detector Offset\""), std::string::npos) << record.text;
		const auto quotes = std::count(record.text.begin(), record.text.end(), '"');
		EXPECT_GE(quotes, 4) << "the offset and at least one parameter it trades against: " << record.text;
	}
	EXPECT_TRUE(named);
}

TEST_F(GeometrySelfCalibrationTest, TotalVariationPeaksAtTheTrueGeometry)
{
	const ScanShape shape = centralScan();
	auto scan = makeScan(60, shape);
	Algo algorithm(*scan, nullptr);
	setGrid(algorithm, cube(32), 1.25);
	algorithm.p_mode = Mode::IsotropicTotalVariation;
	auto score = [&](double o) {
		std::vector<double> x = parameters(*scan);
		x[ConeBeamGeometry::DetOffsetX] = o;
		const double value = algorithm.evaluate(17, x.data(), nullptr);
		SharedImageSet& volume = *algorithm.getReconAlgorithm()->reconstruction();
		// The score is the plain sum of the gradient lengths of the reconstruction.
		EXPECT_NEAR(value, IsotropicTV(volume).eval(volume), 1e-6 * value);
		return value;
	};
	const double truth = score(shape.truthOffset);
	for (double o : {0.0, 1.5, 4.5, 6.0})
		EXPECT_GT(truth, score(o)) << o;
}

// With "debugMode" the simulated projections of an image-based evaluation go to the data logger, once per
// evaluation and with every frame; without it nothing is logged.
TEST_F(GeometrySelfCalibrationTest, DebugModeLogsTheSimulatedProjections)
{
	auto scan = makeScan(6);
	Algo algorithm(*scan, nullptr);
	setGrid(algorithm, cube(16), 2.5);
	algorithm.p_mode = Mode::LocalNCC2D;
	std::vector<double> x = parameters(*scan);
	for (bool debug : {false, true})
	{
		algorithm.p_debugMode = debug;
		DataLogger::clear();
		EXPECT_TRUE(std::isfinite(algorithm.evaluate(17, x.data(), nullptr)));
		const std::vector<DataLogger::Entry> entries = DataLogger::entries();
		if (!debug)
			EXPECT_TRUE(entries.empty());
		else
		{
			ASSERT_EQ(entries.size(), 1u);
			EXPECT_EQ(entries[0].name, "DRR");
			EXPECT_EQ(entries[0].frames, 6);
		}
	}
	DataLogger::clear();
}
