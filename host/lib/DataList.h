#pragma once

#include "host/lib/Data.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
	class Mesh;
	class PointCloud;

	/// An ordered list of data objects, the input and output lists of algorithms.
	///
	/// Entries handed to the constructor are borrowed: their owner keeps them alive. Entries appended with
	/// add() belong to the list and are deleted with it.
	class DataList
	{
	public:
		DataList() = default;
		/// Borrows the objects (null entries are skipped).
		explicit DataList(const std::vector<Data*>& data);
		~DataList();

		DataList(const DataList&) = delete;
		DataList& operator=(const DataList&) = delete;
		DataList(DataList&& other) noexcept;
		DataList& operator=(DataList&& other) noexcept;

		int size() const { return int(m_entries.size()); }
		bool empty() const { return m_entries.empty(); }
		Data* get(int i) const;
		std::vector<Data*> all() const;

		/// Appends an object that the list then owns (null is ignored).
		void add(Data* data);
		/// Hands the objects the list owns over to the caller, in list order; the borrowed ones stay.
		std::vector<std::unique_ptr<Data>> takeOwned();

		/// The first image set of the kind and modality (0 matches any), or null.
		SharedImageSet* getImage(Data::Kind kind = Data::AnyKind, Data::Modality modality = Data::AnyModality) const;
		/// All image sets of the kind and modality, in list order.
		std::vector<SharedImageSet*> getImages(Data::Kind kind = Data::AnyKind,
											   Data::Modality modality = Data::AnyModality) const;
		std::vector<Mesh*> getSurfaces() const;
		std::vector<PointCloud*> getPointClouds() const;

	private:
		struct Entry
		{
			Data* data;
			bool owned;
		};
		void release();

		std::vector<Entry> m_entries;
	};
}
