/*
 * Drives small test algorithms through the steps an algorithm goes through: creation by
 * createCompatible(), parameters and progress, compute(), status, takeOutput() and deletion. The
 * same classes are used directly, through AlgorithmUtils::execute, through a factory and through a
 * registry, so that ownership and error handling can be compared at each level. Constructions,
 * deletions and calls are counted in a global journal, and a static status can replace the real
 * result of compute(). Both outlive a test, which is why the fixture resets them before each one.
 */
#include "host/lib/Algorithm.h"

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/IoAlgorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace Ostrelan;

namespace
{
	// Records how the algorithms of these tests were driven and destroyed.
	struct Journal
	{
		int created = 0;
		int destroyed = 0;
		int progressSet = 0;
		std::vector<std::string> calls;
	};
	// Global because execute() creates and deletes the algorithm itself: the counts must still be
	// readable when the object is gone.
	Journal g_journal;

	// Doubles every image of one input set; refuses anything but exactly one non-empty image set.
	class DoublingAlgorithm : public Algorithm
	{
	public:
		explicit DoublingAlgorithm(SharedImageSet* input)
			: m_input(input)
		{
			++g_journal.created;
			// The assignment goes through the parameter, so running this action also emits
			// signalParametersChanged.
			registerAction("reset", "Reset", [this]() {
				p_factor = 2.0;
				return Success;
			});
			registerAction("fail", "Fail", &DoublingAlgorithm::failingStep);
		}
		~DoublingAlgorithm() override { ++g_journal.destroyed; }

		// With a null second argument this only answers whether the data fit. Otherwise the caller
		// receives a new object through the pointer and owns it. The pixel type is not looked at
		// here but in compute(), so an int image passes this test and fails later with
		// InvalidInput.
		static bool createCompatible(const DataList& data, Algorithm** a)
		{
			if (data.size() != 1 || !data.getImage())
				return false;
			if (a)
				*a = new DoublingAlgorithm(data.getImage());
			return true;
		}

		void compute() override
		{
			g_journal.calls.push_back("compute");
			setStatus(Running);
			// The forced status ends the run before the input is read, so no output exists
			// afterwards, whatever the status says.
			if (forcedStatus)
			{
				setStatus(*forcedStatus);
				return;
			}
			// Only frame 0 is read, and the cast gives null for a pixel type other than float.
			auto* in = dynamic_cast<TypedImage<float>*>(m_input->mem(0));
			if (!in)
			{
				setStatus(InvalidInput);
				return;
			}
			// The factor is applied to a clone, which leaves the values of the input as they were.
			auto out = in->cloneTyped();
			for (size_t i = 0; i < out->size(); ++i)
				(*out)[i] *= float(p_factor.value());
			m_output = std::make_unique<SharedImageSet>(std::move(out));
			setStatus(Success);
			// Emitted last, when output and status are in place, so that a connected slot can
			// already call takeOutput().
			signalOutputChanged.emitSignal();
		}

		OwningDataList takeOutput() override
		{
			OwningDataList list;
			// Moving leaves m_output null. A second call therefore skips this and returns an empty
			// list.
			if (m_output)
				list.add(std::move(m_output));
			return list;
		}

		void setProgress(Progress* p) override
		{
			// Counts the call, then forwards it, so the base class still gets the progress object.
			++g_journal.progressSet;
			Algorithm::setProgress(p);
		}

		Status failingStep() { return Error; }

		// Static because a test cannot reach the instance that execute() creates before compute()
		// runs.
		static std::optional<int> forcedStatus;
		// The name is the key under which a value in Properties reaches this parameter, as with
		// "factor" = 3.0 in the execute test.
		Parameter<double> p_factor{"factor", 2.0, this};

	private:
		// Not owned: the input set has to live until compute() has run.
		SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
	};
	std::optional<int> DoublingAlgorithm::forcedStatus;

