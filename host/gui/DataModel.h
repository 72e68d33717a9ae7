#pragma once

#include <QAbstractItemModel>

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;

	/// The main window's data: a Qt item model (one row per object; columns name and group) over the
	/// objects it owns. Removing an object first emits dataAboutToBeRemoved while the object is still
	/// alive, so that panels and algorithms that borrow it drop their pointers before it is deleted.
	class DataModel : public QAbstractItemModel
	{
		Q_OBJECT
	public:
		/// The role under which data() gives the object (a Data* in a QVariant of quintptr).
		static constexpr int DataRole = Qt::UserRole + 1;

		explicit DataModel(QObject* parent = nullptr);
		/// Removes every object, each warned about first.
		~DataModel() override;

		/// Takes the object and appends one row; an empty name takes the object's own name. Null adds
		/// nothing and gives an invalid index.
		QModelIndex add(std::unique_ptr<Data> data, const std::string& name = "", const std::string& group = "");
		/// Warns (dataAboutToBeRemoved), then removes and deletes the object; false (nothing changes) when
		/// the model does not hold it.
		bool remove(Data* data);
		/// Removes every object.
		void clear();

		int size() const { return int(m_items.size()); }
		Data* dataAt(int row) const;
		/// The row of the object, −1 when the model does not hold it.
		int rowOf(const Data* data) const;
		bool contains(const Data* data) const { return rowOf(data) >= 0; }
		std::string nameOf(const Data* data) const;
		/// The name itself when no row has it, else the name with the first free number ("Reconstruction 2").
		/// The row of `renamed` does not count (a row renamed to its own name keeps it).
		std::string uniqueName(const std::string& name, const Data* renamed = nullptr) const;
		std::string groupOf(const Data* data) const;
		std::vector<Data*> all() const;
		QModelIndex indexOf(const Data* data, int column = 0) const;

		// QAbstractItemModel
		QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
		QModelIndex parent(const QModelIndex& child) const override;
		int rowCount(const QModelIndex& parent = QModelIndex()) const override;
		int columnCount(const QModelIndex& parent = QModelIndex()) const override;
		QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
		QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
		/// Renames the row (column 0, the edit role), as the Data list's editor does: a name another row has
		/// is numbered as uniqueName does, an empty or blank one is refused (false) and the old name kept.
		/// The object takes the name too, so that a file it is saved to keeps it; a name that changed is
		/// announced with dataRenamed.
		bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
		Qt::ItemFlags flags(const QModelIndex& index) const override;

	signals:
		/// The object is about to be removed and deleted; it is still alive during the emission.
		void dataAboutToBeRemoved(Ostrelan::Data* data);
		void dataAdded(Ostrelan::Data* data);
		/// The row of the object was given another name (setData).
		void dataRenamed(Ostrelan::Data* data);

	private:
		struct Item
		{
			std::unique_ptr<Data> data;
			std::string name;
			std::string group;
		};
		std::vector<Item> m_items;
	};
}
