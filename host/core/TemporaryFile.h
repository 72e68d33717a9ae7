#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace Ostrelan::Filesystem
{
	/// A file written beside `target` and renamed over it once complete, so that a write stopped half-way
	/// never leaves a truncated file under the final name. A target that is a symbolic link is written
	/// through: the file the link names is replaced and the link stays (renaming over the link itself would
	/// turn it into a file of its own and leave the file it named with its old content). Its name is the target's with ".partial.",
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

	/// Writes a whole file through a TemporaryFile, as every save of a file does: `write` fills the stream
	/// (false when it has to stop), and the file replaces the target only when everything was written, so a
	/// full disk or a stopped write leaves the old file whole. A symbolic link is written through. Returns
	/// empty when the file was written, else why not (the target is then unchanged).
	std::string writeWholeFile(const std::string& target, const std::function<bool(std::ostream&)>& write);

	/// The file a path names once its symbolic links are followed (links within links too, relative ones
	/// from the link's folder); the path itself when it is no link. A dangling link gives the missing file
	/// it names, which a write creates.
	std::string linkTarget(const std::string& path);

	/// The bare temporary name of earlier versions (the path with ".partial" added), which every save of a
	/// path shared. Only for removing such a leftover; new writes use TemporaryFile.
	inline std::string temporaryFileFor(const std::string& path) { return path + ".partial"; }

	/// Removes every temporary of this process that exists now. Async-signal-safe: for handlers of the
	/// signals that end the process, so that a save stopped by one leaves nothing behind.
	void removeTemporaryFiles() noexcept;
}
