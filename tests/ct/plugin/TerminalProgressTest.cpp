// The command line's progress line while a step of unknown length (a search counting its evaluations)
// runs inside an outer task: the position cannot move then, so the line must show the count and must not
// extrapolate a time left from it.

#include "app/TerminalProgress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

using namespace Ostrelan;
using Ostrelan::App::TerminalProgress;

namespace
{
	/// A progress drawing into a string with a clock the test moves, in the terminal or the log form.
	struct Drawn
	{
		explicit Drawn(bool interactive)
			: interactive(interactive)
			, progress(out, interactive, [this] { return time; })
		{
		}
		/// The last line drawn: after the last carriage return on a terminal, the last complete line in the
		/// log form.
		std::string lastLine() const
		{
			const std::string text = out.str();
			if (interactive)
				return text.substr(text.rfind('\r') + 1);
			const std::string lines = text.empty() || text.back() != '\n' ? text : text.substr(0, text.size() - 1);
			return lines.substr(lines.rfind('\n') + 1);
		}
		bool interactive;
		std::ostringstream out;
		std::chrono::steady_clock::time_point time{};
		TerminalProgress progress;
	};
}

TEST(TerminalProgress, AStepOfUnknownLengthShowsItsCountAndNoEstimate)
{
	for (const bool interactive : {true, false})
	{
		SCOPED_TRACE(interactive ? "terminal" : "log");
		// Every report below comes long after the one before.
		Drawn drawn(interactive);
		Progress::Task outer(&drawn.progress, 12, "Beam hardening compensation ...");
		drawn.time += std::chrono::seconds(10);
		outer.setCurrentStep(6);
		// Half the work in 10 s: an estimate from the rate so far is fair here.
		EXPECT_NE(drawn.lastLine().find("50 %"), std::string::npos) << drawn.out.str();
		EXPECT_NE(drawn.lastLine().find("about 10 s left"), std::string::npos) << drawn.out.str();

		{
			Progress::Task search(&drawn.progress, 0, "Optimizing parameters...");
			for (int k = 1; k <= 30; ++k)
			{
				drawn.time += std::chrono::seconds(20);
				search.incrementStep();
				const std::string line = drawn.lastLine();
				EXPECT_NE(line.find("50 %"), std::string::npos) << "evaluation " << k << ": " << line;
				EXPECT_NE(line.find("Optimizing parameters...: " + std::to_string(k) + " done"), std::string::npos)
					<< "evaluation " << k << ": " << line;
				EXPECT_EQ(line.find("left"), std::string::npos) << "evaluation " << k << ": " << line;
			}
		}
		// The search ended: the outer task moves again and the estimate comes back.
		drawn.time += std::chrono::seconds(20);
		outer.setCurrentStep(9);
		const std::string line = drawn.lastLine();
		EXPECT_NE(line.find("75 %"), std::string::npos) << line;
		EXPECT_NE(line.find("s left"), std::string::npos) << line;
		EXPECT_EQ(line.find("done"), std::string::npos) << line;
	}
}

// A search that is the whole run: its count is on the line, and neither a position nor an estimate, which
// would both be made up.
TEST(TerminalProgress, AnOutermostTaskOfUnknownLengthShowsItsCount)
{
	for (const bool interactive : {true, false})
	{
		SCOPED_TRACE(interactive ? "terminal" : "log");
		Drawn drawn(interactive);
		Progress::Task search(&drawn.progress, 0, "Optimizing parameters...");
		for (int k = 1; k <= 3; ++k)
		{
			drawn.time += std::chrono::seconds(20);
			search.incrementStep();
		}
		const std::string line = drawn.lastLine();
		EXPECT_NE(line.find("Optimizing parameters...: 3 done"), std::string::npos) << line;
		EXPECT_EQ(line.find('%'), std::string::npos) << line;
		EXPECT_EQ(line.find("left"), std::string::npos) << line;
	}
}

// Ctrl-C during the search: the steps the caller closes while the run stops do not show as progress, and
// the last line does not say the work was done.
TEST(TerminalProgress, ACancelledRunShowsNoFullBarAndIsNotDone)
{
	for (const bool interactive : {true, false})
	{
		SCOPED_TRACE(interactive ? "terminal" : "log");
		Drawn drawn(interactive);
		{
			Progress::Task run(&drawn.progress, 1, "CT;Beam Hardening Compensation");
			{
				Progress::Task outer(&drawn.progress, 12, "Beam hardening compensation ...");
				drawn.time += std::chrono::seconds(10);
				outer.setCurrentStep(6);
				Progress::Task search(&drawn.progress, 0, "Optimizing parameters...");
				drawn.time += std::chrono::seconds(20);
				search.incrementStep();
				drawn.progress.cancel();
			}
			drawn.time += std::chrono::seconds(1);
			run.setCurrentStep(1);
		}
		EXPECT_EQ(drawn.out.str().find("100 %"), std::string::npos) << drawn.out.str();
		EXPECT_EQ(drawn.out.str().find("done in"), std::string::npos) << drawn.out.str();
		EXPECT_NE(drawn.lastLine().find("CT;Beam Hardening Compensation: ended after 31.0 s"), std::string::npos) << drawn.out.str();
	}
}
