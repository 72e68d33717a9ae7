#include "app/RunCommand.h"

#include "app/CommandLine.h"
#include "app/TerminalProgress.h"

#include "host/core/Filesystem.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/IoAlgorithm.h"
#include "host/lib/OwningDataList.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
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

		/// The catalogue entry of the id, tried as given and with each factory's prefix put before it.
		const AlgorithmFactory::Descriptor* findDescriptor(const std::string& id)
		{
			for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
			{
				if (const auto* d = factory->algorithmDescriptor(id))
					return d;
				if (!factory->prefix().empty())
					if (const auto* d = factory->algorithmDescriptor(id, true))
						return d;
			}
			return nullptr;
		}

		std::string describeData(const DataList& data)
		{
			static const char* kinds[] = {"data", "2-D image", "volume", "image set", "volume set", "mesh", "point set"};
			if (data.empty())
				return "no data";
			std::string text;
			for (const Data* d : data.all())
			{
				if (!text.empty())
					text += ", ";
				const int k = int(d->kind());
				text += (k >= 0 && k <= 6) ? kinds[k] : "data";
			}
			return text;
		}

		/// The data of every input file, kept alive for the whole run.
		struct LoadedFiles
		{
			std::vector<std::unique_ptr<DataList>> lists;
		};

		bool loadInput(const std::string& file, LoadedFiles& loaded, std::vector<Data*>& into, std::ostream& err)
		{
			std::error_code ec;
			if (!std::filesystem::is_regular_file(file, ec))
			{
				err << "ostrelan: input file \"" << file << "\" does not exist or is not a file\n";
				return false;
			}
			auto list = std::make_unique<DataList>();
			OstrelanFile reader(file);
			if (!reader.load(*list))
			{
				err << "ostrelan: cannot load \"" << file << "\": " << reader.errorMessage() << "\n";
				return false;
			}
			for (Data* d : list->all())
				into.push_back(d);
			loaded.lists.push_back(std::move(list));
			return true;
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

		const ParameterBase* findParameter(const Algorithm& algorithm, const std::string& key)
		{
			for (const ParameterBase* p : algorithm.parameters())
				if (p->name() == key)
					return p;
			return nullptr;
		}

		/// Every parameter key of the tree, with "block/key" paths for nested blocks.
		void collectKeys(const Properties& tree, const std::string& prefix, std::vector<std::string>& keys)
		{
			for (const std::string& k : tree.paramNames())
				keys.push_back(prefix + k);
			for (const Properties* block : tree.subPropertiesAll())
				collectKeys(*block, prefix + block->name() + "/", keys);
		}

		/// Applies one setting: the key must be one the algorithm knows at this point (after the settings
		/// before it, which may have added nested blocks; some algorithms write a key only once it differs
		/// from its default, so a key is also known when the algorithm keeps it after reading it), and its
		/// text must read as the parameter's type.
		bool applySetting(Algorithm& algorithm, const std::string& id, const std::string& key, const std::string& value,
						  std::ostream& err)
		{
			Properties current;
			algorithm.configuration(&current);
			Properties change;
			change.setParam(key, value);
			if (const ParameterBase* p = findParameter(algorithm, key); p && !p->canRead(change))
			{
				std::string currentText;
				current.param(key, currentText);
				err << "ostrelan: setting \"" << key << "\" of algorithm \"" << id << "\": \"" << value
					<< "\" is not a valid value (current value: \"" << currentText << "\")\n";
				return false;
			}
			const bool known = current.contains(key);
			// Apply the change on top of the whole configuration, so that algorithms that read their
			// settings as one block see every other setting unchanged.
			Properties changed = current;
			changed.setParam(key, value);
			algorithm.configure(&changed);
			if (!known)
			{
				Properties after;
				algorithm.configuration(&after);
				if (!after.contains(key))
				{
					algorithm.configure(&current);
					err << "ostrelan: algorithm \"" << id << "\" has no setting \"" << key << "\"\n";
					return false;
				}
			}
			return true;
		}

		bool applySettingsFile(Algorithm& algorithm, const std::string& id, const std::string& file, std::ostream& err)
		{
			std::error_code ec;
			if (!std::filesystem::is_regular_file(file, ec))
			{
				err << "ostrelan: settings file \"" << file << "\" does not exist or is not a file\n";
				return false;
			}
			std::unique_ptr<Properties> settings;
			try
			{
				settings = PropertiesIO::loadFromXML(Filesystem::Path(file));
			}
			catch (const std::exception& e)
			{
				err << "ostrelan: cannot read settings file \"" << file << "\": " << e.what() << "\n";
				return false;
			}
			if (!settings)
			{
				err << "ostrelan: cannot read settings file \"" << file << "\"\n";
				return false;
			}
			algorithm.configure(settings.get());
			Properties applied;
			algorithm.configuration(&applied);
			std::vector<std::string> keys;
			collectKeys(*settings, "", keys);
			for (const std::string& key : keys)
			{
				if (!applied.contains(key))
				{
					err << "ostrelan: settings file \"" << file << "\": algorithm \"" << id << "\" has no setting \""
						<< key << "\"\n";
					return false;
				}
				if (const ParameterBase* p = findParameter(algorithm, key); p && !p->canRead(*settings))
				{
					err << "ostrelan: settings file \"" << file << "\": setting \"" << key << "\" has no valid value\n";
					return false;
				}
			}
			return true;
		}

		bool saveOutput(const std::vector<Data*>& all, const std::string& file, std::ostream& out, std::ostream& err)
		{
			if (all.empty())
			{
				err << "ostrelan: the algorithm produced no output to save to \"" << file << "\"\n";
				return false;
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

		/// Runs one step on the input list; the output is handed back in `output`.
		bool runStep(const Step& step, const std::vector<Data*>& inputs, TerminalProgress& progress, OwningDataList& output,
					 std::ostream& out, std::ostream& err)
		{
			const AlgorithmFactory::Descriptor* descriptor = findDescriptor(step.algorithm);
			if (!descriptor)
			{
				err << "ostrelan: unknown algorithm id \"" << step.algorithm << "\"; `ostrelan info` lists the catalogue\n";
				return false;
			}
			DataList data(inputs);
			if (!descriptor->test(data))
			{
				err << "ostrelan: algorithm \"" << descriptor->id << "\" does not accept its inputs (" << describeData(data)
					<< ")\n";
				return false;
			}
			std::unique_ptr<Algorithm> algorithm = descriptor->create(data);
			if (!algorithm)
			{
				err << "ostrelan: algorithm \"" << descriptor->id << "\" could not be created on its inputs\n";
				return false;
			}
			if (step.settingsFile && !applySettingsFile(*algorithm, descriptor->id, *step.settingsFile, err))
				return false;
			for (const auto& [key, value] : step.settings)
				if (!applySetting(*algorithm, descriptor->id, key, value, err))
					return false;

			if (step.location)
			{
				auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get());
				if (!io)
				{
					err << "ostrelan: algorithm \"" << descriptor->id << "\" takes no --location\n";
					return false;
				}
				io->setLocation(*step.location);
			}
			out << "running " << descriptor->id << " (" << descriptor->name << ")\n";
			out.flush();
			algorithm->setProgress(&progress);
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
				return false;
			}
			if (!succeeded)
			{
				err << "ostrelan: " << descriptor->id << " failed with status " << status << " (" << statusText(status)
					<< "); the log above says why\n";
				return false;
			}
			output = algorithm->takeOutput();
			return true;
		}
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
				return 1;
			}
		for (const Step& step : command.steps)
			if (step.output && !checkWritable(*step.output, err))
				return 1;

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
					return 1;
			OwningDataList output;
			try
			{
				if (!runStep(step, inputs, progress, output, out, err))
					return 1;
			}
			catch (const std::exception& e)
			{
				// Algorithms report failures through their status; an exception that escapes one anyway
				// still ends the run with a message instead of an abort.
				err << "ostrelan: " << step.algorithm << " stopped with an unexpected error: " << e.what() << "\n";
				return 1;
			}
			// An algorithm that works in place (a crop, a calibration of the given volume) hands out
			// nothing: its changed inputs are then what the step passes on and saves.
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
			if (step.output && !saveOutput(carried, *step.output, out, err))
				return 1;
		}
		return 0;
	}
}
