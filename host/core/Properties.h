#pragma once

#include "host/core/PixelType.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Eigen's own declaration adds the default template arguments; declaring the template here keeps the
// dense headers out of every file that reads or writes settings.
namespace Eigen
{
	template <typename Scalar, int Rows, int Cols, int Options, int MaxRows, int MaxCols>
	class Matrix;
}

namespace Ostrelan
{
	namespace Filesystem
	{
		class Path;
	}

	namespace PropertiesDetail
	{
		using Vector2d = Eigen::Matrix<double, 2, 1, 0, 2, 1>;
		using Vector3d = Eigen::Matrix<double, 3, 1, 0, 3, 1>;
		using Vector3f = Eigen::Matrix<float, 3, 1, 0, 3, 1>;
		using Vector2i = Eigen::Matrix<int, 2, 1, 0, 2, 1>;
		using Vector3i = Eigen::Matrix<int, 3, 1, 0, 3, 1>;
		using Vector4i = Eigen::Matrix<int, 4, 1, 0, 4, 1>;
		using Matrix4d = Eigen::Matrix<double, 4, 4, 0, 4, 4>;
		/// A list of (double, double) pairs.
		using PairList = std::vector<std::pair<double, double>>;

		/// Converts a value type to and from the canonical text under which a `Properties` tree stores
		/// it. Only the specialisations declared below exist: storing any other type does not compile.
		///
		/// Text forms: bool "1"/"0" (reads also "true"/"false"); integers in decimal; float and double
		/// with enough digits to read back the same value ("nan", "inf" and "-inf" included); strings and
		/// paths as they are; a pixel type as its GL code; fixed vectors and matrices as their components
		/// separated by blanks (a matrix row by row); lists of numbers likewise; lists of vectors and of
		/// pairs as elements separated by ";". Numbers may be separated by blanks or commas when read.
		template <typename T>
		struct Codec;

#define OSTRELAN_PROPERTIES_CODEC(T)                              \
	template <>                                                  \
	struct Codec<T>                                              \
	{                                                            \
		static std::string toText(const T& value);               \
		static bool fromText(std::string_view text, T& value);   \
	};

		OSTRELAN_PROPERTIES_CODEC(bool)
		OSTRELAN_PROPERTIES_CODEC(int)
		OSTRELAN_PROPERTIES_CODEC(uint64_t)
		OSTRELAN_PROPERTIES_CODEC(float)
		OSTRELAN_PROPERTIES_CODEC(double)
		OSTRELAN_PROPERTIES_CODEC(std::string)
		OSTRELAN_PROPERTIES_CODEC(Filesystem::Path)
		OSTRELAN_PROPERTIES_CODEC(PixelType)
		OSTRELAN_PROPERTIES_CODEC(Vector2d)
		OSTRELAN_PROPERTIES_CODEC(Vector3d)
		OSTRELAN_PROPERTIES_CODEC(Vector3f)
		OSTRELAN_PROPERTIES_CODEC(Vector2i)
		OSTRELAN_PROPERTIES_CODEC(Vector3i)
		OSTRELAN_PROPERTIES_CODEC(Vector4i)
		OSTRELAN_PROPERTIES_CODEC(Matrix4d)
		OSTRELAN_PROPERTIES_CODEC(std::vector<double>)
		OSTRELAN_PROPERTIES_CODEC(std::vector<float>)
		OSTRELAN_PROPERTIES_CODEC(std::vector<int>)
		OSTRELAN_PROPERTIES_CODEC(std::vector<bool>)
		OSTRELAN_PROPERTIES_CODEC(std::vector<Vector2d>)
		OSTRELAN_PROPERTIES_CODEC(std::vector<Vector3d>)
		OSTRELAN_PROPERTIES_CODEC(PairList)

#undef OSTRELAN_PROPERTIES_CODEC

		template <typename T>
		struct IsOptional : std::false_type
		{
		};
		template <typename T>
		struct IsOptional<std::optional<T>> : std::true_type
		{
		};

		/// The type under which a value is stored: enumerations as int, texts as std::string.
		template <typename T>
		using StoredType = std::conditional_t<
			std::is_enum_v<T> && !std::is_same_v<T, PixelType>, int,
			std::conditional_t<std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Filesystem::Path>,
							   std::string, T>>;

