#include "OperatorTestUtils.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/plugin/CTPlugin.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace
{
	class InitialisablePlugin : public CTPlugin
	{
	public:
		using CTPlugin::init;
	};

	const char* const category = "CT.GlCBCTProjector";
	const char* const onGpu = "applied in the projector's shaders";
	const char* const onCpu = "applied on the CPU";

	/// Two frames of a circular scan about the world z axis, 16 x 16 pixels of 4 mm.
	std::unique_ptr<SharedImageSet> makeProjections(PixelType type = PixelType::Float)
	{
		const int frames = 2, n = 16;
		const double sod = 100.0, sdd = 200.0, pixel = 4.0;
		auto set = OpTest::makeSet(frames, n, n, 1, 1, [](int, int) { return 0.0; }, type);
		CT::Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set).enableModernGeometry();
		for (int i = 0; i < frames; ++i)
		{
			const double a = M_PI * i / frames;
			const Eigen::Vector3d z(std::cos(a), std::sin(a), 0.0), y(0, 0, -1);
			Eigen::Matrix3d r;
			r.row(0) = y.cross(z);
			r.row(1) = y;
			r.row(2) = z;
			Eigen::Matrix3d k = Eigen::Matrix3d::Identity();
			k(0, 0) = k(1, 1) = sdd / pixel;
			k(0, 2) = k(1, 2) = (n - 1) / 2.0;
			const Eigen::Vector3d t = r * (sod * z);
			GeometryUtils::applyFullGeometryRepresentation(*set,
				GeometryUtils::frameGeometryFromOpenCVMatrixComponents(k, r, t, Eigen::Vector2d(pixel, pixel), Eigen::Vector2i(n, n)), i);
		}
		return set;
	}

	/// An 8^3 volume of 3 mm voxels with a smooth ramp of values.
	std::unique_ptr<SharedImageSet> makeVolume()
	{
		auto set = OpTest::makeSet(1, 8, 8, 8, 1, [](int, int k) { return 1.0 + 0.1 * (k % 8) + 0.05 * ((k / 64) % 8); });
		set->get(0)->setSpacing(Eigen::Vector3d::Constant(3.0), true);
		return set;
	}

	void fill(SharedImageSet& set, double value)
	{
		for (int i = 0; i < set.size(); ++i)
			OpTest::setValues(set, i, std::vector<double>(OpTest::values(set, i).size(), value));
	}

	class GlCBCTProjectorExpressionTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			static InitialisablePlugin plugin;
			static bool initialised = false;
			if (!initialised)
			{
				plugin.init();
				initialised = true;
			}
		}
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }

		/// old + 0.5 * plain, element by element, for every frame.
		static void expectUpdated(const SharedImageSet& result, const std::vector<std::vector<double>>& plain, double old, const char* what)
		{
			for (int i = 0; i < result.size(); ++i)
			{
				const std::vector<double> r = OpTest::values(result, i);
				ASSERT_EQ(r.size(), plain[size_t(i)].size());
				for (size_t k = 0; k < r.size(); ++k)
					ASSERT_NEAR(r[k], old + 0.5 * plain[size_t(i)][k], 1e-4 * (1.0 + std::abs(plain[size_t(i)][k]))) << what << " at " << k;
			}
		}
	};
}

TEST_F(GlCBCTProjectorExpressionTest, UpdateExpressionRunsInTheShadersOfBothDirections)
{
	auto volume = makeVolume();
	auto y = makeProjections();
	GlCBCTProjector projector(*volume, *y);
	const Variable v(1);

	// Forward: y + 0.5 * Variable, drawn in the projector's pass.
	ASSERT_EQ(projector.apply(*volume, *y), Status::Success);
	const std::vector<std::vector<double>> ax = {OpTest::values(*y, 0), OpTest::values(*y, 1)};
	ASSERT_GT(ax[0][8 * 16 + 8], 1.0) << "the fixture must project something";
	fill(*y, 3.0);
	{
		LogRecorder rec(0);
		const auto update = (Array<SharedImageSet>(y.get()) + 0.5 * v).sharedPolyWrapper();
		ASSERT_EQ(projector.apply(*volume, *y, update.get()), Status::Success);
		EXPECT_TRUE(rec.contains(1, category, onGpu));
		EXPECT_FALSE(rec.contains(1, category, onCpu));
	}
	expectUpdated(*y, ax, 3.0, "forward");

	// Backward: the same on the volume.
	auto aty = projector.createDomainSis();
	ASSERT_EQ(projector.applyAdjoint(*y, *aty), Status::Success);
	const std::vector<std::vector<double>> plain = {OpTest::values(*aty, 0)};
	fill(*aty, 1.0);
	{
		LogRecorder rec(0);
		const auto update = (Array<SharedImageSet>(aty.get()) + 0.5 * v).sharedPolyWrapper();
		ASSERT_EQ(projector.applyAdjoint(*y, *aty, update.get()), Status::Success);
		EXPECT_TRUE(rec.contains(1, category, onGpu));
	}
	expectUpdated(*aty, plain, 1.0, "backward");
}

TEST_F(GlCBCTProjectorExpressionTest, UpdateReadingDoubleImagesIsLeftToTheCpu)
{
	auto volume = makeVolume();
	auto y = makeProjections(PixelType::Double);
	GlCBCTProjector projector(*volume, *y);
	// Double images have no GPU form, so the shaders must not take this update. (Only the routing is
	// checked here: the CPU evaluation's values for mixed float and double leaves are the expression
	// engine's matter.)
	LogRecorder rec(0);
	const auto update = (Array<SharedImageSet>(y.get()) + 0.5 * Variable(1)).sharedPolyWrapper();
	ASSERT_EQ(projector.apply(*volume, *y, update.get()), Status::Success);
	EXPECT_TRUE(rec.contains(1, category, onCpu));
	EXPECT_FALSE(rec.contains(1, category, onGpu));
}
