#pragma once

#include "host/lib/DataComponent.h"

#include <Eigen/Dense>

#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class Data;

	/// Named lists of 4 × 4 matrices kept on a data object, for results that must not move the data
	/// themselves (a registration's poses, for instance): the list of the data's original matrices and any
	/// number of named lists appended after it, in the order they came. Names may repeat.
	class TransformationStashDataComponent : public DataComponent<TransformationStashDataComponent>
	{
	public:
		using Matrices = std::vector<Eigen::Matrix4d>;
		using Entry = std::pair<std::string, Matrices>;

		std::string id() const override { return "TransformationStashDataComponent"; }
		bool operator==(const TransformationStashDataComponent& other) const
		{
			return m_original == other.m_original && m_entries == other.m_entries;
		}

		void setOriginal(const Matrices& matrices) { m_original = matrices; }
		const Matrices& original() const { return m_original; }

		void append(const Matrices& matrices, const std::string& name) { m_entries.emplace_back(name, matrices); }
		/// The appended lists, oldest first.
		const std::vector<Entry>& entries() const { return m_entries; }
		/// The newest list of that name; null when there is none.
		const Matrices* find(const std::string& name) const;
		/// How many lists carry the name.
		int count(const std::string& name) const;

		/// The data's stash, created and attached when it has none.
		static TransformationStashDataComponent& of(Data& data);

		/// Saved with the data: a block "Original" and one block "Entry" per appended list (its "name"), each
		/// holding its matrices as "matrix0", "matrix1", … Reading replaces the stash; a matrix that cannot
		/// be read ends its list there (with a warning), so a damaged file loses no other list.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	private:
		Matrices m_original;
		std::vector<Entry> m_entries;
	};
}
