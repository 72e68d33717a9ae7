#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::GL
{
	class MultiAbstractInclude;
	class Program;

	/// Variants of one prototype program, keyed by an ordered list of include slots and a define text.
	///
	/// A variant is the prototype's shader texts with the prototype's defines followed by the requested
	/// defines, and the code of the present includes in slot order. It is built when first asked for and
	/// kept; when more than `capacity` variants are asked for, the least recently used one is dropped
	/// (a pointer to it becomes invalid).
	class ProgramCache
	{
	public:
		explicit ProgramCache(std::unique_ptr<Program> prototype, int capacity = 10);
		~ProgramCache();
		ProgramCache(const ProgramCache&) = delete;
		ProgramCache& operator=(const ProgramCache&) = delete;

		/// The variant for the include slots (null entries are empty slots) and the define text; it has the
		/// prototype's class (cast an ImageProgram prototype's variants to ImageProgram). Throws
		/// std::runtime_error when the variant does not build or there is no context on this thread.
		Program* getProgram(const std::vector<const MultiAbstractInclude*>& includes, const std::string& defines);
		Program* getProgram(const std::vector<MultiAbstractInclude*>& includes, const std::string& defines);

		const Program& prototype() const { return *m_prototype; }
		int capacity() const { return m_capacity; }
		/// Number of variants held.
		int size() const { return int(m_entries.size()); }
		/// Number of variants built so far (a dropped variant asked for again is built again).
		int buildCount() const { return m_builds; }
		/// The keys of the variants held, most recently used first.
		std::vector<std::string> variantKeys() const;

	private:
		struct Entry
		{
			std::string key;
			std::unique_ptr<Program> program;
		};

		std::unique_ptr<Program> m_prototype;
		int m_capacity;
		int m_builds = 0;
		std::list<Entry> m_entries;
	};
}
