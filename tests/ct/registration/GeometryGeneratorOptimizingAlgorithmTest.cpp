/*
 * Tests how a registration algorithm takes a generator for a cone-beam scan and then optimises
 * that generator's parameters, either in one run over the selection or frame by frame. A subclass
 * with a known optimum supplies the cost: the optimiser calls its evaluate, which passes the trial
 * values on to the parameter wrapper and records the focused and selected frames. The tests
 * compare these records, the number of generators in the scan's metadata, the log and the final
 * status with fixed expectations. Choosing a generator drops the optimiser, so a run that needs
 * both chooses first.
 */
#include "ct/registration/GeometryGeneratorOptimizingAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/RelativeGlobalTransformationGenerator.h"
#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/ParameterWrapperBase.h"
#include "host/lib/Progress.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr const char* kA = "RelativeGlobalTransformationGenerator";
	constexpr const char* kB = "RelativePerFrameTransformationGenerator";

	/// A cost with its best point where every generator parameter equals 0.25 more than at the start of
	/// the test; it records the focus and selection of each evaluation.
	class QuadraticCost : public GeometryGeneratorOptimizingAlgorithm
	{
	public:
		using GeometryGeneratorOptimizingAlgorithm::GeometryGeneratorOptimizingAlgorithm;
		using GeometryGeneratorOptimizingAlgorithm::createDefaultOptimizer;
		double evaluate(int n, const double* x, double*) override
		{
			// Passes the trial values on before anything is recorded; without a wrapper the cost
			// still follows from x alone.
			if (parameterWrapper())
				parameterWrapper()->deserialize(x);
			focus.push_back(projections()->focusIndex());
			// The focus is stored before the cancel, so the cancelling evaluation is itself part
			// of the record. The default of -1 turns this off, as no frame index matches it.
			if (cancelAtFrame >= 0 && focus.back() == cancelAtFrame && progress())
				progress()->cancel();
			selected.push_back(projections()->selection().selectedIndices());
			double sum = 0.0;
			for (int i = 0; i < n; ++i)
				sum += (x[i] - 0.25) * (x[i] - 0.25);
			// Negated because the algorithm maximises: the peak is 0 where every x is 0.25. With n
			// = 2 and x = (0, 0) the sum is 0.0625 + 0.0625, so the result is -0.125.
			return -sum;
		}
		std::vector<int> focus;
		std::vector<std::vector<int>> selected;
		int cancelAtFrame = -1;
	};

	// The frame walk test relies on the default of three frames when it expects 0, 1, 2.
	std::unique_ptr<SharedImageSet> modernScan(int frames = 3)
	{
		ScanFixture::CircularScan scan;
		scan.frames = frames;
		scan.width = scan.height = 16;
		return scan.makeProjections();
	}

	class GeometryGeneratorOptimizingAlgorithmTest : public ::testing::Test
	{
	protected:
		void SetUp() override { PluginTest::ensurePlugin(); }
	};
}

TEST_F(GeometryGeneratorOptimizingAlgorithmTest, SettingsAndTheirVisibility)
{
	auto modern = modernScan();
	auto legacy = CT::Utils::makeConeBeamData();
	legacy->add(std::unique_ptr<MemImage>(TypedImage<float>::create(ImageDescriptor(PixelType::Float, 4, 4))));
	SharedImageSet plain;
	// Joins the registered ids with commas and no leading one, so types A and B give "A,B" and the
	// expected list below becomes "A,B,none".
	std::string ids;
	for (const std::string& id : Singleton<GeometryGeneratorFactory>::instance().availableTypes())
		ids += (ids.empty() ? "" : ",") + id;
	struct Case
	{
		// Not owned; the sets are locals of the test and outlive the loop.
		SharedImageSet* set;
		bool hidden;
	};
	for (const Case& c : {Case{modern.get(), false}, Case{legacy.get(), true}, Case{&plain, true}})
	{
		QuadraticCost a(c.set);
		EXPECT_EQ(a.p_generatorId.value(), "none");
		EXPECT_EQ(a.p_generatorId.attribute("values"), ids + ",none");
		EXPECT_EQ(a.p_generatorId.paramType(), 9);
		EXPECT_TRUE(a.p_generatorId.writeDefault());
		EXPECT_TRUE(a.p_sequentialMode.writeDefault());
		// Compares with the text "true", so any other value of the attribute counts as visible.
		EXPECT_EQ(a.p_generatorId.attribute("hidden") == "true", c.hidden);
		EXPECT_EQ(a.p_sequentialMode.attribute("hidden") == "true", c.hidden);
	}
	LogRecorder log;
	QuadraticCost onLegacy(legacy.get());
	// A generator is named first, so the null optimiser below is not simply the result of leaving
	// the choice at "none".
	onLegacy.p_generatorId = std::string(kA);
	EXPECT_EQ(onLegacy.createDefaultOptimizer(), nullptr);
	EXPECT_TRUE(log.contains(Log::ERROR, "", "Legacy geometry detected, cannot create optimizer"));
}

