#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Ostrelan::Filesystem
{
	class File;
	class Directory;

	/// A path in the platform's form: UTF-8 text with "/" separators. It is plain text until asked
	/// about the file system, so building and joining paths never touches the disk.
	class Path
	{
	public:
		Path() = default;
		Path(std::string path);
		Path(const char* path);

		/// The path text as it was given or built.
		const std::string& string() const { return m_path; }
		bool empty() const { return m_path.empty(); }

		/// True when the path does not start at the root. The empty path is relative.
		bool isRelative() const;
		/// The path resolved against the current working directory and normalised lexically
		/// ("a/./b/../c" -> "a/c"). The empty path stays empty: it names no location to resolve.
		/// Throws std::filesystem::filesystem_error when the working directory cannot be read.
		Path makeAbsolute() const;
		/// True when a file or folder exists at this path.
		bool exists() const;

		/// The same path taken as a file or as a folder.
		File asFile() const;
		Directory asDirectory() const;

		/// Everything after the first dot of the last component, without that dot ("a/b.nii.gz" ->
		/// "nii.gz"). A leading dot (a hidden file such as ".config") does not start an extension.
		std::string fullExtension() const;

		/// Joins two paths with one separator. An absolute right-hand side replaces the left-hand
		/// side, and an empty side yields the other, as with std::filesystem.
		friend Path operator/(const Path& lhs, const Path& rhs);

		friend bool operator==(const Path& a, const Path& b) { return a.m_path == b.m_path; }
		friend bool operator!=(const Path& a, const Path& b) { return a.m_path != b.m_path; }
		friend bool operator<(const Path& a, const Path& b) { return a.m_path < b.m_path; }

	private:
		std::string m_path;
	};

	/// Creates the folder and every missing parent. True when the folder exists afterwards.
	bool createDirectories(const Path& path);

	/// A regular file at a path.
	class File
	{
	public:
		File() = default;
		File(Path path);

		const Path& path() const { return m_path; }
		const std::string& string() const { return m_path.string(); }

		/// True when a regular file (or a link to one) exists at the path; folders do not count.
		bool exists() const;
		/// The size in bytes; 0 when the file does not exist or cannot be read.
		uint64_t size() const;

		/// Opens the file for reading without text translation. Check the stream's state.
		std::ifstream openForReading() const;
		/// Opens the file for writing; an existing file is truncated. Check the stream's state.
		std::ofstream openForWriting() const;

	private:
		Path m_path;
	};

	/// A folder at a path.
	class Directory
	{
	public:
		/// Order of the entries returned by scan (callers may pass the numeric codes).
		enum Sort
		{
			Unsorted = 0,   ///< the order in which the file system lists them
			Ascending = 1,  ///< ascending byte-wise order of the full paths
			Descending = 2  ///< descending byte-wise order of the full paths
		};

		Directory() = default;
		Directory(Path path);

		const Path& path() const { return m_path; }
		const std::string& string() const { return m_path.string(); }

		/// True when a folder exists at the path.
		bool exists() const;
		/// Creates the folder; its parent must exist. True when the folder exists afterwards.
		bool create() const;
		/// Creates the folder and every missing parent. True when the folder exists afterwards.
		bool createRecursive() const;

		/// The full paths of the regular files directly inside the folder whose names match the
		/// wildcard filter ("*" and "?"; empty: every file), in the requested order. Sub-folders are
		/// not listed. A missing or unreadable folder gives an empty list.
		static std::vector<Path> scan(const Directory& dir, const std::string& filter = "", int sort = Ascending);

	private:
		Path m_path;
	};
}
