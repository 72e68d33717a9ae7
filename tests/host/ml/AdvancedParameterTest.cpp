/*
 * Checks parameters that read their value from Properties under a current key or a deprecated one.
 * configure() looks up the deprecated key first, then the current key, and keeps the old value
 * when neither is found and the parameter is optional; otherwise it throws ParamException. With an
 * owner, errors are also logged under the owner's log domain, whereas the deprecation warning uses
 * the operation's name. The tests therefore create a LogRecorder before calling configure() and
 * inspect its records afterwards.
 */
#include "host/core/Log.h"
#include "host/ml/AdvancedParameter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ML;

namespace
{
	/// An operation whose log domain differs from its name, so that the two categories can be told apart.
	class DetectorOperation : public Operation
	{
	public:
		DetectorOperation()
			: Operation("DetectorOperation")
		{
		}
		std::string logDomain() const override { return m_domain; }
		// Tests change this after construction; errors logged later must use the new text, so the
		// domain is asked for when logging.
		std::string m_domain = "DetectorOperation";
		// Passing this registers the parameter with the operation, which is how op.parameters()
		// and op.configure() find it.
		AdvancedParameter<int> p_detSizeY{"det_size_y", 512, this, ParamRequired::Yes, "detSizeY"};
	};

	/// Counts change signals of a parameter.
	template <typename P>
	std::shared_ptr<int> countChanges(P& parameter)
	{
		// The lambda holds its own share of the counter, so it stays valid even if the caller
		// drops the returned pointer before the parameter dies.
		auto count = std::make_shared<int>(0);
		parameter.signalValueChanged.connect(nullptr, [count] { ++*count; });
		return count;
	}

	size_t countLevel(const LogRecorder& rec, int level)
	{
		size_t n = 0;
		// The comparison yields 0 or 1, so the sum is the number of records at that level.
		for (const auto& r : rec.records())
			n += r.level == level;
		return n;
	}
}

TEST(AdvancedParameter, RegistersWithOwnerAndKeepsDeprecatedKey)
{
	DetectorOperation op;
	ASSERT_EQ(op.parameters().size(), 1u);
	EXPECT_EQ(op.parameters()[0], &op.p_detSizeY);
	EXPECT_EQ(op.p_detSizeY.owner(), &op);
	EXPECT_EQ(op.p_detSizeY.deprecatedNames(), std::vector<std::string>{"detSizeY"});
	EXPECT_EQ(op.p_detSizeY.defaultValue(), 512);
}

TEST(AdvancedParameter, DeprecatedKeyWinsAndWarnsUnderOwnerName)
{
	DetectorOperation op;
	op.m_domain = "Domain";
	LogRecorder rec(0);
	Properties p;
	p.setParam("detSizeY", 300);
	p.setParam("det_size_y", 400);
	// Both keys are readable, 300 under the old one and 400 under the new one; the old one wins.
	op.p_detSizeY.configure(&p);
	EXPECT_EQ(op.p_detSizeY.value(), 300);
	// The category carries the operation's name although its log domain was set to "Domain".
	EXPECT_TRUE(rec.contains(3, "ML.DetectorOperation",
							 "Using deprecated parameter 'detSizeY'. Please use: 'det_size_y' instead."));
	EXPECT_EQ(rec.records().size(), 1u);
	EXPECT_EQ(rec.records()[0].text, "Using deprecated parameter 'detSizeY'. Please use: 'det_size_y' instead.");
}

