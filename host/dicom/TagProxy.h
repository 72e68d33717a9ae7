#pragma once

#include <cstdint>
#include <string>

class DcmTag;
class DcmTagKey;

namespace Ostrelan::Dicom
{
	/// A DICOM tag (group, element) carried without DCMTK's types, so that errors and elements can be
	/// passed through headers that do not include DCMTK. A default-constructed proxy is the empty tag.
	class TagProxy
	{
	public:
		TagProxy() = default;
		TagProxy(uint16_t group, uint16_t element);
		TagProxy(const DcmTagKey& key);

		uint16_t group() const { return m_group; }
		uint16_t element() const { return m_element; }
		bool isEmpty() const { return m_empty; }

		/// DCMTK's text form "(gggg,eeee)"; empty for the empty tag.
		std::string toString() const;
		/// The name of the tag in DCMTK's data dictionary; empty for the empty tag.
		std::string name() const;

		bool operator==(const TagProxy& other) const = default;

	private:
		uint16_t m_group = 0;
		uint16_t m_element = 0;
		bool m_empty = true;
	};
}
