#pragma once

#include "host/core/ByteBufferView.h"
#include "host/core/MonoCypher.h"
#include "host/core/PackedResources.h"
#include "host/core/ResourceRepository.h"

#include <functional>
#include <map>
#include <string>

namespace Ostrelan::Resource
{
	/// A repository over a table that ostrelan-pack generated: entries are views of the library's
	/// enciphered bytes (nothing is copied at construction) and are deciphered at each query.
	/// Bytes that do not decipher log "Error during decryption of resource <name> from repository
	/// <repository>" (level 4, "Core.Resource.Repository") and give nothing. The host packs its own
	/// resources into one of these; it does not announce itself.
	class PackedRepository : public Repository
	{
	public:
		/// The first entry of a name wins should a table list a name twice.
		PackedRepository(std::string name, const PackedTable& table, const Cryptography::Key& key);

		std::string name() const override { return m_name; }
		bool contains(std::string_view name) const override;
		std::optional<ByteBuffer> query(std::string_view name) const override;

	private:
		std::string m_name;
		std::map<std::string, ByteBufferView, std::less<>> m_entries;
		Cryptography::Key m_key;
	};
}
