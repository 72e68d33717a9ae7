#include "ConeBeamTestSets.h"

#include "ct/data/ProjectionUtils.h"

#include "host/lib/GlContextQuery.h"
#include "host/lib/Mesh.h"
#include "host/lib/TypedImage.h"
#include "tests/host/lib/MeshTestUtils.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Ostrelan;
using namespace Ostrelan::CT;

// Every frame (whatever the selection) receives the path lengths through the cube that its own
// detector rays, from the frame geometry, travel.
TEST(MeshProjection, UnitCubeGivesTheIntersectionLengths)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const int size = 32;
	auto set = TestSets::makeModernProjections(3, true, size, size, 0.1);
	set->setSelection(Selection(std::vector<int>{0}));
	std::vector<int> dirtyBefore;
	for (int i = 0; i < 3; ++i)
		dirtyBefore.push_back(set->get(i)->dirtyGlCount());
	Mesh cube = MeshTest::cube(1.f); // the unit cube centred at the origin
	CT::Utils::meshForwardProjection(cube, *set);
	for (int frame = 0; frame < 3; ++frame)
	{
		EXPECT_EQ(set->get(frame)->dirtyGlCount(), dirtyBefore[size_t(frame)] + 1);
		ASSERT_TRUE(set->get(frame)->syncMem());
		const auto* image = dynamic_cast<const TypedImage<float>*>(set->get(frame)->mem());
		ASSERT_NE(image, nullptr);
		std::vector<Eigen::Vector2d> pixels;
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
				pixels.emplace_back(x, y);
		const auto rays = CT::Utils::backproject(*set, frame, pixels, ImageMath::CoordinateType::Pixel);
		ASSERT_EQ(rays.size(), pixels.size());
		auto reference = [&](int x, int y) { return MeshTest::rayLengthInCube(rays[size_t(y * size + x)], 1.0); };
		int inside = 0;
		for (int y = 1; y + 1 < size; ++y)
			for (int x = 1; x + 1 < size; ++x)
			{
				const double r = reference(x, y);
				// Pixels next to the silhouette depend on rasterisation rules; the others are exact.
				const bool uniform = (reference(x - 1, y) > 0) == (r > 0) && (reference(x + 1, y) > 0) == (r > 0) &&
									 (reference(x, y - 1) > 0) == (r > 0) && (reference(x, y + 1) > 0) == (r > 0);
				if (!uniform)
					continue;
				EXPECT_NEAR(image->at(x, y), r, 1e-3) << "frame " << frame << ", pixel " << x << ", " << y;
				inside += r > 0 ? 1 : 0;
			}
		EXPECT_GT(inside, 50) << "the cube covers the detector centre";
	}
}
