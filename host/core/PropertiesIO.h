#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Ostrelan
{
	namespace Filesystem
	{
		class Path;
	}
	class Properties;

	/// Reads and writes `Properties` trees in two forms that both keep names, nested blocks, block
	/// attributes and, per parameter, value, default, type code and attributes.
	///
	/// Text form (format 0): optional "#" comment lines (the header), then one block:
	///     "Root" ["collapsible" = "true"] {
	///         "key" = "value" default "1" type 8 ["values" = "A, B"]
	///         "Child" {
	///         }
	///     }
	/// Every name and text is in double quotes with the escapes \\ \" \n \r \t and \xHH; the parts after
	/// a value ("default", "type", "[...]") are optional and come in this order; layout is free.
	///
	/// XML form: <properties name="Root" collapsible="true"> holding <param name="key" default="1"
	/// paramType="8" values="A, B">value</param> and nested <property name="Child">...</property>;
	/// attribute names that are not XML names, or are "name", "default" or "paramType", are encoded
	/// as _xHHHH_ escapes.
	class PropertiesIO
	{
	public:
		/// Log category of every message of the readers and writers.
		static constexpr const char* kCategory = "Core.PropertiesIO";

		/// Trees whose blocks nest deeper than the readers accept (256 levels below the root) are refused by
		/// every save (empty text, false, no file), with an error logged under "Core.PropertiesIO".

		/// The tree in the text form; `header` becomes "#" lines at the top. Empty for an unknown format.
		static std::string saveToString(const Properties& tree, int format = 0, const std::string& header = "");
		/// Parses the text form; null (and an error logged under "Core.PropertiesIO") when the text is
		/// malformed or the format unknown. Nothing partial is returned.
		static std::unique_ptr<Properties> loadFromString(std::string_view text, int format = 0);
		/// Like loadFromString, but throws std::runtime_error naming the line and the fault.
		static std::unique_ptr<Properties> parseString(std::string_view text);

		/// Writes the XML form to a file, through a temporary file so that an existing file is replaced
		/// only by a complete one; a refused tree leaves any existing file as it is. `header` becomes an XML comment. False (and an error logged) on failure.
		static bool saveToXML(const Properties& tree, const Filesystem::Path& path, int format = 0, const std::string& header = "");
		/// The XML form as text; empty for a refused tree.
		static std::string saveToXMLString(const Properties& tree, const std::string& header = "");
		/// Reads the XML form from a file. Throws std::runtime_error with the file name, and the line,
		/// column and fault of malformed content; nothing partial is returned.
		static std::unique_ptr<Properties> loadFromXML(const Filesystem::Path& path);
		/// Reads the XML form from text; throws like loadFromXML.
		static std::unique_ptr<Properties> loadFromXMLString(std::string_view text);
	};
}
