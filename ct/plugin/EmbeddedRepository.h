#pragma once

#include "host/core/ByteBufferView.h"
#include "host/core/MonoCypher.h"
#include "host/core/ResourceRepository.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Ostrelan::Resource
{
	struct PackedTable;
}

namespace Ostrelan::CT::detail
{
	/// A repository of resources packed enciphered into the library at build time. Entries are views
	/// of the packed bytes (nothing is copied at construction); every query copies the enciphered
	/// bytes of one entry and deciphers them afresh, so concurrent queries share no state.
	/// The derived classes give the repository its name.
	class EmbeddedRepository : public Resource::Repository
	{
	public:
		/// Entries from the packed table, in its order; a name that occurs twice keeps its first entry.
		EmbeddedRepository(const Resource::PackedTable& table, const Cryptography::Key& key);
		~EmbeddedRepository() override;

		bool contains(std::string_view name) const override;
		/// The deciphered contents; nothing for an unknown name (silently) or for bytes that do not
		/// decipher (logged under "Core.Resource.Repository").
		std::optional<ByteBuffer> query(std::string_view name) const override;

		/// The entry names in the order of the packed table.
		const std::vector<std::string>& names() const { return m_names; }

	private:
		/// The enciphered form of a resource is the concatenation of its chunks.
		std::unordered_map<std::string, std::vector<ByteBufferView>> m_entries;
		Cryptography::Key m_key;
		std::vector<std::string> m_names;
	};
}
