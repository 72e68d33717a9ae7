// The controller registry: which factory's panel the host gets, and that a plug-in's factory leaves the
// registry with the plug-in.

#include "tests/host/gui/GuiProbes.h"

#include "host/lib/DataAnnotationFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/OstrelanLibPlugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::GuiTest;

namespace
{
	// One row entry for a factory: the tag its panels carry, and whether it makes a panel at all
	// or declines.
	struct Answer
	{
		std::string tag;
		bool answers;
	};

	/// The panel's tag, "" for none.
	std::string tagOf(AlgorithmController* controller)
	{
		// The registry returns a raw pointer that the caller owns, so the panel is deleted on
		// return; the tag goes out as a string by value and outlives it. The cast gives null both
		// for no panel and for a controller of another type, so both read as "".
		std::unique_ptr<AlgorithmController> owned(controller);
		auto* panel = dynamic_cast<ProbePanel*>(controller);
		return panel ? panel->tag() : std::string();
	}
}

// Each case registers its factories in table order and compares the winning tag. Swapped pairs
// such as A, B and B, A show that position decides, not the tag.
TEST(ControllerRegistry, FirstFactoryInRegistrationOrderThatMakesAPanelWins)
{
	ProbeData data("d");
	DataList list(std::vector<Data*>{&data});
	ProbeAlgorithm algorithm(list);
	const struct
	{
		std::vector<Answer> factories;
		std::string expected;
	} cases[] = {
		{{}, ""},
		{{{"A", false}}, ""},
		{{{"A", false}, {"B", true}}, "B"},
		{{{"B", true}, {"A", false}}, "B"},
		{{{"A", true}, {"B", true}}, "A"},
		{{{"B", true}, {"A", true}}, "B"},
	};
	for (const auto& c : cases)
	{
		FactoryRegistry registry;
		// The counters are shared with the factories, which move into the registry, so they can
		// still be read afterwards.
		std::vector<std::shared_ptr<int>> asked;
		for (const Answer& a : c.factories)
		{
			auto factory = std::make_unique<ProbeControllerFactory>(a.tag, a.answers);
			asked.push_back(factory->asked());
			registry.addAlgorithmControllerFactory(std::move(factory));
		}
		EXPECT_EQ(tagOf(registry.createAlgorithmController(&algorithm)), c.expected) << c.factories.size() << " factories";
		// Factories after the winner are not asked.
		bool after = false;
		for (size_t i = 0; i < c.factories.size(); ++i)
		{
			EXPECT_EQ(*asked[i], after ? 0 : 1) << "factory " << c.factories[i].tag;
			// Updated after the check, so the winner itself still counts as asked once. For B
			// answering before A declining: B is expected at 1, then the flag turns true and A is
			// expected at 0.
			after = after || c.factories[i].answers;
		}
	}
}

TEST(ControllerRegistry, NullAlgorithmAndTheBaseFactoryGiveNoPanel)
{
	FactoryRegistry registry;
	auto probe = std::make_unique<ProbeControllerFactory>("A", true);
	auto asked = probe->asked();
	registry.addAlgorithmControllerFactory(std::make_unique<AlgorithmControllerFactory>("Base", true));
	registry.addAlgorithmControllerFactory(std::move(probe));
	EXPECT_EQ(registry.createAlgorithmController(nullptr), nullptr);
	// The probe would answer if it were asked, so a count of 0 shows that a null algorithm ends
	// the call before reaching it.
	EXPECT_EQ(*asked, 0);
	// The base factory has a name and offers neither panels nor data controllers.
	AlgorithmControllerFactory base("Base", true);
	EXPECT_EQ(base.name(), "Base");
	EXPECT_EQ(base.createController(nullptr), nullptr);
	EXPECT_TRUE(base.compatibleDataControllers(DataList()).empty());
}

TEST(ControllerRegistry, EveryCallMakesANewPanel)
{
	FactoryRegistry registry;
	registry.addAlgorithmControllerFactory(std::make_unique<ProbeControllerFactory>("A", true));
	ProbeData data("d");
	ProbeAlgorithm algorithm((DataList(std::vector<Data*>{&data})));
	std::unique_ptr<AlgorithmController> first(registry.createAlgorithmController(&algorithm));
	std::unique_ptr<AlgorithmController> second(registry.createAlgorithmController(&algorithm));
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	// Both panels are still alive here, so different addresses mean different objects; a freed
	// panel's address could have been reused.
	EXPECT_NE(first.get(), second.get());
	EXPECT_EQ(first->algorithm(), &algorithm);
	EXPECT_EQ(second->algorithm(), &algorithm);
}

namespace
{
	class ProbePlugin : public OstrelanLibPlugin
	{
	public:
		Status init() override { return Success; }
		std::string author() const override { return "tests"; }
		std::string description() const override { return "probe"; }
		std::vector<std::string> dependencies() const override { return {}; }
	};
}

TEST(ControllerRegistry, AWithdrawnFactoryIsNeverAskedAgain)
{
	// The plug-in is handed no registry, so its factories are looked up in the process-wide one.
	// What this test adds must be gone again at its end, or later tests in the same process would
	// see it.
	FactoryRegistry& registry = FactoryRegistry::get();
	ProbeData data("d");
	ProbeAlgorithm algorithm((DataList(std::vector<Data*>{&data})));
	std::shared_ptr<int> asked;
	{
		// The inner scope sets the plug-in's lifetime: its destruction at the closing brace is
		// what withdraws the last factory.
		ProbePlugin plugin;
		auto factory = std::make_unique<ProbeControllerFactory>("P", true);
		// Taken before the move, this counter stays readable after the factory is destroyed.
		asked = factory->asked();
		const AlgorithmControllerFactory* raw = factory.get();
		plugin.registerFactories(nullptr, std::move(factory), nullptr);
		EXPECT_EQ(plugin.controllerFactory(), raw);
		EXPECT_EQ(tagOf(registry.createAlgorithmController(&algorithm)), "P");
		EXPECT_EQ(*asked, 1);

		// A repeated registration withdraws the factory handed over before.
		auto second = std::make_unique<ProbeControllerFactory>("Q", true);
		auto askedSecond = second->asked();
		plugin.registerFactories(nullptr, std::move(second), nullptr);
		// The first registered factory that answers wins, so P would still win here if it had
		// stayed; its unchanged count confirms that it was not asked.
		EXPECT_EQ(tagOf(registry.createAlgorithmController(&algorithm)), "Q");
		EXPECT_EQ(*asked, 1);
		EXPECT_EQ(*askedSecond, 1);
	}
	// The plug-in is gone (as when its library is unloaded): none of its factories is left.
	for (AlgorithmControllerFactory* f : registry.algorithmControllerFactories())
		EXPECT_EQ(f->name().rfind("Probe-", 0), std::string::npos) << f->name();
	EXPECT_EQ(registry.createAlgorithmController(&algorithm), nullptr);
	EXPECT_EQ(*asked, 1);

	// Removing a factory by hand hands it back, once.
	auto factory = std::make_unique<ProbeControllerFactory>("R", true);
	const AlgorithmControllerFactory* raw = factory.get();
	registry.addAlgorithmControllerFactory(std::move(factory));
	std::unique_ptr<AlgorithmControllerFactory> back = registry.removeAlgorithmControllerFactory(raw);
	EXPECT_EQ(back.get(), raw);
	// The factory is still owned by the returned pointer, so the address stays valid as a key; the
	// second removal finds no entry and gives null.
	EXPECT_EQ(registry.removeAlgorithmControllerFactory(raw), nullptr);
}
