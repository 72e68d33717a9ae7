#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <memory>
#include <string>
#include <utility>

namespace Ostrelan
{
	namespace detail
	{
		/// Writes a nested object as the block named by the key: the object's configuration, the name
		/// set to the key, the block attributes replaced by the sub-property's own attributes followed
		/// by ("doNotDeleteIfEmpty", "1").
		template <typename Object>
		void writeSubPropertyBlock(const ParameterBase& parameter, const Object& object, Properties* properties)
		{
			Properties* block = properties->subProperties(parameter.name(), true);
			object.configuration(block);
			block->setName(parameter.name());
			Properties::Attributes attributes;
			for (const auto& [name, value] : parameter.attributes())
				if (name != "doNotDeleteIfEmpty")
					attributes.emplace_back(name, value);
			attributes.emplace_back("doNotDeleteIfEmpty", "1");
			block->setAttributes(attributes);
		}

		/// Removes every block named by the key.
		inline void removeSubPropertyBlocks(const std::string& name, Properties* properties)
		{
			while (Properties* block = properties->subProperties(name, false))
				properties->deleteSubProperty(block);
		}

		template <typename Object>
		concept HasParametersChangedSignal = requires(Object& o) { o.signalParametersChanged.emitSignal(); };
	}

	/// A setting that holds a configurable object by value and stores it as a sub-block named by its
	/// key. Every change of the object is reported as a change of the sub-property.
	template <typename T>
	class SubProperty : public ParameterBase, public SignalReceiver
	{
	public:
		SubProperty(std::string name, T value = T(), Configurable* owner = nullptr)
			: ParameterBase(std::move(name), owner)
			, m_value(std::move(value))
		{
			connectValue();
		}

		/// Copies key, deprecated names, attributes and the object, and forwards the copy's changes.
		SubProperty(const SubProperty& other)
			: ParameterBase(other)
			, SignalReceiver()
			, m_value(other.m_value)
		{
			connectValue();
		}

		/// Takes key, deprecated names and owner association, moves the object, copies the
		/// attributes and fires the change signal once.
		SubProperty(SubProperty&& other)
			: ParameterBase(other, MoveTag{})
			, SignalReceiver()
			, m_value(std::move(other.m_value))
		{
			m_attributes = other.m_attributes;
			connectValue();
			signalValueChanged.emitSignal();
		}

		~SubProperty() override
		{
			if (Configurable* owner = parent())
				owner->unregisterParameter(this);
		}

		/// Assigns the object and the attributes with the change signal blocked, then fires it once.
		SubProperty& operator=(const SubProperty& other)
		{
			if (this != &other)
			{
				SignalBlocker blocker(signalValueChanged);
				m_value = other.m_value;
				m_attributes = other.m_attributes;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		SubProperty& operator=(SubProperty&& other)
		{
			if (this != &other)
			{
				SignalBlocker blocker(signalValueChanged);
				m_value = std::move(other.m_value);
				m_attributes = other.m_attributes;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		/// Assigns the object with the change signal blocked, then fires it once.
		SubProperty& operator=(const T& value)
		{
			{
				SignalBlocker blocker(signalValueChanged);
				m_value = value;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		T& value() { return m_value; }
		const T& value() const { return m_value; }
		T* operator->() { return &m_value; }
		const T* operator->() const { return &m_value; }
		T& operator*() { return m_value; }
		const T& operator*() const { return m_value; }

		/// The object reads the block named by the key; a missing block changes nothing.
		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			if (const Properties* block = properties->subProperties(name()))
				m_value.configure(block);
		}

		void configuration(Properties* properties) const override
		{
			if (properties)
				detail::writeSubPropertyBlock(*this, m_value, properties);
		}

		void resetToDefault() override { m_value.configureDefaults(); }

	private:
		void connectValue()
		{
			if constexpr (detail::HasParametersChangedSignal<T>)
				m_value.signalParametersChanged.connect(this, [this] { signalValueChanged.emitSignal(); });
		}

		T m_value;
	};

	/// A setting that owns a configurable object (or nothing) and stores it as a sub-block named by its
	/// key. Writing without an object removes the blocks of that name; reading never creates an object.
	/// Every change of the object is reported as a change of the sub-property.
	template <typename T>
	class SubProperty<std::unique_ptr<T>> : public ParameterBase, public SignalReceiver
	{
	public:
		/// Takes the object over; registers with the owner when one is given.
		SubProperty(std::string name, std::unique_ptr<T> object = nullptr, Configurable* owner = nullptr)
			: ParameterBase(std::move(name), owner)
			, m_object(std::move(object))
		{
			connectObject();
		}

		SubProperty(const SubProperty&) = delete;
		SubProperty& operator=(const SubProperty&) = delete;

		/// Built on the source's key with no object, takes over the owner association, then
		/// move-assigns (see there).
		SubProperty(SubProperty&& other)
			: ParameterBase(other, MoveTag{})
			, SignalReceiver()
		{
			*this = std::move(other);
		}

		/// Unregisters, then deletes the object.
		~SubProperty() override
		{
			if (Configurable* owner = parent())
				owner->unregisterParameter(this);
			m_object.reset();
		}

		/// With the change signal blocked: detaches the source's object from the source, takes it over
		/// (deleting the object held so far), forwards its changes, copies the attributes; then fires the
		/// change signal once.
		SubProperty& operator=(SubProperty&& other)
		{
			if (this != &other)
			{
				SignalBlocker blocker(signalValueChanged);
				if (other.m_object)
					other.m_object->signalParametersChanged.disconnect(&other);
				m_object = std::move(other.m_object);
				connectObject();
				m_attributes = other.m_attributes;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		/// Replaces the object (the previous one is deleted) and fires the change signal once.
		SubProperty& operator=(std::unique_ptr<T> object)
		{
			setValue(std::move(object));
			return *this;
		}

		void setValue(std::unique_ptr<T> object)
		{
			{
				SignalBlocker blocker(signalValueChanged);
				if (m_object)
					m_object->signalParametersChanged.disconnect(this);
				m_object = std::move(object);
				connectObject();
			}
			signalValueChanged.emitSignal();
		}

		T* get() const { return m_object.get(); }
		T* operator->() const { return m_object.get(); }
		T& operator*() const { return *m_object; }
		explicit operator bool() const { return m_object != nullptr; }
		const std::unique_ptr<T>& value() const { return m_object; }

		/// The object reads the block named by the key when both exist.
		void configure(const Properties* properties) override
		{
			if (!properties || !m_object)
				return;
			if (const Properties* block = std::as_const(*properties).subProperties(name()))
				m_object->configure(block);
		}

		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			if (m_object)
				detail::writeSubPropertyBlock(*this, *m_object, properties);
			else
				detail::removeSubPropertyBlocks(name(), properties);
		}

		void resetToDefault() override
		{
			if (m_object)
				m_object->configureDefaults();
		}

	private:
		void connectObject()
		{
			if (m_object && !m_object->signalParametersChanged.isConnected(this))
				m_object->signalParametersChanged.connect(this, [this] { signalValueChanged.emitSignal(); });
		}

		std::unique_ptr<T> m_object;
	};
}
