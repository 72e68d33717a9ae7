/*
 * Keeps one process-wide list of announced repositories and routes each request to one of them by
 * name. The list holds plain pointers in the order of announcement. Lookups share the mutex and
 * can run side by side, while announcing and withdrawing take it exclusively.
 */
#include "host/core/Resource.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace Ostrelan::Resource
{
	namespace
	{
		struct Registry
		{
			std::shared_mutex mutex;
			std::vector<const Repository*> repositories;
		};

		// Never destroyed: repositories that are static objects of libraries withdraw themselves
		// during static destruction, possibly after this file's statics would be gone.
		Registry& registry()
		{
			static Registry* r = new Registry;
			return *r;
		}

		// The caller must already hold r.mutex, because this search does not lock.
		const Repository* findLocked(const Registry& r, std::string_view repositoryName)
		{
			// Searching backwards lets the latest announcement win: if the first and third entries
			// share a name, the third is returned, and the first again once the third is
			// withdrawn.
			for (auto it = r.repositories.rbegin(); it != r.repositories.rend(); ++it)
				if ((*it)->name() == repositoryName)
					return *it;
			return nullptr;
		}
	}

	Repository::~Repository() { removeRepository(this); }

	void addRepository(const Repository* repository)
	{
		if (!repository)
			return;
		auto& r = registry();
		std::unique_lock lock(r.mutex);
		if (std::find(r.repositories.begin(), r.repositories.end(), repository) == r.repositories.end())
			r.repositories.push_back(repository);
	}

	void removeRepository(const Repository* repository)
	{
		auto& r = registry();
		std::unique_lock lock(r.mutex);
		// A pointer that is not in the list changes nothing, so destroying a repository that was
		// never announced is fine.
		r.repositories.erase(std::remove(r.repositories.begin(), r.repositories.end(), repository), r.repositories.end());
	}

	std::optional<ByteBuffer> query(std::string_view repositoryName, std::string_view name)
	{
		auto& r = registry();
		// Held while the repository answers, so that it cannot be withdrawn in the middle.
		std::shared_lock lock(r.mutex);
		const Repository* repository = findLocked(r, repositoryName);
		if (!repository)
			return std::nullopt;
		return repository->query(name);
	}

	std::optional<ByteBuffer> query(std::string_view path)
	{
		const size_t slash = path.find('/');
		if (slash == std::string_view::npos)
			return std::nullopt;
		// Only the first slash cuts: "A/b/c" asks repository "A" for "b/c".
		return query(path.substr(0, slash), path.substr(slash + 1));
	}

	const Repository* findRepository(std::string_view repositoryName)
	{
		auto& r = registry();
		std::shared_lock lock(r.mutex);
		return findLocked(r, repositoryName);
	}

	std::vector<const Repository*> repositories()
	{
		auto& r = registry();
		std::shared_lock lock(r.mutex);
		return r.repositories;
	}
}