TEST(AdvancedParameter, FailureTable)
{
	// One row describes the stored entries, whether the parameter is required, and the outcome:
	// the exact error text, if any, and the value afterwards.
	struct Case
	{
		const char* label;
		std::vector<std::pair<std::string, std::string>> entries;
		ParamRequired required;
		const char* error; // null: no error
		int expected;
	};
	// An unreadable deprecated value counts as absent and is passed over without a record. An
	// unreadable value under the current key is an error even for an optional parameter, whereas a
	// missing one is an error only if required.
	const std::vector<Case> cases = {
		{"deprecated unparsable, key absent, required", {{"detSizeY", "abc"}}, ParamRequired::Yes,
		 "Missing required configure parameter 'det_size_y'", 512},
		{"deprecated unparsable, key absent, optional", {{"detSizeY", "abc"}}, ParamRequired::No, nullptr, 512},
		{"empty, required", {}, ParamRequired::Yes, "Missing required configure parameter 'det_size_y'", 512},
		{"empty, optional", {}, ParamRequired::No, nullptr, 512},
		{"key unparsable, required", {{"det_size_y", "x12"}}, ParamRequired::Yes,
		 "Parameter 'det_size_y' could not be parsed, please check the syntax", 512},
		{"key unparsable, optional", {{"det_size_y", "1.5.2"}}, ParamRequired::No,
		 "Parameter 'det_size_y' could not be parsed, please check the syntax", 512},
		{"deprecated unparsable, key readable", {{"detSizeY", "abc"}, {"det_size_y", "77"}}, ParamRequired::Yes, nullptr, 77},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.label);
		DetectorOperation op;
		op.m_domain = "Domain";
		op.p_detSizeY.setRequired(c.required);
		Properties p;
		for (const auto& [k, v] : c.entries)
			p.setParam(k, v);
		LogRecorder rec(0);
		if (c.error)
		{
			try
			{
				// Reaching the next line means nothing was thrown, which fails the row.
				op.p_detSizeY.configure(&p);
				ADD_FAILURE() << "no exception";
			}
			catch (const OperationException&)
			{
				ADD_FAILURE() << "a parameter error must not be an operation error";
			}
			catch (const ParamException& e)
			{
				EXPECT_EQ(std::string(e.what()), c.error);
			}
			// The error is logged exactly once, at level 4 under the owner's domain, with the same
			// text as the exception.
			ASSERT_EQ(rec.records().size(), 1u);
			EXPECT_EQ(rec.records()[0].level, 4);
			EXPECT_EQ(rec.records()[0].category, "ML.Domain");
			EXPECT_EQ(rec.records()[0].text, c.error);
		}
		else
		{
			EXPECT_NO_THROW(op.p_detSizeY.configure(&p));
			EXPECT_TRUE(rec.records().empty());
		}
		// Checked after failures too: they must leave the default of 512 in place.
		EXPECT_EQ(op.p_detSizeY.value(), c.expected);
	}
}

TEST(AdvancedParameter, RequiredAttributeSwitchesForLaterReadings)
{
	DetectorOperation op;
	Properties withFalse;
	withFalse.setParam("det_size_y", 100);
	// The attribute travels with the stored value and changes the parameter itself when read, so
	// it still holds for later Properties that lack it.
	withFalse.setParamAttributes("det_size_y", "required: false");
	op.p_detSizeY.configure(&withFalse);
	EXPECT_EQ(op.p_detSizeY.value(), 100);
	EXPECT_EQ(op.p_detSizeY.required(), ParamRequired::No);

	Properties empty;
	EXPECT_NO_THROW(op.p_detSizeY.configure(&empty));
	// A missing optional key keeps the last value, 100, and does not fall back to the default of
	// 512.
	EXPECT_EQ(op.p_detSizeY.value(), 100);

	// Anything but exactly "false" makes it required again.
	Properties withCapital;
	withCapital.setParam("det_size_y", 101);
	withCapital.setParamAttributes("det_size_y", "required: False");
	LogRecorder rec(0);
	op.p_detSizeY.configure(&withCapital);
	EXPECT_EQ(op.p_detSizeY.required(), ParamRequired::Yes);
	// The empty set carries no attribute, so the requirement from the previous reading applies.
	// The failure leaves 101 in place.
	EXPECT_THROW(op.p_detSizeY.configure(&empty), ParamException);
	EXPECT_EQ(op.p_detSizeY.value(), 101);
}

