/*
 * Tests the decorator that gives an algorithm an embedded reconstruction, using two minimal
 * subclasses over different algorithm bases. The tests follow what passes between the outer
 * algorithm and the embedded one: projections, settings, change signals, progress and the question
 * of whether deleted data matters. With empty projections there is no embedded reconstruction, and
 * the same calls have to work without it. Tests that ask for the volume first replace the default
 * grid with a small one.
 */
#include "ct/reconstruction/frontend/AlgorithmReconstructionDecorator.h"

#include "ct/reconstruction/fdk/FDK.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::FrontEndTest;

namespace AlgorithmReconstructionDecoratorTest
{
	namespace
	{
		/// The least a derived algorithm adds: a compute of its own.
		class PlainDecorator : public AlgorithmReconstructionDecorator<Algorithm>
		{
		public:
			using AlgorithmReconstructionDecorator<Algorithm>::AlgorithmReconstructionDecorator;
			void compute() override {}
			// Stands for a derived algorithm's own setting, which has to be stored next to the
			// block of the embedded reconstruction.
			Parameter<int> p_own{"ownKey", 3, this};
		};

		// Shows that embedding works over the optimizing base as well. The overrides return
		// placeholders because the tests only inspect the embedded reconstruction and never
		// optimize.
		class OptimizingDecorator : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>
		{
		public:
			using AlgorithmReconstructionDecorator<OptimizingAlgorithm>::AlgorithmReconstructionDecorator;
			void compute() override {}
			double evaluate(int, const double*, double*) override { return 0.0; }

		protected:
			std::shared_ptr<Optimizer> createDefaultOptimizer() const override { return nullptr; }
		};

		std::unique_ptr<SharedImageSet> projections()
		{
			ScanFixture::CircularScan scan;
			scan.frames = 4;
			scan.width = scan.height = 8;
			return scan.makeProjections();
		}

		/// A grid small enough for the tests' GPU images.
		ImageDescriptorWorld smallGrid()
		{
			ImageDescriptor d(PixelType::Float, 8, 8, 8, 1);
			// Eight voxels of spacing 2 give an extent of 16 along each axis.
			d.setSpacing(Eigen::Vector3d::Constant(2.0), true);
			return ImageDescriptorWorld(d);
		}

		bool hasAttribute(const Properties& block, const std::string& name, const std::string& value)
		{
			for (const auto& [n, v] : block.attributes())
				if (n == name && v == value)
					return true;
			return false;
		}

