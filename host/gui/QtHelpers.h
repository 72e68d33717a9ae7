#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

class QAbstractSpinBox;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QPainter;
class QRect;
class QSpinBox;
class QWidget;

namespace Ostrelan::QtHelpers
{
	/// Set a widget's value without any of its signals: panels copy an algorithm's values into their
	/// widgets this way, so that the widgets' change slots do not write them back.
	void setSilent(QSpinBox* box, int value);
	void setSilent(QDoubleSpinBox* box, double value);
	void setSilent(QCheckBox* box, bool checked);
	/// Selects the entry at the index (−1: none).
	void setSilent(QComboBox* box, int index);
	/// Selects the entry with the text; an unknown text leaves the selection.
	void setSilent(QComboBox* box, const QString& text);
	void setSilent(QLineEdit* edit, const QString& text);

	/// Calls `report` with the typed text (without prefix and suffix) when Return is pressed in the box, or
	/// the box loses the focus, while it holds a text it cannot take, such as a count of 0 under a lowest
	/// value of 1: Qt keeps such a text while it is typed and then puts the old value back without a word.
	/// The call comes from the event loop, after the box has done so. A second call replaces the report.
	void onRefusedText(QAbstractSpinBox* box, std::function<void(const QString&)> report);

	enum class DialogKind
	{
		OpenFile,
		SaveFile,
		Directory
	};

	/// What a file dialog would be asked: its kind, caption, the folder or file it starts at (the last
	/// choice under the key) and the name filter.
	struct DialogRequest
	{
		DialogKind kind = DialogKind::OpenFile;
		QString caption;
		QString key;
		QString start;
		QString filter;
	};

	/// Answers dialogs in place of the native ones; an empty text is a cancel.
	using DialogAnswerSource = std::function<QString(const DialogRequest&)>;

	/// Installs the answer source (an empty function restores the native dialogs). Tests install one so
	/// that no dialog ever opens.
	void setDialogAnswerSource(DialogAnswerSource source);

	/// The file (or folder) the user chose; "" on cancel. A choice is remembered in QSettings under
	/// `key` and is where the next dialog of the same key starts; a cancel keeps the remembered choice.
	QString getOpenFilename(QWidget* parent, const QString& caption, const QString& key, const QString& filter = "");
	QString getSaveFilename(QWidget* parent, const QString& caption, const QString& key, const QString& filter = "");
	QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& key);

	/// The last choice remembered under the key, "" when there is none.
	QString lastChoice(const QString& key);

	/// An icon drawn in code at 16, 24, 32, 48 and 64 pixels: "ButtonReload", "ButtonClear",
	/// "MeshTranslate", "MeshRotate", "IconRemove"; an unknown name gives a null icon.
	QIcon generateMultiSizeIcon(const QString& name);

	/// Draws a view's caption (a slice number, a frame number) in the top-left corner of the rectangle:
	/// light yellow over a dark shadow, readable over bright and dark pixels alike.
	void drawCaption(QPainter& painter, const QRect& rect, const QString& text);
}
