#include "app/RunCommand.h"

#include "app/Catalogue.h"
#include "app/CommandLine.h"
#include "app/Describe.h"
#include "app/ExitCode.h"
#include "app/Export.h"
#include "app/Settings.h"
#include "app/TerminalProgress.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/LogConsoleHold.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/TemporaryFile.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/AlgorithmInputChecks.h"
#include "host/lib/DataFingerprint.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/IoAlgorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace Ostrelan::App
{
	namespace
	{
		std::atomic<TerminalProgress*> g_activeProgress{nullptr};

		const char* statusText(int status)
		{
			switch (status)
			{
			case Algorithm::Success: return "success";
			case Algorithm::Error: return "error";
			case Algorithm::InvalidInput: return "invalid input";
			case Algorithm::Cancelled: return "cancelled";
			case Algorithm::Failure: return "failure";
			default: return "unknown";
			}
		}

		/// The data of every input file, kept alive for the whole run.
		struct LoadedFiles
		{
			std::vector<std::unique_ptr<DataList>> lists;
		};

		bool loadInput(const std::string& file, LoadedFiles& loaded, std::vector<Data*>& into, std::ostream& err)
		{
			return loadNativeFile(file, loaded.lists, into, err);
		}

		/// Fails early, before any computing, when the output cannot be written where it is asked for.
		bool checkWritable(const std::string& file, std::ostream& err)
		{
			namespace fs = std::filesystem;
			const fs::path path(file);
			const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
			std::error_code ec;
			if (!fs::is_directory(folder, ec))
			{
				err << "ostrelan: cannot write \"" << file << "\": folder \"" << folder.string() << "\" does not exist\n";
				return false;
			}
			if (fs::is_directory(path, ec))
			{
				err << "ostrelan: cannot write \"" << file << "\": it is a folder\n";
				return false;
			}
			if (::access(folder.c_str(), W_OK) != 0)
			{
				err << "ostrelan: cannot write \"" << file << "\": folder \"" << folder.string() << "\" is not writable\n";
				return false;
			}
			return true;
		}

		/// Whether the file name asks for a form `--out` writes: a native data file (".ost") or one image set
		/// as NRRD or MetaImage. Any other name (a picture, a typing error, no extension) is refused before
		/// the work rather than written as a native file under a name that says otherwise.
		bool isOutputFile(const std::string& file)
		{
			std::string ext = std::filesystem::path(file).extension().string();
			for (char& c : ext)
				c = char(std::tolower(static_cast<unsigned char>(c)));
			return ext == ".ost" || isImageExportFile(file);
		}

		/// A --location given to an algorithm that reads or writes no file or folder of its own is an argument
		/// refused: `Exit::RefusedArgument` with the reason on `err`, else `Exit::Success`.
		int refuseLocation(const Algorithm& algorithm, const std::string& id, const Step& step, std::ostream& err)
		{
			if (!step.location || dynamic_cast<const IoAlgorithm*>(&algorithm))
				return Exit::Success;
			err << "ostrelan: algorithm \"" << id << "\" takes no --location\n";
			return Exit::RefusedArgument;
		}

		/// A setting that does not fit the step's other settings whatever the inputs, as the algorithm tells it
		/// once all of them are applied. Returns `Exit::Success` or `Exit::RefusedArgument` with the reason on `err`.
		int checkConflicts(const Algorithm& algorithm, const std::string& id, std::ostream& err)
		{
			const auto* checks = dynamic_cast<const AlgorithmInputChecks*>(&algorithm);
			if (!checks)
				return Exit::Success;
			if (const std::optional<AlgorithmInputChecks::Misfit> conflict = checks->settingConflict())
			{
				err << "ostrelan: setting \"" << conflict->key << "\" does not fit the other settings of " << id << ": " << conflict->reason << "\n";
				return Exit::RefusedArgument;
			}
			return Exit::Success;
		}

		/// Applies a later step's settings to its algorithm made on stand-in inputs, before the first step
		/// computes: its real inputs exist only once the steps before it have run, and a refused setting
		/// found then would come after all their work. A setting is refused here only when the algorithm
		/// refuses it on every kind of input it accepts, so a value that fits the real inputs is not turned
		/// away for the stand-ins' sake, and an end of a range that the inputs set (a subset size up to the number
		/// of frames) is not held against the stand-ins at all; the step's settings are checked again on its real
		/// inputs before it runs. Returns `Exit::Success` or `Exit::RefusedArgument` with the reason on `err`.
		int checkSettingsAhead(const Step& step, std::ostream& err)
		{
			const AlgorithmFactory::Descriptor* descriptor = findDescriptor(step.algorithm);
			if (!descriptor)
				return Exit::Success;
			// What the algorithm logs about stand-in data concerns nothing of the user's; the reasons of a
			// refusal are printed with it below.
			const LogConsoleHold quiet;
			std::string refusal;
			for (const SampleInputs& sample : sampleInputs())
			{
				const DataList data(sample.data());
				if (!descriptor->test(data))
					continue;
				LogRecorder logged(std::max(Log::g_globalLevel, int(Log::WARNING)));
				std::unique_ptr<Algorithm> algorithm = descriptor->create(data);
				if (!algorithm)
					continue;
				logged.clear();
				if (const int code = refuseLocation(*algorithm, descriptor->id, step, err))
					return code;
				std::ostringstream message;
				if (applySettings(*algorithm, descriptor->id, step, message, MadeOn::StandIns) != Exit::RefusedArgument &&
					checkConflicts(*algorithm, descriptor->id, message) != Exit::RefusedArgument)
					return Exit::Success;
				if (refusal.empty())
				{
					std::ostringstream text;
					for (const Log::Record& r : logged.records())
						text << "[" << (r.level >= Log::ERROR ? "ERROR" : "WARN") << "] " << (r.category.empty() ? "" : r.category + ": ")
							 << r.text << "\n";
					refusal = text.str() + message.str();
				}
			}
			err << refusal;
			return refusal.empty() ? Exit::Success : Exit::RefusedArgument;
		}

		/// What the algorithm, made on the step's real inputs with its settings applied, says before it
		/// computes: a setting that does not fit the inputs (a crop wider than the frames), or frames of
		/// several sizes for a file that holds frames of one size. Only here, never on the stand-in inputs
		/// of `checkSettingsAhead`, whose sizes say nothing of the real ones. Returns `Exit::Success` or `Exit::RefusedArgument`
		/// with the reason on `err`.
		int checkOnInputs(const Algorithm& algorithm, const std::string& id, const Step& step, std::ostream& err)
		{
			if (const int code = checkConflicts(algorithm, id, err))
				return code;
			const auto* checks = dynamic_cast<const AlgorithmInputChecks*>(&algorithm);
			if (!checks)
				return Exit::Success;
			if (const std::optional<AlgorithmInputChecks::Misfit> misfit = checks->settingMisfit())
			{
				err << "ostrelan: setting \"" << misfit->key << "\" does not fit the inputs of " << id << ": " << misfit->reason << "\n";
				return Exit::RefusedArgument;
			}
			if (!step.output || !isImageExportFile(*step.output))
				return Exit::Success;
			const std::optional<std::vector<Eigen::Vector2i>> sizes = checks->outputFrameSizes();
			if (!sizes || sizes->size() < 2)
				return Exit::Success;
			const auto other = std::find_if(sizes->begin(), sizes->end(), [&](const Eigen::Vector2i& s) { return s != sizes->front(); });
			if (other == sizes->end())
				return Exit::Success;
			err << "ostrelan: \"" << *step.output << "\" holds frames of one size, but " << id << " makes frames of "
				<< sizes->front().x() << " x " << sizes->front().y() << " and of " << other->x() << " x " << other->y()
				<< " pixels; save them as a native data file (.ost)\n";
			return Exit::RefusedArgument;
		}

		void collectFileKeys(const Properties& tree, const std::string& prefix, std::vector<std::string>& keys)
		{
			for (const std::string& k : tree.paramNames())
				keys.push_back(prefix + k);
			for (const Properties* block : tree.subPropertiesAll())
				collectFileKeys(*block, prefix + block->name() + "/", keys);
		}

		bool saveOutput(const std::vector<Data*>& all, const std::string& file, std::ostream& out, std::ostream& err)
		{
			if (all.empty())
			{
				err << "ostrelan: the algorithm produced no output to save to \"" << file << "\"\n";
				return false;
			}
			if (isImageExportFile(file))
			{
				std::vector<const SharedImageSet*> sets;
				for (const Data* d : all)
					if (const auto* set = dynamic_cast<const SharedImageSet*>(d))
						sets.push_back(set);
				if (sets.size() != 1 || all.size() != 1)
				{
					err << "ostrelan: \"" << file << "\" holds one image set, but the step saves " << all.size()
						<< " objects; save them as a native data file (.ost)\n";
					return false;
				}
				std::string error;
				if (!exportImageSet(*sets.front(), file, error))
				{
					err << "ostrelan: cannot save \"" << file << "\": " << error << "\n";
					return false;
				}
				out << "saved 1 object to " << file << "\n";
				return true;
			}
			OstrelanFile writer(file);
			if (!writer.save(std::vector<const Data*>(all.begin(), all.end())))
			{
				err << "ostrelan: cannot save \"" << file << "\": " << writer.errorMessage() << "\n";
				return false;
			}
			out << "saved " << all.size() << (all.size() == 1 ? " object" : " objects") << " to " << file << "\n";
			return true;
		}

		/// Runs one step on the input list; the output is handed back in `output`. Returns the exit code.
		int runStep(const Step& step, const std::vector<Data*>& inputs, TerminalProgress& progress, OwningDataList& output,
					std::ostream& out, std::ostream& err)
		{
			const AlgorithmFactory::Descriptor* descriptor = findDescriptor(step.algorithm);
			if (!descriptor)
			{
				err << "ostrelan: unknown algorithm id \"" << step.algorithm << "\"; `ostrelan info` lists the catalogue\n";
				return Exit::FailedStep;
			}
			DataList data(inputs);
			if (!descriptor->test(data))
			{
				err << "ostrelan: algorithm \"" << descriptor->id << "\" does not accept its inputs (" << describeData(data)
					<< "); `ostrelan describe " << descriptor->id << "` says what it takes\n";
				return Exit::FailedStep;
			}
			std::unique_ptr<Algorithm> algorithm = descriptor->create(data);
			if (!algorithm)
			{
				err << "ostrelan: algorithm \"" << descriptor->id << "\" could not be created on its inputs\n";
				return Exit::FailedStep;
			}
			if (const int code = refuseLocation(*algorithm, descriptor->id, step, err))
				return code;
			if (const int code = applySettings(*algorithm, descriptor->id, step, err))
				return code;
			if (const int code = checkOnInputs(*algorithm, descriptor->id, step, err))
				return code;
			noteReplacedFileSettings(*algorithm, step, err);

			if (step.location)
				dynamic_cast<IoAlgorithm&>(*algorithm).setLocation(*step.location);
			out << "running " << descriptor->id << " (" << descriptor->name << ")\n";
			out.flush();
			algorithm->setProgress(&progress);
			// The step's errors and warnings, to name the cause when it fails (they also reach the log as usual).
			LogRecorder errors(std::max(Log::g_globalLevel, int(Log::WARNING)));
			{
				Progress::Task task(&progress, 1, descriptor->name);
				algorithm->compute();
				task.setCurrentStep(1);
			}
			algorithm->setProgress(nullptr);
			const int status = algorithm->status();
			// An algorithm without a computation of its own (an editor of settings) never sets its status:
			// Unknown is no failure.
			const bool succeeded = status == Algorithm::Success || status == Algorithm::Unknown;
			if (progress.wasCanceled() && !succeeded)
			{
				err << "ostrelan: " << descriptor->id << " was cancelled\n";
				return Exit::FailedStep;
			}
			if (!succeeded)
			{
				// Whatever the step made before it failed (frames loaded before a side file was refused) is
				// not saved: a file that looks complete would hide the failure.
				err << "ostrelan: " << descriptor->id << " failed with status " << status << " (" << statusText(status) << ")";
				if (const std::string reason = loggedReason(errors); !reason.empty())
					err << ": " << reason;
				else
					err << "; it logged no reason";
				if (step.output)
					err << "; nothing was saved to \"" << *step.output << "\"";
				err << "\n";
				return Exit::FailedStep;
			}
			output = algorithm->takeOutput();
			return Exit::Success;
		}
	}

	void noteReplacedFileSettings(const Algorithm& algorithm, const Step& step, std::ostream& err)
	{
		if (!step.settingsFile || step.settings.empty())
			return;
		std::unique_ptr<Properties> file;
		try
		{
			file = PropertiesIO::loadFromXML(Filesystem::Path(*step.settingsFile));
		}
		catch (const std::exception&)
		{
			return;
		}
		if (!file)
			return;
		Properties applied;
		algorithm.configuration(&applied);
		const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
		std::vector<std::string> keys;
		collectFileKeys(*file, "", keys);
		std::string replaced;
		for (const std::string& key : keys)
		{
			const bool givenAfter = std::any_of(step.settings.begin(), step.settings.end(), [&](const auto& s) { return s.first == key; });
			if (givenAfter || !applied.contains(key))
				continue;
			std::string given, kept;
			file->param(key, given);
			applied.param(key, kept);
			const std::optional<ParameterDescription> d = describeParameter(applied, key, typed);
			// The given words as stored (a choice's name as its code, yes/no words as 1 or 0).
			ParameterDescription::CheckOptions wordsOnly;
			wordsOnly.range = false;
			std::string reason;
			const std::optional<std::string> resolved = d ? d->check(given, nullptr, reason, wordsOnly) : std::optional<std::string>(given);
			if (settingKeptAsGiven(resolved.value_or(given), kept))
				continue;
			replaced += std::string(replaced.empty() ? "" : ", ") + "\"" + key + "\" (" + (d ? d->displayValue(resolved.value_or(given)) : given) +
						" -> " + (d ? d->displayValue(kept) : kept) + ")";
		}
		if (!replaced.empty())
			err << "ostrelan: note: the settings given after settings file \"" << *step.settingsFile << "\" replaced its " << replaced
				<< "\n";
	}

	void requestCancel()
	{
		if (TerminalProgress* p = g_activeProgress.load())
			p->cancel();
	}

	int runSteps(const Command& command, std::ostream& out, std::ostream& err, bool interactive)
	{
		// Every id and output location is checked before the first step computes, so that a long run
		// does not end on a typing error or an unwritable file.
		for (const Step& step : command.steps)
			if (!findDescriptor(step.algorithm))
			{
				err << "ostrelan: unknown algorithm id \"" << step.algorithm << "\"; `ostrelan info` lists the catalogue\n";
				return Exit::FailedStep;
			}
		for (const Step& step : command.steps)
			if ((step.output && !checkWritable(*step.output, err)) || (step.writeSettings && !checkWritable(*step.writeSettings, err)))
				return Exit::FailedStep;
		for (const Step& step : command.steps)
			if (step.output && !isOutputFile(*step.output))
			{
				err << "ostrelan: cannot write \"" << *step.output
					<< "\": --out writes a native data file (.ost), or one image set as .nrrd or .mha\n";
				return Exit::RefusedArgument;
			}
		for (const Step& step : command.steps)
			if (step.writeSettings)
			{
				if (command.steps.size() != 1)
				{
					err << "ostrelan: --write-settings writes the settings of a single step; leave out --then\n";
					return Exit::RefusedArgument;
				}
				return writeSettingsFile(step, out, err);
			}

		// The first step's settings are checked on its real inputs before it computes; those of the steps
		// after it, whose inputs are still to be made, are checked now.
		for (size_t i = 1; i < command.steps.size(); ++i)
			if (const int code = checkSettingsAhead(command.steps[i], err))
				return code;

		TerminalProgress progress(err, interactive);
		g_activeProgress = &progress;
		struct Reset
		{
			~Reset() { g_activeProgress = nullptr; }
		} reset;

		LoadedFiles loaded;
		// Outputs of earlier steps stay alive until the run ends: a later step may work on them in place.
		std::vector<OwningDataList> outputs;
		std::vector<Data*> carried;
		for (const Step& step : command.steps)
		{
			std::vector<Data*> inputs = carried;
			for (const std::string& file : step.inputs)
				if (!loadInput(file, loaded, inputs, err))
					return Exit::FailedStep;
			// With --keep-inputs the step saves its inputs beside what it hands out, so a file that holds one
			// image set is refused before the step computes: a step that works in place saves its input
			// anyway, and any other one saves more than one object.
			if (step.output && step.keepInputs && !inputs.empty() && isImageExportFile(*step.output))
			{
				err << "ostrelan: \"" << *step.output << "\" holds one image set, but with --keep-inputs the step saves its "
					<< inputs.size() << (inputs.size() == 1 ? " input" : " inputs")
					<< " beside its outputs; save them as a native data file (.ost), or leave out --keep-inputs\n";
				return Exit::RefusedArgument;
			}
			std::vector<size_t> before;
			if (step.output && !step.keepInputs)
				for (const Data* d : inputs)
					before.push_back(valueFingerprint(d));
			OwningDataList output;
			try
			{
				if (const int code = runStep(step, inputs, progress, output, out, err))
					return code;
			}
			catch (const std::exception& e)
			{
				// Algorithms report failures through their status; an exception that escapes one anyway
				// still ends the run with a message instead of an abort.
				err << "ostrelan: " << step.algorithm << " stopped with an unexpected error: " << e.what() << "\n";
				return Exit::FailedStep;
			}
			// The step saves what it produced: its outputs and the inputs it changed in place (a crop, a
			// calibration of the given volume); inputs it only read are saved only with --keep-inputs.
			std::vector<Data*> produced = output.all();
			for (size_t i = 0; i < inputs.size(); ++i)
				if (step.keepInputs || (step.output && valueFingerprint(inputs[i]) != before[i]))
					produced.push_back(inputs[i]);
			// An algorithm that hands out nothing and changes no values worked on the metadata of its
			// inputs (a geometry, a calibration): they are what it produced.
			if (output.empty() && produced.empty())
				produced = inputs;
			// An algorithm that works in place hands out nothing: its inputs are then what it passes on.
			if (output.empty())
			{
				if (!inputs.empty())
					out << "the algorithm works on its inputs in place; they are passed on\n";
				carried = inputs;
			}
			else
			{
				carried = output.all();
				outputs.push_back(std::move(output));
			}
			if (step.output)
			{
				bool saved = false;
				try
				{
					saved = saveOutput(produced, *step.output, out, err);
				}
				catch (const std::exception& e)
				{
					// The writers remove their temporary; an exception (memory running out while the file
					// is composed) ends the run like any other failed save, with no file written.
					std::error_code ec;
					std::filesystem::remove(Filesystem::temporaryFileFor(*step.output), ec);
					err << "ostrelan: cannot save \"" << *step.output << "\": "
						<< (dynamic_cast<const std::bad_alloc*>(&e) ? std::string("there is not enough memory to write it") : std::string(e.what()))
						<< "\n";
				}
				if (!saved)
					return Exit::FailedStep;
			}
		}
		return Exit::Success;
	}
}
