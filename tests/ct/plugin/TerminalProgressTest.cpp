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
	/// The last line the progress drew: after the last carriage return on a terminal, the last complete
	/// line in the log form.
	std::string lastLine(const std::string& out, bool interactive)
	{
		if (interactive)
			return out.substr(out.rfind('\r') + 1);
		const std::string text = out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
		return text.substr(text.rfind('\n') + 1);
	}
}

TEST(TerminalProgress, AStepOfUnknownLengthShowsItsCountAndNoEstimate)
{
	for (const bool interactive : {true, false})
	{
		SCOPED_TRACE(interactive ? "terminal" : "log");
		std::ostringstream out;
		// A clock the test moves: every report below comes long after the one before.
		std::chrono::steady_clock::time_point time{};
		TerminalProgress progress(out, interactive, [&] { return time; });

		Progress::Task outer(&progress, 12, "Beam hardening compensation ...");
		time += std::chrono::seconds(10);
		outer.setCurrentStep(6);
		// Half the work in 10 s: an estimate from the rate so far is fair here.
		EXPECT_NE(lastLine(out.str(), interactive).find("50 %"), std::string::npos) << out.str();
		EXPECT_NE(lastLine(out.str(), interactive).find("about 10 s left"), std::string::npos) << out.str();

		{
			Progress::Task search(&progress, 0, "Optimizing parameters...");
			for (int k = 1; k <= 30; ++k)
			{
				time += std::chrono::seconds(20);
				search.incrementStep();
				const std::string line = lastLine(out.str(), interactive);
				EXPECT_NE(line.find("50 %"), std::string::npos) << "evaluation " << k << ": " << line;
				EXPECT_NE(line.find("Optimizing parameters...: " + std::to_string(k) + " done"), std::string::npos)
					<< "evaluation " << k << ": " << line;
				EXPECT_EQ(line.find("left"), std::string::npos) << "evaluation " << k << ": " << line;
			}
		}
		// The search ended: the outer task moves again and the estimate comes back.
		time += std::chrono::seconds(20);
		outer.setCurrentStep(9);
		const std::string line = lastLine(out.str(), interactive);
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
		std::ostringstream out;
		std::chrono::steady_clock::time_point time{};
		TerminalProgress progress(out, interactive, [&] { return time; });
		Progress::Task search(&progress, 0, "Optimizing parameters...");
		for (int k = 1; k <= 3; ++k)
		{
			time += std::chrono::seconds(20);
			search.incrementStep();
		}
		const std::string line = lastLine(out.str(), interactive);
		EXPECT_NE(line.find("Optimizing parameters...: 3 done"), std::string::npos) << line;
		EXPECT_EQ(line.find('%'), std::string::npos) << line;
		EXPECT_EQ(line.find("left"), std::string::npos) << line;
	}
}
