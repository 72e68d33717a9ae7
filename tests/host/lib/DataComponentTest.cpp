/*
 * Exercises typed pieces of extra data attached to a data object, the lists that hold them and the
 * factory that creates them by id. A list keeps one component per type, or per id for the Python
 * kind, and adding a second one copies its content into the first, so pointers handed out earlier
 * stay usable. Components that want to know their owner are told it by the list. An image set has
 * one list for itself and a further one for each frame, which follows the frame when others are
 * removed.
 */
#include "host/lib/DataComponent.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/DataComponentList.h"
#include "host/lib/DataComponentWithParentInterface.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace
{
	// Smallest possible component: a value to copy and compare. Passing itself to the base
	// template lets cloneDerived() return this type instead of the base.
	class CounterComponent : public DataComponent<CounterComponent>
	{
	public:
		int value = 0;
		std::string id() const override { return "Test.Counter"; }
		bool operator==(const CounterComponent& o) const { return value == o.value; }
	};

	class NoteComponent : public DataComponent<NoteComponent>, public DataComponentWithParentInterface
	{
	public:
		std::string text;
		int parentCalls = 0;
		std::string id() const override { return "Test.Note"; }
		void setParentData(const Data* parent) override
		{
			// Counts the call, then passes it on, since the tests also read parentData() from the
			// interface.
			++parentCalls;
			DataComponentWithParentInterface::setParentData(parent);
		}
		bool operator==(const NoteComponent& o) const { return text == o.text; }
	};

	// Components written on the Python side share one C++ class and differ by id.
	class PyDataComponentStub : public DataComponent<PyDataComponentStub>
	{
	public:
		// The defaults also make the class default constructible.
		explicit PyDataComponentStub(std::string id = "py.a", int v = 0)
			: m_id(std::move(id))
			, value(v)
		{
		}
		std::string id() const override { return m_id; }
		// The id is part of the comparison, as the C++ type alone does not tell two of these
		// apart.
		bool operator==(const PyDataComponentStub& o) const { return m_id == o.m_id && value == o.value; }
		std::string m_id;
		int value;
	};

	std::unique_ptr<CounterComponent> counter(int v)
	{
		auto c = std::make_unique<CounterComponent>();
		c->value = v;
		return c;
	}
}

TEST(DataComponent, CloneAssignEquals)
{
	CounterComponent a;
	a.value = 3;
	auto b = a.cloneDerived();
	EXPECT_EQ(b->value, 3);
	EXPECT_TRUE(a.equals(*b));
	std::unique_ptr<DataComponentBase> c = a.clone();
	// Cloning through the base interface must keep the concrete type.
	EXPECT_NE(dynamic_cast<CounterComponent*>(c.get()), nullptr);

	CounterComponent d;
	// Same type but different content, 0 against 3, so they are not equal until the assignment
	// below.
	EXPECT_FALSE(d.equals(a));
	EXPECT_TRUE(d.assign(a));
	EXPECT_EQ(d.value, 3);

	NoteComponent other;
	EXPECT_FALSE(d.assign(other)); // another type is refused and changes nothing
	EXPECT_EQ(d.value, 3);
	EXPECT_FALSE(d.equals(other));
}

TEST(DataComponentList, AddAssignsIntoAnExistingComponentOfTheSameType)
{
	// This list belongs to an image set, which gives its components a parent; the lists created on
	// their own further down have none.
	SharedImageSet owner;
	DataComponentList& list = owner.components();
	int changes = 0;
	list.signalComponentsChanged.connect(nullptr, [&] { ++changes; });

	CounterComponent* first = list.add(counter(1));
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(changes, 1);
	CounterComponent* again = list.add(counter(2));
	EXPECT_EQ(again, first); // the existing component is kept ...
	EXPECT_EQ(first->value, 2); // ... and receives the new content
	EXPECT_EQ(list.size(), 1);
	// Only appending is announced. Replacing the content of an existing component leaves the count
	// at 1.
	EXPECT_EQ(changes, 1);

	auto note = std::make_unique<NoteComponent>();
	note->text = "x";
	NoteComponent* n = list.add(std::move(note));
	EXPECT_EQ(n->parentData(), &owner); // the parent is set before appending
	EXPECT_EQ(n->parentCalls, 1);
	EXPECT_EQ(list.size(), 2);
	EXPECT_EQ(changes, 2);
	EXPECT_EQ(list.get<NoteComponent>(), n);
	EXPECT_EQ(list.get<CounterComponent>(), first);
	// Adding null is harmless and returns null.
	EXPECT_EQ(list.add<CounterComponent>(nullptr), nullptr);
}

TEST(DataComponentList, LookupByExactTypeAndGetOrCreate)
{
	DataComponentList list;
	EXPECT_EQ(list.get<CounterComponent>(), nullptr);
	CounterComponent* c = list.getOrCreate<CounterComponent>();
	ASSERT_NE(c, nullptr);
	// The second call finds the component made by the first instead of adding another.
	EXPECT_EQ(list.getOrCreate<CounterComponent>(), c);
	EXPECT_EQ(list.size(), 1);
	// A base-class query is not an exact match.
	EXPECT_EQ(list.get<DataComponentBase>(), nullptr);
}

TEST(DataComponentList, PythonComponentsAreToldApartById)
{
	DataComponentList list;
	auto* a = list.add(std::make_unique<PyDataComponentStub>("py.a", 1));
	auto* b = list.add(std::make_unique<PyDataComponentStub>("py.b", 2));
	// Both have the same C++ class, but the ids differ, so the second is appended and not assigned
	// into the first.
	EXPECT_NE(a, b);
	EXPECT_EQ(list.size(), 2);
	auto* a2 = list.add(std::make_unique<PyDataComponentStub>("py.a", 5));
	EXPECT_EQ(a2, a);
	EXPECT_EQ(a->value, 5);
	EXPECT_EQ(b->value, 2);
}

