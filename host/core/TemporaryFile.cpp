#include "host/core/TemporaryFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace Ostrelan::Filesystem
{
	namespace
	{
		/// The live temporaries, where a signal handler can reach them: fixed storage, no allocation, and a
		/// state per slot that a handler reads without a lock. A slot is Free, Claimed while its name is
		/// copied or removed, or Live while its name may be removed by a handler.
		enum SlotState : int
		{
			Free = 0,
			Claimed = 1,
			Live = 2
		};
		constexpr int kSlots = 64;
		constexpr size_t kPathBytes = 4096;
		struct Slot
		{
			std::atomic<int> state{Free};
			char path[kPathBytes];
		};
		Slot g_slots[kSlots];
		static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots' state");

		int claimSlot(const std::string& path)
		{
			if (path.size() >= kPathBytes)
				return -1;
			for (int i = 0; i < kSlots; ++i)
			{
				int expected = Free;
				if (g_slots[i].state.compare_exchange_strong(expected, Claimed))
				{
					std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
					g_slots[i].state.store(Live);
					return i;
				}
			}
			// More saves at once than slots: the save still works, only a signal may leave its temporary.
			return -1;
		}

		void releaseSlot(int slot)
		{
			if (slot >= 0)
				g_slots[slot].state.store(Free);
		}

		std::string uniqueName(const std::string& target)
		{
			static thread_local std::mt19937_64 engine(std::random_device{}() ^ (uint64_t(::getpid()) << 32));
			char suffix[64];
			std::snprintf(suffix, sizeof(suffix), ".partial.%ld.%016llx", long(::getpid()), (unsigned long long)engine());
			return target + suffix;
		}

		/// Removes what saves of `target` that were killed outright (no handler runs for SIGKILL) left
		/// behind: the temporaries of processes that no longer run, and the bare ".partial" of earlier
		/// versions. A temporary of a live process, this one's included, is its save's business.
		void removeLeftovers(const std::string& target)
		{
			std::error_code ec;
			const std::filesystem::path t(target);
			const std::string prefix = t.filename().string() + ".partial";
			const std::filesystem::path folder = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
			std::filesystem::directory_iterator it(folder, ec), end;
			for (; !ec && it != end; it.increment(ec))
			{
				const std::string name = it->path().filename().string();
				if (name.compare(0, prefix.size(), prefix) != 0)
					continue;
				bool stale = name.size() == prefix.size();
				long pid = 0;
				char rest[2];
				unsigned long long random = 0;
				if (!stale && std::sscanf(name.c_str() + prefix.size(), ".%ld.%llx%1s", &pid, &random, rest) == 2 && pid > 0 &&
					pid != long(::getpid()))
					stale = ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
				if (stale && it->is_regular_file(ec))
					std::filesystem::remove(it->path(), ec);
			}
		}
	}

	std::string linkTarget(const std::string& path)
	{
		namespace fs = std::filesystem;
		fs::path p(path);
		std::error_code ec;
		// As many links as the system follows when it opens a path; a loop ends there too, and the open then
		// fails as it would on the link.
		for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops)
		{
			const fs::path next = fs::read_symlink(p, ec);
			if (ec)
				break;
			p = next.is_absolute() ? next : p.parent_path() / next;
		}
		return p.string();
	}

	std::string writeWholeFile(const std::string& target, const std::function<bool(std::ostream&)>& write)
	{
		TemporaryFile temporary(target);
		if (!temporary.valid())
			return std::string("cannot create a file beside it: ") + std::strerror(errno);
		{
			std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
			if (!out)
				return std::string("cannot open a file beside it: ") + std::strerror(errno);
			const bool complete = write(out);
			out.close();
			if (!complete)
				return "the content could not be made";
			if (!out)
				return "writing failed (is the disk full?)";
		}
		if (!temporary.commit())
			return std::string("cannot replace it: ") + std::strerror(errno);
		return {};
	}

	TemporaryFile::TemporaryFile(std::string target)
		: m_target(linkTarget(target))
	{
		// A name another save holds (or a leftover of a killed process with a reused id) is never opened
		// again: a few tries with new random parts.
		for (int attempt = 0; attempt < 8; ++attempt)
		{
			std::string name = uniqueName(m_target);
			const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
			if (fd < 0)
			{
				if (errno == EEXIST)
					continue;
				return;
			}
			::close(fd);
			m_path = std::move(name);
			m_slot = claimSlot(m_path);
			return;
		}
	}

	TemporaryFile::~TemporaryFile()
	{
		if (!m_path.empty())
			::unlink(m_path.c_str());
		// Released after the removal: a signal in between removes a name that is gone, which is harmless.
		releaseSlot(m_slot);
	}

	bool TemporaryFile::commit()
	{
		if (m_path.empty())
			return false;
		const bool renamed = std::rename(m_path.c_str(), m_target.c_str()) == 0;
		if (!renamed)
			::unlink(m_path.c_str());
		releaseSlot(m_slot);
		m_slot = -1;
		m_path.clear();
		if (renamed)
			removeLeftovers(m_target);
		return renamed;
	}

	void removeTemporaryFiles() noexcept
	{
		for (Slot& slot : g_slots)
			if (slot.state.load() == Live)
				::unlink(slot.path);
	}
}
