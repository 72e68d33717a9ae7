#pragma once

#include <string>

namespace Ostrelan::Filesystem
{
	/// A file written beside `target` and renamed over it once complete, so that a write stopped half-way
	/// never leaves a truncated file under the final name. Its name is the target's with ".partial.",
	/// the process id and a random part added, and it is created exclusively: two saves to one name, in
	/// one process or in two, never write into the same temporary, so each successful save leaves its own
	/// complete file. It is removed when the object goes without commit(), and by
	/// removeTemporaryFiles() (which a signal handler may call) while it exists.
	class TemporaryFile
	{
	public:
		/// Creates the empty temporary; valid() tells whether that worked (a missing or read-only folder).
		explicit TemporaryFile(std::string target);
		~TemporaryFile();
		TemporaryFile(const TemporaryFile&) = delete;
		TemporaryFile& operator=(const TemporaryFile&) = delete;

		bool valid() const { return !m_path.empty(); }
		/// The temporary's name, to open for writing (empty when it could not be created).
		const std::string& path() const { return m_path; }
		const std::string& target() const { return m_target; }
		/// Renames the temporary over the target; false (with the temporary removed) when that fails.
		bool commit();

	private:
		std::string m_target;
		std::string m_path;
		int m_slot = -1;
	};

	/// The bare temporary name of earlier versions (the path with ".partial" added), which every save of a
	/// path shared. Only for removing such a leftover; new writes use TemporaryFile.
	inline std::string temporaryFileFor(const std::string& path) { return path + ".partial"; }

	/// Removes every temporary of this process that exists now. Async-signal-safe: for handlers of the
	/// signals that end the process, so that a save stopped by one leaves nothing behind.
	void removeTemporaryFiles() noexcept;
}
