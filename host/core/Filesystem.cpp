/*
 * Handles path text and the disk queries and changes made through it. Joining and splitting work
 * on the string alone, while File and Directory wrap a Path and ask the file system again on each
 * call, so no answer is cached. Disk failures are collected in an error_code and come back as
 * false, zero or a shorter list; only makeAbsolute uses a throwing form.
 */
#include "host/core/Filesystem.h"

#include <algorithm>
#include <filesystem>
#include <fnmatch.h>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace Ostrelan::Filesystem
{
	Path::Path(std::string path)
		: m_path(std::move(path))
	{
	}

	// A null pointer becomes the empty path, because building a std::string from null is
	// undefined.
	Path::Path(const char* path)
		: m_path(path ? path : "")
	{
	}

	bool Path::isRelative() const { return m_path.empty() || m_path.front() != '/'; }

	Path Path::makeAbsolute() const
	{
		if (m_path.empty())
			return {};
		std::string result = fs::absolute(fs::path(m_path)).lexically_normal().string();
		// Keep folder paths comparable whether or not they were given with a trailing separator.
		while (result.size() > 1 && result.back() == '/')
			result.pop_back();
		return Path(std::move(result));
	}

	bool Path::exists() const
	{
		if (m_path.empty())
			return false;
		std::error_code ec;
		return fs::exists(fs::path(m_path), ec);
	}

	File Path::asFile() const { return File(*this); }

	Directory Path::asDirectory() const { return Directory(*this); }

	std::string Path::fullExtension() const
	{
		const size_t slash = m_path.find_last_of('/');
		const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
		// Searching from index 1 skips a leading dot: ".config" has no extension, while "b.nii.gz"
		// finds the dot at index 1 and yields "nii.gz".
		const size_t dot = name.find('.', 1);
		if (name.empty() || dot == std::string::npos)
			return {};
		return name.substr(dot + 1);
	}

	Path operator/(const Path& lhs, const Path& rhs)
	{
		// The empty sides must be handled first: back() below is undefined on an empty string, and
		// an empty right side counts as relative, so it would only add a trailing separator.
		if (lhs.m_path.empty())
			return rhs;
		if (rhs.m_path.empty())
			return lhs;
		if (!rhs.isRelative())
			return rhs;
		if (lhs.m_path.back() == '/')
			return Path(lhs.m_path + rhs.m_path);
		return Path(lhs.m_path + "/" + rhs.m_path);
	}

	bool createDirectories(const Path& path)
	{
		if (path.empty())
			return false;
		std::error_code ec;
		fs::create_directories(fs::path(path.string()), ec);
		// The presence of the folder decides the result, not the error of the creation call, so a
		// folder that was already there counts as success.
		return fs::is_directory(fs::path(path.string()), ec);
	}

	File::File(Path path)
		: m_path(std::move(path))
	{
	}

	bool File::exists() const
	{
		if (m_path.empty())
			return false;
		std::error_code ec;
		return fs::is_regular_file(fs::path(m_path.string()), ec);
	}

	uint64_t File::size() const
	{
		if (!exists())
			return 0;
		std::error_code ec;
		const uintmax_t n = fs::file_size(fs::path(m_path.string()), ec);
		// On failure file_size returns the largest uintmax_t value, so the error must be checked
		// before the number is used.
		return ec ? 0 : static_cast<uint64_t>(n);
	}

	std::ifstream File::openForReading() const { return std::ifstream(m_path.string(), std::ios::in | std::ios::binary); }

	std::ofstream File::openForWriting() const
	{
		return std::ofstream(m_path.string(), std::ios::out | std::ios::trunc | std::ios::binary);
	}

	Directory::Directory(Path path)
		: m_path(std::move(path))
	{
	}

	bool Directory::exists() const
	{
		if (m_path.empty())
			return false;
		std::error_code ec;
		return fs::is_directory(fs::path(m_path.string()), ec);
	}

	bool Directory::create() const
	{
		if (m_path.empty())
			return false;
		std::error_code ec;
		fs::create_directory(fs::path(m_path.string()), ec);
		return exists();
	}

	bool Directory::createRecursive() const { return createDirectories(m_path); }

	std::vector<Path> Directory::scan(const Directory& dir, const std::string& filter, int sort)
	{
		std::vector<Path> result;
		if (!dir.exists())
			return result;
		std::error_code ec;
		fs::directory_iterator it(fs::path(dir.string()), ec);
		if (ec)
			return result;
		for (; it != fs::directory_iterator(); it.increment(ec))
		{
			if (ec)
				break;
			// A separate error code keeps a failure on one entry apart from a failure of the
			// iteration: the entry is skipped and the listing goes on.
			std::error_code typeError;
			if (!it->is_regular_file(typeError))
				continue;
			const std::string name = it->path().filename().string();
			// fnmatch returns 0 on a match. With no flags set, "*" also matches names that start
			// with a dot.
			if (!filter.empty() && fnmatch(filter.c_str(), name.c_str(), 0) != 0)
				continue;
			result.push_back(dir.path() / Path(name));
		}
		// The entries share the same folder prefix, so ordering the full paths orders the names.
		// Any other code leaves the listing order.
		if (sort == Ascending)
			std::sort(result.begin(), result.end());
		else if (sort == Descending)
			std::sort(result.begin(), result.end(), [](const Path& a, const Path& b) { return b < a; });
		return result;
	}
}
