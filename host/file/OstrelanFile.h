#pragma once

#include <cstdint>
#include <memory>
#include <iosfwd>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;
	class DataList;
	class Progress;
	class OstrelanFileGroup;
	class OstrelanFilePlugin;
	struct OstrelanFileContent;

	/// The host's native data file: image sets with their frames, descriptors, value mapping, matrices,
	/// properties, selection and data components, blocks of plug-ins, and groups. The container layout is
	/// described in docs/native-file.md.
	///
	/// Loading is all or nothing: a file that is damaged, truncated, or whose sizes do not fit, loads
	/// nothing and leaves the reason in errorMessage() (also logged under "OstrelanFile").
	class OstrelanFile
	{
	public:
		explicit OstrelanFile(std::string fileName, Progress* progress = nullptr);
		~OstrelanFile();
		OstrelanFile(const OstrelanFile&) = delete;
		OstrelanFile& operator=(const OstrelanFile&) = delete;

		/// Registers a block handler for the whole process; the file takes ownership.
		static void addPlugin(std::unique_ptr<OstrelanFilePlugin> plugin);
		/// Removes a handler registered before (for a plug-in that unloads); false when unknown.
		static bool removePlugin(const OstrelanFilePlugin* plugin);
		static std::vector<OstrelanFilePlugin*> plugins();

		/// Registers a group (not owned) to be written by save and filled by load/loadMetaInfo.
		void addGroup(OstrelanFileGroup* group);

		/// Reads the data objects of the file (at most maxItems, all for -1) and appends them to the list.
		bool load(DataList& data, int maxItems = -1);
		/// Reads only the groups' ids and properties (their found flags), not the data.
		bool loadMetaInfo();
		/// Writes the data objects and the registered groups; an existing file is replaced only when the
		/// whole new file was written.
		bool save(const std::vector<const Data*>& data);

		const std::string& fileName() const { return m_fileName; }
		const std::string& errorMessage() const { return m_error; }

		/// Format version written by this build; files of a newer version are refused.
		static constexpr uint32_t version = 2;

	private:
		bool fail(const std::string& message);
		/// Writes the file's bytes to out; false (with the error set) when a data object cannot be stored.
		bool encode(const std::vector<const Data*>& data, std::ostream& out);
		bool readBlocks(bool metaOnly, DataList* data, int maxItems);
		void handOut(OstrelanFileContent& content, DataList* data, int maxItems);

		std::string m_fileName;
		Progress* m_progress;
		std::vector<OstrelanFileGroup*> m_groups;
		std::string m_error;
	};
}
