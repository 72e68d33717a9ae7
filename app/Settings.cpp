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

		/// What `applyOne` answers for a value that may fit once the settings after it are applied: a key no
		/// block holds yet (a solver's, before the solver is given) or a number beyond the range in force now
		/// (a current level beyond the level count given after it). Nothing of it was applied.
		constexpr int kDeferred = -1;

		std::vector<std::string> keysOf(const Properties& tree)
		{
			std::vector<std::string> keys;
			collectKeys(tree, "", keys);
			std::sort(keys.begin(), keys.end());
			return keys;
		}

		/// After a setting that replaced a block of others (a solver for another one), a key the new block shares
		/// with the old one still holds the old block's value, read from the configuration the setting was applied
		/// on: the decorators' FDK at 100 frames a subset would hand its 100 to a SART whose range ends at the
		/// number of frames. A key whose description names another default belongs to another object now and
		/// starts at that default, as the object does when it is made; a value given for it is applied again
		/// afterwards. Returns whether anything was reset.
		bool resetCarriedValues(Algorithm& algorithm, const std::string& given, const Properties& before, const Properties& after,
								const std::vector<const ParameterBase*>& typed)
		{
			const std::vector<std::string> was = keysOf(before), now = keysOf(after);
			if (was == now)
				return false;
			Properties reset = after;
			bool changed = false;
			for (const std::string& key : now)
			{
				if (key == given || !std::binary_search(was.begin(), was.end(), key))
					continue;
				const std::optional<ParameterDescription> old = describeParameter(before, key, typed);
				const std::optional<ParameterDescription> d = describeParameter(after, key, typed);
				if (!old || !d || !old->defaultValue || !d->defaultValue || settingKeptAsGiven(*old->defaultValue, *d->defaultValue))
					continue;
				if (!settingKeptAsGiven(textOf(before, key), d->value) || settingKeptAsGiven(*d->defaultValue, d->value))
					continue;
				reset.setParam(key, *d->defaultValue);
				changed = true;
			}
			if (changed)
				algorithm.configure(&reset);
			return changed;
		}

		/// Applies one key=value. With `mayDefer`, a key not known yet and a number beyond the range in force
		/// now are left for later (`kDeferred`); without, they are refused.
		int applyOne(Algorithm& algorithm, const std::string& id, const std::string& key, const std::string& value,
					 MadeOn madeOn, std::ostream& err, bool mayDefer = false)
		{
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			const std::string where = "algorithm \"" + id + "\": ";
			Properties current;
			algorithm.configuration(&current);
			const bool known = current.contains(key);
			const std::optional<ParameterDescription> described = describeParameter(current, key, typed);
			if (mayDefer && described)
			{
				std::string reason;
				const ParameterBase* p = findParameter(algorithm, key);
				if (described->check(value, p, reason, checkOptions(false, madeOn)) &&
					!described->check(value, p, reason, checkOptions(true, madeOn)))
					return kDeferred;
			}
			std::optional<std::string> resolved =
				checkedValue(described, findParameter(algorithm, key), key, value, where, err, checkOptions(true, madeOn));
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
				if (mayDefer)
					return kDeferred;
				err << "ostrelan: algorithm \"" << id << "\" has no setting \"" << key << "\"; `ostrelan describe " << id
					<< "` lists its settings\n";
				return Exit::RefusedArgument;
			}
			// A key written only after it was set is checked against its description now.
			if (!known)
			{
				const std::optional<ParameterDescription> d = describeParameter(after, key, typed);
				std::string reason;
				if (mayDefer && d && !d->check(*resolved, nullptr, reason, checkOptions(true, madeOn)))
				{
					algorithm.configure(&current);
					return kDeferred;
				}
				if (!checkedValue(d, nullptr, key, *resolved, where, err, checkOptions(true, madeOn)))
					return Exit::RefusedArgument;
			}
			if (resetCarriedValues(algorithm, key, current, after, typed))
			{
				after = Properties();
				algorithm.configuration(&after);
			}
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

		/// A value given by a settings file, to be checked once more after every setting of the step is applied.
		struct FileValue
		{
			std::string key;
			std::string given;
		};

		int applyFile(Algorithm& algorithm, const std::string& id, const std::string& file, MadeOn madeOn, std::ostream& err,
					  std::vector<FileValue>& checkAgain)
		{
			const std::unique_ptr<Properties> settings = readSettingsFile(file, err);
			if (!settings)
				return Exit::RefusedArgument;
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			const std::string where = "settings file \"" + file + "\": ";
			Properties current;
			algorithm.configuration(&current);
			// Blocks of one entry per input (an X-ray registration's shots) say nothing of stand-ins: they are
			// read and checked on the real inputs, before the step runs.
			if (madeOn == MadeOn::StandIns)
				dropInputBlocks(*settings, current);
			std::vector<std::string> keys;
			collectKeys(*settings, "", keys);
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
				if (!heldAsGiven)
					checkAgain.push_back({key, given});
			}
			return Exit::Success;
		}

		/// Every value the step gave, checked once more against the descriptions all its settings leave: a
		/// later setting can narrow the range of an earlier one (fewer resolution levels than the current level,
		/// a solver whose subsets need a frame), and the value must still be the one the algorithm holds. A
		/// file's value that a pair replaced is left to the note on replaced values; one the algorithm held
		/// before the file passes, as when the file was read.
		int checkFinalValues(const Algorithm& algorithm, const std::string& id, const Step& step, const std::vector<FileValue>& fileValues,
							 MadeOn madeOn, std::ostream& err)
		{
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			Properties final;
			algorithm.configuration(&final);
			const auto check = [&](const std::string& key, const std::string& given, const std::string& where) {
				if (!final.contains(key))
				{
					err << "ostrelan: " << where << "algorithm \"" << id << "\" has no setting \"" << key
						<< "\" once all its settings are applied; `ostrelan describe " << id << "` lists its settings\n";
					return false;
				}
				const ParameterBase* p = key.find('/') == std::string::npos ? findParameter(algorithm, key) : nullptr;
				const std::optional<std::string> checked =
					checkedValue(describeParameter(final, key, typed), p, key, given, where, err, checkOptions(true, madeOn));
				if (!checked)
					return false;
				return !reportRefused(id, where, key, *checked, final, typed, std::string(), err);
			};
			for (const FileValue& v : fileValues)
			{
				const bool replaced = std::any_of(step.settings.begin(), step.settings.end(), [&](const auto& s) { return s.first == v.key; });
				const std::optional<std::string> resolved = resolvedValue(algorithm, final, v.key, v.given);
				if (replaced || !final.contains(v.key) || !resolved || !settingKeptAsGiven(*resolved, textOf(final, v.key)))
					continue;
				if (!check(v.key, v.given, "settings file \"" + *step.settingsFile + "\": "))
					return Exit::RefusedArgument;
			}
			for (size_t i = 0; i < step.settings.size(); ++i)
			{
				const std::string& key = step.settings[i].first;
				const std::string& value = step.settings[i].second;
				if (std::any_of(step.settings.begin() + std::ptrdiff_t(i) + 1, step.settings.end(),
								[&key](const auto& later) { return later.first == key; }))
					continue;
				if (!check(key, value, "algorithm \"" + id + "\": "))
					return Exit::RefusedArgument;
			}
			return Exit::Success;
		}
	}

	namespace
	{
		/// A block's name without its trailing number: "Shot" for "Shot12".
		std::string blockStem(const std::string& name)
		{
			size_t end = name.size();
			while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1])))
				--end;
			return name.substr(0, end);
		}

		void collectInputStems(const Properties& tree, std::vector<std::string>& stems)
		{
			for (const Properties* block : tree.subPropertiesAll())
			{
				if (hasAttribute(block->attributes(), "from-inputs"))
					stems.push_back(blockStem(block->name()));
				else
					collectInputStems(*block, stems);
			}
		}

		void dropBlocks(Properties& tree, const std::vector<std::string>& stems, const std::string& prefix, std::vector<std::string>& dropped)
		{
			for (Properties* block : tree.subPropertiesAll())
			{
				const std::string path = prefix + block->name() + "/";
				if (std::find(stems.begin(), stems.end(), blockStem(block->name())) != stems.end())
				{
					collectKeys(*block, path, dropped);
					tree.deleteSubProperty(block);
				}
				else
					dropBlocks(*block, stems, path, dropped);
			}
		}
	}

	std::vector<std::string> dropInputBlocks(Properties& tree, const Properties& algorithm)
	{
		std::vector<std::string> stems, dropped;
		collectInputStems(algorithm, stems);
		collectInputStems(tree, stems);
		if (!stems.empty())
			dropBlocks(tree, stems, "", dropped);
		return dropped;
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
		std::vector<FileValue> fileValues;
		if (step.settingsFile)
			if (const int code = applyFile(algorithm, id, *step.settingsFile, madeOn, err, fileValues))
				return code;
		const auto givenLater = [&step](size_t i) {
			return std::any_of(step.settings.begin() + std::ptrdiff_t(i) + 1, step.settings.end(),
							   [&key = step.settings[i].first](const auto& later) { return later.first == key; });
		};
		// A pair whose key no block holds yet, or whose number lies beyond the range in force, waits for the
		// pairs after it (a solver brings its keys, a level count widens the levels' range), and is applied
		// once one of them made it fit, whatever the order they were given in.
		std::vector<size_t> deferred;
		for (size_t i = 0; i < step.settings.size(); ++i)
		{
			const int code = applyOne(algorithm, id, step.settings[i].first, step.settings[i].second, madeOn, err, true);
			if (code == kDeferred)
			{
				if (!givenLater(i))
					deferred.push_back(i);
			}
			else if (code)
				return code;
		}
		for (bool progress = true; progress && !deferred.empty();)
		{
			progress = false;
			for (auto it = deferred.begin(); it != deferred.end();)
			{
				const int code = applyOne(algorithm, id, step.settings[*it].first, step.settings[*it].second, madeOn, err, true);
				if (code == kDeferred)
				{
					++it;
					continue;
				}
				if (code)
					return code;
				it = deferred.erase(it);
				progress = true;
			}
		}
		// What still does not fit is refused with its reason.
		for (const size_t i : deferred)
			if (const int code = applyOne(algorithm, id, step.settings[i].first, step.settings[i].second, madeOn, err))
				return code;
		// A later setting may have changed an earlier one as it was applied (a geometry preset sets the
		// frame size and count): what was given explicitly is applied again, whatever the order. A key
		// given twice counts with its last value only: applying an earlier one again would undo the others.
		for (size_t i = 0; i < step.settings.size(); ++i)
		{
			const std::string& key = step.settings[i].first;
			const std::string& value = step.settings[i].second;
			if (givenLater(i))
				continue;
			Properties current;
			algorithm.configuration(&current);
			const std::optional<std::string> resolved = resolvedValue(algorithm, current, key, value);
			if (current.contains(key) && resolved && !settingKeptAsGiven(*resolved, textOf(current, key)))
				if (const int code = applyOne(algorithm, id, key, value, madeOn, err))
					return code;
		}
		return checkFinalValues(algorithm, id, step, fileValues, madeOn, err);
	}
}
