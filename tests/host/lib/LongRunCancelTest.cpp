// Long image operations report their work in several steps and honour a Cancel at the next step: the run
// ends with status Cancelled, hands nothing over and leaves its input as it was.

#include "host/lib/BakeDeformationAlgorithm.h"
#include "host/lib/Deformation.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/Progress.h"
#include "host/lib/Radon2D.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// Records the position of every update and cancels once a task has reached cancelAt steps (0: never).
	class CancellingProgress : public Progress
	{
	public:
		void onTaskUpdated(const Task* task) override
		{
			fractions.push_back(task->fraction());
			if (cancelAt > 0 && task->currentStep() >= cancelAt)
			{
				if (!wasCanceled())
					stepsAtCancel = task->currentStep();
				cancel();
			}
			lastStep = task->currentStep();
			steps = task->numSteps();
		}
		int cancelAt = 0;
		int stepsAtCancel = -1;
		int lastStep = 0;
		int steps = 0;
		std::vector<double> fractions;
	};

	/// Raw bytes of every frame, to tell whether a set was changed.
	std::vector<std::vector<char>> bytesOf(const SharedImageSet& set)
	{
		std::vector<std::vector<char>> all;
		for (int i = 0; i < set.size(); ++i)
		{
			const MemImage* mem = set.mem(i);
			const char* p = static_cast<const char*>(mem->data());
			all.emplace_back(p, p + mem->byteSize());
		}
		return all;
	}

	std::unique_ptr<SharedImageSet> setOf(PixelType type, int w, int h, int slices, int frames)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
		{
			ImageDescriptor d(type, w, h, slices, 1);
			auto mem = MemImage::create(d);
			for (int z = 0; z < slices; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
						storeOriginal(*mem, d.index(x, y, z), (x * 7 + y * 3 + z * 5 + f) % 11 > 7 ? 200.0 : 10.0 + x);
			set->add(std::shared_ptr<SharedImage>(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)))));
		}
		return set;
	}

	struct Shift : Deformation
	{
		Eigen::Vector3d displacement(const Eigen::Vector3d& p) const override { return {0.3 + 0.01 * p.y(), -0.4, 0.0}; }
	};

	/// One run of an operation on a fresh input: its status, and whether the input is byte for byte what it
	/// was and nothing was handed over.
	struct Outcome
	{
		int status = -1;
		bool untouched = false;
	};

	struct Row
	{
		std::string name;
		std::function<Outcome(Progress*)> run;
	};

	Outcome resample(Progress* progress)
	{
		// One volume, 48 target slices: a single frame must still move the bar.
		auto set = setOf(PixelType::Float, 12, 12, 24, 1);
		const auto before = bytesOf(*set);
		ImageResamplingAlgorithm algorithm(set.get());
		algorithm.p_resamplingMode = ImageResamplingAlgorithm::TargetSpacing;
		algorithm.p_targetSpacing = Eigen::Vector3d(0.5, 0.5, 0.5);
		algorithm.p_createNewImage = false;
		algorithm.setProgress(progress);
		algorithm.compute();
		return {algorithm.status(), set->size() == 1 && set->get(0)->descriptor().slices == 24 && bytesOf(*set) == before &&
										algorithm.takeOutput().empty()};
	}

	Outcome close(Progress* progress)
	{
		auto set = setOf(PixelType::UByte, 16, 16, 12, 2);
		const auto before = bytesOf(*set);
		MorphologicalOperationsAlgorithm algorithm(set.get());
		algorithm.setOpMode(MorphologicalOperationsAlgorithm::Closing);
		algorithm.setOpSize(3);
		algorithm.setProgress(progress);
		algorithm.compute();
		return {algorithm.status(), bytesOf(*set) == before && algorithm.takeOutput().empty()};
	}

	Outcome radon(Progress* progress)
	{
		auto set = setOf(PixelType::Float, 20, 20, 1, 2);
		const auto before = bytesOf(*set);
		Radon2D transform;
		transform.setProgress(progress);
		const std::unique_ptr<SharedImageSet> sinograms = transform.forward(*set, 0.0f, 180.0f, 2.0f);
		return {transform.status(), bytesOf(*set) == before && !sinograms};
	}

	Outcome bake(Progress* progress)
	{
		auto set = setOf(PixelType::Float, 24, 20, 1, 4);
		for (int i = 0; i < set->size(); ++i)
			set->get(i)->setDeformation(std::make_shared<Shift>());
		const auto before = bytesOf(*set);
		auto masks = setOf(PixelType::UByte, 3, 3, 1, 1);
		const auto masksBefore = bytesOf(*masks);
		BakeDeformationAlgorithm algorithm(*set, masks.get());
		algorithm.setProgress(progress);
		algorithm.compute();
		return {algorithm.status(), bytesOf(*set) == before && bytesOf(*masks) == masksBefore && algorithm.takeOutput().empty()};
	}

	const std::vector<Row>& rows()
	{
		static const std::vector<Row> table = {
			{"resampling a volume in place", resample},
			{"closing volumes in place", close},
			{"Radon transform of two frames", radon},
			{"baking the deformations of four frames", bake},
		};
		return table;
	}
}

TEST(LongRunCancel, ARunToTheEndReportsSeveralStepsInOrder)
{
	for (const Row& row : rows())
	{
		SCOPED_TRACE(row.name);
		CancellingProgress progress;
		const Outcome outcome = row.run(&progress);
		EXPECT_EQ(outcome.status, Algorithm::Success);
		EXPECT_GT(progress.steps, 1);
		EXPECT_EQ(progress.lastStep, progress.steps);
		ASSERT_GT(progress.fractions.size(), 1u);
		for (size_t i = 1; i < progress.fractions.size(); ++i)
			EXPECT_GE(progress.fractions[i], progress.fractions[i - 1]) << i;
		EXPECT_DOUBLE_EQ(progress.fractions.back(), 1.0);
	}
}

TEST(LongRunCancel, ACancelAfterTheFirstStepEndsTheRunThereAndLeavesTheInput)
{
	for (const Row& row : rows())
	{
		SCOPED_TRACE(row.name);
		CancellingProgress progress;
		progress.cancelAt = 1;
		const Outcome outcome = row.run(&progress);
		EXPECT_EQ(outcome.status, Algorithm::Cancelled);
		EXPECT_TRUE(outcome.untouched);
		// The step that saw the Cancel is the last one taken, well before the end.
		EXPECT_EQ(progress.lastStep, progress.stepsAtCancel);
		EXPECT_LT(progress.lastStep, progress.steps);
	}
}
