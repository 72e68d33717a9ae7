/*
 * Checks the list of parameters that a Configurable keeps and the link back from each parameter to
 * its owner. A parameter enters the list from its own constructor, so the list follows the order
 * of the member declarations, and configure and configuration use it to read from or write to a
 * Properties tree. The tests look at both ends of the link, the owner's list and the parameter's
 * parent, after copying, moving, assigning, handing over and destroying. A change of a registered
 * parameter also fires the owner's signal, which the tests count.
 */
#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace ConfigurableTest
{
	namespace
	{
		/// A configurable with member parameters and default copies, as most owners are written.
		class Settings : public Configurable
		{
		public:
			Parameter<int> count{"count", 1, this};
			Parameter<double> scale{"scale", 2.0, this};
			Parameter<std::string> label{"label", "none", this};
		};

		/// An owner whose base is not its first base class, so the `Configurable` part does not start
		/// the object.
		struct Padding
		{
			virtual ~Padding() = default;
			double pad[3] = {0, 0, 0};
		};
		class OffsetSettings : public Padding, public Configurable
		{
		public:
			Parameter<int> value{"value", 0, this};
		};

		// Keeps the list order, so a comparison checks the order as well as the membership.
		std::vector<std::string> names(const Configurable& c)
		{
			std::vector<std::string> result;
			for (const ParameterBase* p : c.parameters())
				result.push_back(p->name());
			return result;
		}
	}

	TEST(Configurable, RegistrationOrderIsWriteOrderAndConfigureVisitsAll)
	{
		Settings s;
		EXPECT_EQ(names(s), (std::vector<std::string>{"count", "scale", "label"}));

		Properties tree;
		// The tree has no "scale", so that parameter must keep its 2.0 through configure.
		tree.setParam("count", 5);
		tree.setParam("label", std::string("x"));
		s.configure(&tree);
		EXPECT_EQ(s.count.value(), 5);
		EXPECT_EQ(s.scale.value(), 2.0);
		EXPECT_EQ(s.label.value(), "x");

		Properties out;
		s.configuration(&out);
		// The tree returns its names in alphabetical order, so "label" comes before "scale" here
		// although it was registered after it.
		EXPECT_EQ(out.paramNames(), (std::vector<std::string>{"count", "label", "scale"}));
		double scale = 0;
		EXPECT_TRUE(out.param("scale", scale));
		EXPECT_EQ(scale, 2.0);

		// A null tree is accepted in both directions and does nothing.
		s.configure(nullptr);
		s.configuration(nullptr);
	}

	TEST(Configurable, ParametersChangedFiresOnAnyParameterChange)
	{
		Settings s;
		int fired = 0;
		s.signalParametersChanged.connect(nullptr, [&] { ++fired; });
		s.count = 1; // unchanged
		EXPECT_EQ(fired, 0);
		s.count = 2;
		s.label = "y";
		EXPECT_EQ(fired, 2);

		// A parameter that leaves the owner no longer drives its signal.
		s.unregisterParameter(&s.scale);
		s.scale = 9.0;
		EXPECT_EQ(fired, 2);
		EXPECT_EQ(names(s), (std::vector<std::string>{"count", "label"}));
		EXPECT_EQ(s.scale.parent(), nullptr);
	}

	TEST(Configurable, CopiesRegisterTheirOwnParameters)
	{
		Settings source;
		source.count = 7;
		// The default copy constructor copies the base first and the members after it. If the base
		// took over the source's list, the copy would point at the source's parameters, so each
		// copied member has to register itself with the new object.
		Settings copy(source);
		EXPECT_EQ(names(copy), (std::vector<std::string>{"count", "scale", "label"}));
		EXPECT_EQ(source.parameters().size(), 3u);
		for (const ParameterBase* p : copy.parameters())
			EXPECT_EQ(p->parent(), &copy);
		EXPECT_EQ(copy.parameters()[0], &copy.count);
		EXPECT_EQ(copy.count.value(), 7);

		// Configuring the copy changes the copy only, and only its signal fires.
		int sourceFired = 0, copyFired = 0;
		source.signalParametersChanged.connect(nullptr, [&] { ++sourceFired; });
		copy.signalParametersChanged.connect(nullptr, [&] { ++copyFired; });
		Properties tree;
		tree.setParam("count", 11);
		copy.configure(&tree);
		EXPECT_EQ(copy.count.value(), 11);
		EXPECT_EQ(source.count.value(), 7);
		EXPECT_EQ(copyFired, 1);
		EXPECT_EQ(sourceFired, 0);

		Settings moved(std::move(copy));
		for (const ParameterBase* p : moved.parameters())
			EXPECT_EQ(p->parent(), &moved);
		EXPECT_EQ(moved.parameters().size(), 3u);
		EXPECT_EQ(copy.parameters().size(), 3u); // the moved-from object keeps its own

		// Copies on the heap and into a container.
		auto heap = std::make_unique<Settings>(source);
		EXPECT_EQ(heap->parameters()[1], &heap->scale);
		// Three copies at three addresses; each parameter must name the element it lies in, not
		// the source.
		std::vector<Settings> list(3, source);
		for (const Settings& s : list)
			for (const ParameterBase* p : s.parameters())
				EXPECT_EQ(p->parent(), &s);

		OffsetSettings o1;
		OffsetSettings o2(o1);
		ASSERT_EQ(o2.parameters().size(), 1u);
		EXPECT_EQ(o2.parameters()[0], &o2.value);
	}

	TEST(Configurable, AssignmentKeepsRegistrationsAndCopiesValues)
	{
		Settings a, b;
		a.count = 3;
		int fired = 0;
		b.signalParametersChanged.connect(nullptr, [&] { ++fired; });
		// Only count differs between the two objects, yet all three parameters fire: copying a
		// parameter onto another signals even for equal values, unlike assigning an unchanged
		// plain value.
		b = a;
		EXPECT_EQ(b.count.value(), 3);
		EXPECT_EQ(b.parameters()[0], &b.count);
		EXPECT_EQ(a.parameters()[0], &a.count);
		EXPECT_EQ(fired, 3); // each parameter's assignment fires once
	}

	TEST(Configurable, StandaloneCopyOfARegisteredParameterIsNotRegistered)
	{
		Settings s;
		// A copy made without naming an owner has no parent, even though its source has one.
		Parameter<int> loose(s.count);
		EXPECT_EQ(loose.parent(), nullptr);
		EXPECT_EQ(s.parameters().size(), 3u);

		std::vector<Parameter<int>> list;
		list.push_back(s.count);
		EXPECT_EQ(list[0].parent(), nullptr);
		EXPECT_EQ(s.parameters().size(), 3u);
	}

	TEST(Configurable, RegistrationMovesBetweenOwnersAndEndsWithEitherSide)
	{
		Settings a;
		Configurable other;
		// Registering with a second owner takes the parameter off the first owner's list, so it is
		// never in two lists.
		other.registerParameter(&a.count);
		EXPECT_EQ(a.count.parent(), &other);
		EXPECT_EQ(names(a), (std::vector<std::string>{"scale", "label"}));
		other.registerParameter(&a.count); // registering twice keeps one entry
		EXPECT_EQ(other.parameters().size(), 1u);
		other.registerParameter(nullptr);
		EXPECT_EQ(other.parameters().size(), 1u);

		{
			Parameter<int> temporary("temporary", 0, &other);
			EXPECT_EQ(other.parameters().size(), 2u);
		}
		EXPECT_EQ(other.parameters().size(), 1u); // a destroyed parameter unregisters itself

		auto owner = std::make_unique<Configurable>();
		Parameter<int> survivor("survivor", 0, owner.get());
		owner.reset(); // the parameter outlives its owner and is released
		EXPECT_EQ(survivor.parent(), nullptr);
		// Assigning now must not reach for the signal of the destroyed owner.
		survivor = 3;
	}

	TEST(Configurable, ConfigureDefaultsRestoresDefaults)
	{
		Settings s;
		s.count = 9;
		s.label = "changed";
		// The defaults are the values given to the constructors, here 1 and "none".
		s.configureDefaults();
		EXPECT_EQ(s.count.value(), 1);
		EXPECT_EQ(s.label.value(), "none");
	}
}
