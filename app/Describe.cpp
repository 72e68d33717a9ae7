// What an algorithm of the catalogue takes: its inputs in words and every setting with its key, type,
// value, default, range and allowed names, read from the same parameter descriptions a settings panel
// shows; and its full settings file to edit and pass back.

#include "app/Describe.h"

#include "app/Catalogue.h"
#include "app/CommandLine.h"
#include "app/ExitCode.h"
#include "app/RunCommand.h"
#include "app/Settings.h"

#include "host/core/Filesystem.h"
#include "host/core/LogConsoleHold.h"
#include "host/core/Parameter.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/Algorithm.h"
#include "host/lib/DataList.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>

namespace Ostrelan::App
{
	namespace
	{
		/// An algorithm made for describing or for writing its settings, with the data it was made on.
		struct Prepared
		{
			const AlgorithmFactory::Descriptor* descriptor = nullptr;
			std::vector<std::unique_ptr<DataList>> files;
			std::vector<SampleInputs> samples;
			std::vector<std::string> accepted;
			std::unique_ptr<Algorithm> algorithm;
		};

		/// Holds the log's console output back while the algorithm is made on the sample inputs and while it
		/// lives: they are stand-ins, so what it logs about them (no exposed field in a synthetic frame, say)
		/// concerns no data of the user's, and describing prints no errors.
		struct SampleLogQuiet
		{
			explicit SampleLogQuiet(bool quiet)
			{
				if (quiet)
					hold.emplace();
			}
			std::optional<LogConsoleHold> hold;
		};

		/// Makes the step's algorithm on its --in files or, without files, on the first sample input
		/// list it accepts, and applies the step's settings. Returns the exit code. Messages the algorithm
		/// logs about the sample inputs are held back; those about the user's files are not.
		int prepare(const Step& step, Prepared& p, std::ostream& err)
		{
			p.descriptor = findDescriptor(step.algorithm);
			if (!p.descriptor)
			{
				err << "ostrelan: unknown algorithm id \"" << step.algorithm << "\"; `ostrelan info` lists the catalogue\n";
				return Exit::FailedStep;
			}
			p.samples = sampleInputs();
			const SampleInputs* firstAccepted = nullptr;
			{
				const SampleLogQuiet quiet(true);
				for (const SampleInputs& s : p.samples)
					if (p.descriptor->test(DataList(s.data())))
					{
						p.accepted.push_back(s.words);
						if (!firstAccepted)
							firstAccepted = &s;
					}
			}
			std::vector<Data*> inputs;
			for (const std::string& file : step.inputs)
				if (!loadNativeFile(file, p.files, inputs, err))
					return Exit::FailedStep;
			if (step.inputs.empty() && firstAccepted)
				inputs = firstAccepted->data();
			const DataList data(inputs);
			if (!p.descriptor->test(data))
			{
				err << "ostrelan: algorithm \"" << p.descriptor->id << "\" does not accept "
					<< (step.inputs.empty() ? "any of the sample inputs; give its inputs with --in FILE"
											: "its inputs (" + describeData(data) + ")")
					<< "\n";
				return Exit::FailedStep;
			}
			// The settings' own refusals go to err, not to the log, so they are shown either way.
			const SampleLogQuiet quiet(step.inputs.empty());
			p.algorithm = p.descriptor->create(data);
			if (!p.algorithm)
			{
				err << "ostrelan: algorithm \"" << p.descriptor->id << "\" could not be created on its inputs\n";
				return Exit::FailedStep;
			}
			if (const int code = applySettings(*p.algorithm, p.descriptor->id, step, err,
											   step.inputs.empty() ? MadeOn::StandIns : MadeOn::RealInputs))
				return code;
			noteReplacedFileSettings(*p.algorithm, step, err);
			return Exit::Success;
		}

		/// Whether the configuration of an algorithm made on stand-ins can be written as a settings file that
		/// reads back on real inputs. Its blocks of one entry per input are left out (they describe the
		/// stand-ins); a value its own description refuses (the detector width 0 of a stand-in's blank
		/// geometry) belongs to the stand-ins as well, and would be refused on reading: the file is not
		/// written and the message asks for the inputs.
		bool fitsWithoutInputs(const Prepared& p, Properties& configuration, std::ostream& err)
		{
			dropInputBlocks(configuration, configuration);
			std::string refused;
			const std::vector<const ParameterBase*> typed = typedParameters(*p.algorithm);
			for (const ParameterDescription& d : describeParameters(configuration, typed))
			{
				// A key of the algorithm's own level is read as its typed parameter reads it (an integer that
				// may be absent takes the empty text).
				const auto own = std::find_if(typed.begin(), typed.end(), [&d](const ParameterBase* t) { return t->name() == d.key; });
				std::string reason;
				ParameterDescription::CheckOptions options;
				options.inputsKnown = false;
				if (!d.readOnly && !d.check(d.value, own != typed.end() ? *own : nullptr, reason, options))
					refused += std::string(refused.empty() ? "" : "; ") + "\"" + d.key + "\": " + reason;
			}
			if (refused.empty())
				return true;
			err << "ostrelan: the settings of " << p.descriptor->id
				<< " follow its inputs, and on stand-ins for them they hold values their own ranges refuse (" << refused
				<< "); write the file with its inputs: --in FILE\n";
			return false;
		}

