// CT steps that run host image operations inside one of their own steps (the closings and dilations of metal
// artefact reduction, the binning and erosions of beam hardening compensation, the resamplings and the
// closing of the grid detection) show those operations' work inside the step, and a cancel seen there ends
// the CT step at the operation's next step: status Cancelled, nothing more reported, and the input byte for
// byte as it was.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "ct/reconstruction/decorators/metal/MetalArtifactReduction.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"
#include "tests/ct/reconstruction/decorators/beamhardening/BeamHardeningTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// Watches the task of one CT step (by its text). An update that moves the bar to a position beyond the
	/// task's current step comes from an operation inside that step; the n-th such update asks for a cancel.
	/// Records where the bar stood then and how far it moved afterwards.
	class InsideStepCanceller : public Progress
	{
	public:
		/// Cancels at the `cancelAtInside`-th move inside step `atStep` of the task (the projector's draws move
		/// the bar inside earlier steps too; each row aims at one inner operation).
		InsideStepCanceller(std::string text, int cancelAtInside, int atStep)
			: m_text(std::move(text))
			, m_cancelAtInside(cancelAtInside)
			, m_atStep(atStep)
		{
		}

		void onTaskUpdated(const Task* task) override
		{
			if (!task || task->text() != m_text)
				return;
			const double position = task->fraction();
			if (wasCanceled())
			{
				furthestAfterCancel = std::max(furthestAfterCancel, position);
				lastStep = task->currentStep();
				return;
			}
			const double stepPosition = task->numSteps() > 0 ? double(task->currentStep()) / task->numSteps() : 0.0;
			if (task->currentStep() == m_atStep && position > stepPosition + 1e-9 && position > m_last + 1e-9 &&
				++inside == m_cancelAtInside)
			{
				stepAtCancel = task->currentStep();
				positionAtCancel = furthestAfterCancel = position;
				cancel();
			}
			m_last = position;
			lastStep = task->currentStep();
		}

		int inside = 0;
		int stepAtCancel = -1;
		int lastStep = -1;
		double positionAtCancel = -1.0;
		double furthestAfterCancel = -1.0;

	private:
		std::string m_text;
		int m_cancelAtInside;
		int m_atStep;
		double m_last = -1.0;
	};

	/// Raw bytes of every frame's CPU copy (taken from the GPU where that is newer).
	std::vector<std::vector<char>> bytesOf(const SharedImageSet& set)
	{
		std::vector<std::vector<char>> all;
		for (int i = 0; i < set.size(); ++i)
		{
			set.get(i)->syncMem();
			const MemImage* mem = set.get(i)->mem();
			const char* p = static_cast<const char*>(mem->data());
			all.emplace_back(p, p + mem->byteSize());
		}
		return all;
	}

	/// One cancelled run: its status, and whether what it was given is byte for byte as before and it kept or
	/// handed over no result of its own.
	struct Outcome
	{
		int status = -1;
		bool untouched = false;
	};

	struct Row
	{
		std::string name;
		std::string task;
		/// Which move of the bar inside that step cancels (counted within the step).
		int cancelAtInside;
		/// The step of the CT step's task in which the cancel comes.
		int stepAtCancel;
		std::function<Outcome(Progress&)> run;
	};

	// ---- metal artefact reduction: 8 frames of 32 × 24, a 16³ volume ----

	/// A water cylinder (0.02/mm, radius 6 mm) with a dense rod (0.2/mm, radius 2 mm) along z.
	std::unique_ptr<SharedImageSet> rodScan()
	{
		ScanFixture::CircularScan s;
		s.sod = 200.0;
		s.sdd = 400.0;
		s.width = 32;
		s.height = 24;
		s.pixel = 1.0;
		s.frames = 8;
		const ScanFixture::Ellipsoid water = BeamHardeningTest::cylinder(6.0), rod = BeamHardeningTest::cylinder(2.0);
		return BeamHardeningTest::projections(s, [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
			return 0.02 * water.chord(a, b) + 0.18 * rod.chord(a, b);
		});
	}

	Outcome metalInPlace(Progress& progress)
	{
		auto set = rodScan();
		const auto before = bytesOf(*set);
		MetalArtifactReduction mar(*set, nullptr);
		mar.getReconAlgorithm()->setVolumeDescriptor(BeamHardeningTest::grid(16, 16), false);
		mar.p_metalThreshold = 0.1;
		mar.p_inPlace = true;
		mar.setProgress(&progress);
		mar.compute();
		mar.setProgress(nullptr);
		OwningDataList output = mar.takeOutput();
		return {mar.status(), bytesOf(*set) == before && (output.size() < 2 || output.get(1) == nullptr)};
	}

	// ---- beam hardening compensation: 8 frames of 72 × 16, a 48² × 8 volume, in place ----

	std::unique_ptr<SharedImageSet> bentWater()
	{
		const ScanFixture::Ellipsoid water = BeamHardeningTest::cylinder(20.0);
		return BeamHardeningTest::projections(BeamHardeningTest::scan(8), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
			const double p = 0.02 * water.chord(a, b);
			return p - 0.2 * p * p;
		});
	}

	Outcome beamHardening(Progress& progress, bool dual, bool downsample)
	{
		auto set = bentWater();
		const auto before = bytesOf(*set);
		BeamHardeningCompensation algorithm(*set);
		algorithm.getReconAlgorithm()->setVolumeDescriptor(BeamHardeningTest::grid(48, 8), false);
		if (dual)
			algorithm.p_mode = BeamHardeningCompensation::DualMaterial;
		else
			algorithm.p_N = 4;
		algorithm.p_downsample = downsample;
		algorithm.p_inPlace = true;
		algorithm.setProgress(&progress);
		algorithm.compute();
		algorithm.setProgress(nullptr);
		return {algorithm.status(), bytesOf(*set) == before && algorithm.takeOutput().empty()};
	}

	// ---- grid detection: frames of 32² ----

	using Access = GridBasedDistortionCorrectionTestAccess;

	/// Frames of a bright disc with a few dark spots, at the given pixel spacing.
	std::unique_ptr<SharedImageSet> gridFrames(const Eigen::Vector3d& spacing, int frames = 2)
	{
		auto set = ScanFixture::makeImages(frames, 32, 32, 1, PixelType::Float, [](int frame, size_t k) {
			const int x = int(k % 32), y = int(k / 32);
			const double r = std::hypot(x - 15.5, y - 15.5);
			return r > 13.0 ? 0.0 : ((x + frame) % 6 == 0 && y % 6 == 0 ? 20.0 : 100.0 + x);
		});
		for (int i = 0; i < set->size(); ++i)
			set->get(i)->setSpacing(spacing, true);
		set->setModality(Data::XRay);
		return set;
	}

	/// One frame: a scan of several is first searched in its first frame alone, under a task of its own.
	Outcome gridResampling(Progress& progress, const Eigen::Vector3d& spacing)
	{
		auto set = gridFrames(spacing, 1);
		const auto before = bytesOf(*set);
		GridBasedDistortionCorrection g(*set);
		g.setProgress(&progress);
		const Algorithm::Status status = g.detectGrid();
		g.setProgress(nullptr);
		return {status, bytesOf(*set) == before && Access::resampledProjections(g) == nullptr && !g.beadCenters()};
	}

	Outcome gridClosing(Progress& progress)
	{
		auto set = gridFrames(Eigen::Vector3d::Ones());
		GridBasedDistortionCorrection g(*set);
		// Small frames stand in for the resampled ones, so that only the closing runs.
		Access::resampledProjections(g) = gridFrames(Eigen::Vector3d::Ones());
		const auto before = bytesOf(*Access::resampledProjections(g));
		g.setProgress(&progress);
		const Algorithm::Status status = Access::computeBeadImageMorphologicalClosing(g, 5);
		g.setProgress(nullptr);
		return {status, bytesOf(*Access::resampledProjections(g)) == before && Access::beadImage(g) == nullptr};
	}

	const std::vector<Row>& rows()
	{
		using namespace std::placeholders;
		static const std::vector<Row> table = {
			// Frame 1's last operation, the margin's dilation after its inpainting: frame 0 was corrected
			// in the run's copy and must not reach the input.
			{"metal artifact reduction in place", "Metal artifact reduction...", 3, 1, metalInPlace},
			{"beam hardening: binning", "Beam hardening compensation ...", 1, 0, std::bind(beamHardening, _1, false, true)},
			// The phantom's erosion follows the terms, which move the bar from step 3 to step 6 (the last of
			// four terms leaves it at 5).
			{"beam hardening: the phantom's erosion", "Beam hardening compensation ...", 1, 5, std::bind(beamHardening, _1, false, false)},
			{"beam hardening: the non-edge erosion", "Beam hardening compensation ...", 1, 6, std::bind(beamHardening, _1, true, false)},
			{"grid: isotropic resampling", "Grid correction: resampling frames", 1, 0,
			 std::bind(gridResampling, _1, Eigen::Vector3d(1.0, 0.5, 1.0))},
			{"grid: resampling of a frame", "Grid correction: resampling frames", 1, 1, std::bind(gridResampling, _1, Eigen::Vector3d::Ones())},
			{"grid: closing", "Grid correction: bead image (closing)", 1, 0, gridClosing},
		};
		return table;
	}
}