	// Packs the values into a single frame, one row high and as wide as the list is long.
	std::unique_ptr<SharedImageSet> floatSet(std::vector<float> values)
	{
		auto image = TypedImage<float>::create(int(values.size()), 1);
		for (size_t i = 0; i < values.size(); ++i)
			(*image)[i] = values[i];
		return std::make_unique<SharedImageSet>(std::move(image));
	}

	class AlgorithmFramework : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			g_journal = Journal();
			DoublingAlgorithm::forcedStatus.reset();
		}
	};
}

TEST_F(AlgorithmFramework, StatusRulesAndTakeOutputOwnership)
{
	auto input = floatSet({1, 2, 3});
	DataList data({input.get()});
	Algorithm* created = nullptr;
	ASSERT_TRUE(DoublingAlgorithm::createCompatible(data, &created));
	// createCompatible() hands out a raw pointer, so ownership is taken before the next check can
	// leave the test.
	std::unique_ptr<Algorithm> algorithm(created);
	EXPECT_EQ(algorithm->status(), Algorithm::Unknown);

	int outputChanged = 0;
	algorithm->signalOutputChanged.connect(nullptr, [&]() { ++outputChanged; });
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_EQ(outputChanged, 1);

	OwningDataList out = algorithm->takeOutput();
	ASSERT_EQ(out.size(), 1);
	std::unique_ptr<SharedImageSet> result = out.extractFirstImage();
	ASSERT_TRUE(result);
	auto* typed = dynamic_cast<TypedImage<float>*>(result->mem(0));
	ASSERT_TRUE(typed);
	EXPECT_EQ((*typed)[2], 6.0f);
	// The output was handed over: a second call hands over nothing, and the result outlives the algorithm.
	EXPECT_EQ(algorithm->takeOutput().size(), 0);
	// Deletes the algorithm while typed still points into the extracted set, so the next read
	// proves that the set does not depend on it.
	algorithm.reset();
	EXPECT_EQ((*typed)[0], 2.0f);

	// Inputs that do not fit: 2.
	auto ints = std::make_unique<SharedImageSet>(TypedImage<int>::create(2, 1));
	DataList intData({ints.get()});
	// Accepted although the pixels are int: one image set is present, and that is all
	// createCompatible() asks for.
	ASSERT_TRUE(DoublingAlgorithm::createCompatible(intData, &created));
	algorithm.reset(created);
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::InvalidInput);
	EXPECT_EQ(algorithm->takeOutput().size(), 0);

	// No algorithm for two inputs, and the test alone creates nothing.
	DataList two({input.get(), ints.get()});
	EXPECT_FALSE(DoublingAlgorithm::createCompatible(two, nullptr));
	EXPECT_TRUE(DoublingAlgorithm::createCompatible(data, nullptr));
}

TEST_F(AlgorithmFramework, ActionsParametersAndDataDeletion)
{
	auto input = floatSet({1});
	DoublingAlgorithm algorithm(input.get());
	// Both actions come from the constructor and are listed in the order of their registration.
	ASSERT_EQ(algorithm.actions().size(), 2u);
	EXPECT_EQ(algorithm.actions()[0].id, "reset");
	EXPECT_EQ(algorithm.actions()[1].label, "Fail");

	int parametersChanged = 0;
	algorithm.signalParametersChanged.connect(nullptr, [&]() { ++parametersChanged; });
	algorithm.p_factor = 5.0;
	EXPECT_EQ(parametersChanged, 1);
	EXPECT_EQ(algorithm.runAction("reset"), Algorithm::Success);
	EXPECT_EQ(algorithm.p_factor.value(), 2.0);
	// One change from the assignment of 5.0 and one from the reset action, which assigns 2.0.
	EXPECT_EQ(parametersChanged, 2);
	EXPECT_EQ(algorithm.runAction("fail"), Algorithm::Error);

	LogRecorder rec(0);
	EXPECT_EQ(algorithm.runAction("nothing"), Algorithm::Error);
	// The id is taken, so the new action is refused and "reset" still runs the first one, which
	// returns Success. This refusal and the unknown id above make the two messages counted below.
	algorithm.registerAction("reset", "Again", []() { return Algorithm::Error; });
	EXPECT_EQ(algorithm.actions().size(), 2u);
	EXPECT_EQ(algorithm.runAction("reset"), Algorithm::Success);
	EXPECT_EQ(rec.count("Algorithm"), 2u);

	// An algorithm does not survive the deletion of the data it was made on.
	DataList data({input.get()});
	// The algorithm was constructed directly, so the test itself records the data it came from.
	// survivesDataDeletion() then answers false for a set in that list and true for another one.
	algorithm.setFactoryInfo(Algorithm::FactoryInfo("X.Doubling", "Doubling", data));
	EXPECT_FALSE(algorithm.survivesDataDeletion(input.get()));
	auto other = floatSet({1});
	EXPECT_TRUE(algorithm.survivesDataDeletion(other.get()));
}

