/*
 * Ties parameters to the Configurable that owns them and keeps their attributes as text. A
 * parameter registers with its owner on construction and unregisters on destruction; a copied or
 * moved one finds its new owner from its position in memory.
 */
#include "host/core/Parameter.h"

#include "host/core/Configurable.h"
#include "host/core/Log.h"

#include <cstdint>
#include <cstdio>

namespace Ostrelan
{
	ParameterBase::ParameterBase(std::string name, Configurable* owner)
		: m_name(std::move(name))
	{
		// This runs before the derived parameter is constructed, so registerParameter must not
		// rely on the derived part or its virtual functions.
		if (owner)
			owner->registerParameter(this);
	}

	ParameterBase::ParameterBase(const ParameterBase& other)
		: m_name(other.m_name)
		, m_deprecatedNames(other.m_deprecatedNames)
		, m_attributes(other.m_attributes)
		, m_paramType(other.m_paramType)
		, m_writeDefault(other.m_writeDefault)
	{
		setParentFromCopy(other);
	}

	// The source is const and stays registered with its own owner. Attributes and parameter type
	// are not taken over here.
	ParameterBase::ParameterBase(const ParameterBase& source, MoveTag)
		: m_name(source.m_name)
		, m_deprecatedNames(source.m_deprecatedNames)
		, m_writeDefault(source.m_writeDefault)
	{
		setParentFromCopy(source);
	}

	// Name, deprecated names, write-default setting and owner stay as they are, so assignment
	// never moves a parameter to another owner.
	ParameterBase& ParameterBase::operator=(const ParameterBase& other)
	{
		if (this != &other)
		{
			m_attributes = other.m_attributes;
			m_paramType = other.m_paramType;
		}
		return *this;
	}

	ParameterBase::~ParameterBase()
	{
		// Without this the owner would keep a pointer to a destroyed parameter.
		if (m_parent)
			m_parent->unregisterParameter(this);
	}

	void ParameterBase::setParentFromCopy(const ParameterBase& source)
	{
		const Configurable* sourceOwner = source.m_parent;
		if (!sourceOwner || sourceOwner == m_parent)
			return;
		// A member parameter sits at the same distance from its owner in the source and in the copy.
		// The candidate is only dereferenced when it is a live object being copied from that owner.
		const auto offset = reinterpret_cast<std::intptr_t>(&source) - reinterpret_cast<std::intptr_t>(sourceOwner);
		// With the source owner at 1000 and its parameter at 1040, the offset is 40, so a copy at
		// 2040 gives the candidate 2000. For a parameter copied on its own, the candidate is no
		// such object and the copy stays without an owner.
		const auto candidateAddress = reinterpret_cast<std::intptr_t>(this) - offset;
		const auto* candidate = reinterpret_cast<const Configurable*>(candidateAddress);
		if (Configurable::copySource(candidate) == sourceOwner)
			const_cast<Configurable*>(candidate)->registerParameter(this);
	}

	std::string ParameterBase::attribute(const std::string& name) const
	{
		auto it = m_attributes.find(name);
		return it == m_attributes.end() ? std::string() : it->second;
	}

	Properties::Attributes ParameterBase::attributeList() const
	{
		return Properties::Attributes(m_attributes.begin(), m_attributes.end());
	}

	namespace
	{
		std::string formatFixed(double value)
		{
			// "%f" writes six decimals, so 0.5 becomes "0.500000". The largest double needs 309
			// digits before the point, which fits in the buffer.
			char buffer[512];
			std::snprintf(buffer, sizeof(buffer), "%f", value);
			return buffer;
		}
	}

	template <>
	void ParameterBase::setMinMax<float>(float min, float max)
	{
		setAttribute("min", formatFixed(min));
		setAttribute("max", formatFixed(max));
	}

	template <>
	void ParameterBase::setMinMax<double>(double min, double max)
	{
		setAttribute("min", formatFixed(min));
		setAttribute("max", formatFixed(max));
	}

	template <>
	void ParameterBase::setMinMax<int>(int min, int max)
	{
		setAttribute("min", std::to_string(min));
		setAttribute("max", std::to_string(max));
	}

	void ParameterBase::warnDeprecated(const std::string& oldName) const
	{
		const std::string category = "Core.Parameter";
		// Checked before the message is built, as OSTRELAN_LOG does, so a filtered warning costs
		// no string work.
		if (Log::WARNING >= Log::g_globalLevel && Log::isAccepted(Log::WARNING, category))
			Log::log(Log::WARNING, category, "Using deprecated parameter name '" + oldName + "'. Please use: '" + m_name + "' instead.", "", -1);
	}
}
