#pragma once

#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class Configurable;

	/// The untyped part of a setting: key, owner, deprecated keys, attributes, type code, the
	/// write-default flag and the change signal. A parameter registered with an owner is visited by the
	/// owner's `configure` and `configuration` and unregisters itself when destroyed.
	class ParameterBase
	{
	public:
		/// Registers with the owner when one is given.
		explicit ParameterBase(std::string name, Configurable* owner = nullptr);
		/// Copies key, deprecated names, attributes, type code and write-default flag, and takes over the
		/// owner association the way `setParentFromCopy` does.
		ParameterBase(const ParameterBase& other);
		/// Copies attributes and type code; key, deprecated names, write-default flag and owner stay.
		ParameterBase& operator=(const ParameterBase& other);
		virtual ~ParameterBase();

		/// Reads the setting from a tree; a null tree is ignored.
		virtual void configure(const Properties* properties) = 0;
		/// Writes the setting into a tree; a null tree is ignored.
		virtual void configuration(Properties* properties) const = 0;
		/// Takes the default value, when the setting has one (the change signal fires on a change).
		virtual void resetToDefault() {}
		/// Whether the tree holds a text under this parameter's key that reads as a value of its type
		/// (a setting that `configure` would silently skip answers false).
		virtual bool canRead(const Properties& properties) const { return properties.contains(name()); }

		/// The key, fixed at construction.
		virtual const std::string& name() const { return m_name; }

		/// The `Configurable` this parameter is registered with, or null.
		Configurable* parent() const { return m_parent; }

		/// When this parameter was built as a copy of `source`, and `source` is registered with an
		/// object that is being copied into the object that contains this parameter at the same place,
		/// this parameter registers with that new object. A copy made anywhere else (a standalone copy,
		/// an element of a list) stays unregistered: its owner must register it.
		void setParentFromCopy(const ParameterBase& source);

		/// Older keys that are still read, in the order they are tried.
		void addDeprecatedName(std::string name) { m_deprecatedNames.push_back(std::move(name)); }
		const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }

		/// Attributes for the settings panel ("values", "keys", "hidden", "min", "label", ...), ordered by name.
		void setAttribute(const std::string& name, std::string value) { m_attributes[name] = std::move(value); }
		void removeAttribute(const std::string& name) { m_attributes.erase(name); }
		/// The attribute's text, empty when not set.
		std::string attribute(const std::string& name) const;
		const std::map<std::string, std::string>& attributes() const { return m_attributes; }
		/// The attributes as an ordered list of pairs, as `Properties::setParamAttributes` takes them.
		Properties::Attributes attributeList() const;

		/// Sets "min" and "max"; floating-point bounds are printed with "%f" ("0.500000").
		template <typename T>
		void setMinMax(T min, T max);

		/// The type code written beside the value (`PropertiesDetail::ParamType`); 0 writes none.
		int paramType() const { return m_paramType; }
		void setParamType(int type) { m_paramType = type; }

		/// When set (the default), the default value is written beside the value.
		bool writeDefault() const { return m_writeDefault; }
		void setWriteDefault(bool write) { m_writeDefault = write; }

		/// Fires when the value changes.
		Signal<> signalValueChanged;

	protected:
		/// Builds the base of a moved parameter: the key, deprecated names and write-default flag of
		/// `source`, its owner association taken over; attributes are left to the move assignment.
		struct MoveTag
		{
		};
		ParameterBase(const ParameterBase& source, MoveTag);

		/// Reads the first deprecated key that gives a value, logs the deprecation warning and returns
		/// true; `read(key)` tries one key.
		template <typename Read>
		bool readDeprecated(Read&& read) const;
		void warnDeprecated(const std::string& oldName) const;

		std::string m_name;
		std::vector<std::string> m_deprecatedNames;
		std::map<std::string, std::string> m_attributes;
		int m_paramType = 0;
		bool m_writeDefault = true;

	private:
		friend class Configurable;
		Configurable* m_parent = nullptr;
	};

	template <>
	void ParameterBase::setMinMax<float>(float min, float max);
	template <>
	void ParameterBase::setMinMax<double>(double min, double max);
	template <>
	void ParameterBase::setMinMax<int>(int min, int max);

	template <typename Read>
	bool ParameterBase::readDeprecated(Read&& read) const
	{
		for (const auto& old : m_deprecatedNames)
		{
			if (read(old))
			{
				warnDeprecated(old);
				return true;
			}
		}
		return false;
	}

	namespace detail
	{
		/// Whether a new value counts as a change: exact comparison, a NaN always counts, vectors and
		/// matrices component by component, the engagement of an optional counts.
		template <typename T>
		struct ValueDiffers
		{
			static bool apply(const T& a, const T& b)
			{
				if constexpr (std::is_floating_point_v<T>)
					return a != b || std::isnan(a) || std::isnan(b);
				else
					return !(a == b);
			}
		};

		template <typename S, int R, int C, int O, int MR, int MC>
		struct ValueDiffers<Eigen::Matrix<S, R, C, O, MR, MC>>
		{
			static bool apply(const Eigen::Matrix<S, R, C, O, MR, MC>& a, const Eigen::Matrix<S, R, C, O, MR, MC>& b)
			{
				if (a.rows() != b.rows() || a.cols() != b.cols())
					return true;
				for (decltype(a.size()) i = 0; i < a.size(); ++i)
					if (ValueDiffers<S>::apply(a(i), b(i)))
						return true;
				return false;
			}
		};

		template <typename U, typename A>
		struct ValueDiffers<std::vector<U, A>>
		{
			static bool apply(const std::vector<U, A>& a, const std::vector<U, A>& b)
			{
				if (a.size() != b.size())
					return true;
				for (size_t i = 0; i < a.size(); ++i)
					if (ValueDiffers<U>::apply(a[i], b[i]))
						return true;
				return false;
			}
		};

		template <typename A>
		struct ValueDiffers<std::vector<bool, A>>
		{
			static bool apply(const std::vector<bool, A>& a, const std::vector<bool, A>& b) { return a != b; }
		};

		template <typename U, typename V>
		struct ValueDiffers<std::pair<U, V>>
		{
			static bool apply(const std::pair<U, V>& a, const std::pair<U, V>& b)
			{
				return ValueDiffers<U>::apply(a.first, b.first) || ValueDiffers<V>::apply(a.second, b.second);
			}
		};

		template <typename U>
		struct ValueDiffers<std::optional<U>>
		{
			static bool apply(const std::optional<U>& a, const std::optional<U>& b)
			{
				if (a.has_value() != b.has_value())
					return true;
				return a.has_value() && ValueDiffers<U>::apply(*a, *b);
			}
		};

		template <typename T>
		bool valueDiffers(const T& a, const T& b)
		{
			return ValueDiffers<T>::apply(a, b);
		}
	}

	/// A typed setting with a value and a default (engaged at construction with the initial value).
	///
	/// Writing (`configuration`): the value with its default when the write-default flag is set (else
	/// the value alone), then the type code when it is not 0, then always the attributes. Reading
	/// (`configure`): the key, else the deprecated names in order; the first readable one wins and logs
	/// "Using deprecated parameter name '<old>'. Please use: '<key>' instead." (level 3,
	/// "Core.Parameter"). No range check. An enumeration is held and stored as its int code.
	///
	/// The change signal fires when a value assignment or `configure` changes the value (a NaN always
	/// counts as a change); copy and move assignment always fire it, once.
	template <typename T>
	class Parameter : public ParameterBase
	{
	public:
		using ValueType = T;
		/// How the value is held: enumerations as their int code.
		using StoredType = std::conditional_t<std::is_enum_v<T>, int, T>;
		/// What `value()` returns: enumerations by value, everything else by reference.
		using ConstReference = std::conditional_t<std::is_enum_v<T>, T, const T&>;

		Parameter(std::string name, T value, Configurable* owner = nullptr)
			: ParameterBase(std::move(name), owner)
			, m_value(toStored(value))
			, m_default(m_value)
		{
			// A yes/no or whole-number setting says so in what it writes: a nested block (a solver's settings
			// beside the front end's) is described and shown from its stored entries alone, where "1" or "5"
			// would otherwise read as any number and "2.5" would pass as one. Only `int`: the stored-entry
			// check reads a whole number as an int, which would refuse large values of a wider type.
			if constexpr (std::is_same_v<T, bool>)
				m_paramType = PropertiesDetail::TypeBool;
			else if constexpr (std::is_same_v<T, int>)
				m_paramType = PropertiesDetail::TypeInt;
		}

		/// Copies key, deprecated names, attributes, type, flag, default and value; registers with the
		/// copy of the source's owner when this parameter is part of it (see `setParentFromCopy`).
		Parameter(const Parameter& other)
			: ParameterBase(other)
			, m_value(other.m_value)
			, m_default(other.m_default)
		{
		}

		/// Takes key, deprecated names and owner association from the source, then move-assigns (the
		/// source loses its attributes) and fires the change signal once.
		Parameter(Parameter&& other)
			: ParameterBase(other, MoveTag{})
			, m_value(other.m_value)
		{
			*this = std::move(other);
		}

		/// Replaces attributes, type, the default (when the source has one) and the value, then
		/// fires the change signal once, whether or not anything changed.
		Parameter& operator=(const Parameter& other)
		{
			if (this != &other)
			{
				ParameterBase::operator=(other);
				if (other.m_default)
					m_default = other.m_default;
				m_value = other.m_value;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		/// As the copy assignment, but the attributes are moved: the source is left without any.
		Parameter& operator=(Parameter&& other)
		{
			if (this != &other)
			{
				m_attributes = std::move(other.m_attributes);
				other.m_attributes.clear();
				m_paramType = other.m_paramType;
				if (other.m_default)
					m_default = other.m_default;
				m_value = other.m_value;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		/// Sets the value; the change signal fires only when it differs.
		Parameter& operator=(const T& value)
		{
			setValue(value);
			return *this;
		}

		void setValue(const T& value) { setStored(toStored(value)); }

		ConstReference value() const { return fromStored(m_value); }
		operator ConstReference() const { return value(); }
		ConstReference operator*() const { return value(); }
		const StoredType* operator->() const { return &m_value; }

		/// The default value (engaged at construction); written beside the value.
		std::optional<T> defaultValue() const
		{
			if (!m_default)
				return std::nullopt;
			return fromStored(*m_default);
		}
		void setDefaultValue(std::optional<T> value)
		{
			if (value)
				m_default = toStored(*value);
			else
				m_default.reset();
		}

		void resetToDefault() override
		{
			if (m_default)
				setStored(*m_default);
		}

		bool canRead(const Properties& properties) const override
		{
			StoredType read = m_value;
			return properties.param(name(), read);
		}

		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			StoredType read = m_value;
			if (properties->param(name(), read))
			{
				setStored(read);
				return;
			}
			readDeprecated([&](const std::string& old) {
				if (!properties->param(old, read))
					return false;
				setStored(read);
				return true;
			});
		}

		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			if (m_writeDefault && m_default)
				properties->setParam(name(), m_value, *m_default);
			else
				properties->setParam(name(), m_value);
			if (m_paramType != 0)
				properties->setParamType(name(), m_paramType);
			properties->setParamAttributes(name(), attributeList());
		}

	private:
		static StoredType toStored(const T& value)
		{
			if constexpr (std::is_enum_v<T>)
				return static_cast<int>(value);
			else
				return value;
		}
		static ConstReference fromStored(const StoredType& value)
		{
			if constexpr (std::is_enum_v<T>)
				return static_cast<T>(value);
			else
				return value;
		}

		void setStored(const StoredType& value)
		{
			const bool changed = detail::valueDiffers(m_value, value);
			m_value = value;
			if (changed)
				signalValueChanged.emitSignal();
		}

		StoredType m_value;
		std::optional<StoredType> m_default;
	};
}