TEST(AdvancedParameter, ChangeSignalOnlyOnChangeAndAlwaysForNaN)
{
	DetectorOperation op;
	std::shared_ptr<int> changes(countChanges(op.p_detSizeY));
	Properties p;
	// Equal to the default, so reading it changes nothing and sends no signal.
	p.setParam("det_size_y", 512);
	op.p_detSizeY.configure(&p);
	EXPECT_EQ(*changes, 0);
	p.setParam("det_size_y", 513);
	op.p_detSizeY.configure(&p);
	EXPECT_EQ(*changes, 1);

	// NaN differs from itself, so each reading looks like a change: two calls, two signals, even
	// though default and input are both NaN.
	AdvancedParameter<double> nanParameter("gain", std::numeric_limits<double>::quiet_NaN(), nullptr, ParamRequired::No);
	std::shared_ptr<int> nanChanges(countChanges(nanParameter));
	Properties q;
	q.setParam("gain", std::numeric_limits<double>::quiet_NaN());
	nanParameter.configure(&q);
	nanParameter.configure(&q);
	EXPECT_EQ(*nanChanges, 2);
	EXPECT_TRUE(std::isnan(nanParameter.value()));

	AdvancedParameter<std::string> text("mode", "abc", nullptr);
	std::shared_ptr<int> textChanges(countChanges(text));
	Properties r;
	r.setParam("mode", std::string("abc"));
	text.configure(&r);
	r.setParam("mode", std::string("abcd"));
	text.configure(&r);
	// Only the step from "abc" to "abcd" counts; the first reading matched the default.
	EXPECT_EQ(*textChanges, 1);
}

TEST(AdvancedParameter, Vector3dFromScalarPairAndTriple)
{
	// The default has a distinct z of 9, so the test can tell where z comes from when only two
	// numbers are given.
	AdvancedParameter<Eigen::Vector3d> spacing("spacing", Eigen::Vector3d(1, 2, 9), nullptr);
	Properties p;
	// A single number fills all three components.
	p.setParam("spacing", std::string("2"));
	spacing.configure(&p);
	EXPECT_EQ(spacing.value(), Eigen::Vector3d(2, 2, 2));
	p.setParam("spacing", std::string("1 2"));
	spacing.configure(&p);
	EXPECT_EQ(spacing.value(), Eigen::Vector3d(1, 2, 9)); // z from the default
	p.setParam("spacing", std::string("4 5 6"));
	spacing.configure(&p);
	EXPECT_EQ(spacing.value(), Eigen::Vector3d(4, 5, 6));
	// Four numbers fit none of the accepted forms; the parameter throws and keeps 4 5 6.
	p.setParam("spacing", std::string("4 5 6 7"));
	EXPECT_THROW(spacing.configure(&p), ParamException);
	EXPECT_EQ(spacing.value(), Eigen::Vector3d(4, 5, 6));

	Eigen::Vector3d v(0, 0, 0);
	Properties two;
	two.setParam("k", std::string("3 4"));
	// The helper takes the missing z from its last argument: "3 4" with (7, 8, 9) gives (3, 4, 9).
	EXPECT_TRUE(ML::detail::readVec3OrVec2OrScalar(two, "k", v, Eigen::Vector3d(7, 8, 9)));
	EXPECT_EQ(v, Eigen::Vector3d(3, 4, 9));
	Properties none;
	// A missing key returns false and leaves v as it was, without applying the fallback.
	EXPECT_FALSE(ML::detail::readVec3OrVec2OrScalar(none, "k", v, Eigen::Vector3d::Zero()));
	EXPECT_EQ(v, Eigen::Vector3d(3, 4, 9));
}

TEST(AdvancedParameter, OtherValueTypesReadAndWrite)
{
	AdvancedParameter<std::vector<int>> list("list", {1, 2}, nullptr);
	AdvancedParameter<Eigen::Vector2d> v2d("v2d", Eigen::Vector2d(1, 2), nullptr);
	AdvancedParameter<Eigen::Vector2i> v2i("v2i", Eigen::Vector2i(1, 2), nullptr);
	AdvancedParameter<bool> flag("flag", false, nullptr);
	Properties p;
	p.setParam("list", std::vector<int>{3, 4, 5});
	p.setParam("v2d", Eigen::Vector2d(0.5, -1.5));
	p.setParam("v2i", Eigen::Vector2i(-3, 7));
	p.setParam("flag", true);
	list.configure(&p);
	v2d.configure(&p);
	v2i.configure(&p);
	flag.configure(&p);
	EXPECT_EQ(list.value(), (std::vector<int>{3, 4, 5}));
	EXPECT_EQ(v2d.value(), Eigen::Vector2d(0.5, -1.5));
	EXPECT_EQ(v2i.value(), Eigen::Vector2i(-3, 7));
	EXPECT_TRUE(flag.value());

	// Writes the value out and reads it back under the same key, so both directions must agree on
	// the format.
	Properties out;
	list.configuration(&out);
	std::vector<int> back;
	ASSERT_TRUE(out.param("list", back));
	EXPECT_EQ(back, (std::vector<int>{3, 4, 5}));
	// Null Properties are accepted in both directions and do nothing; even this required list does
	// not throw.
	list.configuration(nullptr);
	list.configure(nullptr);
	EXPECT_EQ(list.value(), (std::vector<int>{3, 4, 5}));
}

