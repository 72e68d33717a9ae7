// The capture range of the X-ray 2D/3D registration with its default settings (three levels, local NCC,
// Global mode): runs from starts perturbed by growing amounts on shots of the registration fixture's
// ellipsoid phantom, small ones on 64² shots, the 20 mm / 10° row on 128², and a run started at the true
// pose on shots the projector itself rendered there. The full table with its report-only row and the run
// from the true pose on the analytic shots is bench/XRay2D3DRegistrationRecoveryBench.cpp.
// A program of its own, so that it runs beside the other registration tests.
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "ct/registration/Gl2D3DRegistration.h"

#include "host/core/Log.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"
#include "host/lib/TransformationStashDataComponent.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	/// Pixels per axis of the shots, over the fixture's 240 mm detector: the coarsest of the three levels
	/// is 16², still enough for the shadows of the five ellipsoids to overlap their DRRs from these starts.
	constexpr int kRunPixels = 64;

	class XRay2D3DRegistrationRecovery : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			PluginTest::ensurePlugin();
			s_volume = Fx::makeVolume().release();
			s_shots = Fx::makeShots(2, 90.0, {}, kRunPixels).release();
		}
		static void TearDownTestSuite()
		{
			delete s_shots;
			delete s_volume;
		}
		void SetUp() override { ASSERT_NE(s_volume->gl(-1), nullptr); }

		/// A default run from the iso matrix; the shots' geometry then holds its result. With similarities
		/// given, their first is the level-0 similarity at the result, the second at the true pose.
		static ConeBeamGeometry& run(const Eigen::Matrix4d& start, std::pair<double, double>* similarities = nullptr)
		{
			s_volume->components().remove<TransformationStashDataComponent>();
			ConeBeamGeometry& g = ConeBeamMetadata::get(*s_shots).geometry();
			Fx::setGeometry(g, 90.0, Fx::kTruth);
			g.setIsoMatrix(start);
			XRay2D3DRegistrationAlgorithm algo(*s_shots, *s_volume);
			algo.compute();
			EXPECT_EQ(algo.status(), 0);
			if (similarities)
			{
				const ConeBeamGeometry found = g;
				similarities->first = algo.nestedRegAlg(0).evaluate();
				Fx::setGeometry(g, 90.0, Fx::kTruth);
				similarities->second = algo.nestedRegAlg(0).evaluate();
				g = found;
			}
			return g;
		}

		inline static SharedImageSet* s_volume = nullptr;
		inline static SharedImageSet* s_shots = nullptr;
	};
}

TEST_F(XRay2D3DRegistrationRecovery, RecoveryFromPerturbedStarts)
{
	const Eigen::Matrix4d truth = Fx::truthIso();
	std::mt19937 rng(1969);
	// Small starts are all recovered on 64² shots. The runs end about 0.2° from the truth, where the local
	// NCC of the voxelised volume's DRRs and the exact line integrals is higher than at the truth itself:
	// the remaining error is the measure's, on these shots, not a search that stopped short. It comes from
	// the exact shots at pixel centres being sharper than the DRRs of 2 mm voxels; shots averaged over their
	// pixel area keep a run from the truth within 0.1 mm / 0.1° (XRay2D3DRegistrationFromTruthTest.cpp).
	for (const auto& [t, theta] : {std::pair{5.0, 3.0}, std::pair{10.0, 6.0}})
		for (int s = 0; s < 3; ++s)
		{
			std::pair<double, double> similarity;
			LogRecorder log;
			const ConeBeamGeometry& g = run(Fx::perturbed(truth, t, theta, rng), &similarity);
			EXPECT_FALSE(log.contains(3, XRay2D3DRegistrationAlgorithm::kCategory, "similarity")) << t << " mm, " << theta << " deg";
			const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
			std::cout << "start " << t << " mm, " << theta << " deg: error " << dt << " mm, " << dr << " deg, similarity "
					  << similarity.first << " (at the truth " << similarity.second << ")\n";
			EXPECT_LE(dt, 0.5) << t << " mm, " << theta << " deg";
			EXPECT_LE(dr, 0.5) << t << " mm, " << theta << " deg";
			EXPECT_GE(similarity.first, similarity.second) << t << " mm, " << theta << " deg";
		}
}

