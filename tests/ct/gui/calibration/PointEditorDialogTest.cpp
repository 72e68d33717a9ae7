// The point editor lists the points of a frame and reports the one to delete; it deletes nothing
// itself and keys other than Delete never close it.

#include "ct/gui/calibration/PointEditorDialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// Builds one point per id, in the order given. Centres are 10 apart in x (0, 10, 20 for three
	// ids), so points stay distinct even where ids repeat; only the track ids vary by caller.
	std::vector<ConeBeamCalibration::PointInfo> pointsWithIds(const std::vector<int>& ids)
	{
		std::vector<ConeBeamCalibration::PointInfo> points;
		for (size_t i = 0; i < ids.size(); ++i)
		{
			ConeBeamCalibration::PointInfo p;
			p.center = Eigen::Vector2d(10.0 * i, 5.0);
			p.radius = 3.0;
			p.trackId = ids[i];
			points.push_back(p);
		}
		return points;
	}

	QStringList texts(const QListWidget* list)
	{
		QStringList result;
		for (int i = 0; i < list->count(); ++i)
			result << list->item(i)->text();
		return result;
	}

	// Reads the number stored with each row under Qt::UserRole, which the test compares separately
	// from the visible text because the two differ.
	QList<int> data(const QListWidget* list)
	{
		QList<int> result;
		for (int i = 0; i < list->count(); ++i)
			result << list->item(i)->data(Qt::UserRole).toInt();
		return result;
	}
}

TEST(PointEditorDialog, FormItemsAndDeleteReportsTheSelectedPoint)
{
	// The parent is declared first so that the dialog is destroyed before it; in the other order
	// the parent would try to delete a child living on the stack.
	QWidget parent;
	PointEditorDialog dialog(&parent);
	EXPECT_EQ(dialog.objectName(), "PointEditorDialog");
	EXPECT_EQ(dialog.windowTitle(), "Point Editor");
	EXPECT_EQ(dialog.size(), QSize(379, 278));
	auto* list = dialog.findChild<QListWidget*>("pointList");
	auto* remove = dialog.findChild<QPushButton*>("pushButtonDelete");
	auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
	ASSERT_TRUE(list && remove && buttons);
	EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
	EXPECT_EQ(remove->text(), "Delete");
	EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

	// The text shows the track id plus one, so -1, 0 and 4 read 0, 1 and 5, while the stored data
	// is the position in the frame's list: 0, 1, 2.
	dialog.setFramePoints(7, pointsWithIds({-1, 0, 4}));
	EXPECT_EQ(texts(list), QStringList({"Point 0", "Point 1", "Point 5"}));
	EXPECT_EQ(data(list), QList<int>({0, 1, 2}));

	// The owner deletes the point and refills the list, as the panel does.
	std::vector<ConeBeamCalibration::PointInfo> held = pointsWithIds({-1, 0, 4});
	QSignalSpy spy(&dialog, qOverload<int, int>(&PointEditorDialog::deletePoint));
	// The slot runs directly inside the emit, so the list is already refilled when the simulated
	// key press or click returns.
	QObject::connect(&dialog, qOverload<int, int>(&PointEditorDialog::deletePoint), &dialog, [&](int frame, int idx) {
		held.erase(held.begin() + idx);
		dialog.setFramePoints(frame, held);
	});
	dialog.show();
	list->setCurrentRow(1);
	list->setFocus();
	QTest::keyClick(list, Qt::Key_Delete);
	ASSERT_EQ(spy.count(), 1);
	EXPECT_EQ(spy.at(0).at(0).toInt(), 7);
	EXPECT_EQ(spy.at(0).at(1).toInt(), 1);
	EXPECT_EQ(texts(list), QStringList({"Point 0", "Point 5"}));
	// "Point 5" moved from index 2 to 1 with the refill; a stale index would erase the wrong
	// element of `held` next time.
	EXPECT_EQ(data(list), QList<int>({0, 1}));

	// The button does the same; with nothing selected, nothing is reported.
	list->clearSelection();
	QTest::mouseClick(remove, Qt::LeftButton);
	EXPECT_EQ(spy.count(), 1);
	// In single-selection mode, making a row current also selects it, so the button has something
	// to report again.
	list->setCurrentRow(0);
	QTest::mouseClick(remove, Qt::LeftButton);
	ASSERT_EQ(spy.count(), 2);
	EXPECT_EQ(spy.at(1).at(1).toInt(), 0);
	EXPECT_EQ(texts(list), QStringList({"Point 5"}));

	// After clearPoints the list is empty and Delete reports nothing.
	dialog.clearPoints();
	EXPECT_EQ(list->count(), 0);
	QTest::keyClick(&dialog, Qt::Key_Delete);
	EXPECT_EQ(spy.count(), 2);
	// Clearing the points keeps the frame number last set.
	EXPECT_EQ(dialog.frame(), 7);
}

// QDialog by default rejects on Escape and lets Enter press the default button, so both keys need
// checking while the dialog is visible.
TEST(PointEditorDialog, EscapeAndEnterKeepItOpenCancelClosesIt)
{
	QWidget parent;
	PointEditorDialog dialog(&parent);
	dialog.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
	QTest::keyClick(&dialog, Qt::Key_Escape);
	EXPECT_TRUE(dialog.isVisible());
	QTest::keyClick(&dialog, Qt::Key_Return);
	EXPECT_TRUE(dialog.isVisible());
	auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
	QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
	EXPECT_FALSE(dialog.isVisible());
	EXPECT_EQ(dialog.result(), QDialog::Rejected);
	// Closing only hides the dialog, so it can be shown again and `buttons` stays valid.
	dialog.show();
	QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
	EXPECT_FALSE(dialog.isVisible());
	EXPECT_EQ(dialog.result(), QDialog::Accepted);
}
