/*
 * Checks the autofocus, which searches for the rigid motion that makes a reconstruction score
 * best, on small simulated cone-beam scans of ball phantoms. The helpers build a volume, render it
 * with a chosen motion per frame and hand back projections whose metadata holds the geometry that
 * the algorithm reads and writes. The tests then look at that geometry, the cost, the log or the
 * optimiser after a single evaluation or a whole run. Scripted optimisers and progress objects
 * stand in for a real search where only its start, its end or its cancellation matters. A static
 * result in the probe solver is shared between tests, so the fixture resets it around them.
 */
#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/simulation/ConeBeamSimulation.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/GlImageMetric.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MotionModel.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::FrontEndTest;

namespace
{
	using Algo = AutoFocusMotionCompensationAlgorithm;
	using Mode = Algo::Mode;
	using MotionMode = Algo::MotionMode;

	// Centre and radius are in the volume's world units, not in voxels; a point exactly on the
	// surface counts as inside.
	struct Ball
	{
		Eigen::Vector3d centre;
		double radius;
	};

	/// A float volume of n³ voxels of the spacing centred at the origin, 1 inside the balls.
	std::unique_ptr<SharedImageSet> ballVolume(int n, double spacing, const std::vector<Ball>& balls)
	{
		// The running index k counts x fastest, then y, then z. Subtracting (n − 1) / 2 centres
		// the grid: with n = 24 and spacing 2 the voxel centres run from −23 to 23 along each
		// axis.
		auto set = ScanFixture::makeImages(1, n, n, n, PixelType::Float, [&](int, size_t k) {
			const Eigen::Vector3d p = (Eigen::Vector3d(double(k % size_t(n)), double((k / size_t(n)) % size_t(n)), double(k / (size_t(n) * size_t(n)))) -
										  Eigen::Vector3d::Constant((n - 1) / 2.0)) *
									  spacing;
			// The first ball that holds the point settles the value, so overlapping balls still
			// give 1 and not a sum.
			for (const Ball& b : balls)
				if ((p - b.centre).norm() <= b.radius)
					return 1.0;
			return 0.0;
		});
		set->get(0)->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		set->setModality(Data::CT);
		return set;
	}

	// Homogeneous matrix of a pure shift by t along x, the form in which the tests write motions
	// and compare them.
	Eigen::Matrix4d translationX(double t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = t;
		return m;
	}

	/// Line integrals of the volume over a full turn in legacy geometry; frame i carries the iso motion
	/// motion(i) while it is rendered (the set keeps it in its geometry).
	std::unique_ptr<SharedImageSet> legacyScan(SharedImageSet& volume, int frames, int width, int height,
		const std::function<Eigen::Matrix4d(int)>& motion = {})
	{
		// The caller owns the returned set. The volume is only needed during the call.
		ConeBeamSimulation sim(*volume.get(0), nullptr);
		sim.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
		sim.geometry().m_pars[ConeBeamGeometry::DetSizeX] = 150.0;
		// Scaling the height by the pixel ratio keeps the detector pixels square: 16 × 12 pixels
		// give 150 × 112.5, which is 9.375 per pixel both ways.
		sim.geometry().m_pars[ConeBeamGeometry::DetSizeY] = 150.0 * height / width;
		sim.p_width = width;
		sim.p_height = height;
		sim.p_frames = frames;
		sim.p_projType = ConeBeamSimulation::Projection::LogConverted;
		// An empty function means a scan without motion and adds no key matrices. The keys have to
		// be in place before compute(), which renders with them.
		if (motion)
			for (int i = 0; i < frames; ++i)
				sim.geometry().m_framePars.addIsoMatrix(i, motion(i), false, nullptr);
		sim.compute();
		// A non-fatal check, because the fatal ASSERT macros can only be used in functions
		// returning void.
		EXPECT_EQ(sim.status(), Algorithm::Success);
		return sim.takeOutput().extractFirstImage();
	}

