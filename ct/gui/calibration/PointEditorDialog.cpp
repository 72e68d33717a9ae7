/*
 * Builds the dialog's widgets in code and turns the user's wish to delete a point into a signal.
 * setFramePoints() stores the frame and tags each list item with its index, and the argument-free
 * deletePoint() sends both to the owner. An index refers to the list passed last, so the owner has
 * to call setFramePoints() again after changing its points.
 */
#include "ct/gui/calibration/PointEditorDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Ostrelan::CT
{
	PointEditorDialog::PointEditorDialog(QWidget* parent)
		: QDialog(parent, Qt::WindowFlags())
		, m_ui(std::make_unique<Form>())
	{
		if (objectName().isEmpty())
			setObjectName("PointEditorDialog");
		resize(379, 278);
		setWindowTitle(tr("Point Editor"));
		m_ui->verticalLayout = new QVBoxLayout(this);
		m_ui->verticalLayout->setObjectName("verticalLayout");
		m_ui->pointList = new QListWidget(this);
		m_ui->pointList->setObjectName("pointList");
		m_ui->pointList->setSelectionMode(QAbstractItemView::SingleSelection);
		m_ui->verticalLayout->addWidget(m_ui->pointList);
		// Created without a parent; addLayout() below hands it to the vertical layout. The Form's
		// pointers own nothing, as Qt's parent-child tree deletes the widgets.
		m_ui->horizontalLayout = new QHBoxLayout();
		m_ui->horizontalLayout->setObjectName("horizontalLayout");
		m_ui->pushButtonDelete = new QPushButton(this);
		m_ui->pushButtonDelete->setObjectName("pushButtonDelete");
		m_ui->pushButtonDelete->setText(tr("Delete"));
		m_ui->horizontalLayout->addWidget(m_ui->pushButtonDelete);
		m_ui->horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
		m_ui->buttonBox = new QDialogButtonBox(this);
		m_ui->buttonBox->setObjectName("buttonBox");
		m_ui->buttonBox->setOrientation(Qt::Horizontal);
		m_ui->buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
		m_ui->horizontalLayout->addWidget(m_ui->buttonBox);
		m_ui->verticalLayout->addLayout(m_ui->horizontalLayout);

		connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
		connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
		// The slot and the signal share the name deletePoint, so qOverload<>() is needed to pick
		// the one without arguments.
		connect(m_ui->pushButtonDelete, &QPushButton::clicked, this, qOverload<>(&PointEditorDialog::deletePoint));
	}

	PointEditorDialog::~PointEditorDialog() = default;

	void PointEditorDialog::setFramePoints(int frame, const std::vector<ConeBeamCalibration::PointInfo>& points)
	{
		m_frame = frame;
		m_framePoints = points;
		m_ui->pointList->clear();
		for (size_t i = 0; i < m_framePoints.size(); ++i)
		{
			// The label shows the track number counted from 1, while the user data holds the
			// position in the list: tracks 2 and 5 appear as "Point 3" and "Point 6" with indices
			// 0 and 1.
			auto* item = new QListWidgetItem(tr("Point ") + QString::number(qint64(m_framePoints[i].trackId) + 1));
			item->setData(Qt::UserRole, int(i));
			m_ui->pointList->addItem(item);
		}
	}

	void PointEditorDialog::clearPoints()
	{
		// With no item left to select, deletePoint() sends nothing until the next
		// setFramePoints().
		m_ui->pointList->clear();
	}

	void PointEditorDialog::deletePoint()
	{
		const QList<QListWidgetItem*> selected = m_ui->pointList->selectedItems();
		if (selected.isEmpty())
			return;
		// The indices are read first: the owner's answer to the first request refills the list.
		std::vector<int> indices;
		for (QListWidgetItem* item : selected)
			indices.push_back(item->data(Qt::UserRole).toInt());
		// Copied for the same reason as the indices: a slot run by the signal may call
		// setFramePoints() and change m_frame.
		const int frame = m_frame;
		for (int idx : indices)
			emit deletePoint(frame, idx);
		// The owner usually refilled the list meanwhile; whatever is still selected goes.
		qDeleteAll(m_ui->pointList->selectedItems());
	}

	void PointEditorDialog::keyPressEvent(QKeyEvent* event)
	{
		if (event->key() == Qt::Key_Delete)
			deletePoint();
		event->accept();
	}
}
