/*
 * Keeps the owned objects in a vector whose position is the model's row, so the table is flat and
 * rows behind a removed one move up. Objects are found by comparing pointers from the first row
 * on; the lookups by object go through rowOf. Changes of the row count stand between Qt's begin
 * and end calls, and the model's own signals are emitted outside these pairs, so that a slot meets
 * a consistent model and may change it. Renaming goes through setData, which gets a free name from
 * uniqueName.
 */
#include "host/gui/DataModel.h"

#include "host/lib/Data.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>

namespace Ostrelan
{
	DataModel::DataModel(QObject* parent)
		: QAbstractItemModel(parent)
	{
		// Queued connections and signal spies carry the object pointer.
		qRegisterMetaType<Ostrelan::Data*>("Ostrelan::Data*");
	}

	DataModel::~DataModel() { clear(); }

	QModelIndex DataModel::add(std::unique_ptr<Data> data, const std::string& name, const std::string& group)
	{
		if (!data)
			return {};
		const int row = size();
		Data* raw = data.get();
		beginInsertRows(QModelIndex(), row, row);
		// The braces are evaluated from left to right, so `data` is already empty when the name is
		// chosen; hence the raw pointer taken above. The name is stored as given, even if another
		// row has it.
		m_items.push_back(Item{std::move(data), name.empty() ? raw->name() : name, group});
		endInsertRows();
		emit dataAdded(raw);
		return index(row, 0);
	}

	bool DataModel::remove(Data* data)
	{
		if (!data || rowOf(data) < 0)
			return false;
		// Borrowers are told first, while the object is whole; a slot may remove other objects, so
		// the row is looked up again afterwards.
		emit dataAboutToBeRemoved(data);
		const int row = rowOf(data);
		// A slot has already removed this object, so the request is fulfilled and `data` must not
		// be touched again.
		if (row < 0)
			return true;
		beginRemoveRows(QModelIndex(), row, row);
		// The object outlives the row: it is taken out first and deleted after endRemoveRows, so
		// no row ever holds a deleted object while views update.
		std::unique_ptr<Data> doomed = std::move(m_items[size_t(row)].data);
		m_items.erase(m_items.begin() + row);
		endRemoveRows();
		doomed.reset();
		return true;
	}

	void DataModel::clear()
	{
		// Going from the back shifts no other row. The end is read anew each time, because slots
		// called by remove may take out further objects.
		while (!m_items.empty())
			remove(m_items.back().data.get());
	}

	Data* DataModel::dataAt(int row) const
	{
		return row >= 0 && row < size() ? m_items[size_t(row)].data.get() : nullptr;
	}

	int DataModel::rowOf(const Data* data) const
	{
		for (size_t i = 0; i < m_items.size(); ++i)
			if (m_items[i].data.get() == data)
				return int(i);
		return -1;
	}

	std::string DataModel::nameOf(const Data* data) const
	{
		const int row = rowOf(data);
		return row < 0 ? std::string() : m_items[size_t(row)].name;
	}

	std::string DataModel::uniqueName(const std::string& name, const Data* renamed) const
	{
		const auto taken = [this, renamed](const std::string& candidate) {
			// With `renamed` null every row counts, since add lets no null object in.
			return std::any_of(m_items.begin(), m_items.end(),
				[&](const Item& item) { return item.name == candidate && item.data.get() != renamed; });
		};
		if (!taken(name))
			return name;
		// With "Scan" and "Scan 2" taken, "Scan" becomes "Scan 3". The rows are finite, so a free
		// number is found.
		for (int number = 2;; ++number)
			if (const std::string candidate = name + " " + std::to_string(number); !taken(candidate))
				return candidate;
	}

	std::string DataModel::groupOf(const Data* data) const
	{
		const int row = rowOf(data);
		return row < 0 ? std::string() : m_items[size_t(row)].group;
	}

	std::vector<Data*> DataModel::all() const
	{
		std::vector<Data*> result;
		for (const Item& item : m_items)
			result.push_back(item.data.get());
		return result;
	}

	QModelIndex DataModel::indexOf(const Data* data, int column) const
	{
		const int row = rowOf(data);
		return row < 0 ? QModelIndex() : index(row, column);
	}

	QModelIndex DataModel::index(int row, int column, const QModelIndex& parent) const
	{
		if (parent.isValid() || row < 0 || row >= size() || column < 0 || column >= 2)
			return {};
		return createIndex(row, column);
	}

	QModelIndex DataModel::parent(const QModelIndex&) const { return {}; }

	int DataModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

	int DataModel::columnCount(const QModelIndex&) const { return 2; }

	namespace
	{
		/// A short description of the object for the tool tip: its kind and, for image sets, size and frames.
		QString describe(const Data& data)
		{
			if (const auto* set = dynamic_cast<const SharedImageSet*>(&data))
			{
				// An empty set has no first image, whose descriptor gives the size below.
				if (set->empty())
					return "empty image set";
				const auto& d = set->get(0)->descriptor();
				return QString("%1 frame(s) of %2 x %3 x %4").arg(set->size()).arg(d.width).arg(d.height).arg(d.slices);
			}
			return "data";
		}
	}

	QVariant DataModel::data(const QModelIndex& index, int role) const
	{
		// An index kept from before a removal can lie past the end.
		if (!index.isValid() || index.row() >= size())
			return {};
		const Item& item = m_items[size_t(index.row())];
		switch (role)
		{
		case Qt::DisplayRole:
		case Qt::EditRole: return QString::fromStdString(index.column() == 0 ? item.name : item.group);
		// The whole name and group, which a narrow list cuts short, and what the object is.
		case Qt::ToolTipRole:
			return QString::fromStdString(item.name) + (item.group.empty() ? QString() : " (" + QString::fromStdString(item.group) + ")") +
				   "\n" + describe(*item.data);
		case DataRole: return QVariant::fromValue(quintptr(item.data.get()));
		default: return {};
		}
	}

	QVariant DataModel::headerData(int section, Qt::Orientation orientation, int role) const
	{
		if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
			return {};
		return section == 0 ? tr("Name") : tr("Group");
	}

	bool DataModel::setData(const QModelIndex& index, const QVariant& value, int role)
	{
		if (!index.isValid() || index.column() != 0 || role != Qt::EditRole || index.row() >= size())
			return false;
		// A row without a name cannot be told from the others in the list or in a question that lists it.
		if (value.toString().trimmed().isEmpty())
			return false;
		Item& item = m_items[size_t(index.row())];
		const std::string name = uniqueName(value.toString().toStdString(), item.data.get());
		// Also reached by numbering: if this row is "Scan 2" and another is "Scan", typing "Scan"
		// gives "Scan 2" again. The edit counts as accepted, but nothing is announced.
		if (name == item.name)
			return true;
		item.name = name;
		item.data->setName(name);
		emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
		emit dataRenamed(item.data.get());
		return true;
	}

	Qt::ItemFlags DataModel::flags(const QModelIndex& index) const
	{
		if (!index.isValid())
			return Qt::NoItemFlags;
		Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
		// Matches setData, which refuses the group column.
		if (index.column() == 0)
			f |= Qt::ItemIsEditable;
		return f;
	}
}
