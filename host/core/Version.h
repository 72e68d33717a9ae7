#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace Ostrelan::Utils
{
	/// A version number major.minor.patch, ordered component by component.
	class Version
	{
	public:
		Version() = default;
		Version(int majorVersion, int minorVersion, int patchVersion = 0);

		/// "4.4.6" or "4.4" (patch 0); nothing for any other text.
		static std::optional<Version> fromString(std::string_view text);

		int majorVersion() const { return m_major; }
		int minorVersion() const { return m_minor; }
		int patchVersion() const { return m_patch; }
		std::string toString() const;

		friend auto operator<=>(const Version&, const Version&) = default;
		friend bool operator==(const Version&, const Version&) = default;

	private:
		int m_major = 0;
		int m_minor = 0;
		int m_patch = 0;
	};
}
