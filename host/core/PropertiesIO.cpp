/*
 * Converts a tree of settings blocks to and from two forms: a plain text of quoted names and
 * braces, and a small XML layout. Saving first measures the nesting, then a recursive writer
 * appends the tree to one string. Loading runs a reader that keeps one position in its buffer,
 * moves it forward as it recognises input and fills the blocks recursively. A reader reports a
 * fault by throwing a byte offset and a reason, which the functions around it turn into a
 * std::runtime_error with line and column. The text loader logs that error and returns null, while
 * the XML loaders let it reach the caller.
 */
#include "host/core/PropertiesIO.h"

#include "host/core/TextFile.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/String.h"
#include "host/core/TemporaryFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		// Deeper trees are refused rather than risking the reader's stack on hostile input; the writers
		// refuse them too, so that everything saved can be read back.
		constexpr int MaxDepth = 256;

		/// Levels of blocks below the root (0 for a tree without blocks), counted without recursion.
		int treeDepth(const Properties& tree)
		{
			int deepest = 0;
			std::vector<std::pair<const Properties*, int>> pending{{&tree, 0}};
			while (!pending.empty())
			{
				// The pair is copied, not referenced, because pop_back destroys the element and
				// the emplace_back below may move the whole vector.
				const auto [block, depth] = pending.back();
				pending.pop_back();
				deepest = std::max(deepest, depth);
				for (const Properties* child : block->subPropertiesAll())
					pending.emplace_back(child, depth + 1);
			}
			return deepest;
		}

		// Callers return an empty string when this is true. The limit is inclusive: 256 levels
		// below the root pass here, and the readers likewise refuse only a depth above MaxDepth.
		bool tooDeepToSave(const Properties& tree)
		{
			const int depth = treeDepth(tree);
			if (depth <= MaxDepth)
				return false;
			LOG_ERROR(PropertiesIO::kCategory, "Cannot save the settings tree \"" << tree.name() << "\": its blocks are nested "
																	<< depth << " levels deep, more than the " << MaxDepth
																	<< " that loading accepts");
			return true;
		}

		/// Levels of blocks that a parameter key adds: "a/b/c" sets "c" in block "b" of block "a". A key with
		/// an empty segment is an ordinary name.
		int keyDepth(const std::string& key)
		{
			// So "a/b/c" gives 2, while "/a", "a/" and "a//b" give 0, as does the empty key.
			if (key.empty() || key.front() == '/' || key.back() == '/' || key.find("//") != std::string::npos)
				return 0;
			return int(std::count(key.begin(), key.end(), '/'));
		}

		/// A fault in the input, at a byte offset.
		struct ParseError
		{
			// For XML this counts into the reader's normalised copy, not into the caller's text.
			// The struct is not derived from std::exception, so it has to be caught by its own
			// type before it leaves this code.
			size_t offset;
			std::string reason;
		};

		/// Line and column (both from 1) of a byte offset.
		std::pair<size_t, size_t> lineAndColumn(std::string_view text, size_t offset)
		{
			size_t line = 1, column = 1;
			for (size_t i = 0; i < offset && i < text.size(); ++i)
			{
				if (text[i] == '\n')
				{
					++line;
					column = 1;
				}
				else
					++column;
			}
			return {line, column};
		}

		// Two digits come out even for small values, so 0x0A gives "0A"; both escape formats rely
		// on that fixed width.
		std::string hex2(unsigned char c)
		{
			const char* digits = "0123456789ABCDEF";
			return {digits[c >> 4], digits[c & 15]};
		}

		// ------------------------------------------------------------------------------------------
		// Text form
		// ------------------------------------------------------------------------------------------

		std::string quote(std::string_view s)
		{
			std::string out = "\"";
			for (char ch : s)
			{
				// The range tests need the unsigned value: where char is signed, bytes from 0x80
				// up would be negative and count as control characters. As it is, they are copied
				// unchanged and UTF-8 text survives.
				const auto c = static_cast<unsigned char>(ch);
				switch (ch)
				{
					case '\\': out += "\\\\"; break;
					case '"': out += "\\\""; break;
					case '\n': out += "\\n"; break;
					case '\r': out += "\\r"; break;
					case '\t': out += "\\t"; break;
					default:
						if (c < 0x20 || c == 0x7f)
							out += "\\x" + hex2(c);
						else
							out += ch;
				}
			}
			out += '"';
			return out;
		}

		// Gives, for instance, ["a" = "1", "b" = "2"]. No comma follows the last entry, since the
		// reader expects another name after a comma.
		std::string attributeListText(const Properties::Attributes& attributes)
		{
			std::string out = "[";
			for (size_t i = 0; i < attributes.size(); ++i)
			{
				if (i > 0)
					out += ", ";
				out += quote(attributes[i].first) + " = " + quote(attributes[i].second);
			}
			return out + "]";
		}

		// Parameters come first, then child blocks one tab deeper. The recursion is bounded
		// because saveToString measures the tree before calling this.
		void writeTextBlock(const Properties& block, int depth, std::string& out)
		{
			const std::string indent(static_cast<size_t>(depth), '\t');
			out += indent + quote(block.name());
			if (!block.attributes().empty())
				out += " " + attributeListText(block.attributes());
			out += " {\n";
			for (const std::string& key : block.paramNames())
			{
				// Keys are looked up literally here: a key with "/" in this list has an empty segment.
				std::string value, defaultValue;
				block.param(key, value);
				// The order value, default, type, attributes is fixed: TextReader::readParam looks
				// for the clauses in just this sequence, so changing it here makes files that
				// cannot be loaded.
				out += indent + "\t" + quote(key) + " = " + quote(value);
				// Whether a default exists is told by the return value, so an empty default is
				// still written, as default "", and stays distinct from having none.
				if (block.paramDefault(key, defaultValue))
					out += " default " + quote(defaultValue);
				// Type 0 is left out because the reader starts from 0 when it finds no type
				// clause.
				if (const int type = block.paramType(key); type != 0)
					out += " type " + std::to_string(type);
				if (const auto attributes = block.paramAttributes(key); !attributes.empty())
					out += " " + attributeListText(attributes);
				out += "\n";
			}
			for (const Properties* child : block.subPropertiesAll())
				writeTextBlock(*child, depth + 1, out);
			out += indent + "}\n";
		}

		// Recursive descent over the text form. It keeps only a view, so the caller's text must
		// outlive the reader. Methods that look ahead first skip blanks and "#" comments, which is
		// why these may stand between any two tokens.
		class TextReader
		{
		public:
			explicit TextReader(std::string_view text)
				: m_text(text)
			{
			}

			std::unique_ptr<Properties> read()
			{
				auto root = std::make_unique<Properties>();
				readBlock(*root, 0);
				// Blanks and comments may follow the root block, but a second block may not.
				skipBlanksAndComments();
				if (m_pos != m_text.size())
					fail("unexpected text after the root block");
				return root;
			}

		private:
			// The error is placed at the current position, so callers that have already read past
			// the faulty item set m_pos back before calling this.
			[[noreturn]] void fail(const std::string& reason) const { throw ParseError{m_pos, reason}; }

			void skipBlanksAndComments()
			{
				while (m_pos < m_text.size())
				{
					const char c = m_text[m_pos];
					if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
						++m_pos;
					else if (c == '#')
					{
						// The line feed itself is left for the outer loop, which skips it as a
						// blank. A "#" inside quotes does not get here, because readString walks
						// its bytes itself.
						while (m_pos < m_text.size() && m_text[m_pos] != '\n')
							++m_pos;
					}
					else
						break;
				}
			}

			// Tests for c without consuming it, but the blanks and comments before it are consumed
			// even when the answer is false. At the end of the text the answer is false for
			// whatever c is.
			bool peek(char c)
			{
				skipBlanksAndComments();
				return m_pos < m_text.size() && m_text[m_pos] == c;
			}

			void expect(char c, const char* what)
			{
				if (!peek(c))
					fail(std::string("expected ") + what);
				++m_pos;
			}

			std::string readString(const char* what)
			{
				if (!peek('"'))
					fail(std::string("expected ") + what + " in double quotes");
				++m_pos;
				std::string out;
				while (true)
				{
					// A raw line break ends the search, so a missing closing quote is reported on
					// its own line instead of swallowing the rest of the text. quote() writes line
					// breaks as \n and \r for this reason.
					if (m_pos >= m_text.size() || m_text[m_pos] == '\n' || m_text[m_pos] == '\r')
						fail("unterminated text");
					const char c = m_text[m_pos++];
					if (c == '"')
						return out;
					if (c != '\\')
					{
						out += c;
						continue;
					}
					if (m_pos >= m_text.size())
						fail("unterminated text");
					const char e = m_text[m_pos++];
					switch (e)
					{
						case '\\': out += '\\'; break;
						case '"': out += '"'; break;
						case 'n': out += '\n'; break;
						case 'r': out += '\r'; break;
						case 't': out += '\t'; break;
						case 'x':
						{
							// Each digit is bounds-checked on its own, so a text that ends after
							// "\x4" yields -1 for the second digit and fails below.
							const int hi = m_pos < m_text.size() ? String::hexDigitValue(m_text[m_pos]) : -1;
							const int lo = m_pos + 1 < m_text.size() ? String::hexDigitValue(m_text[m_pos + 1]) : -1;
							if (hi < 0 || lo < 0)
								fail("\\x must be followed by two hexadecimal digits");
							// Exactly two digits are taken: "\x41" is 4 * 16 + 1 = 65, the letter
							// A, and in "\x01A" the final A is an ordinary character.
							out += static_cast<char>(hi * 16 + lo);
							m_pos += 2;
							break;
						}
						// Stepping back makes the reported column that of the escape letter. fail
						// does not return, so the switch is not left this way.
						default: --m_pos; fail(std::string("unknown escape \\") + e);
					}
				}
			}

			// Returns an empty string, not an error, when the next byte cannot belong to a word;
			// readParam uses that to see that no clause follows. The signs are allowed so that a
			// type code such as -3 is read whole.
			std::string readWord()
			{
				skipBlanksAndComments();
				const size_t start = m_pos;
				while (m_pos < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '-' || m_text[m_pos] == '+'))
					++m_pos;
				return std::string(m_text.substr(start, m_pos - start));
			}

			// Accepts "[]" as an empty list and refuses a trailing comma, since a quoted name must
			// follow each comma. Names must be unique within the list.
			Properties::Attributes readAttributes()
			{
				Properties::Attributes attributes;
				expect('[', "'['");
				if (peek(']'))
				{
					++m_pos;
					return attributes;
				}
				while (true)
				{
					const size_t at = m_pos;
					std::string name = readString("an attribute name");
					for (const auto& a : attributes)
						if (a.first == name)
						{
							m_pos = at;
							fail("attribute \"" + name + "\" given twice");
						}
					expect('=', "'=' after an attribute name");
					attributes.emplace_back(std::move(name), readString("an attribute value"));
					if (peek(']'))
					{
						++m_pos;
						return attributes;
					}
					expect(',', "',' or ']' in an attribute list");
				}
			}

			// Reads a name, an optional attribute list and a braced body in which parameters and
			// blocks may be mixed in any order. The root has depth 0.
			void readBlock(Properties& block, int depth)
			{
				if (depth > MaxDepth)
					fail("blocks nested too deeply");
				block.setName(readString("a block name"));
				if (peek('['))
					block.setAttributes(readAttributes());
				expect('{', "'{' to open the block");
				while (!peek('}'))
				{
					// peek also answers false at the end of the text, so this test is what turns a
					// missing brace into a message naming the open block.
					if (m_pos >= m_text.size())
						fail("missing '}' at the end of block \"" + block.name() + "\"");
					const size_t at = m_pos;
					std::string name = readString("a parameter key or a block name");
					if (peek('='))
					{
						++m_pos;
						readParam(block, name, at, depth);
					}
					else
					{
						// A parameter and a block both begin with a quoted string, and only the
						// "=" after it tells them apart. Without one, the position goes back so
						// that the nested readBlock reads the name again as its own.
						m_pos = at;
						readBlock(*block.addSubProperties(std::make_unique<Properties>()), depth + 1);
					}
				}
				++m_pos;
			}

			// Called with the key and the "=" already consumed; keyOffset is where the key began,
			// for error positions.
			void readParam(Properties& block, const std::string& key, size_t keyOffset, int depth)
			{
				// A key can create blocks of its own, so they count too. At depth 255 the key
				// "a/b" reaches 256 and is accepted, while "a/b/c" reaches 257 and is refused.
				if (depth + keyDepth(key) > MaxDepth)
				{
					m_pos = keyOffset;
					fail("parameter \"" + key + "\" nested too deeply");
				}
				if (block.contains(key))
				{
					m_pos = keyOffset;
					fail("parameter \"" + key + "\" given twice");
				}
				const std::string value = readString("a parameter value");
				// An optional keeps default "" apart from no default at all.
				std::optional<std::string> defaultValue;
				int type = 0;
				Properties::Attributes attributes;
				skipBlanksAndComments();
				// Taken after the blanks are skipped, so that an error points at the word and not
				// at the gap before it.
				const size_t wordStart = m_pos;
				std::string word = readWord();
				if (word == "default")
				{
					defaultValue = readString("a default value");
					skipBlanksAndComments();
					word = readWord();
				}
				// The default clause can only come before this one. In "k" = "v" type 3 default
				// "x" the parameter ends after the 3, and readBlock then fails on default because
				// it wants a quoted name.
				if (word == "type")
				{
					skipBlanksAndComments();
					const size_t numberAt = m_pos;
					const std::string number = readWord();
					if (!PropertiesDetail::fromText(number, type))
					{
						m_pos = numberAt;
						fail("expected an integer type code after 'type'");
					}
				}
				else if (!word.empty())
				{
					m_pos = wordStart;
					fail("unexpected '" + word + "' after the value of \"" + key + "\"");
				}
				if (peek('['))
					attributes = readAttributes();

				// The block is touched only once the whole entry has been parsed, and the value is
				// set before the type and attributes that belong to it.
				if (defaultValue)
					block.setParam(key, value, *defaultValue);
				else
					block.setParam(key, value);
				block.setParamType(key, type);
				block.setParamAttributes(key, attributes);
			}

			std::string_view m_text;
			size_t m_pos = 0;
		};

		// ------------------------------------------------------------------------------------------
		// XML form
		// ------------------------------------------------------------------------------------------

		bool isNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
		// The colon is left out here, so encodeName escapes it as _x003A_. XmlReader::readName
		// accepts it separately when reading.
		bool isNameChar(unsigned char c) { return isNameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

		// Matches the complete seven-character form, such as "_x0041_", and is used for decoding.
		// The looser test below, used for encoding, leaves out the closing "_".
		bool isEscapeSequence(std::string_view s, size_t i)
		{
			if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_')
				return false;
			for (size_t k = 2; k < 6; ++k)
				if (String::hexDigitValue(s[i + k]) < 0)
					return false;
			return true;
		}

		/// True for "_xHHHH" at i: whatever follows may itself be written as an escape that starts with
		/// "_", so the "_" must be escaped even when the name itself has no "_" after the digits.
		bool mayReadAsEscape(std::string_view s, size_t i)
		{
			// Take the name "_x0041" plus a space. Unescaped it would become "_x0041_x0020_",
			// which decodes to "A" followed by "x0020_". Escaping the first "_" gives
			// "_x005F_x0041_x0020_", which decodes to the original.
			if (i + 6 > s.size() || s[i] != '_' || s[i + 1] != 'x')
				return false;
			for (size_t k = 2; k < 6; ++k)
				if (String::hexDigitValue(s[i + k]) < 0)
					return false;
			return true;
		}

		/// Attribute names of the tree as XML attribute names: characters that an XML name cannot
		/// hold, the first character of a reserved name and an "_" that would read as an escape become
		/// _xHHHH_. The empty name is "_x_".
		std::string encodeName(const std::string& name, bool reserved)
		{
			if (name.empty())
				return "_x_";
			// Without this case the name "_x_" would be written as itself and read back as the
			// empty name.
			if (name == "_x_")
				return "_x005F_x_";
			std::string out;
			for (size_t i = 0; i < name.size(); ++i)
			{
				const auto c = static_cast<unsigned char>(name[i]);
				const bool valid = i == 0 ? isNameStart(c) : isNameChar(c);
				// "2nd" becomes "_x0032_nd", and a reserved "name" becomes "_x006E_ame". Bytes
				// from 0x80 up count as name characters and pass through.
				if (!valid || (i == 0 && reserved) || mayReadAsEscape(name, i))
					out += "_x00" + hex2(c) + "_";
				else
					out += name[i];
			}
			return out;
		}

		// Inverse of encodeName. Decoded characters are not scanned again, so "_x005F_x0041_"
		// yields the literal "_x0041_" and not "_A".
		std::string decodeName(std::string_view name)
		{
			if (name == "_x_")
				return {};
			std::string out;
			for (size_t i = 0; i < name.size();)
			{
				if (isEscapeSequence(name, i))
				{
					int code = 0;
					for (size_t k = 2; k < 6; ++k)
						code = code * 16 + String::hexDigitValue(name[i + k]);
					// encodeName writes one byte per escape with "00" in front, so the low byte
					// holds the whole value.
					out += static_cast<char>(code & 0xff);
					i += 7;
				}
				else
					out += name[i++];
			}
			return out;
		}

		// With attribute set, quotes, line feeds and tabs become references as well. A literal tab
		// or line feed in an attribute would be read back as a space, whereas inside an element it
		// is kept.
		std::string escapeXml(std::string_view s, bool attribute)
		{
			std::string out;
			for (char ch : s)
			{
				const auto c = static_cast<unsigned char>(ch);
				switch (ch)
				{
					case '&': out += "&amp;"; break;
					case '<': out += "&lt;"; break;
					case '>': out += "&gt;"; break;
					case '"': out += attribute ? "&quot;" : "\""; break;
					// Escaped in both places, because XmlReader turns a literal carriage return
					// into a line feed before it parses.
					case '\r': out += "&#13;"; break;
					case '\n': out += attribute ? "&#10;" : "\n"; break;
					case '\t': out += attribute ? "&#9;" : "\t"; break;
					default:
						if (c < 0x20 || c == 0x7f)
							out += "&#" + std::to_string(c) + ";";
						else
							out += ch;
				}
			}
			return out;
		}

		std::string xmlAttribute(const std::string& name, const std::string& value)
		{
			return " " + name + "=\"" + escapeXml(value, true) + "\"";
		}

		bool reservedBlockAttribute(const std::string& name) { return name == "name"; }
		// These are the names writeXmlBlock and readParam use for their own purposes. A new
		// built-in attribute of <param> has to be added here too, or a tree attribute of the same
		// name would collide with it.
		bool reservedParamAttribute(const std::string& name) { return name == "name" || name == "default" || name == "paramType"; }

		// The root becomes <properties> and deeper blocks <property>. Indentation between elements
		// is harmless because the reader skips blanks there.
		void writeXmlBlock(const Properties& block, int depth, std::string& out)
		{
			const std::string indent(static_cast<size_t>(depth), '\t');
			const char* element = depth == 0 ? "properties" : "property";
			out += indent + "<" + element + xmlAttribute("name", block.name());
			for (const auto& [name, value] : block.attributes())
				out += xmlAttribute(encodeName(name, reservedBlockAttribute(name)), value);
			out += ">\n";
			for (const std::string& key : block.paramNames())
			{
				std::string value, defaultValue;
				block.param(key, value);
				out += indent + "\t<param" + xmlAttribute("name", key);
				if (block.paramDefault(key, defaultValue))
					out += xmlAttribute("default", defaultValue);
				if (const int type = block.paramType(key); type != 0)
					out += xmlAttribute("paramType", std::to_string(type));
				for (const auto& [name, attributeValue] : block.paramAttributes(key))
					out += xmlAttribute(encodeName(name, reservedParamAttribute(name)), attributeValue);
				// The value sits tight between its tags, since the reader keeps blanks inside
				// <param> as part of the value.
				out += ">" + escapeXml(value, false) + "</param>\n";
			}
			for (const Properties* child : block.subPropertiesAll())
				writeXmlBlock(*child, depth + 1, out);
			out += indent + "</" + element + ">\n";
		}

		// Writes one to four bytes by the size of the code: 0xE9 gives C3 A9 and 0x20AC gives E2
		// 82 AC. The code must not exceed 0x10FFFF, which readReference checks beforehand.
		void appendUtf8(std::string& out, uint32_t code)
		{
			if (code < 0x80)
				out += static_cast<char>(code);
			else if (code < 0x800)
			{
				out += static_cast<char>(0xC0 | (code >> 6));
				out += static_cast<char>(0x80 | (code & 0x3F));
			}
			else if (code < 0x10000)
			{
				out += static_cast<char>(0xE0 | (code >> 12));
				out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
				out += static_cast<char>(0x80 | (code & 0x3F));
			}
			else
			{
				out += static_cast<char>(0xF0 | (code >> 18));
				out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
				out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
				out += static_cast<char>(0x80 | (code & 0x3F));
			}
		}

		/// A reader for the small XML subset this layout needs: elements, attributes, character and
		/// entity references, CDATA sections, comments and processing instructions. Document type
		/// declarations are refused (they could define entities).
		class XmlReader
		{
		public:
			// Works on its own copy, so the argument need not outlive the constructor. Both "\r\n"
			// and a lone "\r" become one "\n", and the later methods look only for "\n".
			explicit XmlReader(std::string_view text)
			{
				// Line ends are normalised as XML requires, before anything else.
				m_text.reserve(text.size());
				for (size_t i = 0; i < text.size(); ++i)
				{
					if (text[i] == '\r')
					{
						m_text += '\n';
						if (i + 1 < text.size() && text[i + 1] == '\n')
							++i;
					}
					else
						m_text += text[i];
				}
			}

			// Error offsets must be resolved against this text: every "\r\n" in the input shortens
			// it by one byte, so offsets would drift in the original.
			const std::string& text() const { return m_text; }

			std::unique_ptr<Properties> read()
			{
				// A UTF-8 byte order mark is three bytes long and allowed only at the very start.
				if (m_text.compare(0, 3, "\xEF\xBB\xBF") == 0)
					m_pos = 3;
				skipMisc();
				if (m_pos >= m_text.size())
					fail("no root element");
				// Tested before readStartName, which would also stop here but only complain that a
				// name was expected.
				if (m_text.compare(m_pos, 9, "<!DOCTYPE") == 0)
					fail("document type declarations are not supported");
				auto root = std::make_unique<Properties>();
				const std::string name = readStartName();
				if (name != "properties")
					fail("the root element must be <properties>, not <" + name + ">");
				readBlock(*root, name, 0);
				skipMisc();
				if (m_pos != m_text.size())
					fail("unexpected content after the root element");
				return root;
			}

		private:
			[[noreturn]] void fail(const std::string& reason) const { throw ParseError{m_pos, reason}; }

			// m_pos may equal the size, where the comparison sees empty text and the answer is
			// false. Beyond the size compare would throw std::out_of_range, so methods advance
			// only over text they have checked.
			bool startsWith(std::string_view s) const { return m_text.compare(m_pos, s.size(), s) == 0; }

			void skipBlanks()
			{
				while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n'))
					++m_pos;
			}

			void skipUntil(std::string_view end, const char* what)
			{
				// The position moves only on success, so an unterminated construct is reported
				// where it starts.
				const size_t found = m_text.find(end, m_pos);
				if (found == std::string::npos)
					fail(std::string("unterminated ") + what);
				m_pos = found + end.size();
			}

			/// Blanks, comments and processing instructions (the XML declaration among them).
			void skipMisc()
			{
				while (true)
				{
					skipBlanks();
					if (startsWith("<!--"))
						skipComment();
					else if (startsWith("<?"))
						skipUntil("?>", "processing instruction");
					else
						return;
				}
			}

			// Must be called at "<!--". The first "--" after that has to belong to the closing
			// "-->", so a comment ending in "--->" is refused as well.
			void skipComment()
			{
				m_pos += 4;
				const size_t end = m_text.find("--", m_pos);
				if (end == std::string::npos)
					fail("unterminated comment");
				m_pos = end;
				if (!startsWith("-->"))
					fail("\"--\" inside a comment");
				m_pos += 3;
			}

			// Returns the name as written; _xHHHH_ escapes are decoded later, and only for
			// attribute names.
			std::string readName()
			{
				const size_t start = m_pos;
				if (m_pos >= m_text.size() || !isNameStart(static_cast<unsigned char>(m_text[m_pos])))
					fail("expected a name");
				while (m_pos < m_text.size() && (isNameChar(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == ':'))
					++m_pos;
				return m_text.substr(start, m_pos - start);
			}

			/// Reads "<name" of a start tag.
			std::string readStartName()
			{
				if (!startsWith("<"))
					fail("expected an element");
				++m_pos;
				return readName();
			}

			/// Decodes one reference starting at '&'.
			void readReference(std::string& out)
			{
				const size_t end = m_text.find(';', m_pos);
				// The ";" must lie within 12 bytes of the "&", so a stray "&" is not paired with a
				// distant semicolon. The longest code in usual form, "&#x10FFFF;", has it 9 bytes
				// on.
				if (end == std::string::npos || end - m_pos > 12)
					fail("unterminated entity reference");
				const std::string name = m_text.substr(m_pos + 1, end - m_pos - 1);
				if (name == "lt")
					out += '<';
				else if (name == "gt")
					out += '>';
				else if (name == "amp")
					out += '&';
				else if (name == "quot")
					out += '"';
				else if (name == "apos")
					out += '\'';
				else if (name.size() > 1 && name[0] == '#')
				{
					const bool hex = name[1] == 'x';
					const std::string digits = name.substr(hex ? 2 : 1);
					uint32_t code = 0;
					if (digits.empty())
						fail("empty character reference");
					for (char d : digits)
					{
						const int v = hex ? String::hexDigitValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
						if (v < 0)
							fail("malformed character reference &" + name + ";");
						// "&#233;" runs through 2, 23 and 233. The limit is tested after each
						// digit, so the value before a multiplication is at most 0x10FFFF and
						// times 16 still fits in 32 bits.
						code = code * (hex ? 16 : 10) + static_cast<uint32_t>(v);
						if (code > 0x10FFFF)
							fail("character reference out of range");
					}
					appendUtf8(out, code);
				}
				else
					fail("unknown entity &" + name + ";");
				// Advanced only after success, so the errors above point at the "&".
				m_pos = end + 1;
			}

			/// Attributes up to '>' or "/>"; returns true for an empty element.
			bool readAttributes(Properties::Attributes& attributes)
			{
				while (true)
				{
					const size_t before = m_pos;
					skipBlanks();
					if (startsWith("/>"))
					{
						m_pos += 2;
						return true;
					}
					if (startsWith(">"))
					{
						++m_pos;
						return false;
					}
					if (m_pos >= m_text.size())
						fail("unterminated start tag");
					// Nothing was skipped, so the next item touches the previous one, as in
					// a="1"b="2". The closing ">" and "/>" are tested earlier because they need no
					// blank before them.
					if (m_pos == before)
						fail("expected a blank between attributes");
					const size_t nameAt = m_pos;
					std::string name = readName();
					for (const auto& a : attributes)
						if (a.first == name)
						{
							m_pos = nameAt;
							fail("attribute " + name + " given twice");
						}
					skipBlanks();
					if (!startsWith("="))
						fail("expected '=' after attribute " + name);
					++m_pos;
					skipBlanks();
					if (m_pos >= m_text.size() || (m_text[m_pos] != '"' && m_text[m_pos] != '\''))
						fail("expected a quoted value for attribute " + name);
					// Either quote character may open the value, and the other kind may then
					// appear inside it literally.
					const char quoteChar = m_text[m_pos++];
					std::string value;
					while (true)
					{
						if (m_pos >= m_text.size())
							fail("unterminated value of attribute " + name);
						const char c = m_text[m_pos];
						if (c == quoteChar)
						{
							++m_pos;
							break;
						}
						if (c == '<')
							fail("'<' inside the value of attribute " + name);
						// readReference appends straight to the value, so "&#10;" stays a line
						// feed while a literal one becomes a space below.
						if (c == '&')
							readReference(value);
						else
						{
							// Literal blanks in attribute values read as spaces, as XML prescribes.
							value += (c == '\t' || c == '\n') ? ' ' : c;
							++m_pos;
						}
					}
					attributes.emplace_back(std::move(name), std::move(value));
				}
			}

			// Must be called at "</". On a mismatch the position returns to the tag, so that the
			// error points at its start.
			void readEndTag(const std::string& name)
			{
				const size_t tagAt = m_pos;
				m_pos += 2;
				const std::string endName = readName();
				if (endName != name)
				{
					m_pos = tagAt;
					fail("</" + endName + "> does not close <" + name + ">");
				}
				skipBlanks();
				if (!startsWith(">"))
					fail("expected '>' after </" + endName);
				++m_pos;
			}

			// Removes the attribute as well as returning it, so what remains in the list is just
			// the tree's own attributes. An absent attribute gives nullopt, which differs from an
			// empty value.
			static std::optional<std::string> take(Properties::Attributes& attributes, const std::string& name)
			{
				for (auto it = attributes.begin(); it != attributes.end(); ++it)
					if (it->first == name)
					{
						std::string value = std::move(it->second);
						attributes.erase(it);
						return value;
					}
				return std::nullopt;
			}

			static Properties::Attributes decodeNames(Properties::Attributes attributes)
			{
				for (auto& a : attributes)
					a.first = decodeName(a.first);
				return attributes;
			}

			// Called just after the element's name, with the rest of the start tag unread; returns
			// after the end tag, or after "/>" for an empty element.
			void readBlock(Properties& block, const std::string& element, int depth)
			{
				if (depth > MaxDepth)
					fail("blocks nested too deeply");
				Properties::Attributes attributes;
				const bool empty = readAttributes(attributes);
				// Built-in names are taken before decoding. After it, a tree attribute stored as
				// "_x006E_ame" would read "name" and be mistaken for the block's name. A missing
				// name is accepted here as an empty one.
				block.setName(take(attributes, "name").value_or(""));
				const auto decoded = decodeNames(std::move(attributes));
				// readAttributes compared the names as written, but two spellings can decode to
				// the same name, such as "a" and "_x0061_", so they are compared again.
				for (size_t i = 0; i < decoded.size(); ++i)
					for (size_t k = 0; k < i; ++k)
						if (decoded[i].first == decoded[k].first)
							fail("block attribute \"" + decoded[i].first + "\" given twice");
				block.setAttributes(decoded);
				if (empty)
					return;
				while (true)
				{
					skipBlanks();
					if (m_pos >= m_text.size())
						fail("missing </" + element + ">");
					// End tags, comments and processing instructions also begin with "<", so they
					// must be ruled out before the general element case below.
					if (startsWith("</"))
					{
						readEndTag(element);
						return;
					}
					if (startsWith("<!--"))
					{
						skipComment();
						continue;
					}
					if (startsWith("<?"))
					{
						skipUntil("?>", "processing instruction");
						continue;
					}
					if (!startsWith("<"))
						fail("text is not allowed directly inside <" + element + ">");
					const size_t elementAt = m_pos;
					const std::string child = readStartName();
					if (child == "param")
						readParam(block, elementAt, depth);
					else if (child == "property")
						readBlock(*block.addSubProperties(std::make_unique<Properties>()), child, depth + 1);
					else
					{
						m_pos = elementAt;
						fail("unexpected element <" + child + "> inside <" + element + ">");
					}
				}
			}

			// Called with "<param" consumed; elementAt is the offset of its "<", used for errors
			// about the element as a whole.
			void readParam(Properties& block, size_t elementAt, int depth)
			{
				Properties::Attributes attributes;
				const bool empty = readAttributes(attributes);
				const auto key = take(attributes, "name");
				// Unlike a block, a parameter must have the attribute, though its value may be
				// empty.
				if (!key)
				{
					m_pos = elementAt;
					fail("<param> without a name");
				}
				if (depth + keyDepth(*key) > MaxDepth)
				{
					m_pos = elementAt;
					fail("parameter \"" + *key + "\" nested too deeply");
				}
				if (block.contains(*key))
				{
					m_pos = elementAt;
					fail("parameter \"" + *key + "\" given twice");
				}
				const auto defaultValue = take(attributes, "default");
				int type = 0;
				// An absent paramType leaves the type at 0, matching the writer, which omits it in
				// that case.
				if (const auto typeText = take(attributes, "paramType"); typeText && !PropertiesDetail::fromText(*typeText, type))
				{
					m_pos = elementAt;
					fail("paramType of \"" + *key + "\" is not an integer");
				}
				const auto decoded = decodeNames(std::move(attributes));
				for (size_t i = 0; i < decoded.size(); ++i)
					for (size_t k = 0; k < i; ++k)
						if (decoded[i].first == decoded[k].first)
							fail("attribute \"" + decoded[i].first + "\" of \"" + *key + "\" given twice");

				// Assembled from literal text, references and CDATA sections in the order they
				// occur, with comments and processing instructions dropped: "ab<!-- x -->c" gives
				// "abc". An element closed with "/>" has an empty value.
				std::string value;
				if (!empty)
				{
					while (true)
					{
						if (m_pos >= m_text.size())
							fail("missing </param>");
						if (startsWith("</"))
						{
							readEndTag("param");
							break;
						}
						// The specific forms are tested first; whatever still starts with "<"
						// after them is a nested element and is refused.
						if (startsWith("<![CDATA["))
						{
							m_pos += 9;
							const size_t end = m_text.find("]]>", m_pos);
							if (end == std::string::npos)
								fail("unterminated CDATA section");
							// CDATA is copied as it stands, so "&amp;" in it remains five
							// characters.
							value.append(m_text, m_pos, end - m_pos);
							m_pos = end + 3;
						}
						else if (startsWith("<!--"))
							skipComment();
						else if (startsWith("<?"))
							skipUntil("?>", "processing instruction");
						else if (startsWith("<"))
							fail("elements are not allowed inside <param>");
						else if (m_text[m_pos] == '&')
							readReference(value);
						else
							value += m_text[m_pos++];
					}
				}

				if (defaultValue)
					block.setParam(*key, value, *defaultValue);
				else
					block.setParam(*key, value);
				block.setParamType(*key, type);
				block.setParamAttributes(*key, decoded);
			}

			std::string m_text;
			size_t m_pos = 0;
		};

		// source is spliced into the message as it is, so it is either empty or a phrase with its
		// own leading space, such as " in 'path'".
		std::unique_ptr<Properties> parseXml(std::string_view text, const std::string& source)
		{
			// Declared outside the try block because the handler still needs its normalised text
			// to work out the position.
			XmlReader reader(text);
			try
			{
				return reader.read();
			}
			catch (const ParseError& e)
			{
				const auto [line, column] = lineAndColumn(reader.text(), e.offset);
				throw std::runtime_error("Malformed properties XML" + source + " at line " + std::to_string(line) + ", column " +
										 std::to_string(column) + ": " + e.reason);
			}
		}
	}

	// An empty result means that saving was refused, since a successful one holds at least the
	// root block.
	std::string PropertiesIO::saveToString(const Properties& tree, int format, const std::string& header)
	{
		if (format != 0)
		{
			LOG_ERROR(kCategory, "Unknown properties text format " << format);
			return {};
		}
		if (tooDeepToSave(tree))
			return {};
		std::string out;
		if (!header.empty())
		{
			std::istringstream lines(header);
			std::string line;
			// Each header line gets its own "# ": "a\nb" becomes two comment lines. With one
			// prefix for the whole, the second line would be read as data.
			while (std::getline(lines, line))
				out += "# " + line + "\n";
		}
		writeTextBlock(tree, 0, out);
		return out;
	}

	// The variant that throws: a fault ends in a std::runtime_error, and the partly built tree is
	// released with its unique_ptr.
	std::unique_ptr<Properties> PropertiesIO::parseString(std::string_view text)
	{
		TextReader reader(text);
		try
		{
			return reader.read();
		}
		catch (const ParseError& e)
		{
			const auto [line, column] = lineAndColumn(text, e.offset);
			throw std::runtime_error("Malformed properties text at line " + std::to_string(line) + ", column " +
									 std::to_string(column) + ": " + e.reason);
		}
	}

	// Wraps parseString for callers that prefer a null result to an exception; the position and
	// reason go to the log.
	std::unique_ptr<Properties> PropertiesIO::loadFromString(std::string_view text, int format)
	{
		if (format != 0)
		{
			LOG_ERROR(kCategory, "Unknown properties text format " << format);
			return nullptr;
		}
		try
		{
			return parseString(text);
		}
		catch (const std::runtime_error& e)
		{
			LOG_ERROR(kCategory, e.what());
			return nullptr;
		}
	}

	std::string PropertiesIO::saveToXMLString(const Properties& tree, const std::string& header)
	{
		if (tooDeepToSave(tree))
			return {};
		std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
		if (!header.empty())
		{
			// "--" may not appear inside an XML comment.
			std::string comment = header;
			// The search resumes at the same place, not after the replacement, because the new
			// second "-" may pair with the next one: "---" becomes "- --" and then "- - -".
			for (size_t at = comment.find("--"); at != std::string::npos; at = comment.find("--", at))
				comment.replace(at, 2, "- -");
			// A final "-" would run into the closing "-->" and form "--->", which skipComment
			// refuses.
			if (!comment.empty() && comment.back() == '-')
				comment += ' ';
			out += "<!--" + comment + "-->\n";
		}
		writeXmlBlock(tree, 0, out);
		return out;
	}

	bool PropertiesIO::saveToXML(const Properties& tree, const Filesystem::Path& path, int /*format*/, const std::string& header)
	{
		const std::string text = saveToXMLString(tree, header);
		if (text.empty())
			return false;	// refused and logged; nothing is written
		// Written beside the file under a name of this save alone and renamed over it, so that a full disk
		// leaves the old file whole and a link is written through.
		const std::string target = path.string();
		const std::string problem = Filesystem::writeWholeFile(target, [&text](std::ostream& file) {
			file.write(text.data(), static_cast<std::streamsize>(text.size()));
			return true;
		});
		// An empty string is the success result; anything else is the reason for the failure.
		if (!problem.empty())
		{
			LOG_ERROR(kCategory, "Cannot write properties file '" << target << "': " << problem);
			return false;
		}
		return true;
	}

	// Throws std::runtime_error on malformed input, where loadFromString logs and returns null.
	std::unique_ptr<Properties> PropertiesIO::loadFromXMLString(std::string_view text)
	{
		return parseXml(text, "");
	}

	std::unique_ptr<Properties> PropertiesIO::loadFromXML(const Filesystem::Path& path)
	{
		// Settings run to kilobytes, a geometry with a matrix per frame to a few megabytes: a path that is no
		// file (a device or pipe would be read without end) or a file far larger is refused unread.
		constexpr std::uint64_t kMaxBytes = 64u << 20;
		// The limit is 64 * 1048576 = 67108864 bytes. A missing file is let through on purpose, so
		// that the failed open below reports it with the plain message.
		if (const std::string problem = TextFile::problem(path.string(), kMaxBytes); !problem.empty() && problem != "no such file")
			throw std::runtime_error("Cannot open properties file '" + path.string() + "': " + problem);
		// Binary mode hands over the bytes unchanged, leaving line ends to XmlReader.
		std::ifstream file(path.string(), std::ios::binary);
		if (!file)
			throw std::runtime_error("Cannot open properties file '" + path.string() + "'");
		std::ostringstream content;
		content << file.rdbuf();
		// An empty file is not a read error: it passes this test and parsing then fails with "no
		// root element".
		if (file.bad())
			throw std::runtime_error("Cannot read properties file '" + path.string() + "'");
		return parseXml(content.str(), " in '" + path.string() + "'");
	}
}