TEST_F(AlgorithmFramework, ExecuteRunsTheSequenceAndReportsFailures)
{
	auto input = floatSet({1, 2});
	DataList data({input.get()});
	Properties parameters;
	parameters.setParam("factor", 3.0);
	Progress progress;

	// The factor from the Properties replaces the default of 2, so the second value becomes 2 * 3
	// = 6.
	auto result = AlgorithmUtils::execute<DoublingAlgorithm>(data, parameters, &progress);
	ASSERT_TRUE(result.has_value());
	auto set = result->extractFirstImage();
	ASSERT_TRUE(set);
	EXPECT_EQ(dynamic_cast<TypedImage<float>*>(set->mem(0))->operator[](1), 6.0f);
	EXPECT_EQ(g_journal.progressSet, 1);
	EXPECT_EQ(g_journal.created, 1);
	// The algorithm is already deleted here while its output is still in use.
	EXPECT_EQ(g_journal.destroyed, 1);

	// A null progress is not handed over; status -1 counts as success.
	DoublingAlgorithm::forcedStatus = -1;
	result = AlgorithmUtils::execute<DoublingAlgorithm>(data, parameters, nullptr);
	// A value is returned although the forced status ended compute() before any output was made:
	// the status decides about success, not the presence of an output.
	EXPECT_TRUE(result.has_value());
	// Still 1 from the first run, since the null pointer of this run caused no call of
	// setProgress().
	EXPECT_EQ(g_journal.progressSet, 1);
	EXPECT_EQ(g_journal.destroyed, 2);

	// Any other status: empty result, one message, algorithm deleted.
	LogRecorder rec(0);
	DoublingAlgorithm::forcedStatus = 4;
	result = AlgorithmUtils::execute<DoublingAlgorithm>(data, parameters, nullptr);
	EXPECT_FALSE(result.has_value());
	EXPECT_TRUE(rec.contains(4, "AlgorithmUtils", "Execution of algorithm failed, returned status code: 4"));
	EXPECT_EQ(g_journal.destroyed, 3);

	// Incompatible input: empty result and the other message; nothing was created.
	DataList none;
	result = AlgorithmUtils::execute<DoublingAlgorithm>(none, parameters, nullptr);
	EXPECT_FALSE(result.has_value());
	EXPECT_TRUE(rec.contains(4, "AlgorithmUtils", "Called execute with incompatible input data list."));
	// The three runs before this one created one algorithm each, and the empty list added none.
	EXPECT_EQ(g_journal.created, 3);
	EXPECT_EQ(rec.count("AlgorithmUtils"), 2u);
}

namespace
{
	// Can throw at two points: in createCompatible() when given two inputs, and in compute() on
	// each call. The counters show whether the object was still deleted.
	class ThrowingAlgorithm : public Algorithm
	{
	public:
		ThrowingAlgorithm() { ++g_journal.created; }
		~ThrowingAlgorithm() override { ++g_journal.destroyed; }
		static bool createCompatible(const DataList& data, Algorithm** a)
		{
			// Thrown before the allocation, so no object exists at that moment. Any other number
			// of inputs is accepted, including none.
			if (data.size() == 2)
				throw std::runtime_error("bad data");
			if (a)
				*a = new ThrowingAlgorithm();
			return true;
		}
		void compute() override { throw std::runtime_error("compute failed"); }
	};

