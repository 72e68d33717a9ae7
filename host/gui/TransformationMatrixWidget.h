#pragma once

#include <Eigen/Core>

#include <QMetaType>
#include <QString>
#include <QWidget>

#include <array>

class QDoubleSpinBox;
class QLabel;

namespace Ostrelan
{
	/// The 4×4 double matrix as signal and slot signatures name it.
	using mat4 = Eigen::Matrix4d;

	/// An editor of a rigid 4×4 transformation between two named coordinate frames: three translation
	/// and three Euler-angle spin boxes (degrees, the convention of `Pose::eulerToMat`) and, on request,
	/// the sixteen numbers read-only below them.
	///
	/// Conventions (how the stored matrix relates to what is shown and edited):
	/// - 0: the matrix maps coordinates of the first frame (`fromName`) into the second (`toName`);
	/// - 1: the inverse: it maps the second frame into the first.
	/// The stored matrix is given in the convention of the constructor; `setShownConvention` only changes
	/// what the spin boxes show (for a different shown convention they show the inverse), and every
	/// signal and getter speaks the constructor's convention.
	///
	/// Type flags: bit 0 shows the translation row, bit 1 the rotation row. Option flags: bit 0 shows the
	/// matrix numbers; the other bits are kept for the caller and mean nothing here.
	class TransformationMatrixWidget : public QWidget
	{
		Q_OBJECT
	public:
		TransformationMatrixWidget(const mat4& matrix, QWidget* parent, int convention, const QString& fromName,
			const QString& toName, int typeFlags, int optionFlags);
		~TransformationMatrixWidget() override;

		/// The matrix in the constructor's convention.
		const mat4& matrix() const { return m_matrix; }
		int convention() const { return m_convention; }
		int shownConvention() const { return m_shown; }
		int typeFlags() const { return m_typeFlags; }
		int optionFlags() const { return m_optionFlags; }
		const QString& fromName() const { return m_from; }
		const QString& toName() const { return m_to; }

		/// Shows the matrix in convention 0 or 1 (other values are ignored).
		void setShownConvention(int convention);
		/// Takes the matrix (constructor's convention) without emitting `matrixChanged`.
		void setMatrixSilent(const mat4& matrix);
		/// Takes the matrix and emits `matrixChanged` when it differs.
		void setMatrix(const mat4& matrix);

		/// The spin boxes: translation x, y, z (0–2), angles (3–5); object names "tx" … "rz".
		QDoubleSpinBox* spinBox(int index) const { return m_boxes[size_t(index)]; }

	signals:
		/// The user (or `setMatrix`) changed the matrix; given in the constructor's convention.
		void matrixChanged(const Ostrelan::mat4& matrix);

	private:
		void refresh();
		void onEdited();
		mat4 shown() const;

		mat4 m_matrix = mat4::Identity();
		int m_convention = 0;
		int m_shown = 0;
		int m_typeFlags = 3;
		int m_optionFlags = 0;
		QString m_from, m_to;
		std::array<QDoubleSpinBox*, 6> m_boxes{};
		QLabel* m_numbers = nullptr;
		QLabel* m_caption = nullptr;
	};
}

Q_DECLARE_METATYPE(Ostrelan::mat4)
