#pragma once

#include <cstddef>

namespace Ostrelan::Resource
{
	/// One file packed into a library at build time by the ostrelan-pack tool: its entry name (the
	/// path below the packed base folder, with "/" separators) and its enciphered bytes (the layout
	/// that Cryptography::MonoCypher::decrypt takes).
	struct PackedEntry
	{
		const char* name;
		const char* data;
		std::size_t size;
	};

	/// The table that a generated source defines under its symbol name: the entries in the order in
	/// which the files were listed.
	struct PackedTable
	{
		const PackedEntry* entries;
		std::size_t count;
	};
}
