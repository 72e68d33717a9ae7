/*
 * Checks SubProperty, a parameter whose value is itself a configurable object, held by unique_ptr
 * or by value. The owner's configuration() writes that object as a named block into a Properties
 * tree and configure() reads it back. A change travels upwards: the inner parameter fires, the
 * sub-property forwards it as its own change, and the owner's signalParametersChanged follows. The
 * tests follow this chain through replacing, moving, copying and destroying the object.
 */
#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/SubProperty.h"
#include "host/core/TrivialConfigurable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Ostrelan;

namespace SubPropertyTest
{
	namespace
	{
		// Counts its destructions in a static that is not reset, so the tests compare it with a
		// value noted beforehand. As the copy operations are declared, there is no implicit move:
		// moving an Inner copies it, and the temporary counts too when it goes.
		class Inner : public Configurable
		{
		public:
			Inner() = default;
			Inner(const Inner&) = default;
			Inner& operator=(const Inner&) = default;
			~Inner() override { ++destroyed; }
			Parameter<int> width{"width", 4, this};
			static inline int destroyed = 0;
		};

		// The order of the members is their order in parameters(): id is 0, inner is 1.
		class Owner : public Configurable
		{
		public:
			Parameter<int> id{"id", -1, this};
			SubProperty<std::unique_ptr<Inner>> inner{"Inner", std::make_unique<Inner>(), this};
		};

		/// Holds a configurable by value, copyable as a whole.
		class ValueOwner : public Configurable
		{
		public:
			SubProperty<Inner> setup{"setup", Inner(), this};
		};

		struct ChangeCounter
		{
			// The slot keeps this counter's address and has no receiver that would end the
			// connection, so the counter must stay in place and outlive the last change of p.
			explicit ChangeCounter(ParameterBase& p) { p.signalValueChanged.connect(nullptr, [this] { ++count; }); }
			int count = 0;
		};
	}

	TEST(SubProperty, WritesTheObjectAsANamedBlock)
	{
		Owner o;
		o.inner.setAttribute("label", "Inner object");
		o.inner.setAttribute("collapsible", "true");
		o.inner->width = 9;
		Properties tree;
		o.configuration(&tree);

		const Properties* block = tree.subProperties("Inner");
		ASSERT_NE(block, nullptr);
		EXPECT_EQ(block->name(), "Inner");
		int width = 0;
		EXPECT_TRUE(block->param("width", width));
		EXPECT_EQ(width, 9);
		// The attributes do not come in the order they were set, label first; the writer's own
		// doNotDeleteIfEmpty follows after them.
		const Properties::Attributes expected = {{"collapsible", "true"}, {"label", "Inner object"}, {"doNotDeleteIfEmpty", "1"}};
		EXPECT_EQ(block->attributes(), expected);

		// Writing again reuses the block.
		o.configuration(&tree);
		EXPECT_EQ(tree.subPropertiesAll("Inner").size(), 1u);
	}

	TEST(SubProperty, WithoutObjectRemovesTheBlocksAndIgnoresThemWhenReading)
	{
		// Has a key but neither object nor owner, the state that a moved-from or cleared
		// sub-property is in as well.
		SubProperty<std::unique_ptr<Inner>> empty("Inner");
		Properties tree;
		// Two blocks of the same name, one filled and one empty: both must go, while "Other"
		// stays.
		tree.addSubProperties("Inner")->setParam("width", 3);
		tree.addSubProperties("Inner");
		tree.addSubProperties("Other");
		empty.configure(&tree); // never creates an object
		EXPECT_FALSE(empty);
		empty.configuration(&tree);
		EXPECT_EQ(tree.subProperties("Inner"), nullptr);
		EXPECT_NE(tree.subProperties("Other"), nullptr);
	}

