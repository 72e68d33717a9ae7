/*
 * Checks the id-keyed Factory template: how entries are registered, listed, tested for
 * compatibility and created, and what each of these writes to the log. The small families at the
 * top instantiate it with different argument forms: a const reference, a move-only pointer, an
 * optional reference and no argument. Every test but the last fills its own local factory, so
 * entries do not carry over between tests. Where exact record counts matter, the recorder is
 * opened after the set-up registrations or cleared between steps, so that a count belongs to one
 * step.
 */
#include "ct/registry/Factory.h"
#include "ct/registry/Singleton.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// A family of test kinds made from one size argument.
	struct Shape
	{
		// Products are held and deleted through the base type, so the destructor has to be
		// virtual.
		virtual ~Shape() = default;
		virtual std::string kind() const = 0;
	};
	struct Square : Shape
	{
		explicit Square(int) {}
		std::string kind() const override { return "Square"; }
	};
	struct Circle : Shape
	{
		explicit Circle(int) {}
		std::string kind() const override { return "Circle"; }
	};
	using ShapeFactory = Factory<Shape, const int&>;

	/// A family whose kinds take over a handed-in value, as problems take over their operator.
	struct Holder
	{
		virtual ~Holder() = default;
		std::unique_ptr<int> kept;
	};
	using HolderFactory = Factory<Holder, std::unique_ptr<int>>;

	/// A family made from an optional reference, as geometry generators are.
	struct Maybe
	{
		// Copies the int at once, so the object does not depend on how long the referenced value
		// lives. An absent argument stays nullopt and can be told from a 0.
		explicit Maybe(std::optional<std::reference_wrapper<const int>> v)
			: value(v ? std::optional<int>(v->get()) : std::nullopt)
		{
		}
		virtual ~Maybe() = default;
		std::optional<int> value;
	};
	using MaybeFactory = Factory<Maybe, std::optional<std::reference_wrapper<const int>>>;

	/// A family with a fixed listing order.
	struct Ordered
	{
		virtual ~Ordered() = default;
	};
	struct OrderedKind : Ordered
	{
	};
	using OrderedFactory = Factory<Ordered>;

	// The lambda returns a unique_ptr to the concrete kind, which converts to one of the family's
	// base.
	template <typename T>
	auto makeShape()
	{
		return [](const int& size) { return std::make_unique<T>(size); };
	}
	auto smallOnly = [](const int& size) { return size < 10; };
	auto never = [](const int&) { return false; };
}

namespace Ostrelan::CT
{
	// Has to be declared before anything instantiates the primary template for Ordered; the alias
	// OrderedFactory above only names the factory type and does not do so.
	template <>
	struct FactoryListingOrder<Ordered>
	{
		static const std::vector<std::string>& ids()
		{
			static const std::vector<std::string> order{"FDK", "MLEM", "GeneralizedBackprojection", "CG", "SART", "SQS"};
			return order;
		}
	};
}

TEST(Factory, UnknownIdLogsAnErrorAndYieldsNothing)
{
	ShapeFactory f;
	f.registerType<Square>("FDK", makeShape<Square>());
	LogRecorder rec(0);
	// Ids are case-sensitive: the lower-case spelling is another id.
	EXPECT_EQ(f.create("fdk", 1), nullptr);
	EXPECT_TRUE(rec.contains(4, "CT.Factory", "fdk is not a registered type."));
	EXPECT_EQ(rec.count(), 1u);

	rec.clear();
	EXPECT_FALSE(f.isCompatible("Unknown", 1));
	EXPECT_TRUE(rec.contains(4, "CT.Factory", "Unknown is not a registered type."));
	EXPECT_EQ(rec.count(), 1u);

	rec.clear();
	// Unlike create and isCompatible, hasType may be asked about an unknown id without leaving a
	// record.
	EXPECT_FALSE(f.hasType("fdk"));
	EXPECT_TRUE(f.hasType("FDK"));
	EXPECT_EQ(rec.count(), 0u);
}

