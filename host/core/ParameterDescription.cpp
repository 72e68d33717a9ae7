/*
 * Turns a tree of stored settings into flat descriptions, and checks text given for a setting
 * against its description. Listing the whole tree and looking up one key path both end in
 * `describeEntry`, which merges the stored text, its attributes and type code with the live typed
 * parameter when the key sits at the root. `check` then passes a text through `resolve`, a trial
 * read and `numbersMisfit`, and the first stage that refuses it supplies the reason. The choice
 * attributes written by `setChoiceAttributes` are the comma-separated lists that `describeEntry`
 * splits again, so the two must keep the same format.
 */
#include "host/core/ParameterDescription.h"

#include "host/core/Filesystem.h"
#include "host/core/ParamType.h"
#include "host/core/Parameter.h"

#include <Eigen/Core>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace Ostrelan
{
	namespace
	{
		// The casts to unsigned char matter: `std::isspace` is undefined for a negative `char`.
		// Text made only of blanks ends with b == e and gives an empty string.
		std::string trimmed(std::string_view text)
		{
			size_t b = 0, e = text.size();
			while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
				++b;
			while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
				--e;
			return std::string(text.substr(b, e - b));
		}

		// Splits at commas and trims each piece. Callers pair names and keys by position after the
		// empty pieces are gone, so "A,,C" puts C at index 1, not 2. The loop condition allows
		// start == size, which a trailing comma produces; `substr` accepts that position and
		// yields an empty piece.
		std::vector<std::string> splitList(const std::string& text)
		{
			std::vector<std::string> items;
			size_t start = 0;
			while (start <= text.size())
			{
				const size_t comma = text.find(',', start);
				const size_t end = comma == std::string::npos ? text.size() : comma;
				items.push_back(trimmed(std::string_view(text).substr(start, end - start)));
				if (comma == std::string::npos)
					break;
				start = comma + 1;
			}
			// "A, B, " or an empty list leave empty pieces that name nothing.
			items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
			return items;
		}

		// True only when the whole trimmed text is one int: "12px", "2.5", "+5" and anything
		// overflowing an int are refused. `value` may be overwritten even then ("2.5" leaves 2 in
		// it), so look at the result before using it.
		bool readInt(std::string_view text, int& value)
		{
			const std::string t = trimmed(text);
			const char* end = t.data() + t.size();
			auto [p, ec] = std::from_chars(t.data(), end, value);
			return !t.empty() && ec == std::errc() && p == end;
		}

		// Same whole-text rule as `readInt`. `std::from_chars` ignores the locale, so the decimal
		// separator is always a point, and it also accepts "inf" and "nan", which therefore count
		// as numbers.
		bool readDouble(std::string_view text)
		{
			const std::string t = trimmed(text);
			double v = 0.0;
			const char* end = t.data() + t.size();
			auto [p, ec] = std::from_chars(t.data(), end, v);
			return !t.empty() && ec == std::errc() && p == end;
		}

		// The size comparison has to come first: `std::equal` takes no end for the second range
		// and would otherwise read past a shorter `b`.
		bool equalNoCase(const std::string& a, const std::string& b)
		{
			return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
					   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
				   });
		}

		/// The value type of a typed parameter in words; empty for a type not named here.
		std::string typedName(const ParameterBase& p)
		{
			// Each cast matches one instantiation of `Parameter`, so an optional needs its own
			// test. Vector parameters match none of them and return empty, which sends
			// `describeEntry` on to the type code and the stored text.
			if (dynamic_cast<const Parameter<bool>*>(&p))
				return "yes/no";
			if (dynamic_cast<const Parameter<int>*>(&p) || dynamic_cast<const Parameter<std::optional<int>>*>(&p))
				return "integer";
			if (dynamic_cast<const Parameter<uint64_t>*>(&p) || dynamic_cast<const Parameter<std::optional<uint64_t>>*>(&p))
				return "integer";
			if (dynamic_cast<const Parameter<float>*>(&p) || dynamic_cast<const Parameter<double>*>(&p) ||
				dynamic_cast<const Parameter<std::optional<float>>*>(&p) || dynamic_cast<const Parameter<std::optional<double>>*>(&p))
				return "number";
			if (dynamic_cast<const Parameter<std::string>*>(&p))
				return "text";
			if (dynamic_cast<const Parameter<Filesystem::Path>*>(&p))
				return "file path";
			if (dynamic_cast<const Parameter<PixelType>*>(&p))
				return "pixel type";
			return {};
		}

		// True when the parameter holds any one of the listed types; the fold stops at the first
		// cast that succeeds.
		template <typename... T>
		bool isOneOf(const ParameterBase& p)
		{
			return (... || (dynamic_cast<const Parameter<T>*>(&p) != nullptr));
		}

		/// Components, whole numbers and optional value of a typed parameter.
		void describeTypedShape(const ParameterBase& p, ParameterDescription& d)
		{
			using namespace PropertiesDetail;
			// For other types `components` is left untouched; `numbersMisfit` enforces a length
			// only when it is above 0.
			if (isOneOf<Vector2d, Vector2i>(p))
				d.components = 2;
			else if (isOneOf<Vector3d, Vector3f, Vector3i>(p))
				d.components = 3;
			else if (isOneOf<Vector4i>(p))
				d.components = 4;
			d.integral = isOneOf<int, uint64_t, Vector2i, Vector3i, Vector4i, std::optional<int>, std::optional<uint64_t>>(p);
			d.optional = isOneOf<std::optional<int>, std::optional<uint64_t>, std::optional<double>, std::optional<float>,
								 std::optional<std::string>>(p);
		}

		/// The value type read from the stored text, for settings written without a typed parameter.
		std::string inferredName(const std::string& text)
		{
			// A stored "128" may belong to an integer or to a floating-point setting: without a typed
			// parameter both are numbers.
			if (readDouble(text))
				return "number";
			// Blank-, comma- or semicolon-separated numbers: a vector, a matrix or a list.
			std::string spaced = text;
			// Separators become blanks so one scan handles all notations: "1, 2; 3" is counted as
			// three words and gives "3 numbers", while "1 2 x" gives "text".
			std::replace(spaced.begin(), spaced.end(), ',', ' ');
			std::replace(spaced.begin(), spaced.end(), ';', ' ');
			size_t count = 0, pos = 0;
			bool allNumbers = true;
			while (pos < spaced.size())
			{
				while (pos < spaced.size() && std::isspace(static_cast<unsigned char>(spaced[pos])))
					++pos;
				if (pos >= spaced.size())
					break;
				size_t end = pos;
				while (end < spaced.size() && !std::isspace(static_cast<unsigned char>(spaced[end])))
					++end;
				allNumbers = allNumbers && readDouble(std::string_view(spaced).substr(pos, end - pos));
				++count;
				pos = end;
			}
			// A lone number normally returned above, so a count of 1 here means a number with a
			// stray separator, such as "5,", which stays "text". Empty text has count 0 and is
			// "text" too.
			if (count > 1 && allNumbers)
				return std::to_string(count) + " numbers";
			return "text";
		}

		// Null entries are skipped and the first parameter with the key wins. The result points at
		// the caller's parameter; null means the key has no typed counterpart.
		const ParameterBase* findTyped(const std::vector<const ParameterBase*>& parameters, const std::string& key)
		{
			for (const ParameterBase* p : parameters)
				if (p && p->name() == key)
					return p;
			return nullptr;
		}

		// Builds one description from what the block stores under `name`. `typed` may be null; it
		// then falls to the type code, the attributes and the text itself to tell the type. Only
		// strings and flags are taken from `typed`, no pointer to it is kept.
		ParameterDescription describeEntry(const Properties& block, const std::string& name, const std::string& prefix,
										   const ParameterBase* typed)
		{
			ParameterDescription d;
			d.key = prefix + name;
			block.param(name, d.value);
			std::string def;
			if (block.paramDefault(name, def))
				d.defaultValue = def;
			Properties::Attributes attributes = block.paramAttributes(name);
			// A pixel type parameter without its own "values" gets the standard list, added to the
			// local copy only, so that choices are built for it below. The block itself is not
			// changed.
			if (typed && dynamic_cast<const Parameter<PixelType>*>(typed) && !hasAttribute(attributes, "values"))
				for (const auto& a : pixelTypeChoiceAttributes())
					attributes.push_back(a);
			const std::string label = attributeOf(attributes, "label");
			d.label = label.empty() ? name : label;
			// Tested with `hasAttribute` because `attributeOf` gives an empty text both for a
			// missing attribute and for an empty one; without the attribute the bound stays unset.
			if (hasAttribute(attributes, "min"))
				d.min = attributeOf(attributes, "min");
			if (hasAttribute(attributes, "max"))
				d.max = attributeOf(attributes, "max");
			d.minFromInputs = attributeOf(attributes, "min-from-inputs");
			d.maxFromInputs = attributeOf(attributes, "max-from-inputs");
			d.hidden = isTrue(attributeOf(attributes, "hidden"));
			d.attributes = attributes;
			if (typed)
				describeTypedShape(*typed, d);
			d.readOnly = isTrue(attributeOf(attributes, "read-only"));

			const int typeCode = block.paramType(name);
			const std::vector<std::string> names = splitList(attributeOf(attributes, "values"));
			if (!names.empty())
			{
				const std::vector<std::string> keys = splitList(attributeOf(attributes, "keys"));
				int stored = 0;
				// Decides whether choices are stored by code or by name. The type code settles it
				// when it is one of the two choice codes; otherwise the stored value does: "10"
				// means codes, "Low" means names.
				const bool integer = typeCode == PropertiesDetail::TypeChoice ||
									 (typeCode != PropertiesDetail::TypeStringChoice && readInt(d.value, stored));
				for (size_t i = 0; i < names.size(); ++i)
				{
					// With names "A, B" and keys "10, 20" the codes are 10 and 20; with no keys
					// they are the positions 0 and 1. If the number of keys differs from the
					// number of names, or a key is not an integer, the choice gets no code and is
					// stored by its name.
					ParameterChoice c{names[i], std::nullopt};
					int code = 0;
					if (integer && keys.size() == names.size() && readInt(keys[i], code))
						c.code = code;
					else if (integer && keys.empty())
						c.code = int(i);
					d.choices.push_back(std::move(c));
				}
			}

			const std::string typeAttribute = attributeOf(attributes, "type");
			// The order of these tests matters. Pixel types also carry choices, so they must come
			// before "choice", and an int parameter with choices must be caught before `typedName`
			// calls it "integer". Comparing "values" with the standard list recognises a pixel
			// type that has no typed parameter.
			if ((typed && dynamic_cast<const Parameter<PixelType>*>(typed)) ||
				attributeOf(attributes, "values") == pixelTypeChoiceAttributes().front().second)
				d.type = "pixel type";
			else if (d.isEnumeration())
				d.type = "choice";
			else if (typed && typedName(*typed) == "text" &&
					 (typeAttribute == "OpenFile" || typeAttribute == "OpenDirectory" || typeAttribute == "SaveFile"))
				d.type = "file path";
			else if (typed && !typedName(*typed).empty())
				d.type = typedName(*typed);
			else if (typeCode == PropertiesDetail::TypeBool)
				d.type = "yes/no";
			else if (typeCode == PropertiesDetail::TypeFilePath || typeAttribute == "OpenFile" ||
					 typeAttribute == "OpenDirectory" || typeAttribute == "SaveFile")
				d.type = "file path";
			else
				d.type = inferredName(d.value.empty() && d.defaultValue ? *d.defaultValue : d.value);
			// The type code of a key written without a typed parameter says what the text alone cannot.
			if (!typed && typeCode == PropertiesDetail::TypeInt && d.type == "number")
			{
				// Only a single number is narrowed; a list keeps its "N numbers". `integral` is
				// set here because `describeTypedShape` runs only for typed parameters.
				d.type = "integer";
				d.integral = true;
			}
			return d;
		}

		// Appends the block's own keys first, then descends into each sub-block. Typed parameters
		// are looked up only while the prefix is empty, so a nested "solver/steps" is not mistaken
		// for a root parameter named "steps".
		void collect(const Properties& block, const std::string& prefix, const std::vector<const ParameterBase*>& parameters,
					 std::vector<ParameterDescription>& out)
		{
			for (const std::string& name : block.paramNames())
				out.push_back(describeEntry(block, name, prefix, prefix.empty() ? findTyped(parameters, name) : nullptr));
			for (const Properties* sub : block.subPropertiesAll())
				collect(*sub, prefix + sub->name() + "/", parameters, out);
		}
	}

	// Gives the text to store. With choices Low (0) and High (1), " high " and "01" both give "1".
	// Names are tried before codes, so a choice whose name is a number wins over another choice
	// with that code. Without choices the text comes back unchanged, blanks included; `error` is
	// written only on a mismatch and may be null.
	std::optional<std::string> ParameterDescription::resolve(const std::string& text, std::string* error) const
	{
		if (!isEnumeration())
			return text;
		const std::string t = trimmed(text);
		for (const ParameterChoice& c : choices)
			if (equalNoCase(c.name, t))
				return c.code ? std::to_string(*c.code) : c.name;
		int code = 0;
		if (readInt(t, code))
			for (const ParameterChoice& c : choices)
				if (c.code && *c.code == code)
					return std::to_string(code);
		if (error)
			*error = "\"" + text + "\" is not one of the allowed values: " + choiceList();
		return std::nullopt;
	}

	// The way back from `resolve`: a choice with a code is found by number, one without by its
	// exact name. A stored text that matches no choice is returned as it is.
	std::string ParameterDescription::displayValue(const std::string& stored) const
	{
		int code = 0;
		const bool integer = readInt(stored, code);
		for (const ParameterChoice& c : choices)
			if ((c.code && integer && *c.code == code) || (!c.code && c.name == stored))
				return c.name;
		return stored;
	}

	std::string ParameterDescription::choiceList() const
	{
		std::string text;
		for (const ParameterChoice& c : choices)
		{
			if (!text.empty())
				text += ", ";
			text += c.name;
			if (c.code)
				text += " (" + std::to_string(*c.code) + ")";
		}
		return text;
	}

	// With min "0", max "10" and "frames" as the source of the upper end, this gives "0 to 10
	// (frames)" when the inputs are known and "0 to frames (depends on the inputs)" when they are
	// not. An end that is not stated shows as "-".
	std::string ParameterDescription::rangeText(bool inputsKnown) const
	{
		const auto end = [inputsKnown](const std::optional<std::string>& stated, const std::string& fromInputs) {
			if (fromInputs.empty())
				return stated ? *stated : std::string("-");
			if (!inputsKnown)
				return fromInputs + " (depends on the inputs)";
			return (stated ? *stated : std::string("-")) + " (" + fromInputs + ")";
		};
		return end(min, minFromInputs) + " to " + end(max, maxFromInputs);
	}

	namespace
	{
		/// The yes/no words a person writes (yes, no, on, off, true, false in any case, 1, 0) as the stored 1
		/// or 0; any other text as it is.
		std::string yesNoStored(const std::string& text)
		{
			// "true" and "false" already arrive as "1" and "0" from `normalisedSettingWord`, so
			// only the other four words are mapped here. An unknown word is returned in its
			// original case.
			const std::string l = normalisedSettingWord(text);
			if (l == "yes" || l == "on")
				return "1";
			if (l == "no" || l == "off")
				return "0";
			return l == "1" || l == "0" ? l : text;
		}

		bool isNumberList(const ParameterDescription& d)
		{
			// The suffix " numbers" is 8 characters long, and the strict size test demands a count
			// before it: "3 numbers" passes, the plain type "number" does not.
			return d.type.size() > 8 && d.type.compare(d.type.size() - 8, 8, " numbers") == 0;
		}

		/// Whether the text reads as a value of the described type, for a setting without a typed parameter
		/// (types not named here take any text).
		bool readsAsDescribedType(const ParameterDescription& d, const std::string& text)
		{
			// The integer test reads the raw text without trimming, so it relies on `check` having
			// trimmed it, and it refuses values that do not fit an int.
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
				// Comparing the word with the whole text refuses stray separators: "5," splits
				// into the single word "5" but is not equal to it.
				return (t.size() == 1 && settingNumber(t[0]) && t[0] == text) || l == "1" || l == "0";
			}
			if (d.type == "yes/no")
			{
				const std::string l = normalisedSettingWord(text);
				return l == "1" || l == "0";
			}
			if (isNumberList(d))
				return std::all_of(t.begin(), t.end(), [](const std::string& s) { return settingNumber(s).has_value(); }) &&
					   std::to_string(t.size()) + " numbers" == d.type;
			return true;
		}

		/// Whether the number is the setting's default in the same place of the list.
		bool isDefaultNumber(const ParameterDescription& d, double v, size_t place)
		{
			if (!d.defaultValue)
				return false;
			// Words are matched by position: with the default "1 2 3", 2 is the default only in
			// place 1. A NaN never matches, since it equals nothing.
			const std::vector<std::string> words = settingWords(*d.defaultValue);
			if (place >= words.size())
				return false;
			const std::optional<double> stated = settingNumber(words[place]);
			return stated && *stated == v;
		}

		/// Whether the setting states the infinity `v` as one of its values: an end of its range is that
		/// infinity, or its default holds it in the same place of the list.
		bool statesInfinity(const ParameterDescription& d, double v, size_t place)
		{
			// Positive infinity is looked for in the upper end and negative infinity in the lower
			// one. An end stated as "inf" allows it in every place of a list, a default only in
			// its own place.
			const std::optional<std::string>& end = v > 0 ? d.max : d.min;
			if (end)
				if (const std::optional<double> e = settingNumber(*end); e && *e == v)
					return true;
			return isDefaultNumber(d, v, place);
		}

		/// Whether the number lies beyond an end of the range that is held. An end the inputs set is not held
		/// when the inputs are not known, nor against the setting's default: the default is the algorithm's
		/// own value for any inputs (ten frames per subset also runs on three frames, as one subset), so a
		/// settings file written on small inputs reads back.
		bool beyondHeldEnd(const ParameterDescription& d, double v, size_t place, bool inputsKnown)
		{
			// An end that is missing or does not read as a number sets no limit, and the end
			// itself is allowed. Take max "3" set by the inputs and default "10": with known
			// inputs 12 is refused but 10 passes as the default; with unknown inputs both pass.
			const auto beyond = [&](const std::optional<std::string>& stated, const std::string& fromInputs, bool below) {
				if (!stated)
					return false;
				const std::optional<double> end = settingNumber(*stated);
				if (!end || !(below ? v < *end : v > *end))
					return false;
				return fromInputs.empty() || (inputsKnown && !isDefaultNumber(d, v, place));
			};
			return beyond(d.min, d.minFromInputs, true) || beyond(d.max, d.maxFromInputs, false);
		}

		/// Why the numbers of a value that reads as the setting's type are still none of its values: NaN or an
		/// infinity the setting does not state in any place of a list, a number beyond a held end of the range, a
		/// list of fixed length with too few or too many numbers. Empty when they fit or the setting takes no
		/// numbers (text, choices).
		std::string numbersMisfit(const ParameterDescription& d, const std::string& text, bool inputsKnown)
		{
			if (d.isEnumeration() || (d.type != "integer" && d.type != "number" && !isNumberList(d)))
				return {};
			const std::vector<std::string> words = settingWords(text);
			// The length is checked before any single number; `components` of 0 accepts any length
			// here.
			if (d.components > 0 && words.size() != size_t(d.components))
				return "\"" + text + "\" has " + std::to_string(words.size()) + " numbers; the setting takes " +
					   std::to_string(d.components);
			for (size_t i = 0; i < words.size(); ++i)
			{
				// A word that is no number is passed over, because an untyped "number" setting
				// also accepts "true" and "false".
				const std::optional<double> v = settingNumber(words[i]);
				if (!v)
					continue;
				const std::string which = words.size() > 1 ? "number " + std::to_string(i + 1) + " of " : "";
				// NaN has to be caught before the range test: its comparisons are all false, so
				// `beyondHeldEnd` would let it through.
				if (std::isnan(*v))
					return which + "\"" + text + "\" is not a number (NaN)";
				if (std::isinf(*v) && !statesInfinity(d, *v, i))
					return which + "\"" + text + "\" is infinite; the setting takes finite numbers";
				if (beyondHeldEnd(d, *v, i, inputsKnown))
					return which + "\"" + text + "\" lies outside the setting's range " + d.rangeText(inputsKnown);
			}
			return {};
		}
	}

	// Returns the text to store, or nothing with `reason` filled. The result may differ from the
	// input: a choice name becomes its code and "yes" becomes "1". The typed parameter is only
	// asked whether it could read the text; its value does not change.
	std::optional<std::string> ParameterDescription::check(const std::string& text, const ParameterBase* typed,
														   std::string& reason, const CheckOptions& options) const
	{
		// An empty `reason` is what marks a pass after the range test below, so text left from an
		// earlier call must be removed first.
		reason.clear();
		const std::string given = keepsBlanks() ? text : trimmed(text);
		const std::optional<std::string> resolved = resolve(type == "yes/no" ? yesNoStored(given) : given, &reason);
		if (!resolved)
			return std::nullopt;
		// The trial tree holds the text under the parameter's own name, since `canRead` looks it
		// up there. Without a typed parameter the key is not used for the decision.
		Properties probe;
		const std::string name = typed ? typed->name() : std::string("value");
		probe.setParam(name, *resolved);
		if (typed ? !typed->canRead(probe) : !readsAsDescribedType(*this, *resolved))
		{
			const bool vowel = !type.empty() && std::string_view("aeiou").find(type[0]) != std::string_view::npos;
			reason = "\"" + given + "\" is not a valid value (" + (vowel ? "an " : "a ") + type +
					 (type == "yes/no" ? " setting: yes, no, on, off, true, false, 1 or 0" : "") + "; current value: \"" +
					 displayValue(value) + "\")";
			return std::nullopt;
		}
		if (options.range)
			reason = numbersMisfit(*this, *resolved, options.inputsKnown);
		if (!reason.empty())
			return std::nullopt;
		return resolved;
	}

	// Blanks at the ends can belong to a text or a path, so `check` keeps them for these types and
	// trims the rest.
	bool ParameterDescription::keepsBlanks() const { return !isEnumeration() && (type == "text" || type == "file path"); }

	std::string attributeOf(const Properties::Attributes& attributes, const std::string& name)
	{
		// The first pair with the name wins, and a missing attribute gives the same empty text as
		// an empty one.
		for (const auto& [n, v] : attributes)
			if (n == name)
				return v;
		return {};
	}

	bool hasAttribute(const Properties::Attributes& attributes, const std::string& name)
	{
		return std::any_of(attributes.begin(), attributes.end(), [&](const auto& a) { return a.first == name; });
	}

	// Exact match: "True" or "yes" count as false for flag attributes such as "hidden".
	bool isTrue(const std::string& text) { return text == "true" || text == "1"; }

	std::vector<ParameterDescription> describeParameters(const Properties& configuration,
														 const std::vector<const ParameterBase*>& parameters)
	{
		std::vector<ParameterDescription> out;
		collect(configuration, "", parameters, out);
		return out;
	}

	std::optional<ParameterDescription> describeParameter(const Properties& configuration, const std::string& key,
														  const std::vector<const ParameterBase*>& parameters)
	{
		// A key path names the first block of each name on the way, as `Properties` reads it.
		const Properties* block = &configuration;
		std::string prefix;
		std::string rest = key;
		// The key "a/b/c" leaves the prefix "a/b/" and the rest "c". A slash at the start of the
		// rest ends the walk, so "/x" is looked up as a name including its slash instead of
		// descending into a block with an empty name.
		for (size_t slash = rest.find('/'); slash != std::string::npos && slash > 0; slash = rest.find('/'))
		{
			const std::string name = rest.substr(0, slash);
			block = block->subProperties(name);
			if (!block)
				return std::nullopt;
			prefix += name + "/";
			rest = rest.substr(slash + 1);
		}
		// `describeEntry` would build a description for an absent key as well, so the key must be
		// confirmed first.
		const std::vector<std::string> names = block->paramNames();
		if (std::find(names.begin(), names.end(), rest) == names.end())
			return std::nullopt;
		return describeEntry(*block, rest, prefix, prefix.empty() ? findTyped(parameters, rest) : nullptr);
	}

	Properties::Attributes pixelTypeChoiceAttributes()
	{
		// "values" must stay the first pair, because `describeEntry` compares against `front()`.
		// Names and keys are paired by position; a new entry needs both, or the counts differ and
		// no choice gets a code.
		return {{"values", "Byte, UByte, Short, UShort, Int, UInt, Float, Double, HFloat"},
				{"keys", "5120, 5121, 5122, 5123, 5124, 5125, 5126, 5130, 5131"}};
	}

	namespace
	{
		// A choice without a code writes its name as key, which keeps both lists equally long: Low
		// (0) and Auto give "Low, Auto" and "0, Auto", and reading them back leaves Auto without a
		// code. Names must not contain a comma, as `splitList` would cut them in two.
		std::pair<std::string, std::string> choiceTexts(const std::vector<ParameterChoice>& choices)
		{
			std::string values, keys;
			for (const ParameterChoice& c : choices)
			{
				values += (values.empty() ? "" : ", ") + c.name;
				keys += (keys.empty() ? "" : ", ") + (c.code ? std::to_string(*c.code) : c.name);
			}
			return {values, keys};
		}
	}

	void setChoiceAttributes(ParameterBase& parameter, const std::vector<ParameterChoice>& choices)
	{
		auto [values, keys] = choiceTexts(choices);
		parameter.setAttribute("values", values);
		parameter.setAttribute("keys", keys);
	}

	void setChoiceAttributes(Properties& properties, const std::string& key, const std::vector<ParameterChoice>& choices)
	{
		auto [values, keys] = choiceTexts(choices);
		properties.setParamAttributes(key, Properties::Attributes{{"values", values}, {"keys", keys}});
	}

	// Runs of separators count as one, so "1,,2; 3" gives three words. Positions in the result
	// therefore count real words only, which the place-by-place comparisons above depend on.
	std::vector<std::string> settingWords(const std::string& text)
	{
		std::vector<std::string> out;
		std::string current;
		for (char c : text)
		{
			if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';')
			{
				if (!current.empty())
					out.push_back(current);
				current.clear();
			}
			else
				current += c;
		}
		// The last word has no separator after it to push it out.
		if (!current.empty())
			out.push_back(current);
		return out;
	}

	// Unlike `readDouble` this does not trim, so it expects a single word from `settingWords`.
	// Values beyond the range of a double, such as "1e400", give nothing, while "inf" and "nan"
	// are read.
	std::optional<double> settingNumber(const std::string& text)
	{
		double v = 0.0;
		const char* end = text.data() + text.size();
		auto [p, ec] = std::from_chars(text.data(), end, v);
		if (text.empty() || ec != std::errc() || p != end)
			return std::nullopt;
		return v;
	}

	std::string normalisedSettingWord(std::string text)
	{
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
		if (text == "true")
			return "1";
		if (text == "false")
			return "0";
		return text;
	}

	// Compares word by word, so separators and number formatting do not matter. When only one side
	// is a number the words are compared instead, which makes "true" and "1" equal.
	bool settingKeptAsGiven(const std::string& given, const std::string& kept)
	{
		const std::vector<std::string> a = settingWords(given), b = settingWords(kept);
		if (a.size() != b.size())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
		{
			const std::optional<double> x = settingNumber(a[i]), y = settingNumber(b[i]);
			if (x && y)
			{
				if (std::isnan(*x) && std::isnan(*y))
					continue;
				// Infinities compare exactly: the relative tolerance of an infinite value is infinite too.
				if (std::isinf(*x) || std::isinf(*y))
				{
					if (*x != *y)
						return false;
					continue;
				}
				// The tolerance is one millionth of the larger magnitude: 1000 and 1000.0005 agree
				// (0.0005 against about 0.001), 1000 and 1000.002 do not. Near zero there is no
				// absolute slack, so 0 and 1e-9 count as different.
				if (!(std::abs(*x - *y) <= 1e-6 * std::max({1e-300, std::abs(*x), std::abs(*y)})))
					return false;
			}
			else if (normalisedSettingWord(a[i]) != normalisedSettingWord(b[i]))
				return false;
		}
		return true;
	}
}