		template <typename T>
		std::string toText(const T& value)
		{
			using S = StoredType<T>;
			if constexpr (std::is_same_v<S, T>)
				return Codec<T>::toText(value);
			else if constexpr (std::is_same_v<S, int>)
				return Codec<int>::toText(static_cast<int>(value));
			else
				return std::string(std::string_view(value));
		}

		template <typename T>
		bool fromText(std::string_view text, T& value)
		{
			if constexpr (std::is_enum_v<T> && !std::is_same_v<T, PixelType>)
			{
				int code = 0;
				if (!Codec<int>::fromText(text, code))
					return false;
				value = static_cast<T>(code);
				return true;
			}
			else
				return Codec<T>::fromText(text, value);
		}
	}

	/// A tree of settings: a named block with typed parameters (each a value, an optional default, a
	/// type code and an ordered list of attributes), block attributes and an ordered list of sub-blocks.
	///
	/// Values are stored as canonical text (see `PropertiesDetail::Codec`), so any entry can be read as
	/// any type whose text form it matches. A parameter key containing "/" ("Geometry/angle") names a
	/// parameter of a sub-block ("angle" in the first block "Geometry", created when written); a key
	/// with an empty segment ("a//b", "/a", "a/") is taken literally.
	class Properties
	{
	public:
		/// Ordered (name, value) pairs: parameter attributes and block attributes.
		using Attributes = std::vector<std::pair<std::string, std::string>>;
		/// Chooses the top-level parameters and blocks that `copyFrom` takes (true: take it).
		using CopyFilter = std::function<bool(const std::string& name)>;

		/// Options of `copyFrom`, combined bitwise.
		enum CopyOptions : int
		{
			CopyAll = 0,             ///< parameters and block attributes of the source overwrite those of this tree
			KeepExistingValues = 4   ///< parameters and block attributes already present here keep their values
		};

		Properties() = default;
		explicit Properties(std::string name);
		Properties(const Properties& other);
		Properties(Properties&& other) noexcept = default;
		Properties& operator=(const Properties& other);
		Properties& operator=(Properties&& other) noexcept = default;
		~Properties();

		const std::string& name() const { return m_name; }
		void setName(std::string name) { m_name = std::move(name); }

		// ---- parameters ----

		/// Reads the value under the key. False, and `value` untouched, when the key is absent or its
		/// text is not a valid value of T (a 3-vector is not a 2-vector, 3.5 is not an int). For an
		/// optional, an empty text reads as no value.
		template <typename T>
		bool param(const std::string& key, T& value) const
		{
			const Entry* e = findEntry(key);
			return e && readText(e->value, value);
		}

		/// Reads the default recorded for the key (see the three-argument `setParam`).
		template <typename T>
		bool paramDefault(const std::string& key, T& value) const
		{
			const Entry* e = findEntry(key);
			return e && e->defaultValue && readText(*e->defaultValue, value);
		}

		/// Writes the value; the key's default, type and attributes stay as they are.
		template <typename T>
		void setParam(const std::string& key, const T& value)
		{
			entry(key).value = writeText(value);
		}

		/// Writes the value and records the default beside it.
		template <typename T>
		void setParam(const std::string& key, const T& value, const T& defaultValue)
		{
			Entry& e = entry(key);
			e.value = writeText(value);
			e.defaultValue = writeText(defaultValue);
		}

		void setParam(const std::string& key, const char* value) { setParam(key, std::string(value)); }
		void setParam(const std::string& key, const char* value, const char* defaultValue)
		{
			setParam(key, std::string(value), std::string(defaultValue));
		}

		bool contains(const std::string& key) const { return findEntry(key) != nullptr; }
		/// Removes the parameter with its default, type and attributes. False when it was absent.
		bool removeParam(const std::string& key);

		/// Records a type code (`PropertiesDetail::ParamType`) for an existing key; false when absent.
		bool setParamType(const std::string& key, int type);
		/// The recorded type code, 0 when none or when the key is absent.
		int paramType(const std::string& key) const;

		/// Sets attributes of an existing key from text such as "min: 1", "values: 'A, B'" or
		/// "label: 'x', useroption: r, min: 0, max: 999": name-colon-value items separated by commas, a
		/// value in single or double quotes may contain commas and colons. An attribute already present
		/// takes the new value in its place; new ones are appended. Returns false and changes nothing
		/// when the key is absent or the text is malformed (which is logged under "Core.Properties").
		bool setParamAttributes(const std::string& key, std::string_view text);
		bool setParamAttributes(const std::string& key, const char* text) { return setParamAttributes(key, std::string_view(text)); }
		bool setParamAttributes(const std::string& key, const std::string& text) { return setParamAttributes(key, std::string_view(text)); }
		/// The same with a list of pairs; a name given twice keeps the last value.
		bool setParamAttributes(const std::string& key, const Attributes& attributes);
		/// The attributes of the key in their order; empty when the key is absent.
		Attributes paramAttributes(const std::string& key) const;