	// Hands out a reference into the set's own metadata, so a change made through it is seen by an
	// algorithm working on the same projections.
	ConeBeamFramePars& framePars(SharedImageSet& projections)
	{
		return ConeBeamMetadata::get(projections).geometry().m_framePars;
	}

	/// Shrinks the embedded grid to n³ over the same extent.
	void shrinkGrid(Algo& algorithm, int n)
	{
		// Works on a copy of the descriptor and sets it back. An extent of 96 held by 128 voxels
		// of 0.75 becomes 16 voxels of 6.
		ReconstructionAlgorithm& reconstruction = *algorithm.getReconAlgorithm();
		ImageDescriptorWorld grid = reconstruction.volumeDescriptor();
		grid.setDimensions(Eigen::Vector3i::Constant(n), true);
		reconstruction.setVolumeDescriptor(grid, true);
	}

	// Looks for an exact match of both name and value among the attributes of the key; values are
	// compared as text, so a flag has to be given as "true" or "false".
	bool hasAttribute(const Properties& p, const std::string& key, const std::string& name, const std::string& value)
	{
		for (const auto& [n, v] : p.paramAttributes(key))
			if (n == name && v == value)
				return true;
		return false;
	}

	/// A progress that has been asked to stop before anything starts.
	class StoppedProgress : public Progress
	{
	public:
		// Cancelling in the constructor lets compute() go through its preparation and then stop,
		// which makes the state of the optimiser and the metric cheap to inspect.
		StoppedProgress() { cancel(); }
	};

	class AutoFocusTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			ensureRegistries();
			// The result is static and outlives a test. It is reset here and in TearDown so that a
			// test that sets a failure cannot pass it on to the next one.
			ProbeSolver::result = Status::Success;
			// One ball sits at the origin and a smaller one off every axis, so the phantom is not
			// symmetric.
			m_volume = ballVolume(24, 2.0, {{Eigen::Vector3d(0, 0, 0), 6.0}, {Eigen::Vector3d(10, -8, 4), 4.0}});
		}
		void TearDown() override { ProbeSolver::result = Status::Success; }

		/// A small scan and an algorithm on it with a 16³ embedded grid.
		std::unique_ptr<Algo> smallAlgorithm(SharedImageSet& projections)
		{
			// An evaluation of the cost runs a whole reconstruction, so the coarse grid is what
			// keeps the searches short.
			auto algorithm = std::make_unique<Algo>(projections);
			shrinkGrid(*algorithm, 16);
			return algorithm;
		}

		std::unique_ptr<SharedImageSet> m_volume;
	};
}

// Refuses two sets even if both are cone-beam scans, and refuses plain X-ray images. A refusal
// must leave the output pointer untouched, which is why it is checked for null before the accepted
// case.
TEST_F(AutoFocusTest, CreateCompatibleWantsOneConeBeamSet)
{
	auto projections = legacyScan(*m_volume, 3, 16, 12);
	auto plain = ScanFixture::makeImages(3, 8, 8, 1);
	plain->setModality(Data::XRay);
	Algorithm* created = nullptr;
	EXPECT_FALSE(Algo::createCompatible(DataList({projections.get(), projections.get()}), &created));
	EXPECT_FALSE(Algo::createCompatible(DataList({plain.get()}), &created));
	EXPECT_EQ(created, nullptr);
	ASSERT_TRUE(Algo::createCompatible(DataList({projections.get()}), &created));
	// The created algorithm belongs to the caller, so it is wrapped at once to be freed at the end
	// of the test.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<Algo*>(created), nullptr);
}

