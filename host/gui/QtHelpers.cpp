/*
 * Helpers shared by the panels: setting widget values without signals, reporting refused spin box
 * text, asking for paths, and drawing icons and captions. A path request starts from the choice
 * stored under its key, goes to an installed answer source or else to a Qt dialog, and a non-empty
 * answer is stored as the next start. The answer source is global state guarded by a mutex. The
 * widget, dialog and painting helpers use Qt GUI classes and so belong on the GUI thread.
 */
#include "host/gui/QtHelpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSettings>
#include <QSignalBlocker>
#include <QKeyEvent>
#include <QSpinBox>
#include <QTimer>

#include <cmath>
#include <mutex>
#include <numbers>

namespace Ostrelan::QtHelpers
{
	void setSilent(QSpinBox* box, int value)
	{
		// Keeps valueChanged from reaching slots that would take the update for a user's edit. The
		// blocker restores the previous blocking state when it goes out of scope, so a box that
		// was already blocked stays blocked.
		const QSignalBlocker blocker(box);
		box->setValue(value);
	}

	void setSilent(QDoubleSpinBox* box, double value)
	{
		const QSignalBlocker blocker(box);
		box->setValue(value);
	}

	namespace
	{
		// Watches a spin box for the end of typing (focus loss, Return or Enter) and reports text
		// the box can't accept. It is a child of the box and is deleted with it.
		class RefusedTextFilter : public QObject
		{
		public:
			RefusedTextFilter(QAbstractSpinBox* box, std::function<void(const QString&)> report)
				: QObject(box)
				, m_report(std::move(report))
			{
				setObjectName(kName);
			}
			static constexpr const char* kName = "refusedTextReport";
			std::function<void(const QString&)> m_report;

		protected:
			bool eventFilter(QObject* watched, QEvent* event) override
			{
				const bool finished =
					event->type() == QEvent::FocusOut ||
					(event->type() == QEvent::KeyPress && (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
															  static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter));
				// Null while the box is being destroyed (a focus change on the way).
				auto* box = qobject_cast<QAbstractSpinBox*>(watched);
				// The filter runs before the box handles the event, so the typed text is still
				// there to be judged. Acceptable input and an empty report function are passed
				// over.
				if (!finished || !box || box->hasAcceptableInput() || !m_report)
					return false;
				QString typed;
				if (auto* i = qobject_cast<QSpinBox*>(box))
					typed = i->cleanText();
				else if (auto* d = qobject_cast<QDoubleSpinBox*>(box))
					typed = d->cleanText();
				else
					typed = box->text();
				typed = typed.trimmed();
				if (!typed.isEmpty())
					QTimer::singleShot(0, this, [this, typed]() { m_report(typed); });
				// Never consumes the event: the box must still do its own correction.
				return false;
			}
		};
	}

	void onRefusedText(QAbstractSpinBox* box, std::function<void(const QString&)> report)
	{
		// A second call swaps the function instead of adding a filter, which would report the same
		// text twice. The object name identifies the filter, since the class has no Q_OBJECT and
		// shares QObject's meta-object.
		if (auto* existing = box->findChild<RefusedTextFilter*>(RefusedTextFilter::kName, Qt::FindDirectChildrenOnly))
		{
			existing->m_report = std::move(report);
			return;
		}
		box->installEventFilter(new RefusedTextFilter(box, std::move(report)));
	}

	void setSilent(QCheckBox* box, bool checked)
	{
		const QSignalBlocker blocker(box);
		box->setChecked(checked);
	}

	void setSilent(QComboBox* box, int index)
	{
		const QSignalBlocker blocker(box);
		box->setCurrentIndex(index);
	}

	void setSilent(QComboBox* box, const QString& text)
	{
		// A text that is not in the list leaves the current choice as it was.
		const int index = box->findText(text);
		if (index >= 0)
			setSilent(box, index);
	}

	void setSilent(QLineEdit* edit, const QString& text)
	{
		const QSignalBlocker blocker(edit);
		edit->setText(text);
	}

	namespace
	{
		std::mutex g_sourceMutex;
		DialogAnswerSource g_source;

		QString ask(QWidget* parent, const DialogRequest& request)
		{
			// Copied under the lock but called after its release, so a source may itself call
			// setDialogAnswerSource without deadlock, and a slow answer blocks nobody else.
			DialogAnswerSource source;
			{
				std::lock_guard<std::mutex> lock(g_sourceMutex);
				source = g_source;
			}
			if (source)
				return source(request);
			switch (request.kind)
			{
			case DialogKind::OpenFile:
				return QFileDialog::getOpenFileName(parent, request.caption, request.start, request.filter);
			case DialogKind::SaveFile:
				return QFileDialog::getSaveFileName(parent, request.caption, request.start, request.filter);
			case DialogKind::Directory: return QFileDialog::getExistingDirectory(parent, request.caption, request.start);
			}
			return {};
		}

		QString choose(QWidget* parent, DialogKind kind, const QString& caption, const QString& key, const QString& filter)
		{
			const QString start = lastChoice(key);
			const QString answer = ask(parent, DialogRequest{kind, caption, key, start, filter});
			// An empty answer means cancelled; returning here keeps the stored choice.
			if (answer.isEmpty())
				return {};
			if (!key.isEmpty())
			{
				QSettings settings;
				// The full path is stored, so the next dialog starts from the chosen file or
				// directory itself.
				settings.setValue(key, answer);
			}
			return answer;
		}
	}

	void setDialogAnswerSource(DialogAnswerSource source)
	{
		std::lock_guard<std::mutex> lock(g_sourceMutex);
		g_source = std::move(source);
	}