		/// Keys of the parameters of this block (not of sub-blocks), in key order.
		std::vector<std::string> paramNames() const;
		/// True when the block has neither parameters nor sub-blocks.
		bool empty() const { return m_params.empty() && m_subProperties.empty(); }
		/// Removes parameters, sub-blocks and block attributes; the name stays.
		void clear();

		// ---- sub-blocks ----

		/// The first sub-block of that name; when there is none, a new one is appended if `create` is
		/// true, otherwise null.
		Properties* subProperties(const std::string& name, bool create = false);
		/// The first sub-block of that name, or null.
		const Properties* subProperties(const std::string& name) const;
		/// Appends a new sub-block of that name (also when blocks of that name exist) and returns it.
		Properties* addSubProperties(const std::string& name);
		/// Appends the given block and returns it; a null block adds nothing and returns null.
		Properties* addSubProperties(std::unique_ptr<Properties> block);
		/// All sub-blocks of that name, in their order.
		std::vector<Properties*> subPropertiesAll(const std::string& name);
		std::vector<const Properties*> subPropertiesAll(const std::string& name) const;
		/// All sub-blocks, in their order.
		std::vector<Properties*> subPropertiesAll();
		std::vector<const Properties*> subPropertiesAll() const;
		size_t numSubProperties() const { return m_subProperties.size(); }
		/// Deletes a direct sub-block of this tree. False (and nothing deleted) for null or for a block
		/// that is not a direct sub-block.
		bool deleteSubProperty(Properties* block);

		// ---- block attributes ("collapsible", "hidden", "label", "doNotDeleteIfEmpty", ...) ----

		/// Replaces the block attributes; a name given twice keeps the last value in the last place.
		void setAttributes(const Attributes& attributes);
		const Attributes& attributes() const { return m_attributes; }

		// ---- copies ----

		/// Merges another tree into this one; the name of this tree stays. Parameters are copied with
		/// default, type and attributes; the k-th sub-block of a name is merged into the k-th sub-block
		/// of that name here (appended when missing), so repeated blocks stay in order; block attributes
		/// are merged by name. `options`: see `CopyOptions`. The filter, when given, chooses among the
		/// top-level parameters and sub-blocks by name. Copying a tree into itself changes nothing.
		void copyFrom(const Properties& other, int options = CopyAll, const CopyFilter& filter = nullptr);

		/// Same name, attributes, parameters (values, defaults, types, attributes) and sub-blocks in order.
		bool operator==(const Properties& other) const;
		bool operator!=(const Properties& other) const { return !(*this == other); }

	private:
		struct Entry
		{
			std::string value;
			std::optional<std::string> defaultValue;
			int type = 0;
			Attributes attributes;
			bool operator==(const Entry& o) const = default;
		};

		template <typename T>
		static std::string writeText(const T& value)
		{
			if constexpr (PropertiesDetail::IsOptional<T>::value)
				return value ? PropertiesDetail::toText(*value) : std::string();
			else
				return PropertiesDetail::toText(value);
		}

		template <typename T>
		static bool readText(const std::string& text, T& value)
		{
			if constexpr (PropertiesDetail::IsOptional<T>::value)
			{
				if (text.empty())
				{
					value.reset();
					return true;
				}
				typename T::value_type v{};
				if (!PropertiesDetail::fromText(text, v))
					return false;
				value = std::move(v);
				return true;
			}
			else
				return PropertiesDetail::fromText(text, value);
		}

		/// The block and the last key segment that a key names; null block when a block is missing.
		std::pair<const Properties*, std::string> resolve(const std::string& key) const;
		const Entry* findEntry(const std::string& key) const;
		Entry* findEntry(const std::string& key);
		/// The entry for writing, created (with its sub-blocks) when missing.
		Entry& entry(const std::string& key);

		std::string m_name;
		Attributes m_attributes;
		std::map<std::string, Entry> m_params;
		std::vector<std::unique_ptr<Properties>> m_subProperties;
	};
}
