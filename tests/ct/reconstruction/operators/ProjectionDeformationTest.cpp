#include "tests/ct/PluginTestUtils.h"
#include "OperatorTestUtils.h"
#include "tests/ct/CircularScanFixture.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryUtils.h"
#include "ct/plugin/CTPlugin.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ProjectionDeformationTest
{
	namespace
	{
		constexpr int detector = 32;
		constexpr double pixel = 3.0;
		constexpr int frames = 3;

		/// A circular scan about the world z axis (source 100 mm, detector 200 mm from the source).
		std::unique_ptr<SharedImageSet> makeProjections(bool cylindrical = false)
		{
			ScanFixture::CircularScan scan;
			scan.width = scan.height = detector;
			scan.pixel = pixel;
			scan.frames = frames;
			scan.start = 0.3 * 180.0 / std::numbers::pi;
			return scan.makeProjections(PixelType::Float, cylindrical);
		}

		/// A smooth off-centre blob in a 16^3 volume of 2 mm voxels.
		std::unique_ptr<SharedImageSet> makeVolume()
		{
			auto volume = OpTest::makeSet(1, 16, 16, 16, 1, [](int, int k) {
				const int x = k % 16, y = (k / 16) % 16, z = k / 256;
				return std::exp(-((x - 9.0) * (x - 9.0) + (y - 6.5) * (y - 6.5) + (z - 8.0) * (z - 8.0)) / 14.0);
			});
			volume->get(0)->setSpacing(Eigen::Vector3d::Constant(2.0), true);
			return volume;
		}

		/// A dense deformation on the grid of the projections' reference image, u(world) given in world mm.
		std::shared_ptr<GlDenseDeformation> makeDeformation(const SharedImageSet& projections,
			const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& u)
		{
			const ImageDescriptorWorld grid = projections.get(-1)->descriptorWorld();
			auto deformation = std::make_shared<GlDenseDeformation>(grid);
			SharedImage& field = deformation->displacementField();
			std::vector<double> values(field.descriptor().size(), 0.0);
			for (int y = 0; y < grid.height; ++y)
				for (int x = 0; x < grid.width; ++x)
				{
					const Eigen::Vector3d d = u(grid.pixelToWorld(Eigen::Vector3d(x, y, 0)));
					for (int c = 0; c < 3; ++c)
						values[size_t(y * grid.width + x) * 3 + size_t(c)] = d[c];
				}
			SharedImageSet fieldSet(std::shared_ptr<SharedImage>(&field, [](SharedImage*) {}));
			OpTest::setValues(fieldSet, 0, values);
			return deformation;
		}

		double dot(const SharedImageSet& a, const SharedImageSet& b)
		{
			double sum = 0.0;
			for (int i = 0; i < a.size(); ++i)
				sum += OpTest::dot(OpTest::values(a, i), OpTest::values(b, i));
			return sum;
		}

		class ProjectionDeformationTest : public ::testing::Test
		{
		protected:
			static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
			void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }
		};
	}

	TEST_F(ProjectionDeformationTest, TranslationShiftsTheForwardProjection)
	{
		auto volume = makeVolume();
		auto plain = makeProjections();
		auto deformed = makeProjections();
		// A shift of (+3, -2) detector pixels, expressed in the world placement of the projection images.
		const SharedImage& reference = *deformed->get(-1);
		const Eigen::Vector2i shift(3, -2);
		const Eigen::Vector3d t = reference.pixelToWorld(Eigen::Vector3d(shift.x(), shift.y(), 0)) - reference.pixelToWorld(Eigen::Vector3d::Zero());
		deformed->setDeformation(makeDeformation(*deformed, [&](const Eigen::Vector3d&) { return t; }), -1);

		GlCBCTProjector projector(*volume, *plain);
		ASSERT_EQ(projector.apply(*volume, *plain), Status::Success);
		ASSERT_EQ(projector.apply(*volume, *deformed), Status::Success);

		// Read through its deformation (pixel p shows what is stored at p + shift), the deformed set shows the
		// plain projection: so what is stored at q is the plain projection at q - shift.
		for (int i = 0; i < frames; ++i)
		{
			const std::vector<double> a = OpTest::values(*plain, i), b = OpTest::values(*deformed, i);
			double peak = 0.0;
			for (double v : a)
				peak = std::max(peak, v);
			ASSERT_GT(peak, 1.0);
			int compared = 0;
			for (int v = 0; v < detector; ++v)
				for (int u = 0; u < detector; ++u)
				{
					const int su = u - shift.x(), sv = v - shift.y();
					if (su < 0 || sv < 0 || su >= detector || sv >= detector)
						continue;
					++compared;
					ASSERT_NEAR(b[size_t(v * detector + u)], a[size_t(sv * detector + su)], 1e-3 * peak) << "frame " << i << " pixel " << u << ", " << v;
				}
			EXPECT_GT(compared, 800);
			// The shift is real: the deformed projection differs from the plain one.
			double difference = 0.0;
			for (size_t k = 0; k < a.size(); ++k)
				difference = std::max(difference, std::abs(a[k] - b[k]));
			EXPECT_GT(difference, 0.1 * peak);
		}
	}

	TEST_F(ProjectionDeformationTest, BackprojectionStaysTheAdjoint)
	{
		auto volume = makeVolume();
		auto ax = makeProjections();
		auto y = makeProjections();
		for (int i = 0; i < frames; ++i)
		{
			std::vector<double> v(size_t(detector * detector));
			for (size_t k = 0; k < v.size(); ++k)
				v[k] = 1.0 + 0.5 * std::cos(double(k % detector) / 6.0) * std::sin(double(k / detector) / 7.0 + i);
			OpTest::setValues(*y, i, v);
		}
		// A translation and a smooth stretch of a few per cent, so that the change of area counts too.
		const Eigen::Vector3d centre = y->get(-1)->pixelToWorld(Eigen::Vector3d((detector - 1) / 2.0, (detector - 1) / 2.0, 0));
		const auto u = [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d d = p - centre;
			return Eigen::Vector3d(4.0 + 0.04 * d.x() + 0.02 * d.y(), -2.5 + 0.03 * d.y(), 0.0);
		};
		struct Case
		{
			const char* what;
			std::shared_ptr<GlDenseDeformation> deformation;
		};
		for (const Case& c : {Case{"translation", makeDeformation(*y, [](const Eigen::Vector3d&) { return Eigen::Vector3d(4.5, -3.0, 0.0); })},
				 Case{"translation and stretch", makeDeformation(*y, u)}})
		{
			SCOPED_TRACE(c.what);
			ax->setDeformation(c.deformation, -1);
			y->setDeformation(c.deformation, -1);
			GlCBCTProjector projector(*volume, *y);
			auto aty = projector.createDomainSis();
			ASSERT_EQ(projector.apply(*volume, *ax), Status::Success);
			ASSERT_EQ(projector.applyAdjoint(*y, *aty), Status::Success);
			const double lhs = dot(*ax, *y), rhs = dot(*volume, *aty);
			EXPECT_LT(std::abs(lhs - rhs) / std::abs(lhs), 0.01) << lhs << " vs " << rhs;

			// Without its deformation the pair differs clearly, so the deformation is in both directions.
			y->setDeformation(nullptr, -1);
			auto plainAty = projector.createDomainSis();
			ASSERT_EQ(projector.applyAdjoint(*y, *plainAty), Status::Success);
			const double plainRhs = dot(*volume, *plainAty);
			EXPECT_GT(std::abs(plainRhs - rhs) / std::abs(rhs), 0.01);
		}
	}

	TEST_F(ProjectionDeformationTest, ClosedFormDensityMatchesTheDifferencesOfTheDeformedMap)
	{
		// Without a projection deformation the backprojection weighs each voxel with the closed-form density
		// of its detector mapping; with one (here a zero one) the density comes from central differences of
		// the whole mapping. The two must agree on flat and curved detectors.
		auto volume = makeVolume();
		for (const bool cylindrical : {false, true})
		{
			SCOPED_TRACE(cylindrical ? "cylindrical" : "flat");
			auto y = makeProjections(cylindrical);
			for (int i = 0; i < frames; ++i)
			{
				std::vector<double> v(size_t(detector * detector));
				for (size_t k = 0; k < v.size(); ++k)
					v[k] = 1.0 + 0.5 * std::cos(double(k % detector) / 5.0) * std::sin(double(k / detector) / 6.0 + i);
				OpTest::setValues(*y, i, v);
			}
			GlCBCTProjector projector(*volume, *y);
			auto closedForm = projector.createDomainSis();
			ASSERT_EQ(projector.applyAdjoint(*y, *closedForm), Status::Success);
			y->setDeformation(makeDeformation(*y, [](const Eigen::Vector3d&) { return Eigen::Vector3d::Zero(); }), -1);
			auto differences = projector.createDomainSis();
			ASSERT_EQ(projector.applyAdjoint(*y, *differences), Status::Success);

			const std::vector<double> a = OpTest::values(*closedForm, 0), b = OpTest::values(*differences, 0);
			double peak = 0.0;
			for (double v : a)
				peak = std::max(peak, std::abs(v));
			ASSERT_GT(peak, 0.0);
			int reached = 0;
			for (size_t k = 0; k < a.size(); ++k)
			{
				ASSERT_NEAR(a[k], b[k], 1e-4 * peak) << "voxel " << k;
				reached += a[k] > 0.1 * peak ? 1 : 0;
			}
			EXPECT_GT(reached, int(a.size()) / 4);
		}
	}
}
