#include "host/gui/SettingFields.h"

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/Algorithm.h"

#include <QDoubleSpinBox>
#include <QSpinBox>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

namespace Ostrelan::SettingFields
{
	namespace
	{
		std::vector<const ParameterBase*> typedOf(const Algorithm& algorithm)
		{
			const auto& all = algorithm.parameters();
			return std::vector<const ParameterBase*>(all.begin(), all.end());
		}

		/// The typed parameter of a key at the top of the algorithm's tree; null for a nested block's key.
		ParameterBase* typedParameter(const Algorithm& algorithm, const std::string& key)
		{
			if (key.find('/') != std::string::npos)
				return nullptr;
			for (ParameterBase* p : algorithm.parameters())
				if (p->name() == key)
					return p;
			return nullptr;
		}

		/// The ends of the setting's range as numbers; an open end (or one that is no number) is left as given.
		void ends(const ParameterDescription& d, double& lo, double& hi)
		{
			if (d.min)
				if (const std::optional<double> v = settingNumber(*d.min))
					lo = *v;
			if (d.max)
				if (const std::optional<double> v = settingNumber(*d.max))
					hi = *v;
		}
	}

	std::optional<ParameterDescription> describe(const Algorithm& algorithm, const std::string& key)
	{
		Properties current;
		algorithm.configuration(&current);
		return describeParameter(current, key, typedOf(algorithm));
	}

	namespace
	{
		/// A number typed outside the field's limits is put back by the field without a word: it is
		/// refused in the log with the reason the command line gives.
		void reportTypedOutOfRange(QAbstractSpinBox& field, const ParameterDescription& d)
		{
			QtHelpers::onRefusedText(&field, [&field, d](const QString& typed) {
				std::string why;
				if (d.check(typed.toStdString(), nullptr, why))
					return;
				const std::string name = d.label.empty() ? d.key : d.label;
				LOG_WARN("GUI.Panel", "\"" << typed.toStdString() << "\" is not a valid value for " << name << ": " << why
											<< "; the field keeps " << field.text().toStdString());
			});
		}
	}

	void limit(QSpinBox& field, const Algorithm& algorithm, const std::string& key)
	{
		const std::optional<ParameterDescription> d = describe(algorithm, key);
		if (!d || (!d->min && !d->max))
			return;
		reportTypedOutOfRange(field, *d);
		double lo = INT_MIN, hi = INT_MAX;
		ends(*d, lo, hi);
		const int low = int(std::clamp(std::ceil(lo), double(INT_MIN), double(INT_MAX)));
		const int high = int(std::clamp(std::floor(hi), double(INT_MIN), double(INT_MAX)));
		field.setRange(low, std::max(low, high));
	}

	void limit(QDoubleSpinBox& field, const Algorithm& algorithm, const std::string& key)
	{
		const std::optional<ParameterDescription> d = describe(algorithm, key);
		if (!d || (!d->min && !d->max))
			return;
		reportTypedOutOfRange(field, *d);
		// The generic panel's widest number field: beyond it a number field is no way to give a value.
		double lo = -1e15, hi = 1e15;
		ends(*d, lo, hi);
		field.setRange(lo, std::max(lo, hi));
	}

	std::optional<std::string> check(const Algorithm& algorithm, const std::string& key, const std::string& text,
									 std::string* reason)
	{
		const std::optional<ParameterDescription> d = describe(algorithm, key);
		if (!d)
			return text;
		std::string why;
		const std::optional<std::string> stored = d->check(text, typedParameter(algorithm, key), why);
		if (!stored && reason)
			*reason = why;
		return stored;
	}

	bool write(Algorithm& algorithm, const std::string& key, const std::string& text, std::string* reason)
	{
		std::string why;
		Properties current;
		algorithm.configuration(&current);
		const std::optional<ParameterDescription> d = describeParameter(current, key, typedOf(algorithm));
		ParameterBase* typed = typedParameter(algorithm, key);
		const std::optional<std::string> stored =
			d ? d->check(text, typed, why) : std::optional<std::string>();
		if (!d)
			why = "the algorithm has no setting \"" + key + "\"";
		if (!stored)
		{
			if (reason)
				*reason = why;
			return false;
		}
		std::string before;
		current.param(key, before);
		if (before == *stored)
			return true;
		if (typed)
		{
			// The parameter alone reads the value: the rest of the algorithm's settings are not read again.
			Properties one;
			one.setParam(key, *stored);
			typed->configure(&one);
		}
		else
		{
			Properties changed = current;
			changed.setParam(key, *stored);
			algorithm.configure(&changed);
		}
		Properties after;
		algorithm.configuration(&after);
		std::string kept;
		after.param(key, kept);
		if (settingKeptAsGiven(*stored, kept))
			return true;
		if (reason)
			*reason = algorithm.factoryInfo().id + " refused \"" + text + "\" and keeps \"" + d->displayValue(kept) + "\"";
		return false;
	}

	std::string text(double value)
	{
		char buffer[64];
		const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
		return ec == std::errc() ? std::string(buffer, end) : std::string();
	}

	std::string text(int value) { return std::to_string(value); }
}
