/*
 * Saves and restores the matrix lists stashed on a data object and looks them up by name. The
 * writer numbers the matrices of a list from 0 and the reader counts up the same way, so the two
 * helpers must keep the same key scheme. Entries are written oldest first and find searches from
 * the other end, so their order decides which of several equal names wins.
 */
#include "host/lib/TransformationStashDataComponent.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Data.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/DataComponentList.h"

namespace Ostrelan
{
	namespace
	{
		// Known to the factory from the moment the layer is loaded, so that a saved registration result
		// reads back with its data.
		const bool g_registeredTransformationStashDataComponent = DataComponentFactory::get().registerComponent(
			"TransformationStashDataComponent", [] { return std::make_unique<TransformationStashDataComponent>(); });

		const char* const kTransformationStashDataComponentCategory = "Lib.TransformationStash";

		void writeMatrices(Properties& block, const TransformationStashDataComponent::Matrices& matrices)
		{
			for (size_t i = 0; i < matrices.size(); ++i)
				block.setParam("matrix" + std::to_string(i), matrices[i]);
		}

		TransformationStashDataComponent::Matrices readMatrices(const Properties& block)
		{
			TransformationStashDataComponent::Matrices matrices;
			// No count is stored: the list ends at the first key that cannot be read. With
			// matrix0, matrix1 and matrix3 in the block, two matrices come back.
			for (size_t i = 0;; ++i)
			{
				const std::string key = "matrix" + std::to_string(i);
				Eigen::Matrix4d m;
				if (!block.param(key, m))
				{
					// A missing key is the normal end; a key that is there but did not read is
					// worth a warning.
					if (block.contains(key))
						LOG_WARN(kTransformationStashDataComponentCategory, "Unreadable stashed matrix '" << key << "'; the list ends before it");
					break;
				}
				matrices.push_back(m);
			}
			return matrices;
		}
	}

	void TransformationStashDataComponent::configure(const Properties* properties)
	{
		// Null leaves the stash as it is, whereas a block without lists empties it.
		if (!properties)
			return;
		m_original.clear();
		m_entries.clear();
		if (const Properties* original = properties->subProperties("Original"))
			m_original = readMatrices(*original);
		for (const Properties* entry : properties->subPropertiesAll("Entry"))
		{
			std::string name;
			entry->param("name", name);
			m_entries.emplace_back(name, readMatrices(*entry));
		}
	}

	void TransformationStashDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		writeMatrices(*properties->addSubProperties("Original"), m_original);
		for (const Entry& e : m_entries)
		{
			Properties* entry = properties->addSubProperties("Entry");
			entry->setParam("name", e.first);
			writeMatrices(*entry, e.second);
		}
	}

	const TransformationStashDataComponent::Matrices* TransformationStashDataComponent::find(const std::string& name) const
	{
		// The pointer returned refers into m_entries, so it must not be kept across append or
		// configure.
		for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
			if (it->first == name)
				return &it->second;
		return nullptr;
	}

	int TransformationStashDataComponent::count(const std::string& name) const
	{
		int n = 0;
		for (const Entry& e : m_entries)
			n += e.first == name;
		return n;
	}

	TransformationStashDataComponent& TransformationStashDataComponent::of(Data& data)
	{
		return *data.components().getOrCreate<TransformationStashDataComponent>();
	}
}
