#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class Data;
	class Properties;

	/// A named collection inside a native data file: references to some of the file's data objects, each
	/// with a usage code, plus a properties tree. A group is identified by its id; the file fills a group of
	/// the same id that was registered with OstrelanFile::addGroup when it loads.
	///
	/// Usage codes in use: 1 projections, 2 offset map, 3 gain map, 4 defect mask.
	class OstrelanFileGroup
	{
	public:
		explicit OstrelanFileGroup(uint32_t id);
		~OstrelanFileGroup();
		OstrelanFileGroup(const OstrelanFileGroup&) = delete;
		OstrelanFileGroup& operator=(const OstrelanFileGroup&) = delete;

		uint32_t id() const { return m_id; }

		/// Adds a data object (not owned) with its usage code; used when saving.
		void addData(const Data* data, int usage);
		/// The group's items in order (after loading: objects of the loaded data list).
		std::vector<Data*> data() const;
		/// The usage code of an item, 0 when the object is not in the group.
		int usage(const Data* data) const;

		Properties& properties() { return *m_properties; }
		const Properties& properties() const { return *m_properties; }

		/// Set when a load or loadMetaInfo found this group in the file.
		bool found() const { return m_found; }

		// Used by OstrelanFile while loading.
		void clearItems() { m_items.clear(); }
		void setFound(bool found) { m_found = found; }
		void setProperties(std::unique_ptr<Properties> properties);

	private:
		uint32_t m_id;
		std::vector<std::pair<Data*, int>> m_items;
		std::unique_ptr<Properties> m_properties;
		bool m_found = false;
	};
}
