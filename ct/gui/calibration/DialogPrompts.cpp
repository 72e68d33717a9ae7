/*
 * Asks the user through Qt's message boxes and input dialogs, or takes the answers from a
 * replaceable source held in one process-wide variable. The message functions pack their arguments
 * into a request for ask(), and the get functions build one for answer(), opening the Qt dialog
 * only when that reports no source. Both work on a copy of the source taken under the mutex. A
 * source counts as installed once either of its two functions is set, so a half-filled one still
 * keeps every dialog closed.
 */
#include "ct/gui/calibration/DialogPrompts.h"

#include <QInputDialog>

#include <algorithm>
#include <mutex>

namespace Ostrelan::CT::Prompts
{
	namespace
	{
		std::mutex g_mutex;
		AnswerSource g_source;

		// Returns a copy so that the lock is held only while copying. A callback may therefore
		// call setAnswerSource() or another prompt without deadlocking on the non-recursive mutex,
		// and replacing the source cannot destroy a function that is still running.
		AnswerSource current()
		{
			std::lock_guard<std::mutex> lock(g_mutex);
			return g_source;
		}

		bool installed(const AnswerSource& source)
		{
			return bool(source.message) || bool(source.input);
		}

		QMessageBox::StandardButton ask(QWidget* parent, MessageRequest request)
		{
			const AnswerSource source = current();
			if (installed(source))
			{
				if (source.message)
					return source.message(request);
				if (request.defaultButton != QMessageBox::NoButton)
					return request.defaultButton;
				// A Yes/No question without a default button ends here as NoButton, because Ok is
				// not among its buttons; callers must be ready for that result.
				return request.buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::NoButton;
			}
			switch (request.kind)
			{
			case MessageKind::Information:
				return QMessageBox::information(parent, request.title, request.text, request.buttons, request.defaultButton);
			case MessageKind::Warning:
				return QMessageBox::warning(parent, request.title, request.text, request.buttons, request.defaultButton);
			case MessageKind::Critical:
				return QMessageBox::critical(parent, request.title, request.text, request.buttons, request.defaultButton);
			case MessageKind::Question:
				return QMessageBox::question(parent, request.title, request.text, request.buttons, request.defaultButton);
			}
			// Every listed kind returns from the switch, so only a value outside the enumeration
			// gets here.
			return QMessageBox::NoButton;
		}

		/// The replacement answer; the outer optional is empty when no source is installed (ask the user).
		std::optional<std::optional<QVariant>> answer(const InputRequest& request)
		{
			const AnswerSource source = current();
			if (!installed(source))
				return std::nullopt;
			// The inner type is spelled out on purpose: this is a filled outer optional holding an
			// empty answer, which means Cancel. Returning std::nullopt instead would mean "no
			// source" and open the real dialog.
			if (!source.input)
				return std::optional<QVariant>();
			return source.input(request);
		}
	}

	void setAnswerSource(AnswerSource source)
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		g_source = std::move(source);
	}

	bool hasAnswerSource()
	{
		return installed(current());
	}

	// The old source is saved in the initialiser list, before the body replaces it. Nested scopes
	// must end in reverse order: with B created inside A, B's end reinstates A's source and A's
	// end the one before it.
	ScopedAnswerSource::ScopedAnswerSource(AnswerSource source)
		: m_previous(current())
	{
		setAnswerSource(std::move(source));
	}

	ScopedAnswerSource::~ScopedAnswerSource()
	{
		setAnswerSource(std::move(m_previous));
	}

	QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
	{
		return ask(parent, {MessageKind::Information, title, text, buttons, defaultButton});
	}

	QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
	{
		return ask(parent, {MessageKind::Warning, title, text, buttons, defaultButton});
	}

	QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
	{
		return ask(parent, {MessageKind::Critical, title, text, buttons, defaultButton});
	}

	QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
		QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
	{
		return ask(parent, {MessageKind::Question, title, text, buttons, defaultButton});
	}

	std::optional<int> getInt(QWidget* parent, const QString& title, const QString& label, int value, int minimum,
		int maximum, int step)
	{
		InputRequest request;
		request.kind = InputKind::Integer;
		request.title = title;
		request.label = label;
		request.value = value;
		request.minimum = minimum;
		request.maximum = maximum;
		request.step = step;
		// Two levels are tested: the outer optional says whether a source replied at all, the
		// inner one whether it gave a value or cancelled.
		if (const auto replaced = answer(request))
		{
			if (!*replaced)
				return std::nullopt;
			bool ok = false;
			const qlonglong entered = (*replaced)->toLongLong(&ok);
			if (!ok)
				return std::nullopt;
			// Clamping happens in 64 bits, before the narrowing: an answer of 3000000000 with a
			// maximum of 2147483647 becomes 2147483647 instead of wrapping to a negative int. The
			// minimum must not exceed the maximum, as std::clamp requires.
			return int(std::clamp<qlonglong>(entered, minimum, maximum));
		}
		bool ok = false;
		const int entered = QInputDialog::getInt(parent, title, label, value, minimum, maximum, step, &ok);
		return ok ? std::optional<int>(entered) : std::nullopt;
	}

	std::optional<double> getDouble(QWidget* parent, const QString& title, const QString& label, double value,
		double minimum, double maximum, int decimals, double step)
	{
		InputRequest request;
		request.kind = InputKind::Double;
		request.title = title;
		request.label = label;
		request.value = value;
		request.minimum = minimum;
		request.maximum = maximum;
		request.decimals = decimals;
		request.step = step;
		if (const auto replaced = answer(request))
		{
			if (!*replaced)
				return std::nullopt;
			bool ok = false;
			const double entered = (*replaced)->toDouble(&ok);
			// NaN is the one value unequal to itself. It has to be caught here because std::clamp
			// would hand it back unchanged, whereas an infinity is simply clamped to the nearer
			// bound.
			if (!ok || entered != entered)
				return std::nullopt;
			return std::clamp(entered, minimum, maximum);
		}
		bool ok = false;
		const double entered = QInputDialog::getDouble(parent, title, label, value, minimum, maximum, decimals, &ok,
			Qt::WindowFlags(), step);
		return ok ? std::optional<double>(entered) : std::nullopt;
	}

	std::optional<QString> getText(QWidget* parent, const QString& title, const QString& label, const QString& text)
	{
		InputRequest request;
		request.kind = InputKind::Text;
		request.title = title;
		request.label = label;
		request.text = text;
		if (const auto replaced = answer(request))
		{
			if (!*replaced)
				return std::nullopt;
			// An empty string is still an answer, distinct from Cancel; a numeric answer is turned
			// into its text.
			return (*replaced)->toString();
		}
		bool ok = false;
		const QString entered = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
		return ok ? std::optional<QString>(entered) : std::nullopt;
	}

	std::optional<QString> getItem(QWidget* parent, const QString& title, const QString& label,
		const QStringList& items, int current, bool editable)
	{
		InputRequest request;
		request.kind = InputKind::Item;
		request.title = title;
		request.label = label;
		request.items = items;
		request.current = current;
		request.editable = editable;
		if (const auto replaced = answer(request))
		{
			if (!*replaced)
				return std::nullopt;
			const QString entered = (*replaced)->toString();
			// A fixed choice accepts only an exact, case-sensitive match with one of the items;
			// any other text is treated like Cancel.
			if (!editable && !items.contains(entered))
				return std::nullopt;
			return entered;
		}
		bool ok = false;
		const QString entered = QInputDialog::getItem(parent, title, label, items, current, editable, &ok);
		return ok ? std::optional<QString>(entered) : std::nullopt;
	}
}