TEST_F(AutoFocusTest, ConstructionReducesTheEmbeddedGrid)
{
	auto projections = legacyScan(*m_volume, 3, 16, 12);
	// A volume placement away from the origin, which the reduced grid does not keep.
	ConeBeamGeometry& geometry = ConeBeamMetadata::get(*projections).geometry();
	// These values have to be written before either algorithm is constructed, since both derive
	// their grid from the geometry.
	geometry.m_pars[ConeBeamGeometry::ReconOffsetX] = 7.0;
	geometry.m_pars[ConeBeamGeometry::ReconSize] = 96.0;
	const double s = 96.0 / 512.0;
	// A plain reconstruction on the same projections shows the unreduced grid: 96 / 512 = 0.1875
	// per voxel. The embedded one must have a quarter of the voxels per axis at four times the
	// spacing, 128 × 0.75 = 96, so the extent stays the same.
	ReconstructionAlgorithm reference(*projections);
	ASSERT_EQ(reference.volumeDescriptor().dimensions(), Eigen::Vector3i::Constant(512));
	ASSERT_NEAR(reference.volumeDescriptor().spacing.x(), s, 1e-12);

	Algo algorithm(*projections);
	const ImageDescriptorWorld& grid = algorithm.getReconAlgorithm()->volumeDescriptor();
	EXPECT_EQ(grid.dimensions(), Eigen::Vector3i::Constant(128));
	for (int k = 0; k < 3; ++k)
		EXPECT_NEAR(grid.spacing[k], 4 * s, 1e-12);
	EXPECT_TRUE(grid.matrixToWorld().isIdentity(0.0));
	EXPECT_EQ(grid.pixelType, reference.volumeDescriptor().pixelType);

	// The enumerations carry their choices; the default optimiser searches the model's parameters upward.
	Properties p;
	algorithm.configuration(&p);
	EXPECT_EQ(p.paramType("mode"), 8);
	EXPECT_TRUE(hasAttribute(p, "mode", "values", "Sharpness3D, IsotropicTotalVariation"));
	EXPECT_TRUE(hasAttribute(p, "motionMode", "values", "Rigid-iso, Rigid-SourceDetector"));
	auto* nl = dynamic_cast<OptimizerNL*>(algorithm.optimizer().get());
	ASSERT_NE(nl, nullptr);
	EXPECT_EQ(nl->type(), 34);
	EXPECT_EQ(nl->dimension(), algorithm.motionModel().numberOfParameters());
	// The search maximises: a better motion has a higher cost, and a failed reconstruction counts
	// as minus infinity.
	EXPECT_FALSE(nl->minimize());
	EXPECT_EQ(nl->initialStep(), 0.5);
	EXPECT_EQ(nl->tolerance(), 0.01);
	ASSERT_NE(algorithm.sharpnessMetric(), nullptr);
	EXPECT_EQ(algorithm.sharpnessMetric()->mode(), GlImageMetric::Sharpness);
}

// The switch for the thresholds applies to the sharpness mode alone, and the three values behind
// it only if that switch is on as well. The rows run through all four combinations of mode and
// switch.
TEST_F(AutoFocusTest, ThresholdKeysAreHiddenWhenTheyDoNotApply)
{
	auto projections = legacyScan(*m_volume, 3, 16, 12);
	Algo algorithm(*projections);
	struct Row
	{
		Mode mode;
		bool thresholds;
		// Expected text of the "hidden" attribute, first for the switch itself and then for the
		// three threshold keys.
		const char* enable;
		const char* others;
	};
	for (const Row& row : {Row{Mode::IsotropicTotalVariation, false, "true", "true"}, Row{Mode::IsotropicTotalVariation, true, "true", "true"},
			 Row{Mode::Sharpness3D, false, "false", "true"}, Row{Mode::Sharpness3D, true, "false", "false"}})
	{
		SCOPED_TRACE(testing::Message() << int(row.mode) << " " << row.thresholds);
		algorithm.p_mode = row.mode;
		algorithm.p_enableThresholds = row.thresholds;
		// A fresh object per row, so that attributes written for an earlier row cannot satisfy the
		// check.
		Properties p;
		algorithm.configuration(&p);
		EXPECT_TRUE(hasAttribute(p, "enableThresholds", "hidden", row.enable));
		for (const char* key : {"sharpnessMinIntensity", "sharpnessMaxIntensity", "sharpnessBorder"})
			EXPECT_TRUE(hasAttribute(p, key, "hidden", row.others)) << key;
	}
}

