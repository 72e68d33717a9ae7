/*
 * Checks how operations are created from optional settings, directly and through an
 * OperationFactory, and which failures give an empty result and which an exception. Probe produces
 * the outcomes on request through its mode setting. Its counters are static, so they outlive the
 * objects and are shared between tests; a test that reads them has to call resetCounts first. The
 * last test compares the plug-in's own operation table with the order in which the factory logs
 * the registrations.
 */
#include "ct/plugin/MlOperations.h"

#include "host/core/Log.h"
#include "host/ml/AdvancedParameter.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace MlOperationsTest
{
	/// An operation that counts its configurations and destructions and fails on request.
	class Probe : public ML::Operation
	{
	public:
		enum Mode
		{
			Accept,
			Refuse,
			OperationError
		};
		Probe()
			: ML::Operation("ProbeOperation")
		{
		}
		~Probe() override { ++destroyed; }
		bool configure(const Properties& properties) override
		{
			// Counted before the base class reads the settings, so a call that ends in an
			// exception there is counted too.
			++configured;
			// Has to run before p_mode is read: it puts the given mode into the parameter, which
			// would otherwise still hold Accept.
			const bool accepted = ML::Operation::configure(properties);
			if (p_mode.value() == Refuse)
				return false;
			if (p_mode.value() == OperationError)
				throwOperationError("The probe refuses its settings.");
			return accepted;
		}
		ML::AdvancedParameter<int> p_mode{"mode", Accept, this, ML::ParamRequired::No};
		ML::AdvancedParameter<int> p_size{"size", 4, this, ML::ParamRequired::No};
		static inline int configured = 0;
		static inline int destroyed = 0;
	};
}

namespace
{
	void resetCounts()
	{
		MlOperationsTest::Probe::configured = 0;
		MlOperationsTest::Probe::destroyed = 0;
	}
}

TEST(MlOperations, CreationWithoutPropertiesConfiguresNothing)
{
	resetCounts();
	LogRecorder rec(0);
	// Without properties configure is not called at all, so the parameters keep their defaults.
	auto op = createOperation<MlOperationsTest::Probe>(std::nullopt);
	ASSERT_TRUE(op);
	EXPECT_EQ(MlOperationsTest::Probe::configured, 0);
	EXPECT_EQ(op->p_size.value(), 4);
	EXPECT_TRUE(rec.records().empty());
}

TEST(MlOperations, CreationOutcomes)
{
	struct Case
	{
		const char* label;
		int mode;
		const char* error; // null: an operation is returned
	};
	// A plain false carries no reason, so the log gets a general message; an operation error
	// brings its own text.
	const std::vector<Case> cases = {
		{"accepted", MlOperationsTest::Probe::Accept, nullptr},
		{"refused", MlOperationsTest::Probe::Refuse, "Failed to configure operation with the given properties."},
		{"operation error", MlOperationsTest::Probe::OperationError, "The probe refuses its settings."},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.label);
		resetCounts();
		Properties p;
		p.setParam("mode", c.mode);
		p.setParam("size", 9);
		LogRecorder rec(0);
		auto op = createOperation<MlOperationsTest::Probe>(p);
		EXPECT_EQ(MlOperationsTest::Probe::configured, 1);
		if (!c.error)
		{
			ASSERT_TRUE(op);
			EXPECT_EQ(op->p_size.value(), 9);
			EXPECT_TRUE(rec.records().empty());
			continue;
		}
		EXPECT_FALSE(op);
		// The failed operation is already destroyed when the empty result comes back.
		EXPECT_EQ(MlOperationsTest::Probe::destroyed, 1);
		ASSERT_EQ(rec.records().size(), 1u);
		EXPECT_EQ(rec.records()[0].level, 4);
		// The category follows the qualified type name, so moving Probe to another namespace
		// changes this text. The parameter's own records use the name given to the constructor
		// instead.
		EXPECT_EQ(rec.records()[0].category, "MlOperationsTest::Probe");
		EXPECT_EQ(rec.records()[0].text, c.error);
	}
}

TEST(MlOperations, ParamExceptionReachesCallerAndOperationIsDestroyed)
{
	resetCounts();
	Properties p;
	p.setParam("size", std::string("four"));
	LogRecorder rec(0);
	// Unlike an operation error, a value of the wrong type is not turned into an empty result. The
	// operation is still destroyed, once, as the exception passes through.
	EXPECT_THROW(createOperation<MlOperationsTest::Probe>(p), ML::ParamException);
	EXPECT_EQ(MlOperationsTest::Probe::destroyed, 1);
	// The parameter's own error record, nothing from the creation function.
	ASSERT_EQ(rec.records().size(), 1u);
	EXPECT_EQ(rec.records()[0].category, "ML.ProbeOperation");
}

TEST(MlOperations, RegistrationThroughTheFactory)
{
	resetCounts();
	ML::OperationFactory factory;
	registerMlOperation<MlOperationsTest::Probe>(factory, "Probe");
	Properties p;
	p.setParam("mode", int(MlOperationsTest::Probe::Refuse));
	LogRecorder rec(0);
	EXPECT_EQ(factory.create("Probe", p), nullptr);
	EXPECT_EQ(rec.count("MlOperationsTest::Probe"), 1u);
	// The refusal before leaves the entry usable; without properties the mode stays Accept.
	auto op = factory.create("Probe");
	ASSERT_TRUE(op);
	EXPECT_EQ(op->name(), "ProbeOperation");
}

TEST(MlOperations, AllElevenOperationsRegisterInTableOrder)
{
	const std::vector<std::string> expected = {"ConeBeamSimulation", "RandomConeBeamSimulation", "XRayFixture", "XRayUndoLogConversion",
											   "XRaySampling", "RandomXRayFixture", "RandomXRayUndoLogConversion", "RandomXRaySampling",
											   "SmoothCTEdges", "SimulateCBCT", "RandomSimulateCBCT"};
	std::vector<std::string> names;
	for (const auto& row : mlOperationTable())
	{
		names.push_back(row.name);
		EXPECT_NE(row.registerWith, nullptr) << row.name;
	}
	EXPECT_EQ(names, expected);

	ML::OperationFactory factory;
	// Has to be switched on before registering, because the order is read back from the logged
	// lines.
	factory.setVerboseRegistration(true);
	LogRecorder rec(0);
	registerMlOperations(factory);
	std::vector<std::string> logged;
	for (const auto& r : rec.records())
		if (r.category == "ML.Factory" && r.text.rfind("Registering type: ", 0) == 0)
			logged.push_back(r.text);
	// Stops the test on a different length, so that logged[k] below stays in range.
	ASSERT_EQ(logged.size(), expected.size());
	for (size_t k = 0; k < expected.size(); ++k)
		EXPECT_EQ(logged[k], "Registering type: " + expected[k]);
	for (const auto& name : expected)
		EXPECT_NE(factory.create(name), nullptr) << name;
}