TEST(Factory, SecondRegistrationKeepsTheFirstAndWarns)
{
	ShapeFactory f;
	// The first entry differs from the second in kind and in test, so a partial replacement would
	// show: with the second entry's empty test, isCompatible would turn true.
	f.registerType<Square>("A", makeShape<Square>(), never);
	LogRecorder rec(0);
	f.registerType<Circle>("A", makeShape<Circle>());
	ASSERT_EQ(rec.records().size(), 1u);
	EXPECT_EQ(rec.records()[0].level, 3);
	EXPECT_EQ(rec.records()[0].category, "CT.Factory");
	EXPECT_EQ(rec.records()[0].text, "Skipping type registration: 'A' is already registered");

	auto made = f.create("A", 1);
	ASSERT_NE(made, nullptr);
	EXPECT_EQ(made->kind(), "Square");
	EXPECT_FALSE(f.isCompatible("A", 1)); // the first entry's test stays too
	EXPECT_EQ(f.availableTypes(), std::vector<std::string>{"A"});
}

TEST(Factory, CompatibilityTestsFilterAndAnEmptyTestAcceptsEverything)
{
	ShapeFactory f;
	f.registerType<Square>("Small", makeShape<Square>(), smallOnly);
	f.registerType<Circle>("Any", makeShape<Circle>());
	f.registerType<Circle>("None", makeShape<Circle>(), never);

	LogRecorder rec(0);
	struct Case
	{
		int size;
		std::vector<std::string> compatible;
	};
	// Size 10 is the boundary: smallOnly asks for size < 10, so 1 and -5 fit "Small" and 10 does
	// not. "None" is in no list.
	for (const Case& c : {Case{1, {"Small", "Any"}}, Case{10, {"Any"}}, Case{-5, {"Small", "Any"}}})
	{
		SCOPED_TRACE(c.size);
		EXPECT_EQ(f.compatibleTypes(c.size), c.compatible);
		EXPECT_EQ(f.isCompatible("Small", c.size), c.size < 10);
		EXPECT_TRUE(f.isCompatible("Any", c.size));
		EXPECT_FALSE(f.isCompatible("None", c.size));
	}
	// Creation does not consult the test.
	auto made = f.create("None", 1);
	ASSERT_NE(made, nullptr);
	EXPECT_EQ(made->kind(), "Circle");
	// The first object is still alive here, so the second cannot reuse its address and the
	// comparison is meaningful.
	EXPECT_NE(made, f.create("None", 1)); // every call makes a new object
	// Rejecting a known id is an ordinary answer and not an error, so the whole loop leaves no
	// record.
	EXPECT_EQ(rec.count(), 0u);
}

TEST(Factory, CompatibleTypesNeverLogsEvenWhenNothingFits)
{
	ShapeFactory f;
	f.registerType<Square>("Small", makeShape<Square>(), smallOnly);
	LogRecorder rec(0);
	EXPECT_TRUE(f.compatibleTypes(100).empty());
	EXPECT_EQ(rec.count(), 0u);
}

TEST(Factory, EmptyRegistryAndListsAreCopies)
{
	ShapeFactory f;
	EXPECT_TRUE(f.availableTypes().empty());
	EXPECT_TRUE(f.compatibleTypes(1).empty());
	f.registerType<Square>("A", makeShape<Square>());
	// Held by value, so the registration of "B" cannot show up in it.
	auto before = f.availableTypes();
	f.registerType<Square>("B", makeShape<Square>());
	EXPECT_EQ(before, std::vector<std::string>{"A"});
	EXPECT_EQ(f.availableTypes(), (std::vector<std::string>{"A", "B"}));
}

TEST(Factory, EntryWithoutCreateFunctionIsRefused)
{
	ShapeFactory f;
	LogRecorder rec(0);
	// A refused entry does not reserve its id, whereas a complete one blocks later registrations
	// of the same id.
	f.registerType<Square>("A", nullptr);
	EXPECT_FALSE(f.hasType("A"));
	EXPECT_TRUE(rec.contains(4, "CT.Factory", "'A' has no create function"));
	// A later, complete registration of the same id is still possible.
	f.registerType<Square>("A", makeShape<Square>());
	EXPECT_NE(f.create("A", 1), nullptr);
}

