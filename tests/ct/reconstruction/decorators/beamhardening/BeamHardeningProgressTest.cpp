// The compensation's own bar only moves forward: a bar that falls back looks like a run started anew.

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"

#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/reconstruction/decorators/beamhardening/BeamHardeningTestUtils.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::BeamHardeningTest;

namespace
{
	/// Records the positions of the compensation's task, the one whose text names it.
	class OuterTaskRecord : public Progress
	{
	public:
		void onTaskUpdated(const Task* task) override
		{
			if (task->text().rfind("Beam hardening", 0) != 0)
				return;
			std::lock_guard<std::mutex> lock(mutex);
			fractions.push_back(task->fraction());
		}
		std::mutex mutex;
		std::vector<double> fractions;
	};
}

// The single-material run with its default four terms: each report of the outer task is at least the one
// before, and the run ends at the full bar.
TEST(BeamHardeningProgress, TheOuterBarNeverGoesBack)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	const ScanFixture::Ellipsoid water = cylinder(20.0);
	{
		auto set = projections(scan(12), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
			const double p = 0.02 * water.chord(a, b);
			return p - 0.2 * p * p;
		});
		BeamHardeningCompensation algorithm(*set);
		algorithm.getReconAlgorithm()->setVolumeDescriptor(grid(32, 4), false);
		OuterTaskRecord record;
		algorithm.setProgress(&record);
		algorithm.getReconAlgorithm()->setProgress(&record);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		ASSERT_FALSE(record.fractions.empty());
		for (size_t i = 1; i < record.fractions.size(); ++i)
			EXPECT_GE(record.fractions[i], record.fractions[i - 1]) << "report " << i;
		EXPECT_DOUBLE_EQ(record.fractions.back(), 1.0);
	}
}
