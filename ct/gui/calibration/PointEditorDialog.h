#pragma once

#include "ct/calibration/ConeBeamCalibration.h"

#include <QDialog>

#include <memory>
#include <vector>

class QDialogButtonBox;
class QHBoxLayout;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace Ostrelan::CT
{
	/// Lists the marker points of the frame on show ("Point " and the track number) and reports the one
	/// the user wants deleted; the owner deletes it and refills the list. The dialog changes no point.
	class PointEditorDialog : public QDialog
	{
		Q_OBJECT
	public:
		struct Form
		{
			QVBoxLayout* verticalLayout = nullptr;
			QListWidget* pointList = nullptr;
			QHBoxLayout* horizontalLayout = nullptr;
			QPushButton* pushButtonDelete = nullptr;
			QDialogButtonBox* buttonBox = nullptr;
		};

		explicit PointEditorDialog(QWidget* parent);
		~PointEditorDialog() override;

		/// Shows the points of a frame: one item per point, its index in the list as user data.
		void setFramePoints(int frame, const std::vector<ConeBeamCalibration::PointInfo>& points);
		/// Empties the list; the frame and the point copy stay.
		void clearPoints();

		int frame() const { return m_frame; }
		const Form& form() const { return *m_ui; }

	signals:
		void deletePoint(int frame, int idx);

	public slots:
		/// Reports the selected point, then drops the items still selected.
		void deletePoint();

	protected:
		/// Delete deletes the selected point; every other key is taken without effect, so that Escape and
		/// Enter do not close the dialog.
		void keyPressEvent(QKeyEvent* event) override;

	private:
		std::vector<ConeBeamCalibration::PointInfo> m_framePoints;
		int m_frame = 0;
		std::unique_ptr<Form> m_ui;
	};
}