		class AlgorithmReconstructionDecoratorTest : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				// A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on
				// without a context.
				ASSERT_TRUE(GL::hasCurrentContext());
				ensureRegistries();
			}
		};
	}

	TEST_F(AlgorithmReconstructionDecoratorTest, EmbedsAFilteredBackprojection)
	{
		auto set = projections();
		PlainDecorator plain(*set);
		// Ownership of this set passes to the decorator, whereas plain only refers to a set that
		// the test keeps; both ways of construction are covered.
		OptimizingDecorator optimizing(projections());
		// The casts give the braced list a single element type, which the range-based loop cannot
		// deduce from pointers to two different classes.
		for (AlgorithmReconstructionDecoratorInterface* decorator :
			{static_cast<AlgorithmReconstructionDecoratorInterface*>(&plain), static_cast<AlgorithmReconstructionDecoratorInterface*>(&optimizing)})
		{
			ReconstructionAlgorithm* embedded = decorator->getReconAlgorithm();
			ASSERT_NE(embedded, nullptr);
			EXPECT_EQ(embedded->p_problem.value(), "LeastSquaresProblem");
			EXPECT_EQ(embedded->p_solver.value(), "FDK");
			auto* fdk = dynamic_cast<FDK*>(embedded->solver());
			ASSERT_NE(fdk, nullptr);
			EXPECT_EQ(fdk->subsetSize.value(), 100);
			EXPECT_EQ(embedded->volumeDescriptor().dimensions(), Eigen::Vector3i(512, 512, 512));
			// The default grid has 512³, about 134 million, voxels. It is replaced by 8³ = 512
			// before the volume is asked for.
			embedded->setVolumeDescriptor(smallGrid(), false);
			ASSERT_NE(embedded->reconstruction(), nullptr);
			EXPECT_EQ(embedded->reconstruction()->size(), 1);
		}
		EXPECT_EQ(&plain.getReconAlgorithm()->measurements(), set.get());
	}

	TEST_F(AlgorithmReconstructionDecoratorTest, EmptyProjectionsGiveNoEmbeddedReconstruction)
	{
		SharedImageSet empty;
		LogRecorder log;
		PlainDecorator decorator(empty);
		EXPECT_EQ(decorator.getReconAlgorithm(), nullptr);
		EXPECT_TRUE(log.contains(4, "", "Invalid cone-beam data configuration"));
		EXPECT_EQ(log.count(""), 1u);
		// Settings and progress work without it.
		Properties settings;
		decorator.configuration(&settings);
		EXPECT_EQ(settings.subProperties("reconAlgorithm"), nullptr);
		// The settings just written hold no "reconAlgorithm" block, so this also covers reading
		// settings that lack it.
		decorator.configure(&settings);
		Progress progress;
		decorator.setProgress(&progress);
		EXPECT_EQ(decorator.progress(), &progress);
	}

	TEST_F(AlgorithmReconstructionDecoratorTest, SettingsOfTheEmbeddedReconstructionAreStoredHidden)
	{
		auto set = projections();
		PlainDecorator first(*set);
		int changes = 0;
		// The first parameter is the one standing for the embedded reconstruction; p_own belongs
		// to the derived class and is constructed after the base's members.
		first.parameters().front()->signalValueChanged.connect(nullptr, [&] { ++changes; });
		// Differs from the default "FDK", so finding it in the second decorator later proves that
		// it came from the settings. One assignment may signal more than once, hence the check for
		// at least one change.
		first.getReconAlgorithm()->p_solver = std::string(kAnyProblem);
		EXPECT_GE(changes, 1) << "a change of the embedded reconstruction is a change of \"reconAlgorithm\"";

		Properties settings;
		first.configuration(&settings);
		const Properties* block = settings.subProperties("reconAlgorithm");
		ASSERT_NE(block, nullptr);
		EXPECT_TRUE(hasAttribute(*block, "doNotDeleteIfEmpty", "1"));
		EXPECT_TRUE(hasAttribute(*block, "hidden", "true"));
		for (const char* key : {"problem", "solver"})
			EXPECT_TRUE(block->contains(key)) << key;
		for (const char* sub : {"OptimizationProblem", "VolumeDescriptor", "ROIVolumeDescriptor"})
			EXPECT_NE(block->subProperties(sub), nullptr) << sub;
		EXPECT_TRUE(settings.contains("ownKey"));

		PlainDecorator second(*set);
		second.configure(&settings);
		EXPECT_EQ(second.getReconAlgorithm()->p_problem.value(), "LeastSquaresProblem");
		EXPECT_EQ(second.getReconAlgorithm()->p_solver.value(), kAnyProblem);
		ASSERT_NE(second.getReconAlgorithm()->solver(), nullptr);
	}

	TEST_F(AlgorithmReconstructionDecoratorTest, ProgressAndDataDeletionReachTheEmbeddedReconstruction)
	{
		auto set = projections();
		PlainDecorator decorator(*set);
		Progress progress;
		decorator.setProgress(&progress);
		EXPECT_EQ(decorator.progress(), &progress);
		EXPECT_EQ(decorator.getReconAlgorithm()->progress(), &progress);

		decorator.getReconAlgorithm()->setVolumeDescriptor(smallGrid(), false);
		// Deleting the embedded reconstruction's own volume affects the decorator, while an
		// unrelated set does not.
		EXPECT_FALSE(decorator.survivesDataDeletion(decorator.getReconAlgorithm()->reconstruction()));
		SharedImageSet other;
		EXPECT_TRUE(decorator.survivesDataDeletion(&other));
		// progress is declared after decorator and so destroyed before it; taking the pointer back
		// keeps the decorator from holding a dangling one.
		decorator.setProgress(nullptr);
	}
}
