/*
 * Checks that painting a tube around a spline labels the voxels whose centres lie within the
 * radius, and that unusable input yields no image. One helper builds a cubic float reference, the
 * other gives the exact distance the labels are compared with. Both tests construct the painter,
 * call compute(), then read status() before taking the output.
 */
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SplineLabelPainterAlgorithm.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace Ostrelan;

namespace SplineLabelPainterAlgorithmTest
{
	namespace
	{
		/// A float reference of n³ voxels of the spacing, placed at the offset.
		std::unique_ptr<SharedImageSet> reference(int n, double spacing, const Eigen::Vector3d& offset)
		{
			auto image = TypedImage<float>::create(n, n, n, 1);
			image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
			// The set takes ownership here and leaves the local pointer null, so the matrix below
			// must be set through the set.
			auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 1>(0, 3) = offset;
			set->get(0)->setMatrixToWorld(m);
			return set;
		}

		double distanceToSegment(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
		{
			// Clamping t measures beyond an end to that end point: a = (0,0,0), b = (10,0,0), p =
			// (13,4,0) gives t = 1.3, clamped to 1, and distance 5. The points a and b must
			// differ, or the division is by zero.
			const double t = std::clamp((p - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
			return (a + t * (b - a) - p).norm();
		}
	}

	TEST(SplineLabelPainterAlgorithm, TubeAroundAStraightSplineOnTheReferenceGrid)
	{
		// Three collinear points make a straight spline: the tube is a capsule whose distance the test knows.
		const Eigen::Vector3d offset(3.0, -2.0, 1.0);
		auto ref = reference(24, 1.0, offset);
		const Eigen::Vector3d a = offset + Eigen::Vector3d(-6.0, -4.0, 1.0);
		const Eigen::Vector3d b = offset + Eigen::Vector3d(6.0, 4.0, -1.0);
		const double radius = 2.6;
		SplineLabelPainterAlgorithm painter(ref.get(), Spline({a, 0.5 * (a + b), b}), radius, 0.0);
		painter.compute();
		ASSERT_EQ(painter.status(), Algorithm::Success);
		std::unique_ptr<SharedImageSet> labels = painter.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality);
		ASSERT_TRUE(labels);
		ASSERT_EQ(labels->size(), 1);
		const SharedImage& image = *labels->get(0);
		EXPECT_EQ(image.descriptor().pixelType, PixelType::UByte);
		EXPECT_EQ(image.descriptor().width, 24);
		EXPECT_TRUE(image.matrixToWorld().isApprox(ref->get(0)->matrixToWorld()));
		const ImageDescriptorWorld grid = image.descriptorWorld();
		const auto* v = static_cast<const unsigned char*>(labels->mem(0)->data());
		int inside = 0;
		for (int z = 0; z < 24; ++z)
			for (int y = 0; y < 24; ++y)
				for (int x = 0; x < 24; ++x)
				{
					const double d = distanceToSegment(grid.pixelToWorld(Eigen::Vector3d(x, y, z)), a, b);
					// x runs fastest, then y, then z: voxel (1, 2, 3) is element (3 * 24 + 2) * 24
					// + 1 = 1777.
					const unsigned char label = v[(size_t(z) * 24 + size_t(y)) * 24 + size_t(x)];
					// Voxel centres a hair from the surface may go either way.
					if (std::abs(d - radius) < 1e-3)
						continue;
					ASSERT_EQ(label, d < radius ? 1 : 0) << x << "," << y << "," << z << " at " << d;
					inside += label;
				}
		// Guards against a grid that misses the tube, where all labels would agree at 0. The
		// capsule holds about 383 unit voxels, so 100 is a loose lower bound.
		EXPECT_GT(inside, 100);
	}

	TEST(SplineLabelPainterAlgorithm, UnusableInputGivesNoOutput)
	{
		auto ref = reference(4, 1.0, Eigen::Vector3d::Zero());
		const Spline line({Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()});
		SharedImageSet empty;
		struct Case
		{
			const char* name;
			const SharedImageSet* reference;
			Spline spline;
			double radius;
			double adaptiveness;
		};
		// Each row spoils one argument, so a failure points to the check for that argument.
		const Case cases[] = {
			{"no reference", nullptr, line, 1.0, 0.0},
			{"reference without image", &empty, line, 1.0, 0.0},
			{"no points", ref.get(), Spline(), 1.0, 0.0},
			{"negative radius", ref.get(), line, -1.0, 0.0},
			{"varying radius", ref.get(), line, 1.0, 0.5},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			SplineLabelPainterAlgorithm painter(c.reference, c.spline, c.radius, c.adaptiveness);
			painter.compute();
			EXPECT_EQ(painter.status(), Algorithm::InvalidInput);
			EXPECT_FALSE(painter.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality));
		}
	}
}