TEST(InnerStepCancel, ACancelInsideAnInnerOperationEndsTheStepThereAndLeavesTheInput)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	for (const Row& row : rows())
	{
		SCOPED_TRACE(row.name);
		InsideStepCanceller progress(row.task, row.cancelAtInside, row.stepAtCancel);
		const LogRecorder errors(4);
		const Outcome outcome = row.run(progress);
		// A cancel is the user's own choice, not an error.
		EXPECT_TRUE(errors.records().empty()) << errors.records().front().category << ": " << errors.records().front().text;
		// The inner operation reported inside the step, and its cancel ended the CT step there.
		EXPECT_EQ(progress.inside, row.cancelAtInside);
		EXPECT_EQ(outcome.status, Algorithm::Cancelled);
		EXPECT_TRUE(outcome.untouched);
		// The bar stays where the cancel found it.
		EXPECT_EQ(progress.furthestAfterCancel, progress.positionAtCancel);
		EXPECT_EQ(progress.lastStep, progress.stepAtCancel);
		EXPECT_EQ(progress.stepAtCancel, row.stepAtCancel);
	}
}

namespace
{
	/// Cancels at the first update of any task but the step's own (named by its text): inside its embedded
	/// reconstruction.
	class CancelInTheReconstruction : public Progress
	{
	public:
		explicit CancelInTheReconstruction(std::string own)
			: m_own(std::move(own))
		{
		}
		void onTaskUpdated(const Task* task) override
		{
			if (task && task->text() != m_own && !wasCanceled())
			{
				cancel();
				cancelledIn = task->text();
			}
		}
		std::string cancelledIn;