// Started at the true pose on shots the projector rendered there (so that the measure is highest at the
// truth), the coarse and the fine level keep it: the search takes no step that does not pay.
TEST_F(XRay2D3DRegistrationRecovery, StartedAtTheTruthOnItsOwnDrrsStaysThere)
{
	std::unique_ptr<SharedImageSet> rendered = Fx::makeShots(2, 90.0, {}, kRunPixels);
	{
		Gl2D3DRegistration drr(rendered.get(), s_volume);
		drr.p_useVolumeMatrix = true;
		drr.p_drrMode = Gl2D3DRegistration::DRRMode::Full;
		drr.evaluate();
		for (int f = 0; f < rendered->size(); ++f)
		{
			SharedImageSet* image = drr.computeDrr(f);
			ASSERT_NE(image, nullptr);
			TypedImage<float> mem(image->gl(0)->descriptor());
			ASSERT_TRUE(image->gl(0)->download(mem));
			auto* shot = static_cast<TypedImage<float>*>(rendered->mem(f));
			ASSERT_EQ(shot->size(), mem.size());
			std::copy(mem.pointer(), mem.pointer() + mem.size(), shot->pointer());
			rendered->get(f)->setDirtyMem();
		}
	}
	std::unique_ptr<SharedImageSet> analytic(s_shots);
	s_shots = rendered.get();
	const Eigen::Matrix4d truth = Fx::truthIso();
	const ConeBeamGeometry& g = run(truth);
	s_shots = analytic.release();
	const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
	std::cout << "from the truth: error " << dt << " mm, " << dr << " deg\n";
	EXPECT_LE(dt, 0.1);
	EXPECT_LE(dr, 0.1);
}

// From 20 mm / 10° the coarsest level needs the 32² of 128² shots: the full table's six starts of that row
// (the random draws of the rows before it skipped), four of which are recovered; the others warn.
TEST_F(XRay2D3DRegistrationRecovery, RecoveryFromLargeStartsOnFinerShots)
{
	std::unique_ptr<SharedImageSet> small(s_shots);
	std::unique_ptr<SharedImageSet> fine = Fx::makeShots(2, 90.0, {}, 128);
	s_shots = fine.get();
	const Eigen::Matrix4d truth = Fx::truthIso();
	std::mt19937 rng(1969);
	for (int k = 0; k < 12; ++k)
		Fx::perturbed(truth, 0.0, 0.0, rng);
	int successes = 0;
	for (int s = 0; s < 6; ++s)
	{
		LogRecorder log;
		const ConeBeamGeometry& g = run(Fx::perturbed(truth, 20.0, 10.0, rng));
		const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
		successes += dt <= 0.5 && dr <= 0.5;
		// A start that is not recovered says so.
		EXPECT_NE(dt <= 0.5 && dr <= 0.5, log.contains(3, XRay2D3DRegistrationAlgorithm::kCategory, "ended at a mean similarity of"))
			<< dt << " mm, " << dr << " deg";
		std::cout << "start 20 mm, 10 deg: error " << dt << " mm, " << dr << " deg\n";
	}
	s_shots = small.release();
	EXPECT_GE(successes, 4);
}

// Starts far outside the capture range (40 mm / 20° and 60 mm / 30°) mostly end tens of millimetres off with
// status 0: each run either ends at the truth without a word or warns, naming the similarity it ended at.
// The DRR registration run alone (Global mode, one level) is judged the same way; from its start it ends
// 6 mm and 149° off, turned over, where the local NCC is 0.65 against 0.99 at the truth.
TEST_F(XRay2D3DRegistrationRecovery, FarStartsEndAtTheTruthOrWarn)
{
	const Eigen::Matrix4d truth = Fx::truthIso();
	std::mt19937 rng(7);
	int far = 0;
	auto judge = [&](const ConeBeamGeometry& g, const LogRecorder& log, const char* category, const std::string& what) {
		const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
		const bool found = dt <= 0.5 && dr <= 0.5;
		const bool warned = log.contains(3, category, "ended at a mean similarity of");
		std::cout << what << ": error " << dt << " mm, " << dr << " deg, warned " << warned << "\n";
		far += !found;
		EXPECT_NE(found, warned) << what << ": " << dt << " mm, " << dr << " deg";
	};
	for (const auto& [t, theta] : {std::pair{40.0, 20.0}, std::pair{60.0, 30.0}, std::pair{60.0, 30.0}})
	{
		const Eigen::Matrix4d start = Fx::perturbed(truth, t, theta, rng);
		LogRecorder log;
		const ConeBeamGeometry& g = run(start);
		judge(g, log, XRay2D3DRegistrationAlgorithm::kCategory, "front end from " + std::to_string(int(t)) + " mm");
	}
	{
		ConeBeamGeometry& g = ConeBeamMetadata::get(*s_shots).geometry();
		Fx::setGeometry(g, 90.0, Fx::kTruth);
		g.setIsoMatrix(Fx::perturbed(truth, 60.0, 30.0, rng));
		Gl2D3DRegistration drr(s_shots, s_volume);
		drr.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
		drr.p_useVolumeMatrix = true;
		LogRecorder log;
		drr.compute();
		EXPECT_EQ(drr.status(), 0);
		judge(g, log, "CT.Gl2D3DRegistration", "DRR registration from 60 mm, similarity " + std::to_string(drr.resultSimilarity()));
	}
	// The starts lie far enough out that some run does not come back.
	EXPECT_GE(far, 1);
}
