#pragma once

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/ml/AdvancedParameter.h"
#include "host/ml/Operation.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

namespace Ostrelan::ML
{
	/// Applies an owned operation with the probability "probability", after the subclass has drawn new
	/// values for some of the owned operation's parameters (`randomizeOperation`).
	///
	/// Every `process` call draws exactly one float in [0, 1) from this operation's generator; the owned
	/// operation runs when the draw is not greater than the probability, and the subclass's own draws
	/// follow from the same generator. A miss leaves the item and the owned operation untouched.
	///
	/// One property set configures both sides: the owned operation sees every key but those of this
	/// wrapper's own parameters, the wrapper every key but those of the owned operation's parameters
	/// (a key both have reaches both). Parameters declared with `setRandomizedParameters` become optional
	/// and are left out of `configuration()`.
	template <typename T>
	class RandomOperation : public Operation
	{
	public:
		RandomOperation(const std::string& name, std::unique_ptr<T> operation, double probability)
			: Operation(name, operation ? operation->processingPolicy() : Everything)
			, m_probability("probability", 1.0, this, ParamRequired::No)
		{
			m_operation = std::move(operation);
			m_probability = probability;
		}

		RandomOperation(const RandomOperation&) = delete;
		RandomOperation& operator=(const RandomOperation&) = delete;

		RandomOperation& operator=(RandomOperation&& other)
		{
			Operation::operator=(static_cast<const Operation&>(other));
			if (this != &other)
				m_operation = std::move(other.m_operation);
			m_probability = std::move(other.m_probability);
			m_randomizedParameters = std::move(other.m_randomizedParameters);
			return *this;
		}

		~RandomOperation() override
		{
			m_randomizedParameters.clear();
		}

		/// The owned operation; null only for a wrapper built without one.
		T* operation() const { return m_operation.get(); }
		double probability() const { return m_probability.value(); }
		void setProbability(double probability) { m_probability = probability; }

		void process(DataItem& item) override
		{
			if (!m_operation)
				throwOperationError("The random operation '" + name() + "' has no operation to apply.");
			const double draw = static_cast<double>(randomGenerator().template getUniformReal<float>(0.0f, 1.0f));
			if (draw > m_probability.value())
				return;
			m_operation->setActiveFields(activeFields());
			m_operation->setComputingDevice(computingDevice());
			randomizeOperation(item);
			m_operation->process(item);
		}

		bool configure(const Properties& properties) override
		{
			if (!m_operation)
			{
				LOG_ERROR("ML." + logDomain(), "The random operation has no operation to configure.");
				return false;
			}
			Properties forOperation(properties);
			for (const ParameterBase* own : parameters())
				if (!hasParameterNamed(*m_operation, own->name()))
					forOperation.removeParam(own->name());
			if (!m_operation->configure(forOperation))
				return false;

			Properties forWrapper(properties);
			for (const ParameterBase* wrapped : m_operation->parameters())
				if (!hasParameterNamed(*this, wrapped->name()))
					forWrapper.removeParam(wrapped->name());
			return Operation::configure(forWrapper);
		}

		Properties configuration() const override
		{
			Properties result = m_operation ? m_operation->configuration() : Properties();
			for (const ParameterBase* randomized : m_randomizedParameters)
			{
				Properties written;
				randomized->configuration(&written);
				for (const auto& key : written.paramNames())
					result.removeParam(key);
			}
			result.copyFrom(Operation::configuration());
			return result;
		}

		void setProcessingPolicy(ProcessingPolicy policy) override
		{
			Operation::setProcessingPolicy(policy);
			if (m_operation)
				m_operation->setProcessingPolicy(policy);
		}

		void seedRandomEngine(unsigned int seed) override
		{
			Operation::seedRandomEngine(seed);
			if (m_operation)
				m_operation->seedRandomEngine(seed);
		}

		void setComputingDevice(ComputingDevice device) override
		{
			Operation::setComputingDevice(device);
			if (m_operation)
				m_operation->setComputingDevice(device);
		}

		void setErrorOnUnexpectedBehaviour(bool error) override
		{
			Operation::setErrorOnUnexpectedBehaviour(error);
			if (m_operation)
				m_operation->setErrorOnUnexpectedBehaviour(error);
		}

		bool doesNotModifyInput() const override { return m_operation ? m_operation->doesNotModifyInput() : true; }

		/// Picks the element to randomise on: the first active non-target image, else the first active
		/// non-target element, else the first active element; none gives a warning and null.
		virtual void randomizeOperation(const DataItem& item)
		{
			const DataElement* chosen = nullptr;
			for (int pass = 0; pass < 3 && !chosen; ++pass)
			{
				for (const auto& [field, element] : item.elements())
				{
					if (!isActiveField(field))
						continue;
					if (pass < 2 && element->isTarget())
						continue;
					if (pass == 0 && element->type() != ElementType::Image)
						continue;
					chosen = element.get();
					break;
				}
			}
			if (!chosen)
				warnOperationUnexpectedBehaviour("Could not find a relevant data to randomize the random operation.");
			randomizeOperation(chosen);
		}

		/// The per-element hook; does nothing here. The element may be null.
		virtual void randomizeOperation(const DataElement* element) { (void)element; }

		/// Declares the owned operation's parameters that the subclass draws: they become optional and
		/// are left out of the saved configuration.
		void setRandomizedParameters(const std::unordered_set<ParameterBase*>& parameters)
		{
			if (&parameters != &m_randomizedParameters)
				m_randomizedParameters = parameters;
			for (ParameterBase* parameter : m_randomizedParameters)
			{
				Properties written;
				parameter->configuration(&written);
				for (const auto& key : written.paramNames())
					written.setParamAttributes(key, "required: false");
				parameter->configure(&written);
			}
		}

		const std::unordered_set<ParameterBase*>& randomizedParameters() const { return m_randomizedParameters; }

	protected:
		std::unique_ptr<T> m_operation;
		AdvancedParameter<double, Operation> m_probability;
		std::unordered_set<ParameterBase*> m_randomizedParameters;

	private:
		static bool hasParameterNamed(const Configurable& owner, const std::string& name)
		{
			const auto& list = owner.parameters();
			return std::any_of(list.begin(), list.end(), [&](const ParameterBase* p) { return p->name() == name; });
		}
	};
}