TEST_F(GeometryGeneratorOptimizingAlgorithmTest, GeneratorChoices)
{
	auto set = modernScan();
	ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
	// Baseline for the counts below, which are relative because the scan may bring generators of
	// its own.
	const int before = metadata.numGenerators();
	QuadraticCost alg(set.get());
	// Set before the choice, otherwise the null check below would pass without showing that the
	// choice drops it.
	alg.setOptimizer(std::make_shared<OptimizerNL>(1, 34));
	alg.p_generatorId = std::string(kA);
	EXPECT_EQ(alg.optimizer(), nullptr) << "a choice drops the optimiser";
	EXPECT_EQ(metadata.numGenerators(), before + 2) << "a snapshot first, then the generator";
	ASSERT_NE(metadata.selectedGenerator(), nullptr);
	EXPECT_EQ((*metadata.selectedGenerator())->id(), kA);
	EXPECT_TRUE(dynamic_cast<RelativeGlobalTransformationGenerator&>(**metadata.selectedGenerator())
					.p_transformationSetup->p_useIsoCenterParameters.value());
	// Copied now, because the next choice replaces the key and the test must still look up the old
	// one.
	const std::string keyA = alg.addedGeneratorKey();

	int changes = 0;
	alg.signalParametersChanged.connect(nullptr, [&] { ++changes; });
	// This reference is valid only until the next choice, which removes the generator from the
	// metadata.
	auto& generatorA = dynamic_cast<RelativeGlobalTransformationGenerator&>(**metadata.selectedGenerator());
	generatorA.p_transformationSetup->p_isoCenterOffset = Eigen::Vector3d(1.0, 0.0, 0.0);
	// A lower bound, since one assignment may be signalled more than once.
	EXPECT_GE(changes, 1) << "the generator's changes reach the algorithm's listeners";

	alg.p_generatorId = std::string(kB);
	EXPECT_EQ(metadata.p_generator(keyA), nullptr) << "the first choice's generator is gone";
	// The count was +2; removing the first generator gives +1, and a new snapshot with the second
	// generator gives +3.
	EXPECT_EQ(metadata.numGenerators(), before + 3) << "two snapshots and the second choice";
	EXPECT_EQ((*metadata.selectedGenerator())->id(), kB);

	// A second algorithm choosing the selected kind adds nothing.
	QuadraticCost other(set.get());
	other.p_generatorId = std::string(kB);
	EXPECT_EQ(metadata.numGenerators(), before + 3);
	// An empty key marks that this algorithm added nothing, so the generator still belongs to the
	// first algorithm, which removes it below.
	EXPECT_TRUE(other.addedGeneratorKey().empty());

	// "none" and unknown kinds remove the generator added before and add nothing.
	alg.p_generatorId = std::string("none");
	EXPECT_EQ(metadata.numGenerators(), before + 2);
	EXPECT_TRUE(alg.addedGeneratorKey().empty());
	alg.p_generatorId = std::string(kA);
	// Two snapshots were left after "none"; one more snapshot and the new generator make four.
	EXPECT_EQ(metadata.numGenerators(), before + 4);
	LogRecorder log;
	alg.p_generatorId = std::string("NoSuchGenerator");
	// Only the generator goes; the three snapshots stay.
	EXPECT_EQ(metadata.numGenerators(), before + 3);
	EXPECT_TRUE(log.contains(Log::ERROR, "CT.Factory", "NoSuchGenerator is not a registered type."));
}

