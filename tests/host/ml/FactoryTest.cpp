/*
 * Checks how an operation factory maps type names to creator callbacks, using a small operation
 * that carries a tag so that a test can tell which creator built it. Creators count their own
 * calls through a reference, which separates registering a name from building an object. Log
 * records are captured during registration, so a skipped or replaced registration is checked by
 * its level, category and text as well as by what create returns. The last test covers the
 * process-wide factory.
 */
#include "host/core/Log.h"
#include "host/ml/Factory.h"
#include "host/ml/Operation.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::ML;

namespace
{
	class NamedOperation : public Operation
	{
	public:
		explicit NamedOperation(std::string tag)
			: Operation("NamedOperation")
			, tag(std::move(tag))
		{
		}
		std::string tag;
	};

	// The returned callback copies the tag but keeps a reference to calls, so the counter has to
	// outlive any use of the factory that holds the callback.
	std::function<std::unique_ptr<NamedOperation>(std::optional<const Properties>)> creator(std::string tag, int& calls)
	{
		return [tag, &calls](std::optional<const Properties>) {
			++calls;
			return std::make_unique<NamedOperation>(tag);
		};
	}
}

TEST(OperationFactory, SkipKeepsFirstCreatorReplaceTakesLater)
{
	for (bool replace : {false, true})
	{
		SCOPED_TRACE(replace);
		OperationFactory factory;
		factory.setAllowReregistration(replace);
		int first = 0, second = 0;
		LogRecorder rec(0);
		factory.registerType<NamedOperation>("XRayFixture", creator("first", first));
		EXPECT_TRUE(rec.records().empty());
		factory.registerType<NamedOperation>("XRayFixture", creator("second", second));
		ASSERT_EQ(rec.records().size(), 1u);
		EXPECT_EQ(rec.records()[0].level, 3);
		EXPECT_EQ(rec.records()[0].category, "ML.Factory");
		EXPECT_EQ(rec.records()[0].text, replace ? "Re-registration: 'XRayFixture' is already registered"
												 : "Skipping type registration: 'XRayFixture' is already registered");
		auto op = factory.create("XRayFixture");
		ASSERT_TRUE(op);
		EXPECT_EQ(static_cast<NamedOperation*>(op.get())->tag, replace ? "second" : "first");
		// The creator that lost is not called even once: the counters end as 1 and 0 when
		// skipping, as 0 and 1 when replacing.
		EXPECT_EQ(first, replace ? 0 : 1);
		EXPECT_EQ(second, replace ? 1 : 0);
	}
}

TEST(OperationFactory, VerboseRegistrationNamesCaseSensitivityAndUnknownNames)
{
	OperationFactory factory;
	factory.setVerboseRegistration(true);
	int calls = 0;
	LogRecorder rec(0);
	factory.registerType<NamedOperation>("SmoothCTEdges", creator("a", calls));
	factory.registerType<NamedOperation>("smoothctedges", creator("b", calls));
	ASSERT_EQ(rec.records().size(), 2u);
	EXPECT_EQ(rec.records()[0].level, 2);
	EXPECT_EQ(rec.records()[0].category, "ML.Factory");
	EXPECT_EQ(rec.records()[0].text, "Registering type: SmoothCTEdges");
	EXPECT_EQ(factory.names(), (std::vector<std::string>{"SmoothCTEdges", "smoothctedges"}));
	EXPECT_TRUE(factory.contains("smoothctedges"));
	EXPECT_FALSE(factory.contains("SmoothCTEdgesOperation"));
	EXPECT_EQ(factory.create("SmoothCTEdgesOperation"), nullptr);
	EXPECT_EQ(calls, 0);

	// The creator receives the properties it was given.
	std::optional<const Properties> seen;
	// This creator dereferences its argument, so create must be given properties here. An optional
	// of a const type cannot be assigned, hence emplace.
	factory.registerType<NamedOperation>("Probe", [&seen](std::optional<const Properties> p) {
		seen.emplace(*p);
		return std::make_unique<NamedOperation>("probe");
	});
	Properties p;
	p.setParam("x", 3);
	factory.create("Probe", p);
	ASSERT_TRUE(seen);
	EXPECT_EQ(*seen, p);
}

TEST(OperationFactory, ProcessWideFactoryIsOneObject)
{
	// Two null pointers would also compare equal, so null is ruled out first.
	EXPECT_NE(getCppOperationFactory(), nullptr);
	EXPECT_EQ(getCppOperationFactory(), getCppOperationFactory());
}
