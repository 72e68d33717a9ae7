#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <string>
#include <system_error>

/// Guards for the readers of small text files named in settings (tables, lists of points, settings files).
/// A path that names a device, a pipe or a socket would be read for as long as it gives bytes (/dev/zero
/// never ends, a pipe blocks until a writer comes), and a file far larger than its kind can be would be
/// read whole before the first line is refused: both are refused before reading. Lines are read to a
/// bounded length, so a file without line ends is not gathered into one line.
namespace Ostrelan::TextFile
{
	/// Why the path cannot be read as a text file of at most `maxBytes` bytes, or empty when it can. Looks
	/// at the file's type and size only; nothing is opened.
	inline std::string problem(const std::string& path, std::uint64_t maxBytes)
	{
		std::error_code ec;
		const std::filesystem::file_status status = std::filesystem::status(path, ec);
		if (status.type() == std::filesystem::file_type::not_found || (ec && !std::filesystem::exists(status)))
			return "no such file";
		if (std::filesystem::is_directory(status))
			return "it is a folder";
		if (!std::filesystem::is_regular_file(status))
			return "it is not a regular file (a device, a pipe or a socket)";
		const std::uintmax_t size = std::filesystem::file_size(path, ec);
		if (ec)
			return "its size cannot be read";
		if (size > maxBytes)
			return "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
				   " such a file can take";
		return {};
	}

	/// Why a text file cannot be written at the path, or empty when it can be tried: the path names a folder,
	/// a device, a pipe or a socket (opening a pipe for writing waits for a reader without end), or its folder
	/// does not exist. Looks at the file system only; nothing is created.
	inline std::string writeProblem(const std::string& path)
	{
		namespace fs = std::filesystem;
		std::error_code ec;
		const fs::path target(path);
		const fs::file_status status = fs::status(target, ec);
		if (fs::is_directory(status))
			return "it is a folder";
		if (fs::exists(status) && !fs::is_regular_file(status))
			return "it is not a regular file (a device, a pipe or a socket)";
		const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
		if (!fs::is_directory(folder, ec))
			return "its folder " + folder.string() + " does not exist";
		return {};
	}

	/// Reads the next line (without its line end) of at most `maxLength` characters. False at the end of
	/// the input. A longer line sets `tooLong` and is cut at `maxLength` characters; the reader is expected
	/// to refuse it. A read error sets the stream's badbit as usual.
	inline bool readLine(std::istream& in, std::string& line, std::size_t maxLength, bool& tooLong)
	{
		line.clear();
		tooLong = false;
		std::istream::sentry sentry(in, true);
		if (!sentry)
			return false;
		std::streambuf* buffer = in.rdbuf();
		bool any = false;
		while (true)
		{
			const int c = buffer->sbumpc();
			if (c == std::char_traits<char>::eof())
			{
				in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
				return any;
			}
			any = true;
			if (c == '\n')
				return true;
			if (line.size() >= maxLength)
			{
				tooLong = true;
				return true;
			}
			line.push_back(char(c));
		}
	}
}