TEST(DataComponentList, AssignMakesACopyKeepingSharedTypesInPlace)
{
	SharedImageSet target, source;
	CounterComponent* kept = target.components().add(counter(1));
	target.components().add(std::make_unique<PyDataComponentStub>("py.gone", 0));
	source.components().add(counter(7));
	auto note = std::make_unique<NoteComponent>();
	note->text = "from source";
	source.components().add(std::move(note));

	// The target holds a counter and py.gone, the source a counter and a note. The counter is
	// updated in place, the note is cloned and py.gone is removed because the source has no match
	// for it.
	target.components().assign(source.components());
	EXPECT_EQ(target.components().size(), 2);
	EXPECT_EQ(target.components().get<CounterComponent>(), kept);
	EXPECT_EQ(kept->value, 7);
	NoteComponent* copied = target.components().get<NoteComponent>();
	ASSERT_NE(copied, nullptr);
	EXPECT_NE(copied, source.components().get<NoteComponent>());
	EXPECT_EQ(copied->text, "from source");
	// The copy belongs to the target, not to the set it was copied from.
	EXPECT_EQ(copied->parentData(), &target);
	EXPECT_EQ(target.components().get<PyDataComponentStub>(), nullptr);
	EXPECT_TRUE(target.components().equals(source.components()));
}

TEST(DataComponentList, RemoveAndTake)
{
	DataComponentList list;
	auto* c = list.add(counter(1));
	EXPECT_TRUE(list.remove<CounterComponent>());
	// The result tells whether something was removed, so a second call returns false.
	EXPECT_FALSE(list.remove<CounterComponent>());
	EXPECT_EQ(list.size(), 0);
	c = list.add(counter(2));
	auto taken = list.take(c);
	// take() hands the component itself to the caller, so the pointer stays valid for as long as
	// the returned owner lives.
	EXPECT_EQ(taken.get(), c);
	EXPECT_EQ(list.size(), 0);
	CounterComponent outside;
	// A component the list does not hold is refused; this one lives on the stack and must not be
	// deleted.
	EXPECT_FALSE(list.remove(&outside));
}

TEST(ElementwiseComponents, OneListPerFrameFollowingTheFrames)
{
	SharedImageSet set;
	for (int i = 0; i < 3; ++i)
		set.add(std::make_unique<TypedImage<float>>(2, 2, 1, 1));
	EXPECT_EQ(set.elementwiseComponents().size(), 3);
	for (int i = 0; i < 3; ++i)
		set.mutableComponents(i).add(counter(10 + i));
	EXPECT_EQ(set.elementwiseComponents().element(1).get<CounterComponent>()->value, 11);
	EXPECT_EQ(set.elementwiseComponents().element(7).size(), 0); // outside the set: an empty list
	// Reading outside the set gives an empty list, but write access throws, as there is no frame
	// to attach anything to.
	EXPECT_THROW(set.mutableComponents(3), std::out_of_range);

	auto note = std::make_unique<NoteComponent>();
	NoteComponent* n = set.mutableComponents(2).add(std::move(note));
	// The parent of a per-frame component is the whole set, not the frame.
	EXPECT_EQ(n->parentData(), &set);

	set.remove(0, 1);
	// With the first frame gone, the lists holding 11 and 12 move down to indices 0 and 1.
	EXPECT_EQ(set.elementwiseComponents().size(), 2);
	EXPECT_EQ(set.elementwiseComponents().element(0).get<CounterComponent>()->value, 11);
	EXPECT_EQ(set.elementwiseComponents().element(1).get<CounterComponent>()->value, 12);

	// Per-frame lists of one set assigned to another's.
	SharedImageSet other;
	for (int i = 0; i < 2; ++i)
		other.add(std::make_unique<TypedImage<float>>(2, 2, 1, 1));
	other.elementwiseComponents() = set.elementwiseComponents();
	EXPECT_EQ(other.elementwiseComponents().element(1).get<CounterComponent>()->value, 12);
	// Assigning the lists must also point the copied components at their new set.
	EXPECT_EQ(other.elementwiseComponents().element(1).get<NoteComponent>()->parentData(), &other);
}

TEST(DataComponentFactory, RegisterCreateAndList)
{
	// The factory is shared by the whole process, so the entries registered here are taken out
	// again at the end.
	auto& f = DataComponentFactory::get();
	EXPECT_EQ(&f, &DataComponentFactory::get());
	EXPECT_TRUE(f.registerComponent("Test.Counter", [] { return std::make_unique<CounterComponent>(); }));
	EXPECT_TRUE(f.registerComponent("Test.Note", [] { return std::make_unique<NoteComponent>(); }));
	// An empty id and an empty creator function are both refused.
	EXPECT_FALSE(f.registerComponent("", [] { return std::make_unique<NoteComponent>(); }));
	EXPECT_FALSE(f.registerComponent("Test.Empty", nullptr));

	auto c = f.create("Test.Counter");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->id(), "Test.Counter");
	EXPECT_EQ(f.create("Test.Unknown"), nullptr);

	const auto ids = f.ids();
	// Position of an id in the list; an id that is absent gives ids.size().
	auto pos = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
	EXPECT_LT(pos("Test.Counter"), pos("Test.Note"));
	EXPECT_TRUE(f.unregisterComponent("Test.Counter"));
	EXPECT_TRUE(f.unregisterComponent("Test.Note"));
	EXPECT_FALSE(f.hasComponent("Test.Counter"));
}