// Evaluates the same motion with and without the penalty weight, so that the difference is the
// penalty alone, and then reads back the motion that the evaluation left in the geometry.
TEST_F(AutoFocusTest, CostIsTheMeasureLessTheTrajectoryPenalty)
{
	constexpr int kFrames = 5;
	constexpr double d = 0.75;
	auto projections = legacyScan(*m_volume, kFrames, 24, 16);
	for (MotionMode motion : {MotionMode::RigidIso, MotionMode::RigidSourceDetector})
	{
		SCOPED_TRACE(int(motion));
		// The first pass leaves key iso matrices in the shared projections. Without clearing them
		// the second mode could not be checked for writing none.
		framePars(*projections).clearIso();
		auto algorithm = smallAlgorithm(*projections);
		algorithm->p_motionMode = motion;
		// The fresh model has two control points with all six pose numbers: frame i is moved by i·d.
		ASSERT_EQ(algorithm->motionModel().numberOfParameters(), 12);
		std::vector<double> x(12, 0.0);
		// Entry 6 is the first pose number of the second control point, its x translation. With 5
		// frames it is 4 · 0.75 = 3, and interpolation puts the frames at 0, 0.75, 1.5, 2.25 and
		// 3.
		x[6] = (kFrames - 1) * d;
		const Eigen::Matrix4d detectorBefore = framePars(*projections).detMatrix(2);

		algorithm->p_regWeight = 0.0;
		const double plain = algorithm->evaluate(12, x.data(), nullptr);
		algorithm->p_regWeight = 2.5;
		const double penalised = algorithm->evaluate(12, x.data(), nullptr);
		ASSERT_TRUE(std::isfinite(plain));
		// The four steps of 0.75 add up to 3; times 8 and the weight 2.5 the cost drops by 60. The
		// tolerance grows with the measure because the penalty is obtained as a difference of two
		// costs.
		EXPECT_NEAR(penalised - plain, -2.5 * 8 * (kFrames - 1) * d, 1e-9 * std::abs(plain) + 1e-9);

		const ConeBeamFramePars& pars = framePars(*projections);
		std::vector<Eigen::Matrix4d> keys;
		std::vector<int> keyFrames;
		pars.isoMatrixAll(keys, keyFrames);
		for (int i = 0; i < kFrames; ++i)
		{
			if (motion == MotionMode::RigidIso)
			{
				// Iso mode writes a key for every frame, not just at the control points.
				EXPECT_EQ(keyFrames, (std::vector<int>{0, 1, 2, 3, 4}));
				EXPECT_TRUE(pars.isoMat(i).isApprox(translationX(i * d), 1e-12)) << i;
			}
			else
			{
				// This mode moves source and detector through the detector parameters and must
				// leave the iso keys empty.
				EXPECT_TRUE(keyFrames.empty());
				EXPECT_LT((pars.detMatrix(i) - translationX(i * d)).cwiseAbs().maxCoeff(), 1e-9) << i;
			}
		}
		if (motion == MotionMode::RigidIso)
		{
			// The reverse separation: iso mode must not touch the detector matrices.
			EXPECT_TRUE(pars.detMatrix(2).isApprox(detectorBefore));
		}
	}

	// A single frame has no trajectory to penalise.
	auto single = legacyScan(*m_volume, 1, 24, 16);
	auto algorithm = smallAlgorithm(*single);
	std::vector<double> x(12, 0.0);
	// The first control point is moved away from the second one at zero, so a missing penalty
	// comes from the single frame and not from a motionless model.
	x[0] = 1.0;
	algorithm->p_regWeight = 0.0;
	const double plain = algorithm->evaluate(12, x.data(), nullptr);
	algorithm->p_regWeight = 100.0;
	EXPECT_EQ(algorithm->evaluate(12, x.data(), nullptr), plain);
}

