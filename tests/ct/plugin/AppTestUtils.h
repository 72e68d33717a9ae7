#pragma once

#include "app/CommandLine.h"
#include "app/Commands.h"
#include "app/Describe.h"
#include "app/Export.h"
#include "app/RunCommand.h"

#include "tests/common/FileText.h"
#include "tests/ct/SettingsFiles.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/dicom/DicomSeriesLoader.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/ml/MachineLearningModelAlgorithm.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

/// Runs the built command-line host in the tests of its behaviour.
///
/// Starting the sanitised host costs seconds, most of it loading its libraries, so each way the process
/// ends (a parse error, help, and each command's success and failure) is checked once with a real
/// process, and every other case runs its command in the test process (runHere).
namespace Ostrelan::AppTest
{
	inline const std::string kApp = std::string(OSTRELAN_BINARY_DIR) + "/bin/ostrelan";

	struct Outcome
	{
		int exitCode = -1;
		std::string out;
		std::string err;
	};

	using Ostrelan::TestSupport::readFile;

	using Ostrelan::TestSupport::settingsWithOne;

	/// Runs a shell command line, capturing its standard output and error in files named by `stem`.
	inline Outcome runShell(const std::string& command, const std::string& stem)
	{
		const std::string out = stem + ".out";
		const std::string err = stem + ".err";
		const int status = std::system((command + " >" + out + " 2>" + err).c_str());
		Outcome o;
		o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		o.out = readFile(out);
		o.err = readFile(err);
		return o;
	}

	/// The words of a command line as the shell splits it: separated by blanks, single quotes keeping a
	/// word's blanks.
	inline std::vector<std::string> splitWords(const std::string& line)
	{
		std::vector<std::string> words;
		std::string word;
		bool inWord = false, quoted = false;
		for (const char c : line)
		{
			if (c == '\'')
			{
				quoted = !quoted;
				inWord = true;
			}
			else if (c == ' ' && !quoted)
			{
				if (inWord)
					words.push_back(word);
				word.clear();
				inWord = false;
			}
			else
			{
				word += c;
				inWord = true;
			}
		}
		if (inWord)
			words.push_back(word);
		return words;
	}

	/// Runs a command line (the arguments after the program name) in this process, as the host's main
	/// does once the plug-in is loaded: the exit code is what its main would return, the output and error
	/// streams are what it would print. For the cases that check what a command does, not how the
	/// process ends; `info` needs the host's own session and runs only as a process. Without `plugin`, the
	/// command runs on the host's catalogue alone and no plug-in is initialised for it.
	inline Outcome runHere(const std::string& args, bool plugin = true)
	{
		if (plugin)
			CT::PluginTest::ensurePlugin();
		Outcome o;
		const App::ParseResult parsed = App::parseCommandLine(splitWords(args));
		if (!parsed.command)
		{
			o.exitCode = 2;
			o.err = "ostrelan: " + parsed.error + "\n" + App::usage();
			return o;
		}
		std::ostringstream out, err;
		const App::Command& command = *parsed.command;
		switch (command.kind)
		{
		case App::Command::Help:
			out << App::usage();
			o.exitCode = 0;
			break;
		case App::Command::Run: o.exitCode = App::runSteps(command, out, err, false); break;
		case App::Command::Describe: o.exitCode = App::runDescribe(command, out, err); break;
		case App::Command::Export: o.exitCode = App::runExport(command, out, err); break;
		case App::Command::Slices: o.exitCode = App::runSlices(command, out, err); break;
		case App::Command::Compare: o.exitCode = App::runCompare(command, out, err); break;
		case App::Command::Info: ADD_FAILURE() << "info runs only as a process"; break;
		}
		o.out = out.str();
		o.err = err.str();
		return o;
	}

	/// The host's own algorithms, registered as the command-line host's session registers them, while
	/// the object lives: for the commands run here that name them.
	struct ScopedHostAlgorithms
	{
		ScopedHostAlgorithms()
		{
			auto dicom = std::make_unique<AlgorithmFactory>("Dicom", true);
			dicom->registerAlgorithm<Dicom::DicomSeriesLoader>("DicomSeriesLoader", "IO;DICOM;DICOM Series");
			auto ml = std::make_unique<AlgorithmFactory>("ML", true);
			ml->registerAlgorithm<ML::MachineLearningModelAlgorithm>(ML::MachineLearningModelAlgorithm::kId,
				ML::MachineLearningModelAlgorithm::kMenuPath);
			added = {dicom.get(), ml.get()};
			FactoryRegistry::get().addAlgorithmFactory(std::move(dicom));
			FactoryRegistry::get().addAlgorithmFactory(std::move(ml));
		}
		~ScopedHostAlgorithms()
		{
			for (const AlgorithmFactory* f : added)
				FactoryRegistry::get().removeAlgorithmFactory(f);
		}
		ScopedHostAlgorithms(const ScopedHostAlgorithms&) = delete;
		ScopedHostAlgorithms& operator=(const ScopedHostAlgorithms&) = delete;
		std::vector<const AlgorithmFactory*> added;
	};

	/// A test with a folder of its own for the files it writes, empty when each test starts and removed after
	/// it; named after the test suite and this process, so that no other test or program shares it.
	class FolderTest : public testing::Test
	{
	protected:
		void SetUp() override
		{
			m_dir = testing::TempDir() + "/ostrelan-" + testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
					"-" + std::to_string(::getpid());
			std::filesystem::remove_all(m_dir);
			std::filesystem::create_directories(m_dir);
		}
		void TearDown() override { std::filesystem::remove_all(m_dir); }

		std::string path(const std::string& name) const { return m_dir + "/" + name; }

		std::string m_dir;
	};

	/// A folder test of the built program in a process of its own; skipped where the program is not built.
	/// A fixture that prepares more in its SetUp returns when IsSkipped() after this one's.
	class ProgramTest : public FolderTest
	{
	protected:
		void SetUp() override
		{
			if (!std::filesystem::exists(kApp))
				GTEST_SKIP() << kApp << " is not built (build the target ostrelan)";
			FolderTest::SetUp();
		}

		/// Runs the program with `args`, its output and error kept in the test's folder.
		Outcome run(const std::string& args) const { return runShell(kApp + " " + args, path("output")); }
	};

	/// `ostrelan info` in a process of its own, run once for the whole test program: several tests read
	/// its listing.
	inline const Outcome& infoOutcome()
	{
		static const Outcome info = runShell(kApp + " info", testing::TempDir() + "/ostrelan-app-info-" + std::to_string(::getpid()));
		return info;
	}
}
