/*
 * Keeps settings as text in a tree of named blocks and converts between that text and C++ values.
 * A typed write turns the value into text through a Codec and stores it in the entry that the key
 * leads to; a typed read finds the entry and parses its text again. The codecs rest on a few
 * helpers that split, parse and join text, and these change their result only once the whole text
 * has proved valid. Each block owns its sub-blocks through unique_ptr, so copying is deep, and
 * merging pairs sub-blocks by name and position. Lookups walk the tree without changing it, while
 * writes create the blocks they miss.
 */
#include "host/core/Properties.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"

#include <Eigen/Core>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace Ostrelan
{
	namespace
	{
		// A fixed set of characters rather than std::isspace, so parsing does not depend on the
		// locale.
		bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

		// The result is a view into the caller's text and lives only as long as that text. Text
		// made up of blanks alone gives an empty view.
		std::string_view trim(std::string_view s)
		{
			while (!s.empty() && isBlank(s.front()))
				s.remove_prefix(1);
			while (!s.empty() && isBlank(s.back()))
				s.remove_suffix(1);
			return s;
		}

		// Accepts a text only when all of it is one number that fits N. For an int, "3.5" stops at
		// the point, "12abc" stops at the "a" and a value beyond the range reports an error; all
		// three return false with `out` untouched.
		template <typename N>
		bool parseNumber(std::string_view text, N& out)
		{
			// std::from_chars takes neither leading blanks nor a leading "+", so both are removed
			// first.
			text = trim(text);
			if (!text.empty() && text.front() == '+')
				text.remove_prefix(1);
			if (text.empty())
				return false;
			N value{};
			auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
			// from_chars is content with a valid beginning; comparing `end` with the end of the
			// text is what refuses trailing characters.
			if (ec != std::errc() || end != text.data() + text.size())
				return false;
			out = value;
			return true;
		}

		// std::to_chars ignores the locale, so the decimal point is the same on every machine and
		// parseNumber can read it back.
		template <typename N>
		std::string formatNumber(N value)
		{
			char buffer[64];
			auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
			return ec == std::errc() ? std::string(buffer, end) : std::string();
		}

		// Ignores case and surrounding blanks, so " TRUE " reads as true. Other words or numbers,
		// such as "yes" or "2", fail and leave `out` as it was.
		bool parseBool(std::string_view text, bool& out)
		{
			text = trim(text);
			std::string lower(text);
			// The character goes in as unsigned char because std::tolower is undefined for
			// negative values, which a plain char can hold for non-ASCII text.
			std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
			if (lower == "1" || lower == "true")
				out = true;
			else if (lower == "0" || lower == "false")
				out = false;
			else
				return false;
			return true;
		}

		/// Splits a list of numbers separated by blanks or by one comma (with optional blanks around
		/// it). False for an empty item ("1,,2", a leading or trailing comma).
		bool splitNumbers(std::string_view text, std::vector<std::string_view>& tokens)
		{
			// The tokens are views into `text`, so they must not outlive it.
			tokens.clear();
			size_t i = 0;
			auto skipBlanks = [&] {
				while (i < text.size() && isBlank(text[i]))
					++i;
			};
			skipBlanks();
			// Blank text is a valid list with no items, which lets an empty vector survive being
			// written and read back.
			if (i == text.size())
				return true;
			// On entry to each turn, `i` stands on a character that is not blank. For "1, 2 3" the
			// turns take "1", step over the comma and its blank, take "2", then take "3" after a
			// blank alone.
			while (true)
			{
				const size_t start = i;
				while (i < text.size() && !isBlank(text[i]) && text[i] != ',')
					++i;
				// Nothing was consumed, so `i` stands on a comma where an item should begin, as at
				// the second comma of "1,,2".
				if (i == start)
					return false;
				tokens.push_back(text.substr(start, i - start));
				skipBlanks();
				if (i == text.size())
					return true;
				if (text[i] == ',')
				{
					++i;
					skipBlanks();
					// A comma promises another item, so a text that ends after it, such as "1, ",
					// is refused.
					if (i == text.size())
						return false;
				}
			}
		}

		// Collects into a local vector and moves it to `out` at the end, so one bad token leaves
		// the caller's list unchanged.
		template <typename N, typename Parse>
		bool parseList(std::string_view text, std::vector<N>& out, Parse parse)
		{
			std::vector<std::string_view> tokens;
			if (!splitNumbers(text, tokens))
				return false;
			std::vector<N> values(tokens.size());
			for (size_t i = 0; i < tokens.size(); ++i)
			{
				N v{};
				if (!parse(tokens[i], v))
					return false;
				values[i] = v;
			}
			out = std::move(values);
			return true;
		}

		template <typename N>
		bool parseNumberList(std::string_view text, std::vector<N>& out)
		{
			return parseList(text, out, [](std::string_view t, N& v) { return parseNumber(t, v); });
		}

		// A count of zero gives an empty text and never reads `values`, so the data pointer of an
		// empty vector is fine here.
		template <typename N>
		std::string joinNumbers(const N* values, size_t count)
		{
			std::string text;
			for (size_t i = 0; i < count; ++i)
			{
				if (i > 0)
					text += ' ';
				text += formatNumber(values[i]);
			}
			return text;
		}

		/// A fixed-size Eigen matrix as its components, row by row.
		template <typename M>
		std::string matrixToText(const M& m)
		{
			std::vector<typename M::Scalar> values;
			// The explicit (r, c) order sets the text form. Copying the matrix storage directly
			// would write a Matrix4d column by column, since Eigen's default storage is
			// column-major.
			for (int r = 0; r < m.rows(); ++r)
				for (int c = 0; c < m.cols(); ++c)
					values.push_back(m(r, c));
			return joinNumbers(values.data(), values.size());
		}

		// The number of components must match exactly: "1 2" is refused for a Vector3d, and a
		// Matrix4d needs 16 numbers. The matrix is written only after that check, in the same row
		// order as matrixToText.
		template <typename M>
		bool matrixFromText(std::string_view text, M& m)
		{
			std::vector<typename M::Scalar> values;
			if (!parseNumberList(text, values) || values.size() != static_cast<size_t>(m.rows() * m.cols()))
				return false;
			size_t i = 0;
			for (int r = 0; r < m.rows(); ++r)
				for (int c = 0; c < m.cols(); ++c)
					m(r, c) = values[i++];
			return true;
		}

		/// Lists of small vectors: elements separated by ";".
		template <typename E, typename ToText>
		std::string elementsToText(const std::vector<E>& list, ToText toText)
		{
			std::string text;
			for (size_t i = 0; i < list.size(); ++i)
			{
				if (i > 0)
					text += "; ";
				text += toText(list[i]);
			}
			return text;
		}

		// Cuts the text at each ";" and hands the pieces to `fromText`. For "1 2; 3 4" the pieces
		// are "1 2" and " 3 4". A trailing ";" leaves an empty last piece, which the vector and
		// pair parsers refuse because its count is wrong. Blank text gives an empty list, and
		// `out` changes only on success.
		template <typename E, typename FromText>
		bool elementsFromText(std::string_view text, std::vector<E>& out, FromText fromText)
		{
			std::vector<E> list;
			if (!trim(text).empty())
			{
				size_t start = 0;
				while (true)
				{
					const size_t end = text.find(';', start);
					E element{};
					if (!fromText(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), element))
						return false;
					list.push_back(element);
					if (end == std::string_view::npos)
						break;
					start = end + 1;
				}
			}
			out = std::move(list);
			return true;
		}

		/// Parses "name: value, name: 'value, with commas'". Returns an empty text on success, else the fault.
		std::string parseAttributeText(std::string_view text, Properties::Attributes& out)
		{
			// On a fault `out` may already hold the items read before it, so callers must discard
			// it unless the returned text is empty. Repeated names are kept as separate items
			// here; mergeAttributes settles them later.
			out.clear();
			size_t i = 0;
			auto skipBlanks = [&] {
				while (i < text.size() && isBlank(text[i]))
					++i;
			};
			skipBlanks();
			if (i == text.size())
				return {};
			// Each turn reads one item and starts on a character that is not blank. In "label: 'x,
			// y', min: 0" the first turn yields (label, "x, y") and stops at the comma after the
			// quote; the second yields (min, "0") and reaches the end.
			while (true)
			{
				std::string name;
				if (text[i] == '\'' || text[i] == '"')
				{
					const char quote = text[i++];
					// There are no escapes: the next character equal to the opening quote closes
					// the text. A text holding one kind of quote must therefore be wrapped in the
					// other kind.
					const size_t close = text.find(quote, i);
					if (close == std::string_view::npos)
						return "unterminated quoted name";
					name = std::string(text.substr(i, close - i));
					i = close + 1;
					skipBlanks();
					if (i == text.size() || text[i] != ':')
						return "missing ':' after the name '" + name + "'";
				}
				else
				{
					const size_t start = i;
					// Stopping at a comma as well keeps an item without a colon from swallowing
					// the name of the next one: "hidden, min: 0" is reported for "hidden".
					while (i < text.size() && text[i] != ':' && text[i] != ',')
						++i;
					name = std::string(trim(text.substr(start, i - start)));
					if (i == text.size() || text[i] == ',')
						return "missing ':' after '" + name + "'";
				}
				if (name.empty())
					return "empty attribute name";
				++i; // ':'
				skipBlanks();
				std::string value;
				if (i < text.size() && (text[i] == '\'' || text[i] == '"'))
				{
					const char quote = text[i++];
					const size_t close = text.find(quote, i);
					if (close == std::string_view::npos)
						return "unterminated quoted value of '" + name + "'";
					value = std::string(text.substr(i, close - i));
					i = close + 1;
					skipBlanks();
					if (i < text.size() && text[i] != ',')
						return "unexpected text after the quoted value of '" + name + "'";
				}
				else
				{
					// An unquoted value runs to the next comma, so it may contain colons, and it
					// may be empty: "min:" gives the value "".
					const size_t start = i;
					while (i < text.size() && text[i] != ',')
						++i;
					value = std::string(trim(text.substr(start, i - start)));
				}
				out.emplace_back(std::move(name), std::move(value));
				if (i == text.size())
					return {};
				++i; // ','
				skipBlanks();
				if (i == text.size())
					return "trailing ','";
			}
		}

		// Matches attributes by name. A match keeps its place in `target` and takes the new value
		// unless `keepExisting` is set; the rest are appended in source order. If `source` repeats
		// a name that `target` lacks, the last value wins normally, but the first one wins with
		// `keepExisting`.
		void mergeAttributes(Properties::Attributes& target, const Properties::Attributes& source, bool keepExisting)
		{
			for (const auto& attribute : source)
			{
				auto it = std::find_if(target.begin(), target.end(), [&](const auto& a) { return a.first == attribute.first; });
				if (it == target.end())
					target.push_back(attribute);
				else if (!keepExisting)
					it->second = attribute.second;
			}
		}
	}

	namespace PropertiesDetail
	{
		std::string Codec<bool>::toText(const bool& v) { return v ? "1" : "0"; }
		bool Codec<bool>::fromText(std::string_view t, bool& v) { return parseBool(t, v); }

		std::string Codec<int>::toText(const int& v) { return formatNumber(v); }
		bool Codec<int>::fromText(std::string_view t, int& v) { return parseNumber(t, v); }

		std::string Codec<uint64_t>::toText(const uint64_t& v) { return formatNumber(v); }
		bool Codec<uint64_t>::fromText(std::string_view t, uint64_t& v) { return parseNumber(t, v); }

		// to_chars writes the shortest text that reads back as exactly the same value.
		std::string Codec<float>::toText(const float& v) { return formatNumber(v); }
		bool Codec<float>::fromText(std::string_view t, float& v) { return parseNumber(t, v); }

		std::string Codec<double>::toText(const double& v) { return formatNumber(v); }
		bool Codec<double>::fromText(std::string_view t, double& v) { return parseNumber(t, v); }

		// Strings are stored without trimming or quoting, so blanks at either end survive a write
		// and a read.
		std::string Codec<std::string>::toText(const std::string& v) { return v; }
		bool Codec<std::string>::fromText(std::string_view t, std::string& v)
		{
			v = std::string(t);
			return true;
		}

		std::string Codec<Filesystem::Path>::toText(const Filesystem::Path& v) { return v.string(); }
		bool Codec<Filesystem::Path>::fromText(std::string_view t, Filesystem::Path& v)
		{
			v = Filesystem::Path(std::string(t));
			return true;
		}

		// Stored as the integer value of the enumerator.
		std::string Codec<PixelType>::toText(const PixelType& v) { return formatNumber(static_cast<int>(v)); }
		bool Codec<PixelType>::fromText(std::string_view t, PixelType& v)
		{
			int code = 0;
			// The code is checked before the cast, so a number that isValidPixelType refuses never
			// becomes a PixelType.
			if (!parseNumber(t, code) || !isValidPixelType(code))
				return false;
			v = static_cast<PixelType>(code);
			return true;
		}

// Defines both codec functions for one fixed-size Eigen type. Each type listed below must also be
// declared with OSTRELAN_PROPERTIES_CODEC in the header.
#define OSTRELAN_MATRIX_CODEC(M)                                                      \
	std::string Codec<M>::toText(const M& v) { return matrixToText(v); }             \
	bool Codec<M>::fromText(std::string_view t, M& v) { return matrixFromText(t, v); }

		OSTRELAN_MATRIX_CODEC(Vector2d)
		OSTRELAN_MATRIX_CODEC(Vector3d)
		OSTRELAN_MATRIX_CODEC(Vector3f)
		OSTRELAN_MATRIX_CODEC(Vector2i)
		OSTRELAN_MATRIX_CODEC(Vector3i)
		OSTRELAN_MATRIX_CODEC(Vector4i)
		OSTRELAN_MATRIX_CODEC(Matrix4d)
#undef OSTRELAN_MATRIX_CODEC

		std::string Codec<std::vector<double>>::toText(const std::vector<double>& v) { return joinNumbers(v.data(), v.size()); }
		bool Codec<std::vector<double>>::fromText(std::string_view t, std::vector<double>& v) { return parseNumberList(t, v); }

		std::string Codec<std::vector<float>>::toText(const std::vector<float>& v) { return joinNumbers(v.data(), v.size()); }
		bool Codec<std::vector<float>>::fromText(std::string_view t, std::vector<float>& v) { return parseNumberList(t, v); }

		std::string Codec<std::vector<int>>::toText(const std::vector<int>& v) { return joinNumbers(v.data(), v.size()); }
		bool Codec<std::vector<int>>::fromText(std::string_view t, std::vector<int>& v) { return parseNumberList(t, v); }

		// Written out by hand because std::vector<bool> packs its bits and has no data() pointer
		// to give to joinNumbers.
		std::string Codec<std::vector<bool>>::toText(const std::vector<bool>& v)
		{
			std::string text;
			for (size_t i = 0; i < v.size(); ++i)
			{
				if (i > 0)
					text += ' ';
				text += v[i] ? '1' : '0';
			}
			return text;
		}
		bool Codec<std::vector<bool>>::fromText(std::string_view t, std::vector<bool>& v)
		{
			std::vector<std::string_view> tokens;
			if (!splitNumbers(t, tokens))
				return false;
			// Filled apart from `v`, so a token that is not a bool leaves the caller's vector
			// unchanged.
			std::vector<bool> values(tokens.size());
			for (size_t i = 0; i < tokens.size(); ++i)
			{
				bool b = false;
				if (!parseBool(tokens[i], b))
					return false;
				values[i] = b;
			}
			v = std::move(values);
			return true;
		}

		std::string Codec<std::vector<Vector2d>>::toText(const std::vector<Vector2d>& v) { return elementsToText(v, matrixToText<Vector2d>); }
		bool Codec<std::vector<Vector2d>>::fromText(std::string_view t, std::vector<Vector2d>& v)
		{
			return elementsFromText(t, v, matrixFromText<Vector2d>);
		}

		std::string Codec<std::vector<Vector3d>>::toText(const std::vector<Vector3d>& v) { return elementsToText(v, matrixToText<Vector3d>); }
		bool Codec<std::vector<Vector3d>>::fromText(std::string_view t, std::vector<Vector3d>& v)
		{
			return elementsFromText(t, v, matrixFromText<Vector3d>);
		}

		// Uses the same layout as a list of 2-vectors: the pairs (0, 1) and (2, 3.5) become "0 1;
		// 2 3.5".
		std::string Codec<PairList>::toText(const PairList& v)
		{
			return elementsToText(v, [](const std::pair<double, double>& p) {
				const double values[2] = {p.first, p.second};
				return joinNumbers(values, 2);
			});
		}
		bool Codec<PairList>::fromText(std::string_view t, PairList& v)
		{
			return elementsFromText(t, v, [](std::string_view element, std::pair<double, double>& p) {
				std::vector<double> values;
				// Each element needs exactly two numbers; "1" or "1 2 3" makes the whole list
				// fail.
				if (!parseNumberList(element, values) || values.size() != 2)
					return false;
				p = {values[0], values[1]};
				return true;
			});
		}
	}

	Properties::Properties(std::string name)
		: m_name(std::move(name))
	{
	}

	// Copies the whole tree, since the blocks sit in unique_ptrs that cannot be shared. The
	// recursion dereferences every block, which relies on addSubProperties never storing a null
	// one.
	Properties::Properties(const Properties& other)
		: m_name(other.m_name)
		, m_attributes(other.m_attributes)
		, m_params(other.m_params)
	{
		m_subProperties.reserve(other.m_subProperties.size());
		for (const auto& block : other.m_subProperties)
			m_subProperties.push_back(std::make_unique<Properties>(*block));
	}

	Properties& Properties::operator=(const Properties& other)
	{
		if (this != &other)
		{
			// The full copy comes first because `other` may be a sub-block of this tree, and the
			// move assignment destroys the old sub-blocks. Pointers to those old blocks are
			// invalid afterwards.
			Properties copy(other);
			*this = std::move(copy);
		}
		return *this;
	}

	Properties::~Properties() = default;

	// Walks down one block per "/" without creating anything. For "Geometry/angle" the slash is at
	// 8, the first sub-block "Geometry" is entered, `start` becomes 9 and "angle" is returned with
	// that block.
	std::pair<const Properties*, std::string> Properties::resolve(const std::string& key) const
	{
		// Keys without a slash or with an empty segment name a parameter of this block as they
		// stand. The search for "/" has to come first: it also catches the empty key, on which
		// front() and back() are not allowed.
		if (key.find('/') == std::string::npos || key.front() == '/' || key.back() == '/' || key.find("//") != std::string::npos)
			return {this, key};
		const Properties* block = this;
		size_t start = 0;
		while (true)
		{
			const size_t slash = key.find('/', start);
			if (slash == std::string::npos)
				return {block, key.substr(start)};
			block = block->subProperties(key.substr(start, slash - start));
			if (!block)
				return {nullptr, {}};
			start = slash + 1;
		}
	}

	// The pointer refers into the block's map. Adding other parameters does not move it, but
	// removing this one or clearing the block makes it invalid.
	const Properties::Entry* Properties::findEntry(const std::string& key) const
	{
		auto [block, last] = resolve(key);
		if (!block)
			return nullptr;
		auto it = block->m_params.find(last);
		return it == block->m_params.end() ? nullptr : &it->second;
	}

	Properties::Entry* Properties::findEntry(const std::string& key)
	{
		// Casting const away is allowed because this overload runs on a tree that is not const.
		return const_cast<Entry*>(std::as_const(*this).findEntry(key));
	}

	// Counterpart of resolve for writing: missing blocks are appended on the way down, and a
	// missing parameter starts as an empty entry.
	Properties::Entry& Properties::entry(const std::string& key)
	{
		// This test must stay the same as the one in resolve; otherwise a key could be written in
		// one place and looked up in another.
		if (key.find('/') == std::string::npos || key.front() == '/' || key.back() == '/' || key.find("//") != std::string::npos)
			return m_params[key];
		Properties* block = this;
		size_t start = 0;
		while (true)
		{
			const size_t slash = key.find('/', start);
			if (slash == std::string::npos)
				return block->m_params[key.substr(start)];
			block = block->subProperties(key.substr(start, slash - start), true);
			start = slash + 1;
		}
	}

	// Only the parameter goes; the sub-block that held it stays, even when it is now empty.
	bool Properties::removeParam(const std::string& key)
	{
		auto [block, last] = resolve(key);
		if (!block)
			return false;
		return const_cast<Properties*>(block)->m_params.erase(last) > 0;
	}

	bool Properties::setParamType(const std::string& key, int type)
	{
		Entry* e = findEntry(key);
		if (!e)
			return false;
		e->type = type;
		return true;
	}

	int Properties::paramType(const std::string& key) const
	{
		const Entry* e = findEntry(key);
		return e ? e->type : 0;
	}

	bool Properties::setParamAttributes(const std::string& key, std::string_view text)
	{
		Attributes attributes;
		// The text is parsed completely before the entry is looked up, so a malformed text changes
		// nothing. It is also logged when the key does not exist, whereas an absent key alone
		// returns false without a message.
		const std::string fault = parseAttributeText(text, attributes);
		if (!fault.empty())
		{
			LOG_WARN("Core.Properties", "Cannot parse the attributes \"" << text << "\" of parameter '" << key << "': " << fault);
			return false;
		}
		return setParamAttributes(key, attributes);
	}

	bool Properties::setParamAttributes(const std::string& key, const Attributes& attributes)
	{
		Entry* e = findEntry(key);
		if (!e)
			return false;
		mergeAttributes(e->attributes, attributes, false);
		return true;
	}

	Properties::Attributes Properties::paramAttributes(const std::string& key) const
	{
		const Entry* e = findEntry(key);
		return e ? e->attributes : Attributes{};
	}

	std::vector<std::string> Properties::paramNames() const
	{
		std::vector<std::string> names;
		names.reserve(m_params.size());
		for (const auto& [key, e] : m_params)
			names.push_back(key);
		return names;
	}

	void Properties::clear()
	{
		m_params.clear();
		m_subProperties.clear();
		m_attributes.clear();
	}

	// Compares the whole name and does not split it at "/"; only parameter keys are treated as
	// paths.
	Properties* Properties::subProperties(const std::string& name, bool create)
	{
		for (auto& block : m_subProperties)
			if (block->m_name == name)
				return block.get();
		return create ? addSubProperties(name) : nullptr;
	}

	const Properties* Properties::subProperties(const std::string& name) const
	{
		for (const auto& block : m_subProperties)
			if (block->m_name == name)
				return block.get();
		return nullptr;
	}

	Properties* Properties::addSubProperties(const std::string& name)
	{
		return addSubProperties(std::make_unique<Properties>(name));
	}

	// Takes ownership of the block. The returned pointer stays valid while further blocks are
	// added, because the vector moves only the unique_ptrs and not the blocks themselves.
	Properties* Properties::addSubProperties(std::unique_ptr<Properties> block)
	{
		if (!block)
			return nullptr;
		m_subProperties.push_back(std::move(block));
		return m_subProperties.back().get();
	}

	// The returned pointers do not own the blocks and become invalid when their block is deleted
	// or the tree is cleared.
	std::vector<Properties*> Properties::subPropertiesAll(const std::string& name)
	{
		std::vector<Properties*> blocks;
		for (auto& block : m_subProperties)
			if (block->m_name == name)
				blocks.push_back(block.get());
		return blocks;
	}

	std::vector<const Properties*> Properties::subPropertiesAll(const std::string& name) const
	{
		std::vector<const Properties*> blocks;
		for (const auto& block : m_subProperties)
			if (block->m_name == name)
				blocks.push_back(block.get());
		return blocks;
	}

	std::vector<Properties*> Properties::subPropertiesAll()
	{
		std::vector<Properties*> blocks;
		for (auto& block : m_subProperties)
			blocks.push_back(block.get());
		return blocks;
	}

	std::vector<const Properties*> Properties::subPropertiesAll() const
	{
		std::vector<const Properties*> blocks;
		for (const auto& block : m_subProperties)
			blocks.push_back(block.get());
		return blocks;
	}

	// Searches by address without dereferencing `block`, and looks at direct children only. On
	// success the block is destroyed with everything below it, so the caller's pointer is no
	// longer usable.
	bool Properties::deleteSubProperty(Properties* block)
	{
		if (!block)
			return false;
		auto it = std::find_if(m_subProperties.begin(), m_subProperties.end(), [&](const auto& b) { return b.get() == block; });
		if (it == m_subProperties.end())
			return false;
		m_subProperties.erase(it);
		return true;
	}

	void Properties::setAttributes(const Attributes& attributes)
	{
		Attributes result;
		for (const auto& attribute : attributes)
		{
			// Dropping the earlier item and appending the new one moves a repeated name to the
			// end: a=1, b=2, a=3 becomes b=2, a=3. mergeAttributes, by contrast, keeps the first
			// place.
			std::erase_if(result, [&](const auto& a) { return a.first == attribute.first; });
			result.push_back(attribute);
		}
		m_attributes = std::move(result);
	}

	void Properties::copyFrom(const Properties& other, int options, const CopyFilter& filter)
	{
		if (&other == this)
			return;
		// Merging a tree into one of its ancestors could change the source while it is read.
		bool inside = false;
		// Looks for `other` by address among all descendants of this block, with an explicit stack
		// instead of recursion.
		std::vector<const Properties*> pending{this};
		while (!pending.empty() && !inside)
		{
			const Properties* p = pending.back();
			pending.pop_back();
			for (const auto& block : p->m_subProperties)
			{
				if (block.get() == &other)
				{
					inside = true;
					break;
				}
				pending.push_back(block.get());
			}
		}
		if (inside)
		{
			// The copy lies outside this tree, so the nested call finds nothing in its search and
			// goes on to the merge.
			const Properties copy(other);
			copyFrom(copy, options, filter);
			return;
		}

		const bool keepExisting = (options & KeepExistingValues) != 0;
		for (const auto& [key, e] : other.m_params)
		{
			if (filter && !filter(key))
				continue;
			// An entry is taken or kept as a whole. Overwriting replaces its value, default, type
			// and attributes together, and with KeepExistingValues none of them change.
			auto it = m_params.find(key);
			if (it == m_params.end())
				m_params.emplace(key, e);
			else if (!keepExisting)
				it->second = e;
		}
		mergeAttributes(m_attributes, other.m_attributes, keepExisting);

		// Counts how many source blocks of each name have been merged so far. With source blocks
		// A, B, A and a single A here, the first A merges into it, B is appended, and the second A
		// has index 1 with one target, so it is appended too.
		std::map<std::string, size_t> occurrence;
		for (const auto& block : other.m_subProperties)
		{
			if (filter && !filter(block->m_name))
				continue;
			const size_t index = occurrence[block->m_name]++;
			// Collected anew for each source block, so that blocks appended in earlier turns are
			// counted.
			std::vector<Properties*> targets = subPropertiesAll(block->m_name);
			Properties* target = index < targets.size() ? targets[index] : addSubProperties(block->m_name);
			// The filter is not passed on, so a chosen sub-block is merged with all its contents;
			// the options do apply at every depth.
			target->copyFrom(*block, options);
		}
	}

	// Values are compared as stored text, so "1" and "1.0" differ although both read as the same
	// double. The order of attributes and sub-blocks counts too. Equal sub-block counts are
	// checked first, which keeps the index in the loop valid for both trees.
	bool Properties::operator==(const Properties& other) const
	{
		if (m_name != other.m_name || m_attributes != other.m_attributes || m_params != other.m_params ||
			m_subProperties.size() != other.m_subProperties.size())
			return false;
		for (size_t i = 0; i < m_subProperties.size(); ++i)
			if (*m_subProperties[i] != *other.m_subProperties[i])
				return false;
		return true;
	}
}
