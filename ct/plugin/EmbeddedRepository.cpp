#include "ct/plugin/EmbeddedRepository.h"

#include "host/core/Log.h"
#include "host/core/PackedResources.h"
#include "host/core/Resource.h"

#include <cstring>

namespace Ostrelan::CT::detail
{
	EmbeddedRepository::EmbeddedRepository(const Resource::PackedTable& table, const Cryptography::Key& key)
		: m_key(key)
	{
		for (size_t i = 0; i < table.count; ++i)
		{
			const Resource::PackedEntry& e = table.entries[i];
			if (m_entries.try_emplace(e.name, std::vector<ByteBufferView>{ByteBufferView(e.data, e.size)}).second)
				m_names.emplace_back(e.name);
		}
	}

	EmbeddedRepository::~EmbeddedRepository()
	{
		// Withdrawn before anything of it is released, so the host never routes a request to it again.
		Resource::removeRepository(this);
	}

	bool EmbeddedRepository::contains(std::string_view name) const
	{
		return m_entries.count(std::string(name)) > 0;
	}

	std::optional<ByteBuffer> EmbeddedRepository::query(std::string_view name) const
	{
		auto it = m_entries.find(std::string(name));
		if (it == m_entries.end())
			return std::nullopt;
		// The enciphered form is the concatenation of the entry's chunks (packed entries have one).
		size_t total = 0;
		for (const ByteBufferView& c : it->second)
			total += c.size();
		ByteBuffer enciphered(total);
		size_t offset = 0;
		for (const ByteBufferView& c : it->second)
		{
			if (c.size() > 0)
				std::memcpy(enciphered.data() + offset, c.data(), c.size());
			offset += c.size();
		}
		auto plain = Cryptography::MonoCypher::decrypt(ByteBufferView(enciphered), m_key);
		if (!plain)
		{
			OSTRELAN_LOG(4, "Core.Resource.Repository",
						 "Error during decryption of resource " << name << " from repository " << this->name());
			return std::nullopt;
		}
		return plain;
	}
}
