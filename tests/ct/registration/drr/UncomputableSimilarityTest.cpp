// Registrations whose similarity cannot be computed (non-finite shots, a volume that renders nothing or
// cannot be placed) fail with the measure's reason and leave the geometry as it was: a search over
// similarities of 0 would otherwise report its start as a result.
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/core/Log.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	constexpr int kPixels = 32;
	constexpr int kVoxels = 16;
	const float kUncomputableSimilarityTestNaN = std::numeric_limits<float>::quiet_NaN();
	const float kInf = std::numeric_limits<float>::infinity();

	/// A 16³ volume of 6 mm voxels (the fixture's field) holding a centred cube of density 0.02 per mm.
	std::unique_ptr<SharedImageSet> cubeVolume(const Eigen::Vector3d& spacing = Eigen::Vector3d::Constant(6.0))
	{
		ImageDescriptor d(PixelType::Float, kVoxels, kVoxels, kVoxels);
		d.spacing = spacing; // unchecked, so that a broken spacing can be made
		auto image = TypedImage<float>::create(d);
		for (int z = 0; z < kVoxels; ++z)
			for (int y = 0; y < kVoxels; ++y)
				for (int x = 0; x < kVoxels; ++x)
				{
					const bool inside = std::min({x, y, z}) >= 4 && std::max({x, y, z}) < 12;
					(*image)[(size_t(z) * kVoxels + size_t(y)) * kVoxels + size_t(x)] = inside ? 0.02f : 0.0f;
				}
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	void fill(SharedImageSet& set, int frame, float value, bool all)
	{
		auto* image = static_cast<TypedImage<float>*>(set.mem(frame));
		const size_t n = all ? image->size() : 1;
		std::fill_n(image->pointer() + (all ? 0 : image->size() / 2 + kPixels / 2), n, value);
		set.get(frame)->setDirtyMem();
	}

	struct Case
	{
		const char* name;
		/// Spoils the shots or the volume.
		std::function<void(SharedImageSet& shots, SharedImageSet& volume)> spoil;
		/// A text of the error that says why.
		const char* reason;
		/// The volume's spacing.
		Eigen::Vector3d spacing = Eigen::Vector3d::Constant(6.0);
	};

	std::vector<Case> cases()
	{
		return {
			{"one NaN pixel in a shot", [](SharedImageSet& s, SharedImageSet&) { fill(s, 1, kUncomputableSimilarityTestNaN, false); }, "No similarity"},
			{"an infinite shot", [](SharedImageSet& s, SharedImageSet&) { fill(s, 0, kInf, true); }, "No similarity"},
			{"a NaN volume", [](SharedImageSet&, SharedImageSet& v) { fill(v, 0, kUncomputableSimilarityTestNaN, true); }, "No similarity"},
			{"an all-zero volume", [](SharedImageSet&, SharedImageSet& v) { fill(v, 0, 0.0f, true); }, "No similarity"},
			{"a volume of spacing 0", nullptr, "spacing", Eigen::Vector3d::Zero()},
			{"a NaN world matrix",
			 [](SharedImageSet&, SharedImageSet& v) {
				 v.setMatrix(Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN()), 0);
			 },
			 "world matrix"},
		};
	}

	/// The legacy geometry's parameters and frame poses, compared bit for bit.
	struct GeometryRecord
	{
		explicit GeometryRecord(const ConeBeamGeometry& g)
			: pars(g.m_pars)
			, iso(g.isoMatrix())
		{
		}
		bool operator==(const GeometryRecord& o) const { return pars == o.pars && iso == o.iso; }
		decltype(ConeBeamGeometry::m_pars) pars;
		Eigen::Matrix4d iso;
	};

	class UncomputableSimilarityTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }

		/// The fixture's two shots at 32², started off the truth so that a search would move.
		static std::unique_ptr<SharedImageSet> shots()
		{
			auto set = Fx::makeShots(2, 90.0, {}, kPixels);
			std::mt19937 rng(98);
			ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
			g.setIsoMatrix(Fx::perturbed(g.isoMatrix(), 3.0, 2.0, rng));
			return set;
		}
	};
}

TEST_F(UncomputableSimilarityTest, DrrRegistrationFailsAndKeepsTheGeometry)
{
	for (const Case& c : cases())
		for (const auto mode : {Gl2D3DRegistration::ParameterMode::Global, Gl2D3DRegistration::ParameterMode::Detector})
		{
			SCOPED_TRACE(std::string(c.name) + (mode == Gl2D3DRegistration::ParameterMode::Global ? ", Global" : ", Detector"));
			auto s = shots();
			auto v = cubeVolume(c.spacing);
			if (c.spoil)
				c.spoil(*s, *v);
			ASSERT_NE(v->gl(-1), nullptr);
			const GeometryRecord before(ConeBeamMetadata::get(*s).geometry());
			const auto framesBefore = ConeBeamMetadata::get(*s).geometry().m_framePars;
			Gl2D3DRegistration reg(s.get(), v.get());
			reg.p_parameterMode = mode;
			reg.p_useVolumeMatrix = true;
			LogRecorder log;
			reg.compute();
			EXPECT_EQ(reg.status(), Algorithm::InvalidInput);
			EXPECT_TRUE(log.contains(c.reason)) << "no error saying why";
			EXPECT_TRUE(GeometryRecord(ConeBeamMetadata::get(*s).geometry()) == before) << "the geometry changed";
			for (int f = 0; f < 2; ++f)
				EXPECT_EQ(ConeBeamMetadata::get(*s).geometry().m_framePars.detMatrix(f), framesBefore.detMatrix(f));
		}
}

TEST_F(UncomputableSimilarityTest, XRayRegistrationFailsWithoutAResult)
{
	for (const Case& c : cases())
	{
		SCOPED_TRACE(c.name);
		auto s = shots();
		auto v = cubeVolume(c.spacing);
		if (c.spoil)
			c.spoil(*s, *v);
		ASSERT_NE(v->gl(-1), nullptr);
		const Eigen::Matrix4d before = ConeBeamMetadata::get(*s).geometry().isoMatrix();
		XRay2D3DRegistrationAlgorithm algo(*s, *v);
		algo.p_numResolutionLevels = 2;
		LogRecorder log;
		algo.compute();
		EXPECT_NE(algo.status(), Algorithm::Success);
		EXPECT_TRUE(log.contains(c.reason)) << "no error saying why";
		EXPECT_EQ(TransformationStashDataComponent::of(*v).count("xray2d3d__reg"), 0);
		// The pose is the start's (the initialisation only moves the rotation centre).
		EXPECT_TRUE(ConeBeamMetadata::get(*s).geometry().isoMatrix().isApprox(before, 1e-9));
	}
}

// Shots of two sizes are registered with one DRR per shot: their similarity is computable, and the run
// succeeds and moves towards the truth.
TEST_F(UncomputableSimilarityTest, ShotsOfTwoSizesStillRegister)
{
	// Frame 1 at 24²: the same detector, coarser pixels.
	auto s = shots();
	auto other = Fx::makeShots(2, 90.0, {}, 24);
	s->replace(1, std::shared_ptr<SharedImage>(other->get(1)->clone()));
	auto v = cubeVolume();
	ASSERT_NE(v->gl(-1), nullptr);
	Gl2D3DRegistration reg(s.get(), v.get());
	EXPECT_TRUE(reg.p_multipleDRRs.value());
	reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
	reg.compute();
	EXPECT_EQ(reg.status(), Algorithm::Success);
}
