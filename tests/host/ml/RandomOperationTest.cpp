/*
 * Tests an operation wrapper that, on every call, draws a number and runs its wrapped operation
 * only if the number does not exceed a probability. Inner counts its runs, RandomInner writes one
 * fresh draw into the wrapped gain before each hit, and ChoiceRandom records which element the
 * default randomisation picks. Because wrapper and reference generators start from the same seed,
 * hits and drawn values can be predicted exactly, as long as the order of draws stays the same.
 * The other tests cover how keys, fields, device and seed reach the wrapped side, and what happens
 * with no wrapped operation or after a move.
 */
#include "host/core/Log.h"
#include "host/core/RandomGenerator.h"
#include "host/ml/AdvancedParameter.h"
#include "host/ml/RandomOperation.h"

#include <gtest/gtest.h>

#include <set>

using namespace Ostrelan;
using namespace Ostrelan::ML;

namespace
{
	/// A parameter that remembers the keys of every tree it was asked to read.
	class SpyParameter : public AdvancedParameter<double>
	{
	public:
		using AdvancedParameter<double>::AdvancedParameter;
		// The keys are recorded before the base class reads them. A null tree is passed on without
		// a record, so seen.back() is the last real tree.
		void configure(const Properties* properties) override
		{
			if (properties)
			{
				auto names = properties->paramNames();
				seen.push_back(std::set<std::string>(names.begin(), names.end()));
			}
			AdvancedParameter<double>::configure(properties);
		}
		std::vector<std::set<std::string>> seen;
	};

	/// The wrapped operation: a required "gain", a key shared with the wrapper, and a record of its runs.
	class Inner : public Operation
	{
	public:
		Inner()
			: Operation("InnerOperation", Everything)
		{
		}
		bool configure(const Properties& properties) override
		{
			// Gives the tests a way to make the wrapped side fail on demand: with this key it
			// returns false before any of its parameters are read.
			if (properties.contains("refuse"))
				return false;
			return Operation::configure(properties);
		}
		bool doesNotModifyInput() const override { return true; }
		void process(DataItem& item) override
		{
			++runs;
			Operation::process(item);
		}
		AdvancedParameter<double> p_gain{"gain", 1.0, this, ParamRequired::Yes};
		SpyParameter p_shared{"shared", 0.0, this, ParamRequired::No};
		int runs = 0;
	};

	/// Draws one double per hit for the wrapped "gain".
	class RandomInner : public RandomOperation<Inner>
	{
	public:
		RandomInner()
			: RandomOperation<Inner>("RandomInnerOperation", std::make_unique<Inner>(), 1.0)
		{
			// Marks the wrapped gain as randomised. ConfigureRoutesKeysToEachSide depends on this:
			// gain is declared as required, yet a tree without it must still be accepted.
			setRandomizedParameters({&m_operation->p_gain});
		}
		void randomizeOperation(const DataItem&) override
		{
			// Exactly one double is drawn per hit. The replay test repeats this draw on its own
			// generator, so an additional draw here would shift all later hit decisions.
			const double v = randomGenerator().getUniformReal<double>(0.0, 1.0);
			m_operation->p_gain = v;
			// Kept so that tests can compare the whole sequence and the value last written to the
			// gain.
			drawn.push_back(v);
		}
		SpyParameter p_gainRange{"gain_range", 0.5, this, ParamRequired::No};
		SpyParameter p_shared{"shared", 0.0, this, ParamRequired::No};
		std::vector<double> drawn;
	};

	/// Records the element the default choice hands to the per-element hook.
	class ChoiceRandom : public RandomOperation<Inner>
	{
	public:
		ChoiceRandom()
			: RandomOperation<Inner>("ChoiceRandom", std::make_unique<Inner>(), 1.0)
		{
		}
		using RandomOperation<Inner>::randomizeOperation;
		// Overriding this overload alone would hide the one taking a DataItem, which ElementChoice
		// calls; the using declaration above keeps both visible.
		void randomizeOperation(const DataElement* element) override
		{
			chosen = element;
			++calls;
		}
		const DataElement* chosen = nullptr;
		int calls = 0;
	};

