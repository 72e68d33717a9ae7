#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

class QWidget;

/// Questions the plug-in's panels put to the user: message boxes and the small input dialogs. Every call
/// goes through one replaceable answer source, so that tests (and scripted runs) answer them without a
/// modal dialog ever opening. File and folder choices are not here: they are the host's
/// `QtHelpers::getOpenFilename`, `getSaveFilename` and `getExistingDirectory`, answered in tests through
/// `QtHelpers::setDialogAnswerSource`.
namespace Ostrelan::CT::Prompts
{
	enum class MessageKind
	{
		Information,
		Warning,
		Critical,
		Question
	};

	/// What a message box would show.
	struct MessageRequest
	{
		MessageKind kind = MessageKind::Information;
		QString title;
		QString text;
		QMessageBox::StandardButtons buttons = QMessageBox::Ok;
		QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
	};

	enum class InputKind
	{
		Integer,
		Double,
		Text,
		Item
	};

	/// What an input dialog would ask. Only the fields of its kind are used: value/minimum/maximum/step
	/// for numbers (decimals for doubles), text for text, items/current/editable for a choice of items.
	struct InputRequest
	{
		InputKind kind = InputKind::Integer;
		QString title;
		QString label;
		double value = 0.0;
		double minimum = 0.0;
		double maximum = 0.0;
		double step = 1.0;
		int decimals = 1;
		QString text;
		QStringList items;
		int current = 0;
		bool editable = false;
	};

	/// Replacement answers. `message` gives the button pressed; `input` gives the entered value (an int,
	/// a double or a string, converted as the asking function needs) or no value for Cancel. A source
	/// installed without one of the two functions answers that kind with the default button (or Ok) and
	/// with Cancel respectively.
	struct AnswerSource
	{
		std::function<QMessageBox::StandardButton(const MessageRequest&)> message;
		std::function<std::optional<QVariant>(const InputRequest&)> input;
	};

	/// Installs the answer source; an empty source (both functions empty) restores the real dialogs.
	void setAnswerSource(AnswerSource source);
	/// True while an answer source is installed.
	bool hasAnswerSource();

	/// Installs an answer source for its lifetime and restores the previous one afterwards.
	class ScopedAnswerSource
	{
	public:
		explicit ScopedAnswerSource(AnswerSource source);
		~ScopedAnswerSource();
		ScopedAnswerSource(const ScopedAnswerSource&) = delete;
		ScopedAnswerSource& operator=(const ScopedAnswerSource&) = delete;

	private:
		AnswerSource m_previous;
	};

	/// Message boxes; the result is the button pressed.
	QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons = QMessageBox::Ok,
		QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
	QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons = QMessageBox::Ok,
		QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
	QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons = QMessageBox::Ok,
		QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
	QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
		QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

	/// Input dialogs; no value when the user cancels. Answers outside the range are clamped into it.
	std::optional<int> getInt(QWidget* parent, const QString& title, const QString& label, int value = 0,
		int minimum = -2147483647, int maximum = 2147483647, int step = 1);
	std::optional<double> getDouble(QWidget* parent, const QString& title, const QString& label,
		double value = 0.0, double minimum = -2147483647.0, double maximum = 2147483647.0, int decimals = 1,
		double step = 1.0);
	std::optional<QString> getText(QWidget* parent, const QString& title, const QString& label,
		const QString& text = QString());
	/// An editable choice may answer a text that is not one of the items.
	std::optional<QString> getItem(QWidget* parent, const QString& title, const QString& label,
		const QStringList& items, int current = 0, bool editable = true);
}
