// The compensation's own bar only moves forward: a bar that falls back looks like a run started anew.

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"

#include "host/lib/GlContextQuery.h"
#include "host/lib/Optimizer.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/reconstruction/decorators/beamhardening/BeamHardeningTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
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

namespace
{
	constexpr const char* kSearchText = "Optimizing parameters...";

	/// Records, at every report of the coefficient search's task, how many evaluations it has counted and
	/// how many the cost has really made; asks the run to cancel once the task has counted `cancelAt`.
	class SearchRecord : public Progress
	{
	public:
		explicit SearchRecord(const BeamHardeningCompensation& algorithm, int cancelAt = 0)
			: m_algorithm(algorithm)
			, m_cancelAt(cancelAt)
		{
		}
		void onTaskUpdated(const Task* task) override
		{
			if (task->text() != kSearchText)
				return;
			std::lock_guard<std::mutex> lock(mutex);
			counted.push_back(task->currentStep());
			const auto optimizer = m_algorithm.optimizer();
			made.push_back(optimizer ? optimizer->numEvaluations() : -1);
			if (m_cancelAt > 0 && task->currentStep() >= m_cancelAt)
				cancel();
		}
		std::mutex mutex;
		std::vector<int> counted;
		std::vector<int> made;

	private:
		const BeamHardeningCompensation& m_algorithm;
		int m_cancelAt;
	};

	/// The bent projections of a water cylinder, and a compensation of six terms on them.
	struct SixTermFit
	{
		SixTermFit()
		{
			const ScanFixture::Ellipsoid water = cylinder(20.0);
			set = projections(scan(12), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
				const double p = 0.02 * water.chord(a, b);
				return p - 0.2 * p * p;
			});
			algorithm = std::make_unique<BeamHardeningCompensation>(*set);
			algorithm->p_N = 6;
			algorithm->getReconAlgorithm()->setVolumeDescriptor(grid(32, 4), false);
		}
		std::unique_ptr<SharedImageSet> set;
		std::unique_ptr<BeamHardeningCompensation> algorithm;
	};
}

// The coefficient search reports each evaluation while it runs, on the progress the run was given: the
// count moves one by one and matches the evaluations the cost has made.
TEST(BeamHardeningProgress, TheCoefficientSearchCountsItsEvaluations)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	SixTermFit fit;
	SearchRecord record(*fit.algorithm);
	fit.algorithm->setProgress(&record);
	fit.algorithm->compute();
	ASSERT_EQ(fit.algorithm->status(), Algorithm::Success);
	ASSERT_GE(record.counted.size(), 5u) << "the search reported too few evaluations";
	for (size_t i = 0; i < record.counted.size(); ++i)
	{
		EXPECT_EQ(record.counted[i], int(i) + 1) << "report " << i;
		EXPECT_EQ(record.made[i], int(i) + 1) << "report " << i;
	}
}

// A Cancel during the search stops it before its next evaluation, and the run ends as cancelled with
// nothing handed out.
TEST(BeamHardeningProgress, ACancelDuringTheSearchStopsItBeforeTheNextEvaluation)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	SixTermFit fit;
	SearchRecord record(*fit.algorithm, 3);
	fit.algorithm->setProgress(&record);
	fit.algorithm->compute();
	EXPECT_EQ(fit.algorithm->status(), Algorithm::Cancelled);
	ASSERT_TRUE(fit.algorithm->optimizer());
	EXPECT_EQ(fit.algorithm->optimizer()->numEvaluations(), 3);
	ASSERT_FALSE(record.counted.empty());
	EXPECT_EQ(record.counted.back(), 3);
	EXPECT_EQ(fit.algorithm->takeOutput().size(), 0u);
}