TEST_F(AutoFocusTest, TotalVariationEntersWithAMinusSign)
{
	auto projections = legacyScan(*m_volume, 5, 24, 16);
	auto algorithm = smallAlgorithm(*projections);
	algorithm->p_mode = Mode::IsotropicTotalVariation;
	// With all parameters zero the frames do not move against each other. The trajectory penalty
	// is zero whatever its weight, and the cost is the measure alone.
	std::vector<double> x(12, 0.0);
	const double cost = algorithm->evaluate(12, x.data(), nullptr);
	// The evaluation leaves its reconstruction in the embedded algorithm, so the total variation
	// can be computed again on the very same volume.
	SharedImageSet& volume = *algorithm->getReconAlgorithm()->reconstruction();
	const double tv = IsotropicTV(volume).eval(volume);
	EXPECT_GT(tv, 0.0);
	EXPECT_NEAR(cost, -tv, 1e-6 * tv);
}

// Covers failure at three levels: one evaluation, a search in which no evaluation succeeds, and a
// run without a solver.
TEST_F(AutoFocusTest, FailedReconstructionsAreTheWorstCostAndFailTheRun)
{
	auto projections = legacyScan(*m_volume, 4, 16, 12);
	auto algorithm = smallAlgorithm(*projections);
	algorithm->getReconAlgorithm()->p_solver = std::string(kAnyProblem);
	// From here on the probe solver reports failure, until TearDown resets it.
	ProbeSolver::result = Status::Failure;
	algorithm->p_regWeight = 3.0;
	std::vector<double> x(12, 0.0);
	{
		LogRecorder log;
		EXPECT_EQ(algorithm->evaluate(12, x.data(), nullptr), -std::numeric_limits<double>::infinity());
		EXPECT_TRUE(log.contains(2, "CT.AutoFocusMotionCompensation", "Failed to compute CT reconstruction"));
	}
	// When every reconstruction of the search fails, the run fails.
	algorithm->p_numControlPoints = 2;
	algorithm->p_optimizeControlPointPosition = false;
	// Three failing evaluations are enough to reach the end of the search.
	algorithm->optimizer()->setMaxEvaluations(3);
	LogRecorder log;
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(4, "CT.AutoFocusMotionCompensation", "No reconstruction"));

	// Without a solver nothing is searched.
	algorithm->getReconAlgorithm()->p_solver = std::string("none");
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(4, "CT.AutoFocusMotionCompensation", "solver"));
}

// Construction on such projections is allowed; it is compute() that ends with an error and a
// message naming the legacy geometry.
TEST_F(AutoFocusTest, RefusesProjectionsOutsideLegacyGeometry)
{
	ScanFixture::CircularScan scan;
	scan.frames = 3;
	scan.width = scan.height = 8;
	auto modern = scan.makeProjections();
	Algo algorithm(*modern);
	LogRecorder log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(4, "CT.AutoFocusMotionCompensation", "legacy"));
}

namespace
{
	/// Evaluates a good point, then a worse one, and reports the good one (as a search does when its
	/// last trial is not its best).
	class TwoTrials : public Optimizer
	{
	public:
		using Optimizer::Optimizer;
		// Both need as many entries as the optimiser has dimensions, since evaluateCost() is
		// handed bare pointers.
		std::vector<double> good, bad;
		double execute(double* x) override
		{
			const double a = evaluateCost(good.data());
			// Evaluating the worse point last leaves its motion in the geometry, so the algorithm
			// has to write the reported optimum back itself.
			evaluateCost(bad.data());
			std::copy(good.begin(), good.end(), x);
			return a;
		}
	};
}

