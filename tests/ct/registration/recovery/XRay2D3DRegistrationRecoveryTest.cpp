// The capture range of the X-ray 2D/3D registration with its default settings (three levels, local NCC,
// Global mode): runs from starts perturbed by growing amounts, on 128² shots of the registration fixture's
// ellipsoid phantom.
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
	/// Pixels per axis of the shots: finer than the fixture's default, over the same 240 mm detector.
	constexpr int kRunPixels = 128;
}

TEST(XRay2D3DRegistrationRecovery, RecoveryFromPerturbedStarts)
{
	PluginTest::ensurePlugin();
	auto volume = Fx::makeVolume();
	ASSERT_NE(volume->gl(-1), nullptr);
	struct Row
	{
		double t, theta;
		int starts, required; // required < 0: report only
	};
	// The 30 mm / 15° row is reported only: from there the shadows of the two shots hardly overlap their
	// DRRs on the 32² level, and most starts end in another optimum.
	const Row rows[] = {{5, 3, 6, 6}, {10, 6, 6, 6}, {20, 10, 6, 4}, {30, 15, 6, -1}};
	auto shots = Fx::makeShots(2, 90.0, {}, kRunPixels);
	const Eigen::Matrix4d truth = Fx::truthIso();
	ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
	std::mt19937 rng(1969);
	for (const Row& row : rows)
	{
		int successes = 0;
		for (int s = 0; s < row.starts; ++s)
		{
			volume->components().remove<TransformationStashDataComponent>();
			Fx::setGeometry(g, 90.0, Fx::kTruth);
			g.setIsoMatrix(Fx::perturbed(truth, row.t, row.theta, rng));
			XRay2D3DRegistrationAlgorithm algo(*shots, *volume);
			algo.compute();
			ASSERT_EQ(algo.status(), 0);
			const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
			successes += dt <= 0.5 && dr <= 0.5;
			std::cout << "start " << row.t << " mm, " << row.theta << " deg: error " << dt << " mm, " << dr << " deg\n";
		}
		std::cout << row.t << " mm, " << row.theta << " deg: " << successes << " of " << row.starts << " recovered\n";
		if (row.required >= 0)
		{
			EXPECT_GE(successes, row.required) << row.t << " mm, " << row.theta << " deg";
		}
	}
}
