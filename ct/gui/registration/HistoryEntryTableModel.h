#pragma once

#include <QAbstractTableModel>
#include <QItemSelection>

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationAlgorithm;

	namespace internal
	{
		/// The stored configurations of an X-ray registration as a table: "ID", "Computation Phase" and the
		/// editable "Comment". The model keeps no rows of its own: row r is entry r of the registration's
		/// history (oldest first) at the time of the call, so the owner resets the model whenever the
		/// history changes.
		class HistoryEntryTableModel : public QAbstractTableModel
		{
			Q_OBJECT
		public:
			explicit HistoryEntryTableModel(XRay2D3DRegistrationAlgorithm* registration, QObject* parent = nullptr);
			~HistoryEntryTableModel() override;

			int rowCount(const QModelIndex& parent = QModelIndex()) const override;
			int columnCount(const QModelIndex& parent = QModelIndex()) const override;
			QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
			QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
			Qt::ItemFlags flags(const QModelIndex& index) const override;
			/// Sets the comment of the entry (column 2, edit role only); the entry announces a change only
			/// when the text differs, the model announces the edited cell.
			bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

			/// Re-reads the whole history (after it changed).
			void reset();

			/// The "id" of the entry in the row; -1 for a row without entry.
			int entryId(int row) const;
			/// What selecting in the table does: one selected cell restores its row's entry by the entry's id
			/// (not by the row); any other selection (several cells, only a deselection) does nothing.
			/// True when an entry was restored.
			bool restoreSelected(const QItemSelection& selected);

		private:
			XRay2D3DRegistrationAlgorithm* m_alg = nullptr;
		};
	}
}
