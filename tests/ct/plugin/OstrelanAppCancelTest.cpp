// Ctrl-C stops an iterative reconstruction on the command line between two projector draws, not at the end
// of the step under way.

#include "tests/ct/plugin/AppTestUtils.h"
#include "tests/ct/CircularScanTestUtils.h"

#include "host/file/OstrelanFile.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	using Clock = std::chrono::steady_clock;

	class OstrelanAppCancel : public ProgramTest
	{
	protected:
		/// Starts the program with the arguments, its output and error going to files of the folder.
		pid_t start(const std::vector<std::string>& args)
		{
			const pid_t pid = ::fork();
			if (pid == 0)
			{
				const int out = ::open(path("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				const int err = ::open(path("run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				::dup2(out, STDOUT_FILENO);
				::dup2(err, STDERR_FILENO);
				std::vector<char*> argv{const_cast<char*>(kApp.c_str())};
				for (const std::string& a : args)
					argv.push_back(const_cast<char*>(a.c_str()));
				argv.push_back(nullptr);
				::execv(kApp.c_str(), argv.data());
				::_exit(127);
			}
			return pid;
		}

		/// Waits until the file holds the text, the process ends or the deadline passes; true when seen.
		bool waitForText(const std::string& file, const std::string& text, pid_t pid, std::chrono::seconds deadline)
		{
			const auto end = Clock::now() + deadline;
			while (Clock::now() < end)
			{
				if (readFile(path(file)).find(text) != std::string::npos)
					return true;
				if (::waitpid(pid, nullptr, WNOHANG) == pid)
					return readFile(path(file)).find(text) != std::string::npos;
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			return false;
		}

		/// Waits for the process to end, up to the deadline; its exit code, or -1 after killing it then.
		int waitForExit(pid_t pid, std::chrono::seconds deadline)
		{
			const auto end = Clock::now() + deadline;
			int status = 0;
			while (Clock::now() < end)
			{
				if (::waitpid(pid, &status, WNOHANG) == pid)
					return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			::kill(pid, SIGKILL);
			::waitpid(pid, &status, 0);
			return -1;
		}
	};
}

// SART over one subset of 3000 frames onto 256³: its column sums alone are one backprojection of every frame,
// several minutes of draws of a few dozen frames each. Ctrl-C as the run starts ends it within a draw: exit
// code 1, "was cancelled", no output file. Before, the solver looked at the Cancel only before its first
// iteration, after all the column sums, and the process ran on for minutes (here: past the deadline, far above
// the seconds the stop takes).
TEST_F(OstrelanAppCancel, CtrlCStopsAnIterativeReconstructionWithinADraw)
{
	{
		ScanTest::CircularScan scan;
		scan.width = scan.height = 32;
		scan.pixel = 4.0;
		scan.frames = 3000;
		const auto projections = scan.makeProjections([](int, int u, int v) { return 0.01 * (1 + (u + v) % 3); });
		ASSERT_TRUE(OstrelanFile(path("p.ost")).save({projections.get()}));
	}
	const pid_t pid = start({"run", "Reconstruction", "--in", path("p.ost"), "problem=LeastSquaresProblem", "solver=SART", "subsetSize=3000",
		"maxIterations=1", "VolumeDescriptor/width=256", "VolumeDescriptor/height=256", "VolumeDescriptor/slices=256", "--out", path("v.ost")});
	ASSERT_GT(pid, 0);
	// The run has begun once its bar has its first line.
	const bool running = waitForText("run.out", "running CT.Reconstruction", pid, std::chrono::seconds(300)) &&
						 waitForText("run.err", "% after", pid, std::chrono::seconds(300));
	if (!running)
	{
		waitForExit(pid, std::chrono::seconds(0));
		FAIL() << "the run never showed its bar; error output:\n" << readFile(path("run.err"));
	}
	ASSERT_EQ(::kill(pid, SIGINT), 0);
	const int code = waitForExit(pid, std::chrono::seconds(90));
	ASSERT_NE(code, -1) << "the run did not end within 90 s of Ctrl-C; error output:\n" << readFile(path("run.err"));
	EXPECT_EQ(code, 1) << readFile(path("run.err"));
	EXPECT_NE(readFile(path("run.err")).find("ostrelan: CT.Reconstruction was cancelled"), std::string::npos) << readFile(path("run.err"));
	EXPECT_FALSE(std::filesystem::exists(path("v.ost")));
}