	// The item holds a single element, "points", with an empty keypoint set; that is enough for
	// process to have something to work on.
	DataItem itemWithPoints()
	{
		DataItem item;
		item.set("points", std::make_unique<KeypointsElement>(std::make_shared<KeypointSet>()));
		return item;
	}
}

TEST(RandomOperation, HitsAndDrawsReplayAgainstAnIndependentGenerator)
{
	// Draws start at 0, so -1.0 can never hit, while 1.0 and 2.0 hit on every pass. For 0.0 a hit
	// needs a draw of exactly 0, which is why no fixed count is demanded for it below.
	for (double probability : {1.0, 0.5, 0.0, -1.0, 2.0})
	{
		SCOPED_TRACE(probability);
		RandomInner op;
		op.setProbability(probability);
		const unsigned seed = 1234;
		op.seedRandomEngine(seed);
		// A second generator with the same seed, advanced in step with the wrapper's own and never
		// touched by it.
		Random::Generator reference(seed);
		std::vector<double> expectedDraws;
		int expectedRuns = 0;
		DataItem item = itemWithPoints();
		for (int i = 0; i < 300; ++i)
		{
			op.process(item);
			// The hit decision is drawn as a float and then widened. The reference must use the
			// same type and range, or the two sequences could drift apart.
			const double u = static_cast<double>(reference.getUniformReal<float>(0.0f, 1.0f));
			// The comparison includes equality. The second draw happens only on a hit, so a miss
			// consumes one number and a hit two.
			if (u <= probability)
			{
				++expectedRuns;
				expectedDraws.push_back(reference.getUniformReal<double>(0.0, 1.0));
			}
		}
		EXPECT_EQ(op.operation()->runs, expectedRuns);
		EXPECT_EQ(op.drawn, expectedDraws);
		if (probability >= 1.0)
		{
			EXPECT_EQ(expectedRuns, 300);
		}
		if (probability < 0.0)
		{
			EXPECT_EQ(expectedRuns, 0);
		}
	}
}

TEST(RandomOperation, QuarterProbabilityHitsAboutAQuarter)
{
	RandomInner op;
	op.setProbability(0.25);
	op.seedRandomEngine(99);
	DataItem item = itemWithPoints();
	for (int i = 0; i < 4000; ++i)
		op.process(item);
	// 4000 runs at 0.25 give 1000 expected hits with a standard deviation of sqrt(4000 * 0.25 *
	// 0.75), about 27. The margin of 110 is about four of these, and the fixed seed makes the
	// count repeatable.
	EXPECT_NEAR(op.operation()->runs, 1000, 110);
}

TEST(RandomOperation, MissChangesNothingHitForwardsFieldsAndDevice)
{
	RandomInner op;
	// Both sides get different field names, so it is visible whether the wrapper has copied its
	// own set over the wrapped one.
	op.operation()->setActiveFields(std::unordered_set<std::string>{"inner"});
	op.setActiveFields(std::unordered_set<std::string>{"outer"});
	op.setProbability(-1.0);
	DataItem item = itemWithPoints();
	// This call reaches the wrapped operation too. The qualified call after it skips the
	// forwarding, which leaves the wrapper on GPU and the wrapped side on CPU.
	op.setComputingDevice(ComputingDevice::CPU);
	op.Operation::setComputingDevice(ComputingDevice::GPU); // the wrapper's own device only
	op.operation()->p_gain = 0.75;
	// With probability -1.0 this is a certain miss, so fields, device and gain of the wrapped side
	// must keep the values set above.
	op.process(item);
	EXPECT_EQ(op.operation()->runs, 0);
	EXPECT_EQ(op.operation()->activeFields(), (std::unordered_set<std::string>{"inner"}));
	EXPECT_EQ(op.operation()->computingDevice(), ComputingDevice::CPU);
	EXPECT_EQ(op.operation()->p_gain.value(), 0.75);
	EXPECT_EQ(item.size(), 1u);

	op.setProbability(1.0);
	op.process(item);
	EXPECT_EQ(op.operation()->runs, 1);
	EXPECT_EQ(op.operation()->activeFields(), (std::unordered_set<std::string>{"outer"}));
	EXPECT_EQ(op.operation()->computingDevice(), ComputingDevice::GPU);
	// The gain was 0.75 before the hit; now it must hold the value drawn for this run.
	EXPECT_EQ(op.operation()->p_gain.value(), op.drawn.back());
}