TEST_F(AutoFocusTest, TheGeometryHoldsTheBestMotionAfterTheRun)
{
	auto projections = legacyScan(*m_volume, 4, 16, 12);
	auto algorithm = smallAlgorithm(*projections);
	algorithm->p_numControlPoints = 2;
	algorithm->p_optimizeControlPointPosition = false;
	auto trials = std::make_shared<TwoTrials>(12);
	trials->setMinimize(false);
	trials->good.assign(12, 0.0);
	trials->bad.assign(12, 0.0);
	// The second control point governs the last frame: frame 3 must end at x = 1.5, and would sit
	// at −4 if the last trial were left in place.
	trials->good[6] = 1.5;
	trials->bad[6] = -4.0;
	algorithm->setOptimizer(trials);
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	// The dimension of 12 fits two control points with six pose numbers, so the optimiser that was
	// set is kept.
	EXPECT_EQ(algorithm->optimizer(), trials);
	EXPECT_TRUE(framePars(*projections).isoMat(3).isApprox(translationX(1.5), 1e-12));
	// The result of a run is the motion written to the projections' geometry, not an output image.
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

namespace
{
	/// Records where the search starts and evaluates nothing.
	class StartRecorder : public Optimizer
	{
	public:
		using Optimizer::Optimizer;
		std::vector<double> start;
		double execute(double* x) override
		{
			// x holds the starting point on entry, and this copy is all the test needs of the
			// search.
			start.assign(x, x + dimension());
			return 0.0;
		}
	};
}

TEST_F(AutoFocusTest, TheSearchStartsFromTheCurrentMotionUnlessFramesCarryTheirOwnIsoMatrices)
{
	// Key iso matrices moving frame i by 2·i along x: the fitted model starts there.
	auto projections = legacyScan(*m_volume, 4, 16, 12, [](int i) { return translationX(2.0 * i); });
	auto algorithm = smallAlgorithm(*projections);
	algorithm->p_numControlPoints = 2;
	algorithm->p_optimizeControlPointPosition = false;
	auto recorder = std::make_shared<StartRecorder>(12);
	algorithm->setOptimizer(recorder);
	algorithm->compute();
	ASSERT_EQ(recorder->start.size(), 12u);
	EXPECT_NEAR(recorder->start[0], 0.0, 1e-6);
	// The frames lie at 0, 2, 4 and 6, a straight line that two control points reproduce exactly:
	// the first starts at 0 and the second at 6.
	EXPECT_NEAR(recorder->start[6], 6.0, 1e-6);
	// Nothing was evaluated: the run is not a success.
	EXPECT_EQ(algorithm->status(), Algorithm::Error);

	// With per-frame iso matrices of the geometry's own the search starts at zero motion.
	framePars(*projections).clearIso();
	// The same key motion as before is put back, so a start at zero can only be due to the
	// matrices assigned next. They are identities: their presence decides, not their values.
	for (int i = 0; i < 4; ++i)
		framePars(*projections).addIsoMatrix(i, translationX(2.0 * i), false, nullptr);
	ConeBeamMetadata::get(*projections).geometry().m_frameIsoMatrices.assign(4, Eigen::Matrix4d::Identity());
	algorithm->compute();
	EXPECT_EQ(recorder->start, std::vector<double>(12, 0.0));
}

TEST_F(AutoFocusTest, OptimizerLifetimeAndCurrentThresholds)
{
	auto projections = legacyScan(*m_volume, 4, 16, 12);
	auto algorithm = smallAlgorithm(*projections);
	StoppedProgress stopped;
	algorithm->setProgress(&stopped);
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	// Holding the pointer keeps the first optimiser alive, so a replacement could not appear equal
	// by landing at the same address.
	const std::shared_ptr<Optimizer> first = algorithm->optimizer();
	first->setMaxEvaluations(17);
	algorithm->compute();
	EXPECT_EQ(algorithm->optimizer(), first);

	// The threshold settings of the run are the current ones, not those of the last mode change.
	algorithm->p_sharpnessBorder = 2.0;
	algorithm->p_enableThresholds = true;
	algorithm->compute();
	EXPECT_EQ(algorithm->sharpnessMetric()->sharpnessBorder(), 2.0);
	EXPECT_TRUE(algorithm->sharpnessMetric()->thresholdsEnabled());

	// Another parameter count: the same optimiser at the new dimension, its settings kept (a default one
	// would search without the limit of evaluations given to it).
	const int before = algorithm->optimizer()->dimension();
	algorithm->p_numControlPoints = 3;
	algorithm->compute();
	ASSERT_EQ(algorithm->optimizer(), first);
	EXPECT_NE(algorithm->optimizer()->dimension(), before);
	EXPECT_EQ(algorithm->optimizer()->dimension(), algorithm->motionModel().numberOfParameters());
	EXPECT_EQ(algorithm->optimizer()->maxEvaluations(), 17);
}

// A reset acts on the parameters of the current motion mode only. In iso mode the keys of all
// frames stay but become identity, while the detector keeps its shifts; the second half switches
// the mode and clears those too.
TEST_F(AutoFocusTest, ResetTrajectoryRemovesTheMotion)
{
	auto projections = legacyScan(*m_volume, 4, 16, 12, [](int i) { return translationX(i); });
	for (int i = 0; i < 4; ++i)
		framePars(*projections).setDetMatrix(i, translationX(0.5 * i));
	auto algorithm = smallAlgorithm(*projections);
	algorithm->resetTrajectory();
	std::vector<Eigen::Matrix4d> keys;
	std::vector<int> frames;
	framePars(*projections).isoMatrixAll(keys, frames);
	EXPECT_EQ(frames, (std::vector<int>{0, 1, 2, 3}));
	for (const Eigen::Matrix4d& m : keys)
		EXPECT_TRUE(m.isIdentity(0.0));
	// Frame 3 still carries its shift of 1.5.
	EXPECT_FALSE(framePars(*projections).detMatrix(3).isIdentity(1e-9));

	algorithm->p_motionMode = MotionMode::RigidSourceDetector;
	algorithm->resetTrajectory();
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(framePars(*projections).detMatrix(i).isIdentity(0.0)) << i;
	EXPECT_FALSE(algorithm->motionModel().p_optimizeControlPointPosition.value());
}

// End-to-end check with the real optimiser: the scan is rendered with a drifting patient, the
// motion is erased from the geometry, and the search has to find it again.
TEST_F(AutoFocusTest, RecoversATranslationOfThePatient)
{
	constexpr int kFrames = 40;
	constexpr double kTravel = 3.0;
	auto volume = ballVolume(48, 1.5,
		{{Eigen::Vector3d(0, 0, 0), 5.0}, {Eigen::Vector3d(14, -10, 6), 4.0}, {Eigen::Vector3d(-12, 12, -8), 4.0}, {Eigen::Vector3d(6, 16, 10), 3.0}});
	// The drift is linear over the scan, from 0 at frame 0 through 1 at frame 13 to 3 at frame 39,
	// so two control points can describe it.
	auto projections = legacyScan(*volume, kFrames, 64, 48, [&](int i) { return translationX(kTravel * i / (kFrames - 1)); });

	Algo algorithm(*projections);
	shrinkGrid(algorithm, 48);
	// The set still holds the motion it was rendered with. Without this reset the first
	// reconstruction would already be compensated and there would be nothing to recover.
	algorithm.resetTrajectory();
	ReconstructionAlgorithm& reconstruction = *algorithm.getReconAlgorithm();
	GlImageMetric metric(GlImageMetric::Sharpness);
	reconstruction.compute();
	ASSERT_EQ(reconstruction.status(), Algorithm::Success);
	const double blurred = metric.compute(*reconstruction.reconstruction()->gl(-1));

	Properties settings;
	// The settings go in by key through configure(). Index 0 is the first listed choice,
	// Rigid-iso, and of the six pose numbers only the x translation is left free.
	settings.setParam("motionMode", 0);
	settings.setParam("numControlPoints", 2);
	settings.setParam("poseParameterSelection", std::vector<bool>{true, false, false, false, false, false});
	settings.subProperties("Optimizer", true)->setParam("maxEvaluations", 30);
	algorithm.configure(&settings);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	const auto& points = algorithm.motionModel().points();
	ASSERT_EQ(points.size(), 2u);
	// Only the difference is compared: a shift common to all frames moves the whole volume without
	// blurring it, so the search cannot pin it down.
	EXPECT_NEAR(points[1].pose(0) - points[0].pose(0), kTravel, 0.5);

	// The geometry now holds the motion that was found, so reconstructing again must give a
	// sharper volume than the one measured before the search.
	reconstruction.compute();
	EXPECT_GT(metric.compute(*reconstruction.reconstruction()->gl(-1)), blurred);
}

namespace
{
	/// Asks for a cancel once the motion search's own task has counted `at` evaluations.
	class SearchCanceller : public Progress
	{
	public:
		explicit SearchCanceller(int at)
			: m_at(at)
		{
		}
		void onTaskUpdated(const Task* task) override
		{
			// The text singles out the search, so steps of other tasks do not count. Comparing
			// with >= still cancels if an update skips the exact step.
			if (task && task->text() == "Computing motion compensation..." && task->currentStep() >= m_at)
				cancel();
		}

	private:
		int m_at;
	};

	/// Everything of the per-frame geometry that the search writes: the key iso matrices and the detector
	/// values of every frame.
	struct MotionState
	{
		std::vector<Eigen::Matrix4d> keys;
		std::vector<int> keyFrames;
		std::vector<std::array<double, 6>> detector;

		// Copies the values out of the metadata, so the snapshot does not follow later changes to
		// the projections.
		explicit MotionState(const SharedImageSet& projections)
		{
			const ConeBeamFramePars& pars = ConeBeamMetadata::get(projections).geometry().m_framePars;
			pars.isoMatrixAll(keys, keyFrames);
			for (int i = 0; i < projections.size(); ++i)
			{
				std::array<double, 6> values{};
				pars.detPars(i, values.data(), 6);
				detector.push_back(values);
			}
		}
		bool operator==(const MotionState& other) const
		{
			// The sizes must be compared before std::equal, which reads as many matrices from the
			// other list as this one has. The comparison is exact: the old values have to be
			// restored, not merely approximated, and no key may be added or lost.
			return keyFrames == other.keyFrames && detector == other.detector && keys.size() == other.keys.size() &&
				   std::equal(keys.begin(), keys.end(), other.keys.begin(), [](const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) { return a == b; });
		}
	};
}

TEST_F(AutoFocusTest, ACancelledSearchLeavesTheGeometryAsItWas)
{
	// A patient shifted in the middle of the scan: the search moves away from that motion at once.
	auto projections = legacyScan(*m_volume, 4, 16, 12);
	// A single key at frame 2 is a motion that a line between two control points cannot follow, so
	// evaluating the model does change the geometry and a missing restore would show.
	framePars(*projections).addIsoMatrix(2, translationX(3.0), false, nullptr);
	for (MotionMode mode : {MotionMode::RigidIso, MotionMode::RigidSourceDetector})
	{
		// Taken anew for each mode, before the algorithm is built, so that each pass is compared
		// with its own starting state.
		const MotionState before(*projections);
		auto algorithm = smallAlgorithm(*projections);
		algorithm->p_motionMode = mode;
		algorithm->p_numControlPoints = 2;
		// The limit lies well above the third evaluation, so the search ends by the cancel and not
		// by running out of evaluations.
		algorithm->optimizer()->setMaxEvaluations(40);
		SearchCanceller canceller(3);
		algorithm->setProgress(&canceller);
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::Cancelled) << int(mode);
		EXPECT_TRUE(MotionState(*projections) == before) << "a cancelled search changed the geometry, mode " << int(mode);
	}
}