TEST(AdvancedParameter, WithoutOwnerNoErrorRecordAndGenericWarningCategory)
{
	AdvancedParameter<int> standalone("det_size_y", 5, nullptr, ParamRequired::Yes, "detSizeY");
	LogRecorder rec(0);
	Properties p;
	// Without an owner there is no log domain to report under, so the exception is the only sign
	// of the error.
	EXPECT_THROW(standalone.configure(&p), ParamException);
	EXPECT_EQ(countLevel(rec, 4), 0u);
	p.setParam("detSizeY", 6);
	standalone.configure(&p);
	EXPECT_EQ(standalone.value(), 6);
	// The warning still appears, under the class name in place of an operation's name.
	EXPECT_TRUE(rec.contains(3, "ML.AdvancedParameter", "Using deprecated parameter 'detSizeY'"));
}

TEST(AdvancedParameter, OperationConfigureLetsParamExceptionThrough)
{
	DetectorOperation op;
	LogRecorder rec(0);
	Properties p;
	// configure() of the operation does not turn the parameter error into a false return; callers
	// have to catch it.
	EXPECT_THROW(op.configure(p), ParamException);
	p.setParam("det_size_y", 64);
	// The failed attempt leaves the operation usable: the same object accepts the completed
	// Properties.
	EXPECT_TRUE(op.configure(p));
	EXPECT_EQ(op.p_detSizeY.value(), 64);
	int back = 0;
	EXPECT_TRUE(op.configuration().param("det_size_y", back));
	EXPECT_EQ(back, 64);
}

TEST(AdvancedParameter, CopiedOperationOwnsItsParametersAfterSourceDies)
{
	auto source = std::make_unique<DetectorOperation>();
	source->m_domain = "Source";
	// Copying must register the copy's own parameter. Taking over the source's pointers would
	// leave the list and the owner pointing into the source.
	DetectorOperation copy(*source);
	copy.m_domain = "Copy";
	auto moveSource = std::make_unique<DetectorOperation>();
	DetectorOperation moved(std::move(*moveSource));
	moved.m_domain = "Moved";
	// The sources are destroyed before the checks, so nothing below may depend on them.
	source.reset();
	moveSource.reset();

	for (DetectorOperation* op : {&copy, &moved})
	{
		ASSERT_EQ(op->parameters().size(), 1u);
		EXPECT_EQ(op->parameters()[0], &op->p_detSizeY);
		EXPECT_EQ(op->p_detSizeY.owner(), op);
		LogRecorder rec(0);
		Properties bad;
		bad.setParam("det_size_y", std::string("not a number"));
		EXPECT_THROW(op->configure(bad), ParamException);
		ASSERT_EQ(rec.records().size(), 1u);
		// The category is built from the owner's domain, so "Copy" or "Moved" shows that the error
		// went through the new owner.
		EXPECT_EQ(rec.records()[0].category, "ML." + op->m_domain);
	}

	// A standalone copy of a parameter belongs to nobody.
	DetectorOperation holder;
	// Copied outside an operation, the parameter has no owner, and the holder's list still has its
	// single entry.
	AdvancedParameter<int> loose(holder.p_detSizeY);
	EXPECT_EQ(loose.owner(), nullptr);
	EXPECT_EQ(holder.parameters().size(), 1u);
}
