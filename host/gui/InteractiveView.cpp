#include "host/gui/InteractiveView.h"

#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlView.h"
#include "host/gui/GuiThread.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/Interaction.h"
#include "host/gui/ViewEvent.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	namespace
	{
		/// The keys that browse a view (Page Up/Down and the arrows step its slice or frame): a number box or
		/// drop-down would take them as well and change a setting the user is not looking at.
		bool isBrowsingKey(int key)
		{
			return key == Qt::Key_PageUp || key == Qt::Key_PageDown || key == Qt::Key_Up || key == Qt::Key_Down ||
				   key == Qt::Key_Left || key == Qt::Key_Right;
		}

		/// Left and Right move the text cursor of a field being typed into (a number box's too): there they
		/// change nothing behind the user's back and stay with the field.
		bool keepsCaretKeys(const QWidget* focus, int key)
		{
			if (key != Qt::Key_Left && key != Qt::Key_Right)
				return false;
			for (const QWidget* w = focus; w; w = w->parentWidget())
				if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
					qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w))
					return true;
			return false;
		}

		/// The browsing keys step the slice or frame of the view under the pointer whichever widget has the
		/// focus: a field clicked into before keeps its focus and its other keys, but would otherwise take
		/// them. Other keys stay with the focus, so typing into a field works wherever the pointer rests.
		class BrowsingKeysToViewUnderPointer : public QObject
		{
		public:
			using QObject::QObject;

			static void installOnce()
			{
				static QPointer<BrowsingKeysToViewUnderPointer> filter;
				if (!filter && qApp)
				{
					filter = new BrowsingKeysToViewUnderPointer(qApp);
					qApp->installEventFilter(filter);
				}
			}

		protected:
			bool eventFilter(QObject* receiver, QEvent* event) override
			{
				if (event->type() != QEvent::KeyPress)
					return false;
				auto* key = static_cast<QKeyEvent*>(event);
				if (!isBrowsingKey(key->key()) || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
					return false;
				auto* focus = qobject_cast<QWidget*>(receiver);
				// A menu, a dialog or another window in front keeps its keys; so do the view's parents, to
				// which a view that does not use a key sent here passes it on.
				if (!focus || m_sending || QApplication::activePopupWidget() || QApplication::activeModalWidget() ||
					keepsCaretKeys(focus, key->key()))
					return false;
				InteractiveView* view = nullptr;
				for (QWidget* w = QApplication::widgetAt(QCursor::pos()); w && !view; w = w->parentWidget())
					view = qobject_cast<InteractiveView*>(w);
				if (!view || view == focus || view->isAncestorOf(focus) || view->window() != focus->window() || !view->isEnabled())
					return false;
				// The view takes the key or lets it go; either way no field behind the user's back does.
				m_sending = true;
				QApplication::sendEvent(view, key);
				m_sending = false;
				return true;
			}

		private:
			bool m_sending = false;
		};
	}

	InteractiveView::InteractiveView(std::unique_ptr<GlView> view, QWidget* parent)
		: QWidget(parent)
		, m_view(std::move(view))
		, m_target(std::make_unique<GlRenderTarget>())
	{
		setAttribute(Qt::WA_OpaquePaintEvent);
		setMinimumSize(0, 0);
		setFocusPolicy(Qt::ClickFocus);
		BrowsingKeysToViewUnderPointer::installOnce();
	}

	InteractiveView::~InteractiveView()
	{
		m_interactions.clear();
	}

	void InteractiveView::setInteractions(std::vector<std::unique_ptr<Interaction>> interactions)
	{
		m_interactions = std::move(interactions);
	}

	void InteractiveView::addInteraction(std::unique_ptr<Interaction> interaction, int index)
	{
		if (!interaction)
			return;
		if (index < 0 || index >= int(m_interactions.size()))
			m_interactions.push_back(std::move(interaction));
		else
			m_interactions.insert(m_interactions.begin() + index, std::move(interaction));
	}

	std::unique_ptr<Interaction> InteractiveView::takeInteraction(Interaction* interaction)
	{
		for (auto it = m_interactions.begin(); it != m_interactions.end(); ++it)
			if (it->get() == interaction)
			{
				std::unique_ptr<Interaction> taken = std::move(*it);
				m_interactions.erase(it);
				return taken;
			}
		return nullptr;
	}

	std::vector<Interaction*> InteractiveView::interactions() const
	{
		std::vector<Interaction*> list;
		for (const auto& i : m_interactions)
			list.push_back(i.get());
		return list;
	}

	void InteractiveView::addOverlay(InteractiveOverlay* overlay)
	{
		if (overlay && std::find(m_overlays.begin(), m_overlays.end(), overlay) == m_overlays.end())
			m_overlays.push_back(overlay);
		QWidget::update();
	}

	void InteractiveView::removeOverlay(InteractiveOverlay* overlay)
	{
		m_overlays.erase(std::remove(m_overlays.begin(), m_overlays.end(), overlay), m_overlays.end());
		QWidget::update();
	}

	void InteractiveView::prepareEvent(ViewEvent& event, const QPointF& widgetPos)
	{
		const qreal ratio = devicePixelRatioF();
		const int w = int(width() * ratio), h = int(height() * ratio);
		event.widgetView = this;
		event.view = m_view.get();
		event.widget = Eigen::Vector2i(int(std::floor(widgetPos.x())), int(std::floor(widgetPos.y())));
		// The centre of the pointer's pixel, in GL window coordinates (origin bottom left).
		event.window = Eigen::Vector2d((widgetPos.x() + 0.5) * ratio, h - (widgetPos.y() + 0.5) * ratio);
		if (m_view)
		{
			m_view->resize(w, h);
			m_view->setScaleFactors(ratio, m_view->zoom());
			m_view->updateViewState();
			event.state = m_view->viewState();
		}
	}

	bool InteractiveView::dispatch(ViewEvent& event)
	{
		bool taken = false;
		if (m_view)
		{
			const std::vector<GlObject*> objects = m_view->objects();
			for (auto it = objects.rbegin(); it != objects.rend() && !taken; ++it)
			{
				auto* interactive = dynamic_cast<InteractiveObject*>(*it);
				if (!interactive || !interactive->manipulator() || !m_view->hasObject(interactive))
					continue;
				if (!interactive->visible() && !interactive->alwaysVisible())
					continue;
				taken = interactive->manipulator()->handleEvent(event) || event.accepted;
			}
		}
		for (std::size_t i = 0; i < m_interactions.size() && !taken; ++i)
			taken = m_interactions[i]->handleEvent(event) || event.accepted;
		if (taken)
			requestUpdate();
		return taken;
	}

	void InteractiveView::mouseEvent(QMouseEvent* qt, int type)
	{
		ViewEvent event;
		event.type = ViewEvent::Type(type);
		prepareEvent(event, qt->position());
		event.global = Eigen::Vector2i(int(qt->globalPosition().x()), int(qt->globalPosition().y()));
		event.button = int(qt->button());
		event.buttons = int(qt->buttons());
		event.modifiers = int(qt->modifiers());
		if (dispatch(event))
			qt->accept();
		else
			qt->ignore();
	}

	void InteractiveView::mousePressEvent(QMouseEvent* event)
	{
		setFocus(Qt::MouseFocusReason);
		mouseEvent(event, int(ViewEvent::Type::Press));
	}

	void InteractiveView::mouseReleaseEvent(QMouseEvent* event) { mouseEvent(event, int(ViewEvent::Type::Release)); }
	void InteractiveView::mouseMoveEvent(QMouseEvent* event)
	{
		// The keys follow the moving pointer from a list or another view (where the user just picked the
		// data), so the view's keys work without a click first; a panel's field or button keeps the focus
		// (Page Up/Down reach the view under the pointer all the same), and a view that appears under a
		// still pointer takes nothing.
		if (event->buttons() == Qt::NoButton && !m_interactions.empty() && !hasFocus())
		{
			const QWidget* focused = QApplication::focusWidget();
			if (!focused || qobject_cast<const InteractiveView*>(focused) || qobject_cast<const QAbstractItemView*>(focused))
				setFocus(Qt::MouseFocusReason);
		}
		mouseEvent(event, int(ViewEvent::Type::Move));
	}
	void InteractiveView::mouseDoubleClickEvent(QMouseEvent* event) { mouseEvent(event, int(ViewEvent::Type::DoubleClick)); }

	void InteractiveView::wheelEvent(QWheelEvent* qt)
	{
		ViewEvent event;
		event.type = ViewEvent::Type::Wheel;
		prepareEvent(event, qt->position());
		event.global = Eigen::Vector2i(int(qt->globalPosition().x()), int(qt->globalPosition().y()));
		event.buttons = int(qt->buttons());
		event.modifiers = int(qt->modifiers());
		event.wheelDegrees = qt->angleDelta().y() / 8.0;
		if (dispatch(event))
			qt->accept();
		else
			qt->ignore();
	}

	void InteractiveView::keyPressEvent(QKeyEvent* qt)
	{
		ViewEvent event;
		event.type = ViewEvent::Type::KeyPress;
		prepareEvent(event, mapFromGlobal(QCursor::pos()));
		event.key = qt->key();
		event.modifiers = int(qt->modifiers());
		if (dispatch(event))
			qt->accept();
		else
			QWidget::keyPressEvent(qt);
	}

	void InteractiveView::setBorderColor(const QColor& colour)
	{
		m_border = colour;
		QWidget::update();
	}

	void InteractiveView::setBorderWidth(int width)
	{
		m_borderWidth = std::max(0, width);
		QWidget::update();
	}

	void InteractiveView::setBackgroundColor(const QColor& colour)
	{
		m_background = colour;
		requestUpdate();
	}

	void InteractiveView::requestUpdate()
	{
		m_dirty = true;
		QWidget::update();
	}

	QImage InteractiveView::renderImage()
	{
		const qreal ratio = devicePixelRatioF();
		const int w = int(width() * ratio), h = int(height() * ratio);
		if (!m_view || w <= 0 || h <= 0)
			return {};
		m_view->setScaleFactors(ratio, m_view->zoom());
		const Eigen::Vector4f background(float(m_background.redF()), float(m_background.greenF()),
			float(m_background.blueF()), 1.f);
		if (!m_target->render(*m_view, w, h, background))
			return {};
		++m_renders;
		QImage picture(m_target->pixels().data(), w, h, w * 4, QImage::Format_RGBA8888);
		QImage copy = picture.convertToFormat(QImage::Format_RGB32);
		copy.setDevicePixelRatio(ratio);
		m_picture = copy;
		m_dirty = false;
		return copy;
	}

	void InteractiveView::paintEvent(QPaintEvent*)
	{
		if (width() <= 0 || height() <= 0)
			return;
		QPainter painter(this);
		// While a background run holds the GL context the view shows what it showed last, overlays
		// included: neither the scene nor the data the overlays read are touched under the running work.
		if (GuiThread::contextLent())
		{
			if (m_shown.isNull())
				painter.fillRect(rect(), m_background);
			else
				painter.drawImage(QPoint(0, 0), m_shown);
			return;
		}
		if (m_dirty || m_picture.isNull() || m_picture.size() != (size() * devicePixelRatioF()))
			renderImage();
		const qreal ratio = devicePixelRatioF();
		QImage shown(int(width() * ratio), int(height() * ratio), QImage::Format_RGB32);
		shown.setDevicePixelRatio(ratio);
		{
			QPainter composer(&shown);
			if (m_picture.isNull())
				composer.fillRect(rect(), m_background);
			else
				composer.drawImage(QPoint(0, 0), m_picture);
			for (InteractiveOverlay* overlay : m_overlays)
				if (overlay->visible())
				{
					composer.save();
					overlay->paint(composer, rect());
					composer.restore();
				}
			if (m_borderWidth > 0)
			{
				QPen pen(m_border);
				pen.setWidth(m_borderWidth);
				pen.setJoinStyle(Qt::MiterJoin);
				composer.setPen(pen);
				composer.setBrush(Qt::NoBrush);
				const int inset = m_borderWidth / 2;
				composer.drawRect(rect().adjusted(inset, inset, -inset - 1 + (m_borderWidth % 2 ? 0 : 1), -inset - 1 + (m_borderWidth % 2 ? 0 : 1)));
			}
		}
		m_shown = shown;
		painter.drawImage(QPoint(0, 0), m_shown);
	}
}
