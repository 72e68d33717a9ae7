/*
 * Reduces a request to one key string, searches a list ordered by last use, and on a miss builds a
 * variant from the prototype and puts it in front. The prototype itself is not altered by a
 * request. Returned pointers stay owned by the list.
 */
#include "host/gl/ProgramCache.h"

#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/Program.h"
#include "host/lib/GlContextQuery.h"

#include <algorithm>
#include <stdexcept>

namespace Ostrelan::GL
{
	ProgramCache::ProgramCache(std::unique_ptr<Program> prototype, int capacity)
		: m_prototype(std::move(prototype))
		, m_capacity(std::max(capacity, 1))
	{
		if (!m_prototype)
			throw std::invalid_argument("A program cache needs a prototype program");
	}

	ProgramCache::~ProgramCache() = default;

	Program* ProgramCache::getProgram(const std::vector<MultiAbstractInclude*>& includes, const std::string& defines)
	{
		return getProgram(std::vector<const MultiAbstractInclude*>(includes.begin(), includes.end()), defines);
	}

	Program* ProgramCache::getProgram(const std::vector<const MultiAbstractInclude*>& includes,
		const std::string& defines)
	{
		std::string key = defines;
		std::string includeCode;
		for (size_t i = 0; i < includes.size(); ++i)
		{
			// The slot number keeps order and gaps in the key: {A, null} and {null, A} yield the
			// same include code but different keys, hence two entries.
			key += "\n#slot " + std::to_string(i) + " ";
			const MultiAbstractInclude* inc = includes[i];
			if (inc && inc->isValid())
			{
				key += inc->key();
				includeCode += inc->code();
			}
			else
				key += "-";
		}
		for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
			if (it->key == key)
			{
				// Relinks the node without moving the entry, so pointers handed out earlier stay
				// valid.
				m_entries.splice(m_entries.begin(), m_entries, it);
				return m_entries.front().program.get();
			}
		if (!hasCurrentContext())
			throw std::runtime_error("No OpenGL context on this thread: the program variant cannot be built");

		std::unique_ptr<Program> variant = m_prototype->createUnbuilt();
		variant->copySourcesFrom(*m_prototype);
		// If this throws, the variant is still a local, so the list and build count stay
		// unchanged.
		variant->rebuild(m_prototype->defines() + defines, m_prototype->includeCode() + includeCode);
		++m_builds;
		m_entries.push_front(Entry{key, std::move(variant)});
		while (int(m_entries.size()) > m_capacity)
			m_entries.pop_back();
		return m_entries.front().program.get();
	}

	std::vector<std::string> ProgramCache::variantKeys() const
	{
		std::vector<std::string> keys;
		for (const Entry& e : m_entries)
			keys.push_back(e.key);
		return keys;
	}
}
