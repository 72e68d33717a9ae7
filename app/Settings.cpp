#include "app/Settings.h"

#include "app/CommandLine.h"
#include "app/ExitCode.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/Algorithm.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

namespace Ostrelan::App
{
	namespace
	{
		/// The options of a value's check: the numbers checked or not, and whether the algorithm was made on
		/// its real inputs.
		ParameterDescription::CheckOptions checkOptions(bool range, MadeOn madeOn)
		{
			ParameterDescription::CheckOptions options;
			options.range = range;
			options.inputsKnown = madeOn == MadeOn::RealInputs;
			return options;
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

		std::string textOf(const Properties& tree, const std::string& key)
		{
			std::string text;
			tree.param(key, text);
			return text;
		}

		/// Checks one given value against the setting's description (`ParameterDescription::check`) and returns
		/// the stored text; null with the message written when the value does not fit. A key without a
		/// description is taken as it is: the algorithm says afterwards whether it knows it.
		std::optional<std::string> checkedValue(const std::optional<ParameterDescription>& d, const ParameterBase* typed,
												const std::string& key, const std::string& value, const std::string& where,
												std::ostream& err, const ParameterDescription::CheckOptions& options)
		{
			if (!d)
				return value;
			std::string reason;
			std::optional<std::string> checked = d->check(value, typed, reason, options);
			if (!checked)
				err << "ostrelan: " << where << "setting \"" << key << "\": " << reason << "\n";
			return checked;
		}

		/// Records the warnings and errors an algorithm logs while it reads its settings, so that a refusal
		/// quotes the algorithm's reason. The message carries it itself: where the console log is held back
		/// (describing on stand-in inputs) no log line would show it.
		struct ConfigureLog
		{
			LogRecorder recorder{std::max(Log::g_globalLevel, int(Log::WARNING))};
			std::string reason() const { return loggedReason(recorder); }
		};

		bool reportRefused(const std::string& id, const std::string& where, const std::string& key, const std::string& given,
						   const Properties& after, const std::vector<const ParameterBase*>& typed, const std::string& reason,
						   std::ostream& err)
		{
			const std::string kept = textOf(after, key);
			if (settingKeptAsGiven(given, kept))
				return false;
			const std::optional<ParameterDescription> d = describeParameter(after, key, typed);
			err << "ostrelan: " << where << "setting \"" << key << "\": the algorithm refused \"" << given
				<< "\" (it keeps \"" << (d ? d->displayValue(kept) : kept) << "\"; ";
			if (!reason.empty())
				err << "it says: " << reason << ")\n";
			else
				err << "it gave no reason: `ostrelan describe " << id << "` lists the setting's type and range)\n";
			return true;
		}

		/// The given value as the algorithm stores it (a choice's name as its code, a yes/no word as 1 or 0), or
		/// nothing when it is not a value of the setting.
		std::optional<std::string> resolvedValue(const Algorithm& algorithm, const Properties& current, const std::string& key,
												 const std::string& value)
		{
			const std::optional<ParameterDescription> d = describeParameter(current, key, typedParameters(algorithm));
			if (!d)
				return value;
			std::string reason;
			return d->check(value, nullptr, reason, checkOptions(false, MadeOn::RealInputs));
		}

		int applyOne(Algorithm& algorithm, const std::string& id, const std::string& key, const std::string& value,
					 MadeOn madeOn, std::ostream& err)
		{
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			const std::string where = "algorithm \"" + id + "\": ";
			Properties current;
			algorithm.configuration(&current);
			const bool known = current.contains(key);
			std::optional<std::string> resolved = checkedValue(describeParameter(current, key, typed), findParameter(algorithm, key),
															   key, value, where, err, checkOptions(true, madeOn));
			if (!resolved)
				return Exit::RefusedArgument;
			// Apply the change on top of the whole configuration, so that algorithms that read their
			// settings as one block see every other setting unchanged.
			Properties changed = current;
			changed.setParam(key, *resolved);
			ConfigureLog log;
			algorithm.configure(&changed);
			Properties after;
			algorithm.configuration(&after);
			if (!after.contains(key))
			{
				// Some algorithms write a key only once it differs from its default, so a key is also
				// known when the algorithm keeps it after reading it.
				algorithm.configure(&current);
				err << "ostrelan: algorithm \"" << id << "\" has no setting \"" << key << "\"; `ostrelan describe " << id
					<< "` lists its settings\n";
				return Exit::RefusedArgument;
			}
			// A key written only after it was set is checked against its description now.
			if (!known &&
				!checkedValue(describeParameter(after, key, typed), nullptr, key, *resolved, where, err, checkOptions(true, madeOn)))
				return Exit::RefusedArgument;
			return reportRefused(id, where, key, *resolved, after, typed, log.reason(), err) ? Exit::RefusedArgument
																								: Exit::Success;
		}

		std::unique_ptr<Properties> readSettingsFile(const std::string& file, std::ostream& err)
		{
			std::error_code ec;
			if (!std::filesystem::is_regular_file(file, ec))
			{
				err << "ostrelan: settings file \"" << file << "\" does not exist or is not a file\n";
				return nullptr;
			}
			std::unique_ptr<Properties> settings;
			try
			{
				settings = PropertiesIO::loadFromXML(Filesystem::Path(file));
			}
			catch (const std::exception& e)
			{
				err << "ostrelan: cannot read settings file \"" << file << "\": " << e.what() << "\n";
				return nullptr;
			}
			if (!settings)
				err << "ostrelan: cannot read settings file \"" << file << "\"\n";
			return settings;
		}

		/// A settings file's keys, read as the algorithm's settings: the words of every key that the
		/// algorithm describes become its stored text (a choice's name its code, yes/no words 1 or 0). Keys
		/// that only appear once other settings of the file are read (the block of the solver the file
		/// names) are described once the algorithm has read the file, and the file is read again with their
		/// words resolved, until no more key comes to light. The checks of the numbers come afterwards,
		/// against the ranges the file's settings leave. Returns `Exit::Success`, or `Exit::RefusedArgument`
		/// with the reason on `err`.
		int resolveFileWords(Algorithm& algorithm, Properties& settings, const std::vector<std::string>& keys,
							 const std::string& where, MadeOn madeOn, std::ostream& err)
		{
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			const auto resolveKnown = [&](const Properties& holder, std::vector<std::string>& done) {
				for (const std::string& key : keys)
				{
					if (std::find(done.begin(), done.end(), key) != done.end())
						continue;
					const std::optional<ParameterDescription> d = describeParameter(holder, key, typed);
					if (!d)
						continue;
					done.push_back(key);
					const std::string given = textOf(settings, key);
					const std::optional<std::string> resolved =
						checkedValue(d, key.find('/') == std::string::npos ? findParameter(algorithm, key) : nullptr, key, given,
									 where, err, checkOptions(false, madeOn));
					if (!resolved)
						return false;
					if (*resolved != given)
						settings.setParam(key, *resolved);
				}
				return true;
			};
			Properties current;
			algorithm.configuration(&current);
			std::vector<std::string> done;
			if (!resolveKnown(current, done))
				return Exit::RefusedArgument;
			// Each round can bring one more level of blocks (a problem, then its solver, then its handlers).
			for (int round = 0; round < 8 && done.size() < keys.size(); ++round)
			{
				algorithm.configure(&settings);
				Properties now;
				algorithm.configuration(&now);
				const size_t before = done.size();
				if (!resolveKnown(now, done))
					return Exit::RefusedArgument;
				if (done.size() == before)
					break;
			}
			return Exit::Success;
		}

		int applyFile(Algorithm& algorithm, const std::string& id, const std::string& file, MadeOn madeOn, std::ostream& err)
		{
			const std::unique_ptr<Properties> settings = readSettingsFile(file, err);
			if (!settings)
				return Exit::RefusedArgument;
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			const std::string where = "settings file \"" + file + "\": ";
			std::vector<std::string> keys;
			collectKeys(*settings, "", keys);
			Properties current;
			algorithm.configuration(&current);
			if (const int code = resolveFileWords(algorithm, *settings, keys, where, madeOn, err))
				return code;
			ConfigureLog log;
			algorithm.configure(settings.get());
			Properties applied;
			algorithm.configuration(&applied);
			// A setting that changes others as it is applied (a geometry preset sets the frame size and
			// count) can overwrite values the file gives beside it; read once more, it is unchanged and they
			// stay.
			const bool allKept = std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
				return applied.contains(key) && settingKeptAsGiven(textOf(*settings, key), textOf(applied, key));
			});
			if (!allKept)
			{
				algorithm.configure(settings.get());
				applied = Properties();
				algorithm.configuration(&applied);
			}
			for (const std::string& key : keys)
			{
				if (!applied.contains(key))
				{
					err << "ostrelan: " << where << "algorithm \"" << id << "\" has no setting \"" << key << "\"\n";
					return Exit::RefusedArgument;
				}
				const std::string given = textOf(*settings, key);
				// The range is the one the file's settings leave (a number of levels bounds the current level),
				// and a value the algorithm held already passes: a written settings file holds every value,
				// also those an algorithm keeps unset until it needs them.
				const bool heldAsGiven = current.contains(key) && settingKeptAsGiven(given, textOf(current, key));
				if (!heldAsGiven && !checkedValue(describeParameter(applied, key, typed),
												  key.find('/') == std::string::npos ? findParameter(algorithm, key) : nullptr,
												  key, given, where, err, checkOptions(true, madeOn)))
					return Exit::RefusedArgument;
				if (reportRefused(id, where, key, given, applied, typed, log.reason(), err))
					return Exit::RefusedArgument;
			}
			return Exit::Success;
		}
	}

	std::string loggedReason(const LogRecorder& recorder)
	{
		const std::vector<Log::Record> records = recorder.records();
		const auto error = std::find_if(records.rbegin(), records.rend(), [](const Log::Record& r) { return r.level >= Log::ERROR; });
		std::string text = error != records.rend() ? error->text : records.empty() ? std::string() : records.back().text;
		// The logged sentence loses its full stop: the message goes on after it.
		while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
			text.pop_back();
		return text;
	}

	std::vector<const ParameterBase*> typedParameters(const Algorithm& algorithm)
	{
		const auto& all = algorithm.parameters();
		return std::vector<const ParameterBase*>(all.begin(), all.end());
	}

	int applySettings(Algorithm& algorithm, const std::string& id, const Step& step, std::ostream& err, MadeOn madeOn)
	{
		if (step.settingsFile)
			if (const int code = applyFile(algorithm, id, *step.settingsFile, madeOn, err))
				return code;
		for (const auto& [key, value] : step.settings)
			if (const int code = applyOne(algorithm, id, key, value, madeOn, err))
				return code;
		// A later setting may have changed an earlier one as it was applied (a geometry preset sets the
		// frame size and count): what was given explicitly is applied again, whatever the order. A key
		// given twice counts with its last value only: applying an earlier one again would undo the others.
		for (size_t i = 0; i < step.settings.size(); ++i)
		{
			const std::string& key = step.settings[i].first;
			const std::string& value = step.settings[i].second;
			if (std::any_of(step.settings.begin() + std::ptrdiff_t(i) + 1, step.settings.end(),
							[&key](const auto& later) { return later.first == key; }))
				continue;
			Properties current;
			algorithm.configuration(&current);
			const std::optional<std::string> resolved = resolvedValue(algorithm, current, key, value);
			if (current.contains(key) && resolved && !settingKeptAsGiven(*resolved, textOf(current, key)))
				if (const int code = applyOne(algorithm, id, key, value, madeOn, err))
					return code;
		}
		return Exit::Success;
	}
}