	// Accepts only an empty list, since a loader starts without data. compute() opens no file: the
	// tests need just the extension list, the location and the status.
	class TextLoader : public IoAlgorithm
	{
	public:
		TextLoader()
			: IoAlgorithm(Load, File)
		{
		}
		static bool createCompatible(const DataList& data, Algorithm** a)
		{
			if (data.size() != 0)
				return false;
			if (a)
				*a = new TextLoader();
			return true;
		}
		void compute() override { setStatus(Success); }
		std::vector<std::string> supportedFileExtensions() const override { return {"txt"}; }
		Parameter<int> p_verbosity{"verbosity", 0, this};
	};

	// Registers under the prefix "T", which gives ids such as "T.Doubling". The constructor
	// registers that name twice on purpose.
	class TestFactory : public AlgorithmFactory
	{
	public:
		TestFactory()
			: AlgorithmFactory("T", true)
		{
			registerAlgorithm<DoublingAlgorithm>("Doubling", "Test;Math;Doubling");
			Properties preset;
			preset.setParam("factor", 7.0);
			// Refused with a warning because the name is taken. The preset of 7 makes the entries
			// distinguishable: an instance with factor 2 comes from the first registration.
			registerAlgorithm<DoublingAlgorithm>("Doubling", "Duplicate", 0, preset);
			registerAlgorithm<ThrowingAlgorithm>("Throwing", "Throwing");
			registerAlgorithm<TextLoader>("TextLoader", "IO;Text Loader", 3);
		}
	};
}

TEST_F(AlgorithmFramework, ExecuteDeletesTheAlgorithmWhenComputeThrows)
{
	// An empty list does not make createCompatible() throw, so the exception below comes from
	// compute().
	DataList one;
	EXPECT_THROW(AlgorithmUtils::execute<ThrowingAlgorithm>(one, Properties(), nullptr), std::runtime_error);
	EXPECT_EQ(g_journal.created, 1);
	// The exception leaves execute(), yet the algorithm was deleted on the way out.
	EXPECT_EQ(g_journal.destroyed, 1);
}

TEST_F(AlgorithmFramework, FactoryRegistersDescribesAndCreates)
{
	// The recorder has to exist before the factory, whose constructor already logs the duplicate.
	LogRecorder rec(0);
	TestFactory factory;
	EXPECT_TRUE(rec.contains(3, "AlgorithmFactory", "Algorithm already registered: T.Doubling"));
	EXPECT_EQ(rec.count("AlgorithmFactory"), 1u);

	const auto& all = factory.algorithmDescriptors();
	// Four registrations less the refused duplicate.
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[0].id, "T.Doubling");
	EXPECT_EQ(all[0].name, "Test;Math;Doubling");
	EXPECT_FALSE(all[0].io);
	EXPECT_EQ(all[1].id, "T.Throwing");
	EXPECT_TRUE(all[2].io);
	EXPECT_EQ(all[2].flags, 3);
	ASSERT_EQ(factory.ioAlgorithmDescriptors().size(), 1u);
	EXPECT_EQ(factory.algorithmId<DoublingAlgorithm>(), "T.Doubling");
	EXPECT_EQ(factory.algorithmId<int>(), "");
	// With true as second argument the name is matched without the "T." prefix, and the address
	// shows that the descriptor itself is returned rather than a copy. Without the flag the short
	// name finds nothing.
	EXPECT_EQ(factory.algorithmDescriptor("Doubling", true), &all[0]);
	EXPECT_EQ(factory.algorithmDescriptor("Doubling"), nullptr);

	auto input = floatSet({1});
	DataList data({input.get()});
	// Doubling and Throwing accept one image set, while TextLoader wants an empty list.
	ASSERT_EQ(factory.compatibleDescriptors(data).size(), 2u);
	// The first registration (without preset) was kept; the creator records where the algorithm came from.
	auto algorithm = factory.instantiateAlgorithm("T.Doubling", data);
	ASSERT_TRUE(algorithm);
	EXPECT_EQ(static_cast<DoublingAlgorithm*>(algorithm.get())->p_factor.value(), 2.0);
	EXPECT_EQ(algorithm->factoryInfo().id, "T.Doubling");
	// The last part of the menu path "Test;Math;Doubling".
	EXPECT_EQ(algorithm->factoryInfo().name, "Doubling");
	ASSERT_EQ(algorithm->factoryInfo().data.size(), 1u);
	EXPECT_EQ(algorithm->factoryInfo().data[0], input.get());
	EXPECT_FALSE(factory.instantiateAlgorithm("T.Doubling", DataList()));
	EXPECT_FALSE(factory.instantiateAlgorithm("T.Nothing", data));

	// A throwing createCompatible is logged with the menu path and leaves the entry usable.
	rec.clear();
	// The same set listed twice is enough, as createCompatible() looks only at the size of the
	// list.
	DataList two({input.get(), input.get()});
	EXPECT_FALSE(factory.instantiateAlgorithm("T.Throwing", two));
	EXPECT_TRUE(rec.contains(4, "", "Cannot create algorithm Throwing: bad data"));
	EXPECT_TRUE(factory.instantiateAlgorithm("T.Throwing", data));
}

