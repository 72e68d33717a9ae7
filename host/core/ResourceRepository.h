#pragma once

#include "host/core/ByteBuffer.h"

#include <optional>
#include <string>
#include <string_view>

namespace Ostrelan::Resource
{
	/// A named collection of data files (shaders, tables) served by name. Derived classes hold the
	/// entries; the host routes requests for the repository's name to it once it is announced with
	/// Resource::addRepository.
	class Repository
	{
	public:
		Repository() = default;
		Repository(const Repository&) = delete;
		Repository& operator=(const Repository&) = delete;
		/// Withdraws the repository from the host's routing, so that destroying an announced
		/// repository never leaves the host holding a dangling pointer.
		virtual ~Repository();

		virtual std::string name() const = 0;
		virtual bool contains(std::string_view name) const = 0;
		/// The contents of the entry, or nothing when there is no such entry or it cannot be read.
		virtual std::optional<ByteBuffer> query(std::string_view name) const = 0;
	};
}
