/*
 * Runs the one-call execute helper on fake algorithm types and checks the calls it makes and the
 * result it returns. FakeResampling creates itself from the input or refuses, and its setup,
 * compute, output and destructor calls append to one static list, which the tests clear first and
 * then compare. The input carries both the compatibility answer and the status code, so a test
 * picks success or failure through its FakeInput alone.
 */
#include "ct/imagemath/AlgorithmUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	struct FakeInput
	{
		bool compatible = true;
		int status = 0;
	};
	struct FakeProperties
	{
		int value = 0;
	};
	struct FakeProgress
	{
	};

	/// Records the calls the one-call runner makes.
	struct FakeAlgorithm
	{
		// Static, so the list outlives the algorithm and can still show the delete entry that its
		// destructor adds.
		static inline std::vector<std::string> calls;
		int statusCode = 0;
		virtual ~FakeAlgorithm() { calls.push_back("delete"); }
		void configure(const FakeProperties* p) { calls.push_back("configure " + std::to_string(p->value)); }
		void setProgress(FakeProgress*) { calls.push_back("setProgress"); }
		void compute() { calls.push_back("compute"); }
		int status() const { return statusCode; }
		std::string takeOutput()
		{
			calls.push_back("takeOutput");
			return "output";
		}
	};

	struct FakeResampling : FakeAlgorithm
	{
		static bool createCompatible(const FakeInput& input, FakeAlgorithm** out)
		{
			if (!input.compatible)
				return false;
			auto* a = new FakeResampling();
			// The status is fixed at creation and compute does not change it. The tests expect
			// output for 0 and -1 and a failure for 4.
			a->statusCode = input.status;
			*out = a;
			return true;
		}
	};
}

TEST(CTAlgorithmUtils, ExecuteRunsConfiguresAndDeletes)
{
	FakeProperties params{7};
	FakeProgress progress;
	FakeAlgorithm::calls.clear();
	auto out = CT::AlgorithmUtils::execute<FakeResampling>(FakeInput{true, -1}, params, &progress);
	ASSERT_TRUE(out.has_value());
	EXPECT_EQ(*out, "output");
	EXPECT_EQ(FakeAlgorithm::calls, (std::vector<std::string>{"configure 7", "setProgress", "compute", "takeOutput", "delete"}));

	// Without a progress setProgress is not called.
	FakeAlgorithm::calls.clear();
	CT::AlgorithmUtils::execute<FakeResampling>(FakeInput{true, 0}, params, static_cast<FakeProgress*>(nullptr));
	EXPECT_EQ(FakeAlgorithm::calls.front(), "configure 7");
	// Compute directly after configure shows that no setProgress call came between them.
	EXPECT_EQ(FakeAlgorithm::calls.at(1), "compute");
}

TEST(CTAlgorithmUtils, FailuresAreLoggedAndEmpty)
{
	FakeProperties params;
	LogRecorder rec(0);
	FakeAlgorithm::calls.clear();
	EXPECT_FALSE(CT::AlgorithmUtils::execute<FakeResampling>(FakeInput{false, 0}, params, static_cast<FakeProgress*>(nullptr)).has_value());
	EXPECT_TRUE(rec.contains(4, "AlgorithmUtils", "Called execute with incompatible input data list."));
	EXPECT_TRUE(FakeAlgorithm::calls.empty());

	EXPECT_FALSE(CT::AlgorithmUtils::execute<FakeResampling>(FakeInput{true, 4}, params, static_cast<FakeProgress*>(nullptr)).has_value());
	EXPECT_TRUE(rec.contains(4, "AlgorithmUtils", "Execution of algorithm failed, returned status code: 4"));
	// A failed run still deletes the algorithm, but its output is not taken.
	EXPECT_EQ(FakeAlgorithm::calls.back(), "delete");
	EXPECT_EQ(std::count(FakeAlgorithm::calls.begin(), FakeAlgorithm::calls.end(), "takeOutput"), 0);
}