TEST_F(AlgorithmFramework, IoAlgorithmsTakeGlobalSettingsAndCheckLocations)
{
	TestFactory factory;
	// The global settings are applied while the loader is created, so they must be set before.
	// They are cleared straight afterwards, ahead of the first assertion, because they are shared
	// state that would otherwise reach later tests.
	IoAlgorithm::globalSettings().setParam("verbosity", 4);
	auto io = factory.instantiateIoAlgorithm("T.TextLoader", DataList());
	IoAlgorithm::globalSettings().clear();
	ASSERT_TRUE(io);
	EXPECT_EQ(static_cast<TextLoader*>(io.get())->p_verbosity.value(), 4);
	EXPECT_EQ(io->factoryInfo().name, "Text Loader");
	EXPECT_FALSE(factory.instantiateIoAlgorithm("T.Doubling", DataList()));

	const auto dir = std::filesystem::path(OSTRELAN_BINARY_DIR) / "io_algorithm_test";
	std::filesystem::create_directories(dir);
	// The temporary stream closes at the end of the statement, so the file is complete when
	// canLoad() looks at it.
	std::ofstream(dir / "a.TXT") << "x";
	std::ofstream(dir / "a.raw") << "x";
	// The loader lists "txt" in lower case, so the extension is compared without regard to case.
	EXPECT_TRUE(io->canLoad((dir / "a.TXT").string()));
	EXPECT_FALSE(io->canLoad((dir / "a.raw").string()));
	// A matching extension is not enough: the file has to exist, and a directory is refused as
	// well.
	EXPECT_FALSE(io->canLoad((dir / "missing.txt").string()));
	EXPECT_FALSE(io->canLoad(dir.string()));
	EXPECT_EQ(factory.compatibleIoDescriptors((dir / "a.TXT").string()).size(), 1u);
	io->setLocation("here");
	EXPECT_EQ(io->location(), "here");
	EXPECT_FALSE(io->fail());
	io->setStatus(Algorithm::Error);
	EXPECT_TRUE(io->fail());
}

TEST_F(AlgorithmFramework, RegistryFindsAlgorithmsAcrossFactories)
{
	FactoryRegistry registry;
	auto factory = std::make_unique<TestFactory>();
	// Kept because the registry takes over the factory, and removal needs its address to name it.
	const AlgorithmFactory* raw = factory.get();
	registry.addAlgorithmFactory(std::move(factory));
	auto input = floatSet({1});
	DataList data({input.get()});
	EXPECT_TRUE(registry.instantiateAlgorithm("T.Doubling", data));
	EXPECT_FALSE(registry.instantiateAlgorithm("ML.MachineLearningModel", data));
	EXPECT_TRUE(registry.removeAlgorithmFactory(raw));
	EXPECT_FALSE(registry.instantiateAlgorithm("T.Doubling", data));
}