		std::string menuPath(const std::string& name)
		{
			std::string path = name;
			for (size_t i = 0; (i = path.find(';', i)) != std::string::npos;)
				path.replace(i, 1, " > ");
			return path;
		}

		std::string displayName(const std::string& name)
		{
			const size_t last = name.rfind(';');
			return last == std::string::npos ? name : name.substr(last + 1);
		}
	}

	void printParameter(const ParameterDescription& d, std::ostream& out, bool inputsKnown)
	{
		out << "    " << d.key << ": " << d.type;
		if (d.isEnumeration())
			out << ", value " << d.displayValue(d.value);
		else
			out << ", value \"" << d.value << "\"";
		if (d.defaultValue)
			out << ", default " << (d.isEnumeration() ? d.displayValue(*d.defaultValue) : "\"" + *d.defaultValue + "\"");
		if (d.min || d.max)
			out << ", range " << d.rangeText(inputsKnown);
		if (d.label != d.key.substr(d.key.rfind('/') + 1))
			out << ", label \"" << d.label << "\"";
		if (d.hidden)
			out << ", hidden";
		if (d.readOnly)
			out << ", read-only";
		out << "\n";
		if (d.isEnumeration())
			out << "      allowed: " << d.choiceList() << "\n";
		// What the setting does and where it fails, in the words its algorithm gives, wrapped under it.
		std::istringstream words(attributeOf(d.attributes, "description"));
		std::string line, word;
		while (words >> word)
		{
			if (!line.empty() && line.size() + 1 + word.size() > 100)
			{
				out << "      " << line << "\n";
				line.clear();
			}
			line += (line.empty() ? "" : " ") + word;
		}
		if (!line.empty())
			out << "      " << line << "\n";
	}

	int runDescribe(const Command& command, std::ostream& out, std::ostream& err)
	{
		const Step& step = command.steps.front();
		// Made on the sample inputs, the algorithm stays quiet until it is gone.
		const SampleLogQuiet quiet(step.inputs.empty());
		Prepared p;
		if (const int code = prepare(step, p, err))
			return code;
		out << p.descriptor->id << "\n";
		out << "  name: " << displayName(p.descriptor->name) << "\n";
		out << "  menu path: " << menuPath(p.descriptor->name) << "\n";
		out << "  inputs: ";
		if (p.accepted.empty())
			out << "none of the usual kinds; `run` tells whether given files fit";
		for (size_t i = 0; i < p.accepted.size(); ++i)
			out << (i ? "; or " : "") << p.accepted[i];
		out << "\n";
		if (p.descriptor->io)
			out << "  reads or writes the file or folder given with --location\n";
		Properties configuration;
		p.algorithm->configuration(&configuration);
		const std::vector<ParameterDescription> parameters = describeParameters(configuration, typedParameters(*p.algorithm));
		out << "  settings: " << parameters.size() << "\n";
		for (const ParameterDescription& d : parameters)
			printParameter(d, out, !step.inputs.empty());
		out << "Give settings as key=value (\"block/key\" for a nested block, a choice by name or code); "
			   "settings such as problem= and solver= add blocks: `ostrelan describe "
			<< p.descriptor->id << " key=value ...` shows them.\n";
		return Exit::Success;
	}

	int writeSettingsFile(const Step& step, std::ostream& out, std::ostream& err)
	{
		// Made on the sample inputs, the algorithm stays quiet until it is gone.
		const SampleLogQuiet quiet(step.inputs.empty());
		Prepared p;
		if (const int code = prepare(step, p, err))
			return code;
		const std::string& file = *step.writeSettings;
		Properties configuration(p.descriptor->id);
		p.algorithm->configuration(&configuration);
		if (step.inputs.empty() && !p.samples.empty() && !fitsWithoutInputs(p, configuration, err))
			return Exit::RefusedArgument;
		// The save itself writes beside the file and renames over it (a link written through).
		if (!PropertiesIO::saveToXML(configuration, Filesystem::Path(file)))
		{
			err << "ostrelan: cannot write settings file \"" << file << "\"\n";
			return Exit::FailedStep;
		}
		out << "wrote the settings of " << p.descriptor->id << " to " << file << "\n";
		return Exit::Success;
	}
}
