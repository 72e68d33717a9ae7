/*
 * Moves one registration snapshot between objects and a Properties tree. The parameters and
 * sub-blocks declared as members go through the Configurable base, while the per-shot blocks sit
 * in a plain vector and are written and read here. The position in that vector is the number in
 * the block name, so writing and reading must agree on "Shot" followed by the index.
 */
#include "ct/registration/XRay2D3DRegistrationHistoryEntry.h"

#include "host/core/Log.h"

#include <cctype>
#include <optional>
#include <unordered_map>

namespace Ostrelan::CT
{
	namespace
	{
		/// The number at the start of text, read as a decimal int is read by the standard library (leading
		/// blanks and one sign allowed, stop at the first non-digit); nothing when there is no digit, the
		/// number is negative or exceeds the largest shot number.
		std::optional<int> shotNumber(const std::string& text)
		{
			// For example " 12a" gives 12 and "-0" gives 0, while "-3" and "a1" give nothing.
			size_t i = 0;
			while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
				++i;
			bool negative = false;
			if (i < text.size() && (text[i] == '+' || text[i] == '-'))
				negative = text[i++] == '-';
			long long value = 0;
			size_t digits = 0;
			for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
			{
				value = value * 10 + (text[i] - '0');
				// Testing after each digit keeps value at or below 655359, so a long run of digits
				// cannot overflow.
				if (value > XRay2D3DRegistrationHistoryEntry::kMaxShot)
					return std::nullopt;
			}
			if (digits == 0 || (negative && value != 0))
				return std::nullopt;
			return int(value);
		}
	}

	XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry() = default;

	XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry(int id, const ConeBeamGeometry& geometry, ComputationPhase phase)
	{
		p_id = id;
		*p_geometry = geometry;
		p_computationPhase = phase;
	}

	// Default construction comes first so that the members are bound to this object; the
	// assignment then only transfers contents.
	XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry(XRay2D3DRegistrationHistoryEntry&& other)
		: XRay2D3DRegistrationHistoryEntry()
	{
		*this = std::move(other);
	}

	XRay2D3DRegistrationHistoryEntry& XRay2D3DRegistrationHistoryEntry::operator=(XRay2D3DRegistrationHistoryEntry&& other)
	{
		if (this == &other)
			return *this;
		// Only the values of the three parameters are taken over, since each parameter belongs to
		// its own entry.
		p_id = other.p_id.value();
		p_computationPhase = other.p_computationPhase.value();
		p_comment = other.p_comment.value();
		p_geometry = std::move(other.p_geometry);
		m_shots = std::move(other.m_shots);
		p_volume = std::move(other.p_volume);
		p_initialization = std::move(other.p_initialization);
		return *this;
	}

	XRay2D3DRegistrationHistoryEntry::~XRay2D3DRegistrationHistoryEntry() = default;

	std::string XRay2D3DRegistrationHistoryEntry::phaseName(ComputationPhase phase)
	{
		switch (phase)
		{
			case ComputationPhase::Original: return "Original";
			case ComputationPhase::Initialization: return "Initialization";
			case ComputationPhase::Optimized: return "Optimized";
		}
		// A default-constructed entry has phase 0, which is no enumerator, and ends here.
		return "Unknown ";
	}

	void XRay2D3DRegistrationHistoryEntry::configuration(Properties* properties) const
	{
		Configurable::configuration(properties);
		// Blocks of the tree by name, looked up once: an entry may hold many shots.
		std::unordered_map<std::string, Properties*> existing;
		for (Properties* block : properties->subPropertiesAll())
			existing.emplace(block->name(), block);
		for (size_t i = 0; i < m_shots.size(); ++i)
		{
			const std::string name = "Shot" + std::to_string(i);
			const auto found = existing.find(name);
			Properties* block = found != existing.end() ? found->second : properties->addSubProperties(name);
			*block = m_shots[i];
			// The assignment replaces the whole block, so the name is set afterwards to match the
			// index.
			block->setName(name);
		}
	}

	void XRay2D3DRegistrationHistoryEntry::configure(const Properties* properties)
	{
		Configurable::configure(properties);
		for (const Properties* block : properties->subPropertiesAll())
		{
			const std::string& name = block->name();
			if (name.rfind("Shot", 0) != 0)
				continue;
			const std::optional<int> n = shotNumber(name.substr(4));
			if (!n)
			{
				LOG_ERROR("", "Invalid shot property" << name);
				continue;
			}
			// The vector only grows: reading "Shot0" and "Shot3" into an empty entry gives four
			// blocks, with 1 and 2 left empty.
			if (size_t(*n) >= m_shots.size())
				m_shots.resize(size_t(*n) + 1);
			m_shots[size_t(*n)] = *block;
		}
	}
}
