/*
 * Looks up packed resources by name and deciphers them on request. Construction only indexes the
 * table, and the plain bytes are not kept, so each query deciphers again.
 */
#include "host/core/PackedRepository.h"

#include "host/core/Log.h"

namespace Ostrelan::Resource
{
	PackedRepository::PackedRepository(std::string name, const PackedTable& table, const Cryptography::Key& key)
		: m_name(std::move(name))
		, m_key(key)
	{
		// The entries view the table's bytes, which must outlive the repository. emplace leaves an
		// existing name untouched, so the first entry wins.
		for (size_t i = 0; i < table.count; ++i)
			m_entries.emplace(table.entries[i].name, ByteBufferView(table.entries[i].data, table.entries[i].size));
	}

	bool PackedRepository::contains(std::string_view name) const { return m_entries.find(name) != m_entries.end(); }

	std::optional<ByteBuffer> PackedRepository::query(std::string_view name) const
	{
		const auto it = m_entries.find(name);
		if (it == m_entries.end())
			return std::nullopt;
		auto plain = Cryptography::MonoCypher::decrypt(it->second, m_key);
		if (!plain)
			LOG_ERROR("Core.Resource.Repository", "Error during decryption of resource " << name << " from repository " << m_name);
		return plain;
	}
}
