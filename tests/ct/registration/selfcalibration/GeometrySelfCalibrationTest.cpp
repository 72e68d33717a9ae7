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
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <gtest/gtest.h>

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

	constexpr int kFrames = 60;
	constexpr int kDetector = 64;
	constexpr double kPixel = 1.5;
	constexpr double kTruthOffset = 3.0;
	constexpr int kGrid = 48;
	constexpr double kVoxel = 1.25;
	const char* const kCategory = "CT:GeometrySelfCalibration";

	struct Ball
	{
		ScanFixture::Ellipsoid shape;
		double density;
	};

	/// Three balls of different densities and radii, none at the centre.
	std::vector<Ball> balls()
	{
		auto ball = [](Eigen::Vector3d c, double r, double density) {
			ScanFixture::Ellipsoid e;
			e.centre = c;
			e.axes = Eigen::Vector3d::Constant(r);
			return Ball{e, density};
		};
		return {ball({7, -5, 3}, 8.0, 0.02), ball({-9, 7, -4}, 6.0, 0.04), ball({4, 11, 8}, 4.0, 0.03)};
	}

	/// The line integral of the balls along the ray of pixel (u, v) of a world-to-clip matrix (image row 0
	/// at clip y = +1), from the near to the far plane.
	double lineIntegral(const Eigen::Matrix4d& inverseClip, double u, double v)
	{
		const double x = (u + 0.5) / kDetector * 2.0 - 1.0, y = 1.0 - (v + 0.5) / kDetector * 2.0;
		const Eigen::Vector4d n = inverseClip * Eigen::Vector4d(x, y, -1.0, 1.0);
		const Eigen::Vector4d f = inverseClip * Eigen::Vector4d(x, y, 1.0, 1.0);
		const Eigen::Vector3d a = n.head<3>() / n.w(), b = f.head<3>() / f.w();
		double sum = 0.0;
		for (const Ball& q : balls())
			sum += q.density * q.shape.chord(a, b);
		return sum;
	}

	/// The legacy scan: 60 frames over 360°, 64² pixels of 1.5 mm, SDD 800, SPD 500; the pixels are the
	/// exact line integrals along the rays of the truth ("Detector Offset" 3 mm); afterwards the geometry
	/// is left with "Detector Offset" 0.
	std::unique_ptr<SharedImageSet> makeScan(int frames = kFrames)
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::Float, kDetector, kDetector);
		d.setSpacing(kPixel, kPixel, 1.0, true);
		for (int i = 0; i < frames; ++i)
			set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		set->setModality(Data::XRay);
		CT::Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 800.0;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = 500.0;
		g.m_pars[ConeBeamGeometry::DetSizeX] = kDetector * kPixel;
		g.m_pars[ConeBeamGeometry::DetSizeY] = kDetector * kPixel;
		g.m_pars[ConeBeamGeometry::ReconSize] = kGrid * kVoxel;
		g.m_pars[ConeBeamGeometry::AngleRange] = 360.0;
		g.m_pars[ConeBeamGeometry::DetOffsetX] = kTruthOffset;
		g.m_useMatrices = false;
		g.m_framePars.resize(frames);
		for (int i = 0; i < frames; ++i)
		{
			const Eigen::Matrix4d inverse = GeometryUtils::matrixGlToImage(*set, i).inverse();
			auto* image = static_cast<TypedImage<float>*>(set->mem(i));
			for (int v = 0; v < kDetector; ++v)
				for (int u = 0; u < kDetector; ++u)
					(*image)[size_t(v) * kDetector + size_t(u)] = float(lineIntegral(inverse, u, v));
			set->get(i)->setDirtyMem();
		}
		g.m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		return set;
	}

	/// The balls voxelised on n³ voxels of the spacing centred at the origin (3³ sub-samples per voxel).
	std::unique_ptr<SharedImageSet> makeReference(int n = kGrid, double spacing = kVoxel)
	{
		const std::vector<Ball> all = balls();
		auto set = ScanFixture::makeImages(1, n, n, n, PixelType::Float, [&](int, size_t k) {
			const int x = int(k % size_t(n)), y = int((k / size_t(n)) % size_t(n)), z = int(k / (size_t(n) * size_t(n)));
			const Eigen::Vector3d centre((x - (n - 1) / 2.0) * spacing, (y - (n - 1) / 2.0) * spacing, (z - (n - 1) / 2.0) * spacing);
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

	/// Sets the embedded grid to n³ voxels of the spacing at the origin.
	void setGrid(Algo& algorithm, int n = kGrid, double spacing = kVoxel)
	{
		ReconstructionAlgorithm& reconstruction = *algorithm.getReconAlgorithm();
		ImageDescriptorWorld grid = reconstruction.volumeDescriptor();
		grid.setDimensions(Eigen::Vector3i::Constant(n), false);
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
	auto reference = makeReference(20, 2.0);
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
	auto reference = makeReference(8, 2.0);
	auto xray = makeReference(8, 2.0);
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
	setGrid(algorithm, 16, 3.75);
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
	setGrid(algorithm, 16, 3.75);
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
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, kCategory, "No evaluation"));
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

TEST_F(GeometrySelfCalibrationTest, ReferenceOnAnotherGridIsNotCompatible)
{
	auto projections = makeScan(4);
	auto reference = makeReference(16, 3.75);
	Algo algorithm(*projections, reference.get());
	setGrid(algorithm, 16, 3.0); // another spacing than the reference's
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
		double tolerance;
		int grid = kGrid;
	};

	class KnownTruth : public GeometrySelfCalibrationTest, public ::testing::WithParamInterface<TruthRow>
	{
	};
}

namespace
{
	std::string truthName(const ::testing::TestParamInfo<TruthRow>& info)
	{
		static const char* const names[] = {"Residual2D", "Sharpness3D", "IsotropicTotalVariation", "LocalNCC2D", "LocalNCC3D", "Residual3D"};
		return names[int(info.param.mode)];
	}
}

TEST_P(KnownTruth, FindsTheDetectorOffset)
{
	const TruthRow row = GetParam();
	static std::unique_ptr<SharedImageSet> scan;
	if (!scan)
		scan = makeScan();
	static std::unique_ptr<SharedImageSet> reference;
	if (row.reference && !reference)
		reference = makeReference();
	ConeBeamMetadata::get(*scan).geometry().m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
	const std::vector<double> start = parameters(*scan);

	RecordingCalibration algorithm(*scan, row.reference ? reference.get() : nullptr);
	if (!row.reference)
		setGrid(algorithm, row.grid);
	algorithm.p_mode = row.mode;
	searchOffsetOnly(algorithm, 20);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_NEAR(offset(*scan), kTruthOffset, row.tolerance);
	EXPECT_LE(algorithm.evaluations, 20);

	// The geometry holds the best point: its score is the search's best.
	std::vector<double> x = parameters(*scan);
	const double final = algorithm.Algo::evaluate(17, x.data(), nullptr);
	EXPECT_NEAR(final, algorithm.best, 1e-6 * std::abs(algorithm.best));

	// resetGeometry goes back to the parameters of construction.
	ConeBeamMetadata::get(*scan).geometry().m_pars[ConeBeamGeometry::DetRotation] = 1.0;
	algorithm.resetGeometry();
	EXPECT_EQ(parameters(*scan), start);
}

INSTANTIATE_TEST_SUITE_P(Modes, KnownTruth,
	::testing::Values(TruthRow{Mode::Residual2D, false, 0.3}, TruthRow{Mode::LocalNCC2D, false, 0.6},
		TruthRow{Mode::Sharpness3D, false, 0.6}, TruthRow{Mode::IsotropicTotalVariation, false, 0.6, 32},
		TruthRow{Mode::Residual3D, true, 0.3}, TruthRow{Mode::LocalNCC3D, true, 0.6}),
	truthName);

// The search direction of the total variation: on a grid inside the field of view it peaks at the true
// geometry, where the edges are not smeared along the trajectory. (On a grid whose corners leave the field
// of view the truncated region dominates and the value keeps rising with the offset, which is why its
// known-truth row uses a grid inside the field of view.)
TEST_F(GeometrySelfCalibrationTest, TotalVariationPeaksAtTheTrueGeometry)
{
	auto scan = makeScan();
	Algo algorithm(*scan, nullptr);
	setGrid(algorithm, 32, 1.25);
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
	const double truth = score(kTruthOffset);
	for (double o : {0.0, 1.5, 4.5, 6.0})
		EXPECT_GT(truth, score(o)) << o;
}

// With "debugMode" the simulated projections of an image-based evaluation go to the data logger, once per
// evaluation and with every frame; without it nothing is logged.
TEST_F(GeometrySelfCalibrationTest, DebugModeLogsTheSimulatedProjections)
{
	auto scan = makeScan(6);
	Algo algorithm(*scan, nullptr);
	setGrid(algorithm, 16, 2.5);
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