	TEST(SubProperty, ReadsOnlyWhenBlockAndObjectExist)
	{
		Owner o;
		ChangeCounter counter(o.inner);
		Properties tree;
		// The tree is not empty, so the owner does read from it; only the block for the inner
		// object is absent.
		tree.setParam("id", 3);
		o.configure(&tree); // no block: the object keeps its values
		EXPECT_EQ(o.inner->width.value(), 4);
		EXPECT_EQ(counter.count, 0);

		tree.addSubProperties("Inner")->setParam("width", 12);
		o.configure(&tree);
		EXPECT_EQ(o.inner->width.value(), 12);
		EXPECT_EQ(counter.count, 1); // forwarded from the object's parameter
	}

	TEST(SubProperty, ForwardsObjectChangesAndSettingTheObjectFiresOnce)
	{
		Owner o;
		ChangeCounter counter(o.inner);
		int ownerFired = 0;
		o.signalParametersChanged.connect(nullptr, [&] { ++ownerFired; });
		o.inner->width = 5;
		EXPECT_EQ(counter.count, 1);
		EXPECT_EQ(ownerFired, 1);

		// Noted before the replacement, so that the difference counts only the object given up.
		const int destroyedBefore = Inner::destroyed;
		auto replacement = std::make_unique<Inner>();
		// The plain pointer reaches the object after ownership has passed to o.inner. It is valid
		// until setValue(nullptr) below deletes the object.
		Inner* raw = replacement.get();
		o.inner = std::move(replacement);
		EXPECT_EQ(Inner::destroyed, destroyedBefore + 1); // the previous object is deleted
		EXPECT_EQ(o.inner.get(), raw);
		EXPECT_EQ(counter.count, 2);
		// Shows that the forwarding was connected to the new object too, not just to the first
		// one.
		raw->width = 77;
		EXPECT_EQ(counter.count, 3);

		// Taking the object away is a change like any other and fires once.
		o.inner.setValue(nullptr);
		EXPECT_EQ(counter.count, 4);
		EXPECT_FALSE(o.inner);
	}

	TEST(SubProperty, MoveTakesTheObjectAndTheForwarding)
	{
		SubProperty<std::unique_ptr<Inner>> source("Inner", std::make_unique<Inner>());
		source.setAttribute("hidden", "true");
		Inner* object = source.get();
		// Connected before the move, to show that listeners stay with the source, which fires
		// nothing when it loses its object.
		ChangeCounter sourceCounter(source);

		SubProperty<std::unique_ptr<Inner>> target(std::move(source));
		ChangeCounter targetCounter(target);
		EXPECT_EQ(target.get(), object);
		EXPECT_EQ(source.get(), nullptr);
		EXPECT_EQ(target.name(), "Inner");
		EXPECT_EQ(target.attribute("hidden"), "true");
		EXPECT_EQ(sourceCounter.count, 0);

		// The object itself did not move, so the old pointer still reaches it, but its changes now
		// arrive at the target alone.
		object->width = 8;
		EXPECT_EQ(targetCounter.count, 1);
		EXPECT_EQ(sourceCounter.count, 0);

		// Move assignment: the previous object goes, one signal.
		SubProperty<std::unique_ptr<Inner>> other("Other", std::make_unique<Inner>());
		Inner* otherObject = other.get();
		const int destroyedBefore = Inner::destroyed;
		// Takes over the object but not the name: the key under which the target is stored belongs
		// to its place in the owner.
		target = std::move(other);
		EXPECT_EQ(Inner::destroyed, destroyedBefore + 1);
		EXPECT_EQ(target.get(), otherObject);
		EXPECT_EQ(targetCounter.count, 2);
		EXPECT_EQ(target.name(), "Inner"); // the key never changes
	}

	TEST(SubProperty, MovedOwnerKeepsItsSubPropertyRegistered)
	{
		Owner source;
		Owner moved(std::move(source));
		ASSERT_EQ(moved.parameters().size(), 2u);
		// The address must be that of the new owner's member; a pointer taken over from the source
		// would refer to the wrong object.
		EXPECT_EQ(moved.parameters()[1], &moved.inner);
		EXPECT_NE(moved.inner.get(), nullptr);
		EXPECT_EQ(source.inner.get(), nullptr);
		int fired = 0;
		moved.signalParametersChanged.connect(nullptr, [&] { ++fired; });
		moved.inner->width = 100;
		EXPECT_EQ(fired, 1);
	}

