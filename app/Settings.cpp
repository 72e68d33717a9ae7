#include "app/Settings.h"

#include "app/CommandLine.h"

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
		/// A yes/no setting takes the words a person writes (yes, no, on, off, true, false in any case) as
		/// well as 1 and 0; they are stored as 1 and 0.
		std::string yesNoWord(const std::optional<ParameterDescription>& d, const std::string& text)
		{
			if (!d || d->type != "yes/no")
				return text;
			const std::string l = normalisedSettingWord(text);
			if (l == "yes" || l == "on")
				return "1";
			if (l == "no" || l == "off")
				return "0";
			return l == "1" || l == "0" ? l : text;
		}

		/// Whether the text reads as a value of the described type (types not named here take any text).
		bool readsAsType(const ParameterDescription& d, const std::string& text)
		{
			const std::vector<std::string> t = settingWords(text);
			if (d.type == "integer")
			{
				int v = 0;
				auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
				return ec == std::errc() && p == text.data() + text.size();
			}
			if (d.type == "number")
			{
				// Settings written without a typed parameter may be yes/no settings stored as 1 or 0.
				const std::string l = normalisedSettingWord(text);
				return (t.size() == 1 && settingNumber(t[0]) && t[0] == text) || l == "1" || l == "0";
			}
			if (d.type == "yes/no")
			{
				const std::string l = normalisedSettingWord(text);
				return l == "1" || l == "0";
			}
			if (d.type.find(" numbers") != std::string::npos)
				return std::all_of(t.begin(), t.end(), [](const std::string& s) { return settingNumber(s).has_value(); }) &&
					   std::to_string(t.size()) + " numbers" == d.type;
			return true;
		}

		/// Why a value that reads as the setting's type is still none of its values: NaN in a number or in any
		/// place of a list, a number beyond an end of the stated range, a list of fixed length with too few or
		/// too many numbers. Empty when the value fits. Settings of other types (text, choices) are not looked at.
		std::string outOfRange(const ParameterDescription& d, const std::string& text)
		{
			const bool list = d.type.size() > 8 && d.type.compare(d.type.size() - 8, 8, " numbers") == 0;
			if (d.isEnumeration() || (d.type != "integer" && d.type != "number" && !list))
				return {};
			const std::vector<std::string> words = settingWords(text);
			if (d.components > 0 && words.size() != size_t(d.components))
				return "\"" + text + "\" has " + std::to_string(words.size()) + " numbers; the setting takes " +
					   std::to_string(d.components);
			const std::optional<double> min = d.min ? settingNumber(*d.min) : std::nullopt;
			const std::optional<double> max = d.max ? settingNumber(*d.max) : std::nullopt;
			for (size_t i = 0; i < words.size(); ++i)
			{
				const std::optional<double> v = settingNumber(words[i]);
				if (!v)
					continue;
				const std::string which = words.size() > 1 ? "number " + std::to_string(i + 1) + " of " : "";
				if (std::isnan(*v))
					return which + "\"" + text + "\" is not a number (NaN)";
				if ((min && *v < *min) || (max && *v > *max))
					return which + "\"" + text + "\" lies outside the setting's range " + (d.min ? *d.min : std::string("-")) +
						   " to " + (d.max ? *d.max : std::string("-"));
			}
			return {};
		}

		/// Writes the refusal of a value outside its setting's range; false when the value fits.
		bool refusedAsOutOfRange(const std::optional<ParameterDescription>& d, const std::string& key, const std::string& value,
								 const std::string& where, std::ostream& err)
		{
			const std::string reason = d ? outOfRange(*d, value) : std::string();
			if (reason.empty())
				return false;
			err << "ostrelan: " << where << "setting \"" << key << "\": " << reason << "\n";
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

		std::string textOf(const Properties& tree, const std::string& key)
		{
			std::string text;
			tree.param(key, text);
			return text;
		}

		/// Checks one given value against the setting's description and turns an enumeration name into
		/// the stored text; null with the message written when the value does not fit. With `range`, the value
		/// must also lie within the setting's range (see `outOfRange`).
		std::optional<std::string> checkedValue(const std::optional<ParameterDescription>& d, const ParameterBase* typed,
												const std::string& key, const std::string& value,
												const std::string& where, std::ostream& err, bool range = true)
		{
			if (!d)
				return value;
			std::string reason;
			std::optional<std::string> resolved = d->resolve(yesNoWord(d, value), &reason);
			if (!resolved)
			{
				err << "ostrelan: " << where << "setting \"" << key << "\": " << reason << "\n";
				return std::nullopt;
			}
			Properties probe;
			probe.setParam(key, *resolved);
			const bool readable = typed ? typed->canRead(probe) : readsAsType(*d, *resolved);
			if (!readable)
			{
				err << "ostrelan: " << where << "setting \"" << key << "\": \"" << value << "\" is not a valid value (a "
					<< d->type << (d->type == "yes/no" ? " setting: yes, no, on, off, true, false, 1 or 0" : "") << "; current value: \"" << d->displayValue(d->value) << "\")\n";
				return std::nullopt;
			}
			if (range && refusedAsOutOfRange(d, key, *resolved, where, err))
				return std::nullopt;
			return resolved;
		}

		/// Records the warnings and errors an algorithm logs while it reads its settings, so that a refusal
		/// points to the log only when the log holds a reason.
		struct ConfigureLog
		{
			LogRecorder recorder{std::max(Log::g_globalLevel, int(Log::WARNING))};
			bool explained() const { return recorder.count() > 0; }
		};

		bool reportRefused(const std::string& id, const std::string& where, const std::string& key, const std::string& given,
						   const Properties& after, const std::vector<const ParameterBase*>& typed, bool explained, std::ostream& err)
		{
			const std::string kept = textOf(after, key);
			if (settingKeptAsGiven(given, kept))
				return false;
			const std::optional<ParameterDescription> d = describeParameter(after, key, typed);
			err << "ostrelan: " << where << "setting \"" << key << "\": the algorithm refused \"" << given
				<< "\" (it keeps \"" << (d ? d->displayValue(kept) : kept) << "\"; ";
			if (explained)
				err << "the log above says why)\n";
			else
				err << "it gave no reason: `ostrelan describe " << id << "` lists the setting's type and range)\n";
			return true;
		}

		/// The given value as the algorithm stores it (a choice's name as its code), or nothing when it is not a
		/// value of the setting.
		std::optional<std::string> resolvedValue(const Algorithm& algorithm, const Properties& current, const std::string& key,
			const std::string& value)
		{
			const std::optional<ParameterDescription> d = describeParameter(current, key, typedParameters(algorithm));
			if (!d)
				return value;
			std::string reason;
			return d->resolve(yesNoWord(d, value), &reason);
		}

		int applyOne(Algorithm& algorithm, const std::string& id, const std::string& key, const std::string& value,
					 std::ostream& err)
		{
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			const std::string where = "algorithm \"" + id + "\": ";
			Properties current;
			algorithm.configuration(&current);
			const bool known = current.contains(key);
			std::optional<std::string> resolved =
				checkedValue(describeParameter(current, key, typed), findParameter(algorithm, key), key, value, where, err);
			if (!resolved)
				return kRefusedSetting;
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
				return kRefusedSetting;
			}
			if (!known)
			{
				// A key written only after it was set is checked against its description now.
				if (!checkedValue(describeParameter(after, key, typed), nullptr, key, *resolved, where, err))
					return kRefusedSetting;
			}
			return reportRefused(id, where, key, *resolved, after, typed, log.explained(), err) ? kRefusedSetting : 0;
		}

		int applyFile(Algorithm& algorithm, const std::string& id, const std::string& file, std::ostream& err)
		{
			std::error_code ec;
			if (!std::filesystem::is_regular_file(file, ec))
			{
				err << "ostrelan: settings file \"" << file << "\" does not exist or is not a file\n";
				return kRefusedSetting;
			}
			std::unique_ptr<Properties> settings;
			try
			{
				settings = PropertiesIO::loadFromXML(Filesystem::Path(file));
			}
			catch (const std::exception& e)
			{
				err << "ostrelan: cannot read settings file \"" << file << "\": " << e.what() << "\n";
				return kRefusedSetting;
			}
			if (!settings)
			{
				err << "ostrelan: cannot read settings file \"" << file << "\"\n";
				return kRefusedSetting;
			}
			const std::vector<const ParameterBase*> typed = typedParameters(algorithm);
			const std::string where = "settings file \"" + file + "\": ";
			std::vector<std::string> keys;
			collectKeys(*settings, "", keys);
			// Enumeration names become their codes before the algorithm reads the file; keys that only
			// appear once other settings of the file are read (nested blocks) are checked afterwards.
			Properties current;
			algorithm.configuration(&current);
			for (const std::string& key : keys)
			{
				const std::string given = textOf(*settings, key);
				const std::optional<std::string> resolved = checkedValue(
					describeParameter(current, key, typed), key.find('/') == std::string::npos ? findParameter(algorithm, key) : nullptr,
					key, given, where, err, false);
				if (!resolved)
					return kRefusedSetting;
				settings->setParam(key, *resolved);
			}
			ConfigureLog log;
			algorithm.configure(settings.get());
			Properties applied;
			algorithm.configuration(&applied);
			// A setting that changes others as it is applied (a geometry preset sets the frame size and
			// count) can overwrite values the file gives beside it; read once more, it is unchanged and they
			// stay.
			const bool allKept = std::all_of(keys.begin(), keys.end(),
				[&](const std::string& key) { return applied.contains(key) && settingKeptAsGiven(textOf(*settings, key), textOf(applied, key)); });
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
					return kRefusedSetting;
				}
				const std::string given = textOf(*settings, key);
				if (!current.contains(key) &&
					!checkedValue(describeParameter(applied, key, typed), nullptr, key, given, where, err))
					return kRefusedSetting;
				// The range is the one the file's settings leave (a number of levels bounds the current level),
				// and a value the algorithm held already passes: a written settings file holds every value,
				// also those an algorithm keeps unset until it needs them.
				if (current.contains(key) && !settingKeptAsGiven(given, textOf(current, key)) &&
					refusedAsOutOfRange(describeParameter(applied, key, typed), key, given, where, err))
					return kRefusedSetting;
				if (reportRefused(id, where, key, given, applied, typed, log.explained(), err))
					return kRefusedSetting;
			}
			return 0;
		}
	}

	std::vector<const ParameterBase*> typedParameters(const Algorithm& algorithm)
	{
		const auto& all = algorithm.parameters();
		return std::vector<const ParameterBase*>(all.begin(), all.end());
	}

	int applySettings(Algorithm& algorithm, const std::string& id, const Step& step, std::ostream& err)
	{
		if (step.settingsFile)
			if (const int code = applyFile(algorithm, id, *step.settingsFile, err))
				return code;
		for (const auto& [key, value] : step.settings)
			if (const int code = applyOne(algorithm, id, key, value, err))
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
				if (const int code = applyOne(algorithm, id, key, value, err))
					return code;
		}
		return 0;
	}
}
