// FDK called directly (without the front end) on projections with a frame whose source lies on or behind
// its detector: refused, naming the frame. Frames left out of the selection do not count.

#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/data/SourceDataComponent.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(FDKFrameGeometry, FramesWithTheSourceOnOrBehindTheDetectorAreRefused)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	struct Case
	{
		double z;
		const char* problem;
	};
	for (const Case& c : {Case{0.0, "its source lies in the detector plane"}, Case{250.0, "its source lies behind the detector plane"}})
	{
		ScanTest::CircularScan scan;
		scan.width = scan.height = 16;
		scan.pixel = 6.0;
		scan.frames = 8;
		auto b = scan.makeProjections([](int, int, int) { return 1.0; });
		auto& source = SourceDataComponent::get(*b, 5)->p_locationSourceInDetectorSpace;
		source = Eigen::Vector3d(source.value().x(), source.value().y(), c.z);
		auto x = ScanTest::makeVolume(8, 8.0, 3.0);
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		FDK fdk(problem);
		fdk.subsetSize = 3;
		LogRecorder log;
		EXPECT_EQ(fdk.solve(nullptr), Status::InvalidInput) << c.problem;
		EXPECT_TRUE(log.contains(4, "CT.Solver.FDK",
			std::string("The projections cannot be reconstructed: the geometry of frame 5 is not usable: ") + c.problem))
			<< (log.records().empty() ? std::string("no message") : log.records().back().text);

		// Without frame 5 the same projections reconstruct.
		b->setSelection(Selection(std::vector<int>{0, 1, 2, 3, 4, 6, 7}));
		EXPECT_EQ(fdk.solve(nullptr), Status::Success) << c.problem;
	}
}