	TEST(SubProperty, DestructionUnregistersAndDeletesTheObject)
	{
		// Declared outside the block so that it outlives the sub-property and can be asked
		// afterwards.
		Configurable owner;
		const int destroyedBefore = Inner::destroyed;
		{
			SubProperty<std::unique_ptr<Inner>> sub("Inner", std::make_unique<Inner>(), &owner);
			EXPECT_EQ(owner.parameters().size(), 1u);
		}
		EXPECT_EQ(owner.parameters().size(), 0u);
		EXPECT_EQ(Inner::destroyed, destroyedBefore + 1);
	}

	TEST(SubProperty, ValueFormCopiesWithTheOwner)
	{
		ValueOwner a;
		ASSERT_EQ(a.setup->parameters().size(), 1u);
		// The address is compared, not just the number, since a copied list could still point into
		// the temporary from which setup was made.
		EXPECT_EQ(a.setup->parameters()[0], &a.setup->width);
		a.setup->width = 6;
		ValueOwner b(a);
		ASSERT_EQ(b.parameters().size(), 1u);
		EXPECT_EQ(b.parameters()[0], &b.setup);
		EXPECT_EQ(b.setup->width.value(), 6);
		// The copied inner object registered its own parameter.
		ASSERT_EQ(b.setup->parameters().size(), 1u);
		EXPECT_EQ(b.setup->parameters()[0], &b.setup->width);

		int aFired = 0, bFired = 0;
		a.signalParametersChanged.connect(nullptr, [&] { ++aFired; });
		b.signalParametersChanged.connect(nullptr, [&] { ++bFired; });
		// Copies share no connections: a change in b must reach only b's listeners.
		b.setup->width = 1;
		EXPECT_EQ(bFired, 1);
		EXPECT_EQ(aFired, 0);

		// Assignment: one change signal however many inner parameters change.
		ChangeCounter counter(b.setup);
		// Changes the width from 1 to 6 and must still give a single signal, not one for the
		// parameter and one for the whole.
		b = a;
		EXPECT_EQ(counter.count, 1);
		EXPECT_EQ(b.setup->width.value(), 6);

		Properties tree;
		b.configuration(&tree);
		ASSERT_NE(tree.subProperties("setup"), nullptr);
		EXPECT_EQ(tree.subProperties("setup")->attributes().back().first, "doNotDeleteIfEmpty");
		// Edits the block just written and reads it back, which takes the value form through the
		// full round trip.
		tree.subProperties("setup")->setParam("width", 2);
		b.configure(&tree);
		EXPECT_EQ(b.setup->width.value(), 2);
	}

	TEST(TrivialConfigurable, GivesBackTheLastBlock)
	{
		Properties block("Volume");
		block.setParam("a", 1.5);
		block.addSubProperties("nested")->setParam("b", std::string("text"));
		block.setAttributes({{"hidden", "true"}});

		detail::TrivialConfigurable t;
		t.configure(&block);
		Properties out;
		// Must be gone after the write: the kept block replaces the target's content instead of
		// being merged into it.
		out.setParam("stale", 1);
		t.configuration(&out);
		EXPECT_EQ(out, block);

		// Null is ignored in both directions, and the block kept from before survives.
		t.configure(nullptr);
		t.configuration(nullptr);
		EXPECT_EQ(t.properties(), block);

		// As a nested object, the block is renamed after the key.
		SubProperty<std::unique_ptr<detail::TrivialConfigurable>> volume("Volume", std::make_unique<detail::TrivialConfigurable>());
		Properties renamed("Something else");
		renamed.setParam("x", 1);
		// The object keeps a block named "Something else", yet it must appear in the tree under
		// the key "Volume", or a later read would not find it.
		volume->configure(&renamed);
		Properties tree;
		volume.configuration(&tree);
		ASSERT_NE(tree.subProperties("Volume"), nullptr);
		int x = 0;
		EXPECT_TRUE(tree.subProperties("Volume")->param("x", x));
		EXPECT_EQ(x, 1);
	}
}
