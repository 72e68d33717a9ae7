#pragma once

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/ml/Exceptions.h"
#include "host/ml/Operation.h"

#include <Eigen/Core>

#include <string>
#include <type_traits>

namespace Ostrelan::ML
{
	namespace detail
	{
		/// Reads a three-vector that may also be written as a two-vector (z then comes from the fallback)
		/// or as a single number (which fills all three components). False, value untouched, otherwise.
		bool readVec3OrVec2OrScalar(const Properties& properties, const std::string& key, Eigen::Vector3d& value,
									const Eigen::Vector3d& fallback);
	}

	/// A setting of a machine-learning operation that reads strictly.
	///
	/// Reading (`configure`): the attribute "required" of the key switches the parameter to optional when
	/// its text is exactly "false" and to required otherwise, for this and every later reading; a value
	/// under the deprecated key wins over the current key and is reported (level 3, "ML." + owner's name,
	/// "ML.AdvancedParameter" without owner); a current key that is present but unreadable, or absent
	/// while the parameter is required, is logged (level 4, "ML." + owner's log domain, only with an
	/// owner) and thrown as `ParamException`, with the value left as it was.
	///
	/// The owner is the operation the parameter is registered with, so a copy made as part of a copied
	/// operation belongs to that copy, and a standalone copy has none.
	template <typename T, typename OperationT = Operation>
	class AdvancedParameter : public Parameter<T>
	{
	public:
		AdvancedParameter(const std::string& name, const T& value, OperationT* owner,
						  ParamRequired required = ParamRequired::Yes, std::string deprecatedName = {})
			: Parameter<T>(name, value, nullptr)
			, m_required(required)
		{
			if (owner)
				owner->registerParameter(this);
			if (!deprecatedName.empty())
				this->addDeprecatedName(std::move(deprecatedName));
		}

		AdvancedParameter(const AdvancedParameter& other)
			: Parameter<T>(other)
			, m_required(other.m_required)
		{
		}

		AdvancedParameter(AdvancedParameter&& other)
			: Parameter<T>(std::move(other))
			, m_required(other.m_required)
		{
		}

		AdvancedParameter& operator=(const AdvancedParameter& other)
		{
			Parameter<T>::operator=(other);
			m_required = other.m_required;
			return *this;
		}

		AdvancedParameter& operator=(AdvancedParameter&& other)
		{
			Parameter<T>::operator=(std::move(other));
			m_required = other.m_required;
			return *this;
		}

		/// Sets the value; the change signal fires only when it differs.
		AdvancedParameter& operator=(const T& value)
		{
			this->setValue(value);
			return *this;
		}

		ParamRequired required() const { return m_required; }
		void setRequired(ParamRequired required) { m_required = required; }

		/// The operation this parameter is registered with, or null.
		OperationT* owner() const { return dynamic_cast<OperationT*>(this->parent()); }

		bool canRead(const Properties& properties) const override
		{
			T read = this->value();
			return readValue(properties, this->name(), read);
		}

		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			const std::string& key = this->name();
			for (const auto& [attribute, text] : properties->paramAttributes(key))
				if (attribute == "required")
					m_required = text == "false" ? ParamRequired::No : ParamRequired::Yes;

			for (const auto& old : this->deprecatedNames())
			{
				T read = this->value();
				if (readValue(*properties, old, read))
				{
					const auto* op = owner();
					LOG_WARN(op ? "ML." + op->name() : std::string("ML.AdvancedParameter"),
							 "Using deprecated parameter '" << old << "'. Please use: '" << key << "' instead.");
					this->setValue(read);
					return;
				}
			}

			T read = this->value();
			if (readValue(*properties, key, read))
			{
				this->setValue(read);
				return;
			}
			std::string message;
			if (properties->contains(key))
				message = "Parameter '" + key + "' could not be parsed, please check the syntax";
			else if (m_required == ParamRequired::Yes)
				message = "Missing required configure parameter '" + key + "'";
			else
				return;
			if (const auto* op = owner())
				LOG_ERROR("ML." + op->logDomain(), message);
			throw ParamException(message);
		}

		void configuration(Properties* properties) const override { Parameter<T>::configuration(properties); }

	private:
		bool readValue(const Properties& properties, const std::string& key, T& value) const
		{
			if constexpr (std::is_same_v<T, Eigen::Vector3d>)
			{
				const auto fallback = this->defaultValue();
				return detail::readVec3OrVec2OrScalar(properties, key, value, fallback ? *fallback : Eigen::Vector3d::Zero().eval());
			}
			else
				return properties.param(key, value);
		}

		ParamRequired m_required;
	};
}
