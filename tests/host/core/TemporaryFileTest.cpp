#include "host/core/TemporaryFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Ostrelan::Filesystem;

namespace
{
	class TemporaryFileTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			m_root = std::string(OSTRELAN_BINARY_DIR) + "/test_tmp/temporary_" + info->name() + "_" + std::to_string(::getpid());
			std::filesystem::remove_all(m_root);
			std::filesystem::create_directories(m_root);
		}
		void TearDown() override { std::filesystem::remove_all(m_root); }

		std::string path(const std::string& name) const { return m_root + "/" + name; }

		static void write(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
		static std::string read(const std::string& file)
		{
			std::ifstream in(file, std::ios::binary);
			return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		}

		std::vector<std::string> names() const
		{
			std::vector<std::string> out;
			for (const auto& entry : std::filesystem::directory_iterator(m_root))
				out.push_back(entry.path().filename().string());
			std::sort(out.begin(), out.end());
			return out;
		}

		std::string m_root;
	};
}

// Two saves of one name at once each write their own temporary; each commit puts exactly its own bytes
// under the name, and nothing else stays.
TEST_F(TemporaryFileTest, TwoSavesOfOneNameNeverShareATemporary)
{
	const std::string target = path("out.ost");
	TemporaryFile first(target), second(target);
	ASSERT_TRUE(first.valid());
	ASSERT_TRUE(second.valid());
	EXPECT_NE(first.path(), second.path());
	EXPECT_EQ(first.path().rfind(target + ".partial.", 0), 0u) << first.path();
	write(first.path(), "first");
	write(second.path(), "second, longer");
	EXPECT_EQ(read(first.path()), "first");
	ASSERT_TRUE(first.commit());
	EXPECT_EQ(read(target), "first");
	ASSERT_TRUE(second.commit());
	EXPECT_EQ(read(target), "second, longer");
	EXPECT_EQ(names(), std::vector<std::string>{"out.ost"});
}

// A temporary given up (a failed write) is removed and leaves an existing file as it was; one in a
// folder that does not exist is not valid and commits nothing.
TEST_F(TemporaryFileTest, AnAbandonedTemporaryLeavesNothing)
{
	const std::string target = path("out.ost");
	write(target, "precious");
	{
		TemporaryFile temporary(target);
		ASSERT_TRUE(temporary.valid());
		write(temporary.path(), "half");
	}
	EXPECT_EQ(read(target), "precious");
	EXPECT_EQ(names(), std::vector<std::string>{"out.ost"});

	TemporaryFile nowhere(path("no/such/folder/out.ost"));
	EXPECT_FALSE(nowhere.valid());
	EXPECT_FALSE(nowhere.commit());
}

// A signal handler that ends the process removes the temporaries that exist at that moment.
TEST_F(TemporaryFileTest, ASignalHandlerRemovesTheLiveTemporaries)
{
	TemporaryFile temporary(path("out.ost"));
	ASSERT_TRUE(temporary.valid());
	write(temporary.path(), "half of a save");
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0)
	{
		// Only async-signal-safe calls here: the test process may run other threads.
		struct sigaction action = {};
		action.sa_handler = [](int number) {
			removeTemporaryFiles();
			::signal(number, SIG_DFL);
			::raise(number);
		};
		::sigaction(SIGTERM, &action, nullptr);
		::raise(SIGTERM);
		::_exit(0);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
	EXPECT_FALSE(std::filesystem::exists(temporary.path()));
}

// What saves killed outright left (no handler runs for SIGKILL) goes with the next successful save: the
// bare name of earlier versions and the temporaries of processes that have ended; a temporary of a process
// that still runs stays.
TEST_F(TemporaryFileTest, ASuccessfulSaveRemovesTheLeftoversOfEndedProcesses)
{
	const pid_t ended = ::fork();
	ASSERT_GE(ended, 0);
	if (ended == 0)
		::_exit(0);
	ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
	const std::string target = path("out.ost");
	const std::string live = target + ".partial." + std::to_string(::getppid()) + ".00000000000000ab";
	write(target + ".partial", "an earlier version's");
	write(target + ".partial." + std::to_string(ended) + ".0123456789abcdef", "a killed save's");
	write(live, "a running save's");
	write(path("other.ost.partial"), "another file's");
	TemporaryFile temporary(target);
	ASSERT_TRUE(temporary.valid());
	ASSERT_TRUE(temporary.commit());
	EXPECT_EQ(names(), (std::vector<std::string>{"other.ost.partial", "out.ost", std::filesystem::path(live).filename().string()}));
}

// A whole file written on a disk that fills up half-way: the write fails, says so, and the file that was there
// stays whole with nothing beside it. The full disk is a file-size limit in a child process (with the signal
// that the limit raises ignored, a write beyond it fails as on a full disk).
TEST_F(TemporaryFileTest, AWholeFileOnAFullDiskLeavesTheOldFileWhole)
{
	const std::string target = path("P_CV.txt");
	const std::string old(6000, 'o');
	write(target, old);
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0)
	{
		const rlimit limit{2048, 2048};
		::setrlimit(RLIMIT_FSIZE, &limit);
		::signal(SIGXFSZ, SIG_IGN);
		const std::string problem = writeWholeFile(target, [](std::ostream& out) {
			for (int i = 0; i < 36; ++i)
				out << std::string(199, char('a' + i % 26)) << '\n';
			return true;
		});
		::_exit(problem == "writing failed (is the disk full?)" ? 3 : problem.empty() ? 0 : 4);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
	EXPECT_EQ(read(target), old);
	EXPECT_EQ(names(), std::vector<std::string>{"P_CV.txt"});

	// Without the limit the same write replaces the file.
	EXPECT_EQ(writeWholeFile(target, [](std::ostream& out) { out << "new"; return true; }), "");
	EXPECT_EQ(read(target), "new");
	// A writer that gives up leaves the file as it was.
	EXPECT_NE(writeWholeFile(target, [](std::ostream& out) { out << "half"; return false; }), "");
	EXPECT_EQ(read(target), "new");
	EXPECT_EQ(names(), std::vector<std::string>{"P_CV.txt"});
}

// A target that is a symbolic link is written through: the file it names gets the new content and the link
// stays a link; so does a link to a link, a relative link, and a dangling link (which creates the file it
// names). Before, the rename replaced the link by a regular file and the file it named kept its old text.
TEST_F(TemporaryFileTest, ALinkIsWrittenThroughToTheFileItNames)
{
	std::filesystem::create_directories(path("real"));
	write(path("real/coefficients.txt"), "old");
	std::filesystem::create_symlink(path("real/coefficients.txt"), path("absolute"));
	std::filesystem::create_symlink("real/coefficients.txt", path("relative"));
	std::filesystem::create_symlink("relative", path("chained"));
	std::filesystem::create_symlink("real/missing.txt", path("dangling"));
	for (const char* link : {"absolute", "relative", "chained"})
	{
		SCOPED_TRACE(link);
		EXPECT_EQ(writeWholeFile(path(link), [link](std::ostream& out) { out << link; return true; }), "");
		EXPECT_TRUE(std::filesystem::is_symlink(path(link)));
		EXPECT_EQ(read(path("real/coefficients.txt")), link);
	}
	EXPECT_EQ(writeWholeFile(path("dangling"), [](std::ostream& out) { out << "made"; return true; }), "");
	EXPECT_TRUE(std::filesystem::is_symlink(path("dangling")));
	EXPECT_EQ(read(path("real/missing.txt")), "made");
	EXPECT_EQ(names(), (std::vector<std::string>{"absolute", "chained", "dangling", "real", "relative"}));
}
