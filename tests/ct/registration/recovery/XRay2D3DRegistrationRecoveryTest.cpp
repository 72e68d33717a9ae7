// The capture range of the X-ray 2D/3D registration with its default settings (three levels, local NCC,
// Global mode): runs from starts perturbed by growing amounts on shots of the registration fixture's
// ellipsoid phantom, small ones on 64² shots, the 20 mm / 10° row on 128². The full table with its
// report-only row and the run from the true pose is bench/XRay2D3DRegistrationRecoveryBench.cpp.
// A program of its own, so that it runs beside the other registration tests.
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/lib/GlImage.h"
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

		/// A default run from the iso matrix; the shots' geometry then holds its result.
		static ConeBeamGeometry& run(const Eigen::Matrix4d& start)
		{
			s_volume->components().remove<TransformationStashDataComponent>();
			ConeBeamGeometry& g = ConeBeamMetadata::get(*s_shots).geometry();
			Fx::setGeometry(g, 90.0, Fx::kTruth);
			g.setIsoMatrix(start);
			XRay2D3DRegistrationAlgorithm algo(*s_shots, *s_volume);
			algo.compute();
			EXPECT_EQ(algo.status(), 0);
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
	// Small starts are all recovered on 64² shots.
	for (const auto& [t, theta] : {std::pair{5.0, 3.0}, std::pair{10.0, 6.0}})
		for (int s = 0; s < 3; ++s)
		{
			const ConeBeamGeometry& g = run(Fx::perturbed(truth, t, theta, rng));
			const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
			std::cout << "start " << t << " mm, " << theta << " deg: error " << dt << " mm, " << dr << " deg\n";
			EXPECT_LE(dt, 0.5) << t << " mm, " << theta << " deg";
			EXPECT_LE(dr, 0.5) << t << " mm, " << theta << " deg";
		}
}

// From 20 mm / 10° the coarsest level needs the 32² of 128² shots: the full table's six starts of that row
// (the random draws of the rows before it skipped), four of which are recovered.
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
		const ConeBeamGeometry& g = run(Fx::perturbed(truth, 20.0, 10.0, rng));
		const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
		successes += dt <= 0.5 && dr <= 0.5;
		std::cout << "start 20 mm, 10 deg: error " << dt << " mm, " << dr << " deg\n";
	}
	s_shots = small.release();
	EXPECT_GE(successes, 4);
}