	private:
		std::string m_own;
	};
}

// A cancel during the embedded reconstruction ends the run there: no frame is traced or corrected and no
// half-made volume is handed over.
TEST(InnerStepCancel, ACancelDuringTheEmbeddedReconstructionEndsMetalArtifactReduction)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	auto set = rodScan();
	const auto before = bytesOf(*set);
	MetalArtifactReduction mar(*set, nullptr);
	mar.getReconAlgorithm()->setVolumeDescriptor(BeamHardeningTest::grid(16, 16), false);
	mar.p_metalThreshold = 0.1;
	CancelInTheReconstruction progress("Metal artifact reduction...");
	mar.setProgress(&progress);
	mar.compute();
	mar.setProgress(nullptr);
	ASSERT_FALSE(progress.cancelledIn.empty());
	EXPECT_EQ(mar.status(), Algorithm::Cancelled);
	EXPECT_EQ(mar.projMetalMask(), nullptr);
	EXPECT_TRUE(mar.takeOutput().empty());
	EXPECT_EQ(bytesOf(*set), before);
}

// The same in beam hardening compensation's first term: the run ends Cancelled without an error, the
// projections as they were.
TEST(InnerStepCancel, ACancelDuringATermsReconstructionEndsBeamHardeningCompensationWithoutAnError)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	auto set = bentWater();
	const auto before = bytesOf(*set);
	BeamHardeningCompensation algorithm(*set);
	algorithm.getReconAlgorithm()->setVolumeDescriptor(BeamHardeningTest::grid(48, 8), false);
	algorithm.p_N = 4;
	algorithm.p_inPlace = true;
	CancelInTheReconstruction progress("Beam hardening compensation ...");
	algorithm.setProgress(&progress);
	const LogRecorder errors(4);
	algorithm.compute();
	algorithm.setProgress(nullptr);
	ASSERT_FALSE(progress.cancelledIn.empty());
	EXPECT_EQ(algorithm.status(), Algorithm::Cancelled);
	EXPECT_TRUE(errors.records().empty()) << errors.records().front().category << ": " << errors.records().front().text;
	EXPECT_TRUE(algorithm.termReconstructions().empty());
	EXPECT_EQ(bytesOf(*set), before);
}