	QString lastChoice(const QString& key)
	{
		// An empty key means that nothing is remembered: it is neither read here nor written by
		// `choose`.
		if (key.isEmpty())
			return {};
		return QSettings().value(key).toString();
	}

	QString getOpenFilename(QWidget* parent, const QString& caption, const QString& key, const QString& filter)
	{
		return choose(parent, DialogKind::OpenFile, caption, key, filter);
	}

	QString getSaveFilename(QWidget* parent, const QString& caption, const QString& key, const QString& filter)
	{
		return choose(parent, DialogKind::SaveFile, caption, key, filter);
	}

	QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& key)
	{
		return choose(parent, DialogKind::Directory, caption, key, {});
	}

	namespace
	{
		/// Draws one stand-in icon on a square of side s; false for an unknown name.
		bool drawIcon(const QString& name, QPainter& p, double s)
		{
			p.setRenderHint(QPainter::Antialiasing);
			QPen pen(QColor(40, 40, 40));
			// The pen scales with the icon, 1.6 wide at 16 pixels and 6.4 at 64, and never gets
			// thinner than 1.5.
			pen.setWidthF(std::max(1.5, s / 10.0));
			pen.setCapStyle(Qt::RoundCap);
			p.setPen(pen);
			const QRectF box(s * 0.15, s * 0.15, s * 0.7, s * 0.7);
			// Draws two strokes back from the tip, half a radian to either side of the pointing
			// direction. Angles are in painter coordinates, where y grows downwards, so a positive
			// angle turns clockwise.
			const auto arrowHead = [&](QPointF tip, double angle) {
				const double a = s * 0.2;
				for (double side : {-0.5, 0.5})
					p.drawLine(tip, tip - QPointF(a * std::cos(angle + side), a * std::sin(angle + side)));
			};
			if (name == "ButtonReload")
			{
				// A circular arrow.
				p.drawArc(box, 60 * 16, 300 * 16);
				// The tip sits where the arc starts, at 60 degrees. QPainter counts arc angles in
				// sixteenths of a degree, counter-clockwise, hence the minus for y. For s = 100
				// the box spans 15 to 85 and the tip is at about (67.5, 19.7).
				const QPointF tip(box.center().x() + box.width() / 2 * std::cos(std::numbers::pi / 3),
								  box.center().y() - box.height() / 2 * std::sin(std::numbers::pi / 3));
				arrowHead(tip, -std::numbers::pi / 6);
			}
			else if (name == "ButtonClear")
			{
				// A crossed-out square.
				p.drawRect(box);
				p.drawLine(box.topLeft(), box.bottomRight());
				p.drawLine(box.topRight(), box.bottomLeft());
			}
			else if (name == "MeshTranslate")
			{
				// Four arrows out of the centre.
				const QPointF c = box.center();
				for (int k = 0; k < 4; ++k)
				{
					// k = 0 to 3 points right, down, left and up.
					const double angle = k * std::numbers::pi / 2;
					const QPointF tip = c + QPointF(std::cos(angle), std::sin(angle)) * (s * 0.38);
					p.drawLine(c, tip);
					arrowHead(tip, angle);
				}
			}
			else if (name == "MeshRotate")
			{
				// Two opposite arcs with arrow heads.
				p.drawArc(box, 20 * 16, 140 * 16);
				p.drawArc(box, 200 * 16, 140 * 16);
				const double r = box.width() / 2;
				// Pi / 9 is 20 degrees, the start of the first arc; the second head is the same
				// point mirrored through the centre, at 200 degrees.
				arrowHead(box.center() + QPointF(r * std::cos(std::numbers::pi / 9), -r * std::sin(std::numbers::pi / 9)), -std::numbers::pi / 2 + 0.3);
				arrowHead(box.center() + QPointF(-r * std::cos(std::numbers::pi / 9), r * std::sin(std::numbers::pi / 9)), std::numbers::pi / 2 + 0.3);
			}
			else if (name == "IconRemove")
			{
				// A red minus in a circle.
				QPen red = pen;
				red.setColor(QColor(200, 30, 30));
				p.setPen(red);
				p.drawEllipse(box);
				p.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.7, s * 0.5));
			}
			else
				return false;
			return true;
		}
	}

	QIcon generateMultiSizeIcon(const QString& name)
	{
		QIcon icon;
		// Each size is drawn afresh rather than scaled, so lines keep their proportions and stay
		// sharp.
		for (int size : {16, 24, 32, 48, 64})
		{
			QPixmap pixmap(size, size);
			pixmap.fill(Qt::transparent);
			QPainter painter(&pixmap);
			const bool known = drawIcon(name, painter, size);
			// The painter must let go of the pixmap before it is copied into the icon or destroyed
			// by the return below.
			painter.end();
			// An unknown name fails at the first size already, so the result is a null icon and
			// never a partly filled one.
			if (!known)
				return {};
			icon.addPixmap(pixmap);
		}
		return icon;
	}

	void drawCaption(QPainter& painter, const QRect& rect, const QString& text)
	{
		if (text.isEmpty())
			return;
		// A dark shadow keeps the text readable over bright pixels.
		painter.setPen(QColor(0, 0, 0));
		// The same rectangle as for the coloured text, moved one pixel right and down. Both have
		// equal size, so the shadow lines up with the text drawn over it.
		painter.drawText(rect.adjusted(7, 5, -5, -3), Qt::AlignLeft | Qt::AlignTop, text);
		painter.setPen(QColor(255, 220, 120));
		painter.drawText(rect.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignTop, text);
	}
}