TEST_F(GeometryGeneratorOptimizingAlgorithmTest, RunsAndTheirFailures)
{
	// The blocks share this scan, each with its own algorithm. The block that expects no selected
	// generator runs before those that choose one.
	auto set = modernScan();
	{
		// No optimiser: status 1 with the reason.
		LogRecorder log;
		QuadraticCost alg(set.get());
		alg.compute();
		EXPECT_EQ(alg.status(), 1);
		EXPECT_TRUE(log.contains(Log::ERROR, "", "No optimizer to run"));
	}
	{
		// An optimiser but no selected generator: it is set to maximise before the refusal.
		LogRecorder log;
		QuadraticCost alg(set.get());
		auto optimizer = std::make_shared<OptimizerNL>(1, 34);
		alg.setOptimizer(optimizer);
		alg.compute();
		EXPECT_EQ(alg.status(), 1);
		EXPECT_FALSE(optimizer->minimize());
		EXPECT_EQ(optimizer->costFunction(), &alg);
		EXPECT_TRUE(log.contains(Log::ERROR, "", "No generator selected"));
		// No recorded focus means that evaluate was never called.
		EXPECT_TRUE(alg.focus.empty());
	}
	{
		// One run over the selected frames ends at the optimiser's best point.
		QuadraticCost alg(set.get());
		alg.p_generatorId = std::string(kA);
		auto optimizer = std::dynamic_pointer_cast<OptimizerNL>(alg.createDefaultOptimizer());
		ASSERT_NE(optimizer, nullptr);
		EXPECT_EQ(optimizer->initialStep(), 1.0);
		EXPECT_EQ(optimizer->tolerance(), 0.01);
		EXPECT_EQ(optimizer->logging().second, 1);
		// The default tolerance of 0.01 could end the search further from 0.25 than the 1e-3
		// allowed below, so it is tightened.
		optimizer->setTolerance(1e-8);
		alg.setOptimizer(optimizer);
		alg.compute();
		EXPECT_EQ(alg.status(), 0);
		ASSERT_NE(alg.parameterWrapper(), nullptr);
		const int n = alg.parameterWrapper()->dim();
		EXPECT_EQ(n, optimizer->dimension());
		std::vector<double> x(static_cast<size_t>(n), 0.0);
		// Reads the values back from the wrapper, not from the optimiser, which shows that the
		// result was applied to the generator.
		alg.parameterWrapper()->serialize(x.data());
		for (double v : x)
			EXPECT_NEAR(v, 0.25, 1e-3);
	}
	{
		// Frame by frame, with an empty selection: every frame alone, focused; the selection comes back
		// without a signal either way.
		QuadraticCost alg(set.get());
		alg.p_generatorId = std::string(kB);
		alg.p_sequentialMode = true;
		alg.setOptimizer(alg.createDefaultOptimizer());
		ASSERT_NE(alg.optimizer(), nullptr);
		int signals = 0;
		set->signalSelectionChanged.connect(nullptr, [&] { ++signals; });
		// A copy, so it keeps the state from before the run while the set's own selection changes.
		const Selection before = set->selection();
		alg.compute();
		EXPECT_EQ(alg.status(), 0);
		EXPECT_EQ(signals, 0);
		EXPECT_EQ(set->selection().selectedIndices(), before.selectedIndices());
		std::vector<int> frames;
		for (size_t i = 0; i < alg.focus.size(); ++i)
		{
			EXPECT_EQ(alg.selected[i], std::vector<int>{alg.focus[i]});
			// Collapses repeated evaluations of one frame: a focus record of 0, 0, 1, 1, 2 becomes
			// 0, 1, 2. A return to an earlier frame would add another entry and fail the
			// comparison.
			if (frames.empty() || frames.back() != alg.focus[i])
				frames.push_back(alg.focus[i]);
		}
		EXPECT_EQ(frames, (std::vector<int>{0, 1, 2}));
	}
}

TEST_F(GeometryGeneratorOptimizingAlgorithmTest, CancelEndsTheFrameWalk)
{
	auto set = modernScan();
	Progress progress;
	QuadraticCost alg(set.get());
	alg.p_generatorId = std::string(kB);
	alg.p_sequentialMode = true;
	alg.setProgress(&progress);
	alg.setOptimizer(alg.createDefaultOptimizer());
	// Evaluations in frame 0 run undisturbed; the first one in frame 1 cancels through the
	// progress object, which therefore has to be attached before the run.
	alg.cancelAtFrame = 1;
	alg.compute();
	// Cancelling has its own status, apart from 0 for success and 1 for a refused run.
	EXPECT_EQ(alg.status(), 3);
	ASSERT_FALSE(alg.focus.empty());
	EXPECT_EQ(alg.focus.front(), 0);
	EXPECT_EQ(alg.focus.back(), 1) << "frame 2 is not reached";
}