TEST(Factory, HandedOverValueLeavesTheCallerOnlyForAKnownId)
{
	HolderFactory f;
	// The kinds treat the pointer differently: "Keeps" stores it, "Drops" takes it and returns
	// null, and "Looks" has a test that reads it.
	f.registerType<Holder>("Keeps", [](std::unique_ptr<int> v) {
		auto h = std::make_unique<Holder>();
		h->kept = std::move(v);
		return h;
	});
	f.registerType<Holder>("Drops", [](std::unique_ptr<int>) { return std::unique_ptr<Holder>(); });
	f.registerType<Holder>("Looks", [](std::unique_ptr<int>) { return std::make_unique<Holder>(); },
						   [](const std::unique_ptr<int>& v) { return v && *v > 0; });

	auto op = std::make_unique<int>(7);
	{
		LogRecorder rec(0);
		// std::move is only a cast; ownership passes when a parameter is constructed from the
		// result. For an unknown id create has to return before that point, so op still holds 7
		// afterwards.
		EXPECT_EQ(f.create("Unknown", std::move(op)), nullptr);
		EXPECT_TRUE(rec.contains(4, "CT.Factory", "Unknown is not a registered type."));
	}
	ASSERT_NE(op, nullptr);
	EXPECT_EQ(*op, 7);

	// Tests only look at the value.
	EXPECT_TRUE(f.isCompatible("Looks", op));
	// "Keeps" and "Drops" have no test and so accept; "Looks" accepts because 7 > 0.
	EXPECT_EQ(f.compatibleTypes(op), (std::vector<std::string>{"Keeps", "Drops", "Looks"}));
	ASSERT_NE(op, nullptr);

	auto kept = f.create("Keeps", std::move(op));
	EXPECT_EQ(op, nullptr);
	ASSERT_NE(kept, nullptr);
	ASSERT_NE(kept->kept, nullptr);
	EXPECT_EQ(*kept->kept, 7);

	// The creation of "Keeps" emptied op, so it needs a new value.
	op = std::make_unique<int>(8);
	EXPECT_EQ(f.create("Drops", std::move(op)), nullptr);
	EXPECT_EQ(op, nullptr); // taken even though no object came back
}

TEST(Factory, OptionalReferenceArgument)
{
	MaybeFactory f;
	f.registerType<Maybe>("M", [](std::optional<std::reference_wrapper<const int>> v) { return std::make_unique<Maybe>(v); });
	// A named variable, because a reference_wrapper cannot bind to a temporary.
	const int five = 5;
	std::optional<std::reference_wrapper<const int>> some(five);
	auto withSet = f.create("M", std::move(some));
	ASSERT_NE(withSet, nullptr);
	EXPECT_EQ(withSet->value, 5);
	auto without = f.create("M", std::nullopt);
	ASSERT_NE(without, nullptr);
	EXPECT_FALSE(without->value.has_value());
	EXPECT_EQ(f.compatibleTypes(std::nullopt), std::vector<std::string>{"M"});
}

TEST(Factory, ListingOrderIsFixedNotRegistrationOrHashOrder)
{
	auto make = []() { return std::make_unique<OrderedKind>(); };
	OrderedFactory f;
	// Registered in the order the plug-in registers its solvers, plus two ids the family does not name.
	for (const char* id : {"Extra2", "FDK", "MLEM", "SART", "Extra1", "SQS", "CG", "GeneralizedBackprojection"})
		f.registerType<OrderedKind>(id, make);
	// The six ids named by FactoryListingOrder come first in its order, wherever they were
	// registered. The other two follow in registration order, so "Extra2" stays before "Extra1".
	const std::vector<std::string> expected{"FDK", "MLEM", "GeneralizedBackprojection", "CG", "SART", "SQS", "Extra2", "Extra1"};
	EXPECT_EQ(f.availableTypes(), expected);
	EXPECT_EQ(f.compatibleTypes(), expected);

	// A family without a fixed order lists in registration order, whatever the ids' hashes.
	ShapeFactory s;
	std::vector<std::string> ids;
	for (int i = 0; i < 40; ++i)
	{
		// 17 and 40 share no factor, so i * 17 % 40 gives 40 different numbers in a scattered
		// order: 0, 17, 34, 11 and so on. A repeated id would be skipped at registration and the
		// lists would differ.
		ids.push_back("kind" + std::to_string((i * 17) % 40));
		s.registerType<Square>(ids.back(), makeShape<Square>());
	}
	EXPECT_EQ(s.availableTypes(), ids);
}

TEST(Factory, SingletonIsOneInstancePerType)
{
	auto& a = Singleton<ShapeFactory>::instance();
	auto& b = Singleton<ShapeFactory>::instance();
	EXPECT_EQ(&a, &b);
	// The two instances have unrelated types, so their addresses can only be compared as void
	// pointers.
	EXPECT_NE(static_cast<void*>(&Singleton<HolderFactory>::instance()), static_cast<void*>(&a));
}