TEST(RandomOperation, ConfigureRoutesKeysToEachSide)
{
	RandomInner op;
	Properties p;
	p.setParam("probability", 0.4);
	p.setParam("gain_range", 0.9);
	p.setParam("shared", 3.0);
	p.setParam("gain", 2.0);
	// A key that neither side declares. It is withheld from neither, so it appears in both
	// recorded sets below.
	p.setParam("other", 1);
	ASSERT_TRUE(op.configure(p));
	EXPECT_EQ(op.probability(), 0.4);
	EXPECT_EQ(op.p_gainRange.value(), 0.9);
	EXPECT_EQ(op.p_shared.value(), 3.0);
	EXPECT_EQ(op.operation()->p_shared.value(), 3.0);
	EXPECT_EQ(op.operation()->p_gain.value(), 2.0);
	// The wrapped side sees neither "probability" nor the range key; the wrapper does not see "gain".
	EXPECT_EQ(op.operation()->p_shared.seen.back(), (std::set<std::string>{"gain", "other", "shared"}));
	EXPECT_EQ(op.p_gainRange.seen.back(), (std::set<std::string>{"gain_range", "other", "probability", "shared"}));

	// The randomised "gain" is optional now, although the wrapped operation requires it.
	Properties withoutGain;
	withoutGain.setParam("probability", 0.6);
	EXPECT_TRUE(op.configure(withoutGain));
	// The value 0.6 also serves as the baseline for the refused tree that follows.
	EXPECT_EQ(op.probability(), 0.6);

	// A refusing wrapped side stops before the wrapper reads its own keys.
	Properties refused;
	refused.setParam("probability", 0.1);
	refused.setParam("refuse", 1);
	EXPECT_FALSE(op.configure(refused));
	// The refused tree carried 0.1. Still reading 0.6 proves that the wrapped side is configured
	// first and that its failure ends the call.
	EXPECT_EQ(op.probability(), 0.6);

	Properties saved = op.configuration();
	EXPECT_TRUE(saved.contains("probability"));
	EXPECT_TRUE(saved.contains("gain_range"));
	EXPECT_TRUE(saved.contains("shared"));
	// A randomised parameter is overwritten on each hit, so its momentary value is not part of the
	// saved configuration.
	EXPECT_FALSE(saved.contains("gain"));
}

TEST(RandomOperation, ElementChoice)
{
	auto image = [](bool target) {
		auto e = std::make_unique<ImageElement>(nullptr);
		e->tagAsTarget(target);
		return e;
	};
	auto points = [](bool target) {
		auto e = std::make_unique<KeypointsElement>(nullptr);
		e->tagAsTarget(target);
		return e;
	};
	struct Case
	{
		const char* label;
		std::function<DataItem()> make;
		std::optional<std::unordered_set<std::string>> fields;
		// Name under which the expected element is stored in the item.
		const char* expected; // null: no element
	};
	const std::vector<Case> cases = {
		{"non-target image first", [&] {
			 // "a" is a non-target too and comes first, but a non-target image is preferred over
			 // other elements.
			 DataItem i;
			 i.set("a", points(false));
			 i.set("b", image(false));
			 i.set("c", image(true));
			 return i;
		 },
		 std::nullopt, "b"},
		{"any non-target", [&] {
			 // Without a non-target image, the non-target points win over the target image
			 // although that one comes first.
			 DataItem i;
			 i.set("a", image(true));
			 i.set("b", points(false));
			 return i;
		 },
		 std::nullopt, "b"},
		{"a target", [&] {
			 // Only targets are left, so the first one is taken; being an image gives "b" no
			 // advantage here.
			 DataItem i;
			 i.set("a", points(true));
			 i.set("b", image(true));
			 return i;
		 },
		 std::nullopt, "a"},
		{"inactive fields skipped", [&] {
			 // "a" would win by the rules above, but it is not among the active fields, so the
			 // target "b" is the only candidate.
			 DataItem i;
			 i.set("a", image(false));
			 i.set("b", points(true));
			 return i;
		 },
		 std::unordered_set<std::string>{"b"}, "b"},
		{"none", [] { return DataItem(); }, std::nullopt, nullptr},
		{"all inactive", [&] {
			 DataItem i;
			 i.set("a", image(false));
			 return i;
		 },
		 std::unordered_set<std::string>{"z"}, nullptr},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.label);
		ChoiceRandom op;
		op.setActiveFields(c.fields);
		DataItem item = c.make();
		LogRecorder rec(0);
		op.randomizeOperation(item);
		// The hook runs once even when nothing was found; it then receives null, so an override
		// has to cope with that.
		EXPECT_EQ(op.calls, 1);
		EXPECT_EQ(op.chosen, c.expected ? item.get(c.expected) : nullptr);
		if (!c.expected)
			EXPECT_TRUE(rec.contains(3, "ML.ChoiceRandom", "Could not find a relevant data to randomize the random operation."));
		else
			EXPECT_TRUE(rec.records().empty());
	}
}

