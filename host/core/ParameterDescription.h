#pragma once

#include "host/core/Properties.h"

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class ParameterBase;

	/// One named value of an enumeration setting: its name and, for a setting stored as an integer, its code.
	struct ParameterChoice
	{
		std::string name;
		std::optional<int> code;
	};

	/// What a person needs to know to give one setting: the key path, a label, the kind of value, the
	/// current value and default, the range and, for an enumeration, the allowed names with their codes.
	/// Every host that offers settings (the command line's `describe`, a generic settings panel) builds
	/// its view from this one description, so that the views never disagree.
	///
	/// It is read from a configuration tree: the attributes that parameters write beside their values
	/// ("label", "min", "max", "values", "keys", "hidden", "read-only") and the type code. An enumeration
	/// is a setting with a "values" attribute (names separated by commas): its codes come from the
	/// "keys" attribute when given, else they are the positions of the names when the stored value is an
	/// integer; a setting stored as text takes the names themselves.
	struct ParameterDescription
	{
		/// "key", or "block/key" for a key of a nested block.
		std::string key;
		/// The "label" attribute, else the key's last piece.
		std::string label;
		/// The kind of value in words: "integer", "number", "yes/no", "text", "file path", "pixel type",
		/// "choice", "3 numbers", ...
		std::string type;
		/// The stored text of the current value.
		std::string value;
		/// The stored text of the default, when the tree records one.
		std::optional<std::string> defaultValue;
		std::optional<std::string> min;
		std::optional<std::string> max;
		/// The allowed names of an enumeration, in their order; empty for any other setting.
		std::vector<ParameterChoice> choices;
		/// What an end of the range stands for when the inputs set it ("the number of frames"), from the
		/// attributes "min-from-inputs" and "max-from-inputs"; empty for an end the setting states itself. Such
		/// an end holds for the inputs the object was made on and says nothing of other inputs.
		std::string minFromInputs;
		std::string maxFromInputs;
		bool hidden = false;
		bool readOnly = false;
		/// What the typed parameter (when known) says beyond the words of `type`: the number of
		/// components of a fixed-size vector (0 for anything else), whether the numbers are whole, and
		/// whether the value may be absent (an empty text stores "no value").
		int components = 0;
		bool integral = false;
		bool optional = false;
		/// Every attribute as the tree holds it, in its order ("decimals", "suffix", "filter", "type",
		/// "enabled", ... for the views that use them).
		Properties::Attributes attributes;

		bool isEnumeration() const { return !choices.empty(); }

		/// Turns a value as a person gives it into the stored text. For an enumeration a name (in any
		/// case) or, when the choices carry codes, one of the codes; any other setting takes the text as
		/// it is. Null, with the reason in `error`, for a name that is not allowed.
		std::optional<std::string> resolve(const std::string& text, std::string* error = nullptr) const;

		/// The name of a stored value of an enumeration ("Float" for "5126"); the text itself when no
		/// name matches or the setting is no enumeration.
		std::string displayValue(const std::string& stored) const;

		/// The allowed names as a list for messages: "Byte (5120), UByte (5121), ..." or "FDK, SART".
		std::string choiceList() const;

		/// The range in words, "1 to 10" or "- to 5" ("-" for an open end). With `inputsKnown` false (the
		/// object was made on stand-ins for inputs still to come), an end the inputs set is named by what it
		/// stands for: "1 to the number of frames (depends on the inputs)".
		std::string rangeText(bool inputsKnown = true) const;

		/// What `check` looks at beyond the value's type.
		struct CheckOptions
		{
			/// Whether the numbers are checked: no NaN, no infinity unless an end of the range or the
			/// default is infinite, within the range (an end that the inputs set does not refuse the
			/// default), as many as a fixed-size vector takes.
			bool range = true;
			/// Whether the object was made on the real inputs; when not, an end of the range that the inputs
			/// set is not held against the value.
			bool inputsKnown = true;
		};

		/// Whether blanks around a value are part of it: only for free text and file paths, where a blank may
		/// belong to a name and dropping it could name another file. Around a number, a yes/no word, a choice
		/// or a list of numbers they are layout (an editor's indentation, a quoted command-line word).
		bool keepsBlanks() const;

		/// The one check of a value as a person gives it, on the command line, in a settings file or in a
		/// panel's field, against this description; all of them call it, so they cannot disagree. Blanks
		/// around the value are dropped first unless the setting keeps them (`keepsBlanks`). It takes
		/// yes/no words (yes, no, on, off, true, false, 1, 0) for a yes/no setting and an enumeration's name
		/// (in any case) or code, and turns them into the stored text; the text must read as the setting's
		/// type (as `typed` reads it, when given); then the numbers are checked (see `CheckOptions`). Null,
		/// with the reason in `reason`, for a value that does not fit.
		std::optional<std::string> check(const std::string& text, const ParameterBase* typed, std::string& reason,
										 const CheckOptions& options) const;
		std::optional<std::string> check(const std::string& text, const ParameterBase* typed, std::string& reason) const
		{
			return check(text, typed, reason, CheckOptions());
		}
	};

	/// The value of a settings attribute ("label", "min", "hidden", ...); empty when it is not there.
	std::string attributeOf(const Properties::Attributes& attributes, const std::string& name);
	bool hasAttribute(const Properties::Attributes& attributes, const std::string& name);
	/// Whether an attribute's text says yes ("true" or "1").
	bool isTrue(const std::string& text);

	/// Describes every parameter of a configuration tree, the keys of nested blocks as "block/key", in
	/// the tree's order (a block's own keys before its blocks). `parameters` are the typed parameters of
	/// the object that wrote the tree, when known: they name the value type exactly (a yes/no setting
	/// stores "1" like an integer) and give the pixel-type names to a pixel-type parameter.
	std::vector<ParameterDescription> describeParameters(const Properties& configuration,
														 const std::vector<const ParameterBase*>& parameters = {});

	/// The description of one key path of a tree (see `describeParameters`), or null when the tree does
	/// not hold it.
	std::optional<ParameterDescription> describeParameter(const Properties& configuration, const std::string& key,
														  const std::vector<const ParameterBase*>& parameters = {});

	/// The "values" and "keys" attributes that name the pixel types by their enumerators (Byte, UByte,
	/// Short, UShort, Int, UInt, Float, Double, HFloat) with their codes.
	Properties::Attributes pixelTypeChoiceAttributes();

	/// Sets "values" and "keys" on a parameter: its enumeration names with their codes.
	void setChoiceAttributes(ParameterBase& parameter, const std::vector<ParameterChoice>& choices);
	/// The same on a key of a tree that an object writes without a `Parameter`.
	void setChoiceAttributes(Properties& properties, const std::string& key, const std::vector<ParameterChoice>& choices);

	/// The words of a setting's text, as a settings file or a panel gives them: split at white space,
	/// commas and semicolons.
	std::vector<std::string> settingWords(const std::string& text);
	/// The whole text as a number, or nothing when any of it is not part of one.
	std::optional<double> settingNumber(const std::string& text);
	/// The text in lower case, "true" and "false" as "1" and "0".
	std::string normalisedSettingWord(std::string text);
	/// Whether a setting read back as `kept` holds the value it was given as `given`: numbers within float
	/// precision (NaN equals NaN), other words by their text in any case ("true" is 1). Both the command
	/// line and the parameter panel judge with it whether an algorithm refused a value.
	bool settingKeptAsGiven(const std::string& given, const std::string& kept);
}
