#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/ResourceRepository.h"

#include <optional>
#include <string_view>
#include <vector>

namespace Ostrelan::Resource
{
	/// Announces a repository: requests for its name reach it from now on. The caller keeps
	/// ownership; a repository withdraws itself when destroyed. When several announced
	/// repositories share a name, the one announced last serves it. Null and repeated
	/// announcements are ignored.
	void addRepository(const Repository* repository);
	/// Withdraws a repository; requests for its name go to an earlier one of that name, if any.
	void removeRepository(const Repository* repository);

	/// The entry name of the repository repositoryName, or nothing when no such repository is
	/// announced or it has no such entry. The name is passed on unchanged. The repository answers
	/// while the routing table is read-locked, so it cannot be withdrawn meanwhile; a repository's
	/// query must therefore not announce or withdraw repositories itself.
	std::optional<ByteBuffer> query(std::string_view repositoryName, std::string_view name);
	/// A path "Repository/entry/name": the text before the first "/" names the repository and the
	/// rest, unchanged, the entry. A path without "/" finds nothing.
	std::optional<ByteBuffer> query(std::string_view path);

	/// The announced repository of that name, or null.
	const Repository* findRepository(std::string_view repositoryName);
	/// The announced repositories in the order of their announcement.
	std::vector<const Repository*> repositories();
}