TEST(RandomOperation, ForwardingAndSeeding)
{
	RandomInner op;
	EXPECT_EQ(op.processingPolicy(), Operation::Everything); // taken from the wrapped operation
	EXPECT_TRUE(op.doesNotModifyInput());
	op.setProcessingPolicy(Operation::EverythingButLabels);
	op.setComputingDevice(ComputingDevice::GPU);
	op.setErrorOnUnexpectedBehaviour(true);
	EXPECT_EQ(op.operation()->processingPolicy(), Operation::EverythingButLabels);
	EXPECT_EQ(op.operation()->computingDevice(), ComputingDevice::GPU);
	EXPECT_TRUE(op.operation()->errorOnUnexpectedBehaviour());

	op.seedRandomEngine(7);
	Random::Generator reference(7);
	const double expected = reference.getUniformReal<double>(0.0, 1.0);
	// Seeding passes the same seed to both generators, so wrapper and wrapped operation each start
	// with the same first number.
	EXPECT_EQ(op.randomGenerator().getUniformReal<double>(0.0, 1.0), expected);
	EXPECT_EQ(op.operation()->randomGenerator().getUniformReal<double>(0.0, 1.0), expected);

	// With the error flag, an item without elements stops the randomisation with an error.
	ChoiceRandom strict;
	strict.setErrorOnUnexpectedBehaviour(true);
	DataItem empty;
	// The same situation only logs a message in ElementChoice, where the flag is not set.
	EXPECT_THROW(strict.randomizeOperation(empty), OperationException);
}

TEST(RandomOperation, WithoutWrappedOperationRefusesWork)
{
	RandomOperation<Inner> op("Empty", nullptr, 0.5);
	EXPECT_EQ(op.processingPolicy(), Operation::Everything);
	EXPECT_EQ(op.probability(), 0.5);
	DataItem item = itemWithPoints();
	EXPECT_THROW(op.process(item), OperationException);
	LogRecorder rec(0);
	Properties p;
	p.setParam("probability", 0.2);
	EXPECT_FALSE(op.configure(p));
	// The failed configure must not have taken the 0.2 from the tree.
	EXPECT_EQ(op.probability(), 0.5);
	EXPECT_TRUE(op.configuration().contains("probability"));
	// Neither call has an expectation: the test only needs them to return normally without a
	// wrapped operation to forward to.
	op.seedRandomEngine(3);
	op.setComputingDevice(ComputingDevice::GPU);
}

TEST(RandomOperation, MoveAssignmentTakesOverTheWrappedOperation)
{
	RandomOperation<Inner> a("A", std::make_unique<Inner>(), 0.3);
	RandomOperation<Inner> b("B", std::make_unique<Inner>(), 0.9);
	// The raw pointer is taken before the move, so the check below can tell a transfer of the same
	// object from a new one.
	Inner* inner = a.operation();
	b = std::move(a);
	EXPECT_EQ(b.operation(), inner);
	EXPECT_EQ(a.operation(), nullptr);
	EXPECT_EQ(b.probability(), 0.3);
	EXPECT_EQ(b.name(), "A");
	// The parameter list must not grow by the move: one entry, not one from each side.
	ASSERT_EQ(b.parameters().size(), 1u);
	EXPECT_EQ(b.parameters()[0]->name(), "probability");
}
