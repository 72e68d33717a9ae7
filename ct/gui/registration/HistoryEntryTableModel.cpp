/*
 * Presents the stored history of an X-ray registration to Qt's item views, and lets the user
 * comment on entries and return to one. Nothing is cached: calls read the registration's history
 * directly, so views must be told through reset when entries come or go. Edits pass from setData
 * into the entry itself, while a selection passes through restoreSelected to the registration's
 * loadHistory. With a null registration the table is empty and edits and restores are refused.
 */
#include "ct/gui/registration/HistoryEntryTableModel.h"

#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationHistoryEntry.h"

namespace Ostrelan::CT::internal
{
	HistoryEntryTableModel::HistoryEntryTableModel(XRay2D3DRegistrationAlgorithm* registration, QObject* parent)
		: QAbstractTableModel(parent)
		, m_alg(registration)
	{
	}

	HistoryEntryTableModel::~HistoryEntryTableModel() = default;

	int HistoryEntryTableModel::rowCount(const QModelIndex&) const { return m_alg ? int(m_alg->history().size()) : 0; }

	int HistoryEntryTableModel::columnCount(const QModelIndex&) const { return 3; }

	QVariant HistoryEntryTableModel::data(const QModelIndex& index, int role) const
	{
		// The row test also covers a null registration: rowCount is 0 then, so no row passes and
		// the history below is not touched.
		if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount() || index.column() > 2)
			return {};
		const XRay2D3DRegistrationHistoryEntry& entry = m_alg->history()[size_t(index.row())];
		switch (index.column())
		{
			case 0:
				return entry.id();
			case 1:
				return QString::fromStdString(XRay2D3DRegistrationHistoryEntry::phaseName(entry.phase()));
			default:
				return QString::fromStdString(entry.comment());
		}
	}

	QVariant HistoryEntryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
	{
		if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
			return {};
		switch (section)
		{
			case 0:
				return tr("ID");
			case 1:
				return tr("Computation Phase");
			default:
				return tr("Comment");
		}
	}

	Qt::ItemFlags HistoryEntryTableModel::flags(const QModelIndex& index) const
	{
		Qt::ItemFlags result = QAbstractTableModel::flags(index);
		if (index.isValid() && index.column() == 2)
			result |= Qt::ItemIsEditable;
		return result;
	}

	bool HistoryEntryTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
	{
		if (!index.isValid() || role != Qt::EditRole || index.column() != 2 || !m_alg)
			return false;
		if (index.row() >= int(m_alg->history().size()))
			return true;
		// The parameter announces a change only when the text differs; views are told about the edited
		// cell either way, as the model contract asks of a successful setData.
		m_alg->history()[size_t(index.row())].p_comment = value.toString().toStdString();
		emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
		return true;
	}

	void HistoryEntryTableModel::reset()
	{
		// Nothing is reloaded between the two calls because no rows are kept here; the pair makes
		// attached views discard their indexes and query the model again.
		beginResetModel();
		endResetModel();
	}

	int HistoryEntryTableModel::entryId(int row) const
	{
		if (!m_alg || row < 0 || row >= int(m_alg->history().size()))
			return -1;
		return m_alg->history()[size_t(row)].id();
	}

	bool HistoryEntryTableModel::restoreSelected(const QItemSelection& selected)
	{
		const QModelIndexList indexes = selected.indexes();
		// The count is of cells, not rows: selecting a whole row yields three indexes, one per
		// column, and restores nothing.
		if (indexes.size() != 1 || !m_alg)
			return false;
		const int row = indexes.front().row();
		if (row < 0 || row >= int(m_alg->history().size()))
			return false;
		return m_alg->loadHistory(entryId(row));
	}
}
