#include "ct/reconstruction/handlers/MLVolumeInference.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/Selection.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Event = EventHandler::Event;

namespace
{
	/// What the stand-in model does on its next run.
	struct ModelScript
	{
		int frames = 2;		   ///< output frames (-1: no image set in the output)
		int status = Algorithm::Success;
		std::string configPath; ///< the path it was configured with
		Progress* progress = nullptr;
		int runs = 0;
		std::shared_ptr<SharedImage> firstOutput;
	};
	ModelScript script;

	/// Stands in for the model runner of the machine-learning layer: outputs frames holding 40 + frame index.
	class FakeModel : public Algorithm
	{
	public:
		static bool createCompatible(const DataList& data, Algorithm** algorithm)
		{
			if (data.size() != 1 || !data.getImage())
				return false;
			if (algorithm)
				*algorithm = new FakeModel();
			return true;
		}

		void compute() override
		{
			++script.runs;
			script.configPath = configPath.value();
			script.progress = progress();
			// Like a real model, it stops at a cancel of its progress.
			Progress::Task task(progress(), 2, "Inference...");
			task.setCurrentStep(1);
			if (task.wasCanceled())
				return setStatus(Cancelled);
			setStatus(script.status);
		}

		OwningDataList takeOutput() override
		{
			OwningDataList out;
			if (script.frames >= 0)
			{
				auto set = OpTest::makeSet(script.frames, 2, 2, 1, 1, [](int i, int) { return 40.0 + i; });
				script.firstOutput = set->getShared(0);
				out.add(std::move(set));
			}
			return out;
		}

		Parameter<std::string> configPath{"configPath", "", this};
	};

	class MLVolumeInferenceTest : public ::testing::Test
	{
	protected:
		void SetUp() override { script = ModelScript(); }
		void TearDown() override
		{
			if (m_factory)
				FactoryRegistry::get().removeAlgorithmFactory(m_factory);
		}
		void registerModel()
		{
			auto factory = std::make_unique<AlgorithmFactory>("ML", false);
			factory->registerAlgorithm<FakeModel>("MachineLearningModel", "Apply Machine Learning Model");
			m_factory = factory.get();
			FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
		}

		/// Sends the events of a run with three iterations of two subsets.
		static void run(MLVolumeInference& handler, SharedImageSet& x, Progress* progress)
		{
			handler.compute(x, {EventHandler::Start, -1, -1}, progress, Selection());
			for (int i = 0; i < 3; ++i)
			{
				handler.compute(x, {EventHandler::PreIteration, i, -1}, progress, Selection());
				for (int s = 0; s < 2; ++s)
				{
					handler.compute(x, {EventHandler::PreSubIteration, i, s}, progress, Selection());
					handler.compute(x, {EventHandler::PostSubIteration, i, s}, progress, Selection());
				}
				handler.compute(x, {EventHandler::PostIteration, i, -1}, progress, Selection());
			}
			handler.compute(x, {EventHandler::End, -1, -1}, progress, Selection());
		}

		AlgorithmFactory* m_factory = nullptr;
	};
}

TEST_F(MLVolumeInferenceTest, ModelOutputReplacesTheFramesAtTheTarget)
{
	registerModel();
	auto x = OpTest::makeSet(3, 2, 2, 1, 1, [](int, int) { return 1.0; });
	MLVolumeInference handler("/models/denoise.cfg", {EventHandler::PostIteration, 1, -1});
	Progress progress;
	run(handler, *x, &progress);
	EXPECT_EQ(script.runs, 1);
	EXPECT_EQ(script.configPath, "/models/denoise.cfg");
	EXPECT_EQ(script.progress, &progress);
	// Two output frames replace frames 0 and 1; frame 2 stays.
	EXPECT_EQ(OpTest::values(*x, 0), std::vector<double>(4, 40.0));
	EXPECT_EQ(OpTest::values(*x, 1), std::vector<double>(4, 41.0));
	EXPECT_EQ(OpTest::values(*x, 2), std::vector<double>(4, 1.0));
	EXPECT_EQ(x->getShared(0), script.firstOutput) << "shared, not copied";

	// A target that never comes never runs the model.
	MLVolumeInference never("m.cfg", {EventHandler::PostIteration, 7, -1});
	run(never, *x, &progress);
	EXPECT_EQ(script.runs, 1);
}

TEST_F(MLVolumeInferenceTest, FailuresLeaveTheSolutionAsItWas)
{
	struct Case
	{
		const char* name;
		bool registered;
		int frames;
		int status;
		const char* message;
	};
	const std::vector<Case> cases{
		{"no model runner", false, 2, Algorithm::Success,
			"Failed to find 'Apply Machine Learning Model'. Either ML plugin is not registered or data is not compatible."},
		{"no output", true, -1, Algorithm::Success, "Failed to return output from prediction engine."},
		{"failed run", true, 2, Algorithm::Failure, "The machine-learning model failed (status 4)"},
		{"too many frames", true, 4, Algorithm::Success, "The machine-learning model returned 4 frames for a solution of 3"},
	};
	for (const Case& c : cases)
	{
		script = ModelScript();
		script.frames = c.frames;
		script.status = c.status;
		if (c.registered && !m_factory)
			registerModel();
		auto x = OpTest::makeSet(3, 2, 2, 1, 1, [](int, int) { return 1.0; });
		MLVolumeInference handler("m.cfg", {EventHandler::End, -1, -1});
		LogRecorder log;
		run(handler, *x, nullptr);
		EXPECT_TRUE(log.contains(4, "", c.message)) << c.name;
		EXPECT_EQ(log.count(""), 1u) << c.name;
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(OpTest::values(*x, i), std::vector<double>(4, 1.0)) << c.name;
	}
}

namespace
{
	/// Asks for a cancel as soon as a task reaches its step 1.
	class MLVolumeInferenceCanceller : public Progress
	{
	public:
		void onTaskUpdated(const Task* task) override
		{
			if (task && task->currentStep() >= 1)
				cancel();
		}
	};
}

TEST_F(MLVolumeInferenceTest, ACancelledModelRunEndsTheSolveCancelled)
{
	registerModel();
	auto x = OpTest::makeSet(3, 2, 2, 1, 1, [](int, int) { return 1.0; });
	MLVolumeInference handler("m.cfg", {EventHandler::End, -1, -1});
	MLVolumeInferenceCanceller canceller;
	LogRecorder log;
	handler.compute(*x, {EventHandler::End, -1, -1}, &canceller, Selection());
	EXPECT_EQ(script.runs, 1);
	// The solve must not end as a success without the model's step the user stopped.
	EXPECT_EQ(handler.lastStatus(), Status::Cancelled);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(OpTest::values(*x, i), std::vector<double>(4, 1.0));
	// A cancel is the user's decision, not a failure of the model.
	EXPECT_FALSE(log.contains(4, "", "failed"));
}
