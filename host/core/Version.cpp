/*
 * Converts between version text and three integers, refusing malformed text instead of reading
 * part of it.
 */
#include "host/core/Version.h"

#include "host/core/String.h"

#include <charconv>

namespace Ostrelan::Utils
{
	Version::Version(int majorVersion, int minorVersion, int patchVersion)
		: m_major(majorVersion)
		, m_minor(minorVersion)
		, m_patch(patchVersion)
	{
	}

	std::optional<Version> Version::fromString(std::string_view text)
	{
		const auto pieces = String::split(text, ".");
		if (pieces.size() < 2 || pieces.size() > 3)
			return std::nullopt;
		int numbers[3] = {0, 0, 0};
		for (size_t i = 0; i < pieces.size(); ++i)
		{
			const std::string& p = pieces[i];
			// from_chars alone would accept a minus sign, so "1.-2" has to be refused here.
			if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos)
				return std::nullopt;
			// Digits can still overflow an int: "1.99999999999" fails with an error and gives
			// nothing. For "4.4", numbers[2] stays 0.
			const auto [end, error] = std::from_chars(p.data(), p.data() + p.size(), numbers[i]);
			if (error != std::errc() || end != p.data() + p.size())
				return std::nullopt;
		}
		return Version(numbers[0], numbers[1], numbers[2]);
	}

	std::string Version::toString() const
	{
		return std::to_string(m_major) + "." + std::to_string(m_minor) + "." + std::to_string(m_patch);
	}
}
