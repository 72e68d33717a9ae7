/*
 * Edits a 4×4 matrix through six spin boxes. The stored matrix keeps the constructor's convention;
 * it is inverted on the way to the boxes, and again on the way back, when the shown convention
 * differs. The setters change the stored state and then call refresh, which rewrites caption,
 * boxes and numbers from it, while a box edit rebuilds the matrix from all six values.
 */
#include "host/gui/TransformationMatrixWidget.h"

#include "host/gui/QtHelpers.h"
#include "host/lib/Pose.h"

#include <Eigen/LU>

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>

namespace Ostrelan
{
	// Any convention but 1 counts as 0. The shown convention starts equal to it, so nothing is
	// inverted until setShownConvention picks the other one.
	TransformationMatrixWidget::TransformationMatrixWidget(const mat4& matrix, QWidget* parent, int convention,
		const QString& fromName, const QString& toName, int typeFlags, int optionFlags)
		: QWidget(parent)
		, m_matrix(matrix)
		, m_convention(convention == 1 ? 1 : 0)
		, m_shown(m_convention)
		, m_typeFlags(typeFlags)
		, m_optionFlags(optionFlags)
		, m_from(fromName)
		, m_to(toName)
	{
		qRegisterMetaType<Ostrelan::mat4>("mat4");
		qRegisterMetaType<Ostrelan::mat4>("Ostrelan::mat4");
		auto* grid = new QGridLayout(this);
		grid->setContentsMargins(0, 0, 0, 0);
		m_caption = new QLabel(this);
		m_caption->setObjectName("caption");
		grid->addWidget(m_caption, 0, 0, 1, 4);
		const char* names[6] = {"tx", "ty", "tz", "rx", "ry", "rz"};
		const QString rows[2] = {tr("Translation:"), tr("Rotation:")};
		for (int row = 0; row < 2; ++row)
		{
			auto* label = new QLabel(rows[row], this);
			grid->addWidget(label, row + 1, 0);
			const bool shownRow = (m_typeFlags >> row) & 1;
			label->setVisible(shownRow);
			for (int c = 0; c < 3; ++c)
			{
				const int i = row * 3 + c;
				auto* box = new QDoubleSpinBox(this);
				box->setObjectName(names[i]);
				box->setDecimals(row == 0 ? 2 : 3);
				box->setRange(row == 0 ? -99999.99 : -360.0, row == 0 ? 99999.99 : 360.0);
				box->setSuffix(row == 0 ? " mm" : QString::fromUtf8(" °"));
				// Without this, valueChanged would fire while a number is being typed, and refresh
				// would rewrite the box under the user's hands.
				box->setKeyboardTracking(false);
				box->setVisible(shownRow);
				grid->addWidget(box, row + 1, c + 1);
				connect(box, &QDoubleSpinBox::valueChanged, this, [this] { onEdited(); });
				m_boxes[size_t(i)] = box;
			}
		}
		m_numbers = new QLabel(this);
		m_numbers->setObjectName("numbers");
		m_numbers->setTextInteractionFlags(Qt::TextSelectableByMouse);
		m_numbers->setVisible(m_optionFlags & 1);
		grid->addWidget(m_numbers, 3, 0, 1, 4);
		refresh();
	}

	TransformationMatrixWidget::~TransformationMatrixWidget() = default;

	mat4 TransformationMatrixWidget::shown() const
	{
		return m_shown == m_convention ? m_matrix : mat4(m_matrix.inverse());
	}

	void TransformationMatrixWidget::setShownConvention(int convention)
	{
		if (convention != 0 && convention != 1)
			return;
		m_shown = convention;
		refresh();
	}

	void TransformationMatrixWidget::setMatrixSilent(const mat4& matrix)
	{
		m_matrix = matrix;
		refresh();
	}

	void TransformationMatrixWidget::setMatrix(const mat4& matrix)
	{
		// The comparison is exact. An equal matrix ends here, so two widgets that pass changes to
		// each other do not loop.
		if (matrix == m_matrix)
			return;
		setMatrixSilent(matrix);
		emit matrixChanged(m_matrix);
	}

	void TransformationMatrixWidget::refresh()
	{
		const mat4 m = shown();
		Eigen::Vector3d t, angles;
		Pose::matToEuler(m, t, angles);
		for (int i = 0; i < 3; ++i)
		{
			// The boxes must change without valueChanged, or onEdited would read a half-updated
			// set and overwrite m_matrix.
			QtHelpers::setSilent(m_boxes[size_t(i)], t[i]);
			QtHelpers::setSilent(m_boxes[size_t(i + 3)], angles[i]);
		}
		const bool forward = m_shown == 0;
		m_caption->setText(tr("%1 to %2").arg(forward ? m_from : m_to, forward ? m_to : m_from));
		QString text;
		for (int r = 0; r < 4; ++r)
		{
			for (int c = 0; c < 4; ++c)
				text += QString::number(m(r, c), 'f', 4) + (c < 3 ? "  " : "");
			if (r < 3)
				text += "\n";
		}
		m_numbers->setText(text);
	}

	void TransformationMatrixWidget::onEdited()
	{
		Eigen::Vector3d t, angles;
		// Hidden rows are read too; refresh keeps them filled, so an edit of the rotation row
		// retains the translation the boxes hold.
		for (int i = 0; i < 3; ++i)
		{
			t[i] = m_boxes[size_t(i)]->value();
			angles[i] = m_boxes[size_t(i + 3)]->value();
		}
		const mat4 edited = Pose::eulerToMat(t, angles);
		m_matrix = m_shown == m_convention ? edited : mat4(edited.inverse());
		// Redrawn before the signal, so slots find boxes and matrix in step.
		refresh();
		emit matrixChanged(m_matrix);
	}
}
