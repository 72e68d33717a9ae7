#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <memory>
#include <vector>

class QPainter;

namespace Ostrelan
{
	class GlRenderTarget;
	class GlView;
	class Interaction;
	struct ViewEvent;

	/// Something painted with QPainter over a view's picture (a plot's axes, a legend), in widget
	/// coordinates. The view borrows it.
	class InteractiveOverlay
	{
	public:
		virtual ~InteractiveOverlay() = default;
		virtual void paint(QPainter& painter, const QRect& rect) = 0;
		virtual void setVisible(bool visible) { m_visible = visible; }
		bool visible() const { return m_visible; }

	private:
		bool m_visible = true;
	};

	/// A widget that shows a `GlView`. The view draws with the host's GL context (current on the GUI
	/// thread) into a framebuffer of this widget's own; the widget paints the read-back picture with
	/// QPainter, then its border. No Qt GL context is involved. Nothing is drawn at zero size.
	class InteractiveView : public QWidget
	{
		Q_OBJECT
	public:
		explicit InteractiveView(std::unique_ptr<GlView> view, QWidget* parent = nullptr);
		~InteractiveView() override;

		GlView* glView() const { return m_view.get(); }
		void setBorderColor(const QColor& colour);
		QColor borderColor() const { return m_border; }
		void setBorderWidth(int width);
		int borderWidth() const { return m_borderWidth; }
		void setBackgroundColor(const QColor& colour);
		QColor backgroundColor() const { return m_background; }
		/// Shows or hides the view (its picture and border).
		void setViewVisible(bool visible) { setVisible(visible); }
		/// Asks for a new picture at the next paint.
		void requestUpdate();
		/// Renders the view now at the widget's size and returns the picture (null at zero size or without
		/// a GL context).
		QImage renderImage();
		/// Number of renders so far.
		int renderCount() const { return m_renders; }

		/// Replaces the interactions (the old ones are destroyed) / adds one at an index (-1: last); owned.
		void setInteractions(std::vector<std::unique_ptr<Interaction>> interactions);
		void addInteraction(std::unique_ptr<Interaction> interaction, int index = -1);
		/// Hands one interaction back to the caller (the others stay in order); null when the view has none such.
		std::unique_ptr<Interaction> takeInteraction(Interaction* interaction);
		std::vector<Interaction*> interactions() const;
		/// Borrowed overlays, painted in adding order over the picture (before the border).
		void addOverlay(InteractiveOverlay* overlay);
		void removeOverlay(InteractiveOverlay* overlay);

		/// The one entry of user events: the manipulators of the interactive objects of the view (last
		/// added first), then the interactions in order, until one takes the event; a taken event asks for
		/// a new picture. True when taken. Qt's mouse, wheel and key events of the widget arrive here.
		bool dispatch(ViewEvent& event);
		/// Fills an event's positions, view and view state for a widget position (pixel centres).
		void prepareEvent(ViewEvent& event, const QPointF& widgetPos);

	protected:
		void paintEvent(QPaintEvent* event) override;
		void mousePressEvent(QMouseEvent* event) override;
		void mouseReleaseEvent(QMouseEvent* event) override;
		/// The pointer moving over a view with interactions brings the keys with it from a list or another
		/// view (its keys work without a click first); a panel's field or button keeps the focus. Page Up and
		/// Page Down go to the view under the pointer whatever has the focus.
		void mouseMoveEvent(QMouseEvent* event) override;
		void mouseDoubleClickEvent(QMouseEvent* event) override;
		void wheelEvent(QWheelEvent* event) override;
		void keyPressEvent(QKeyEvent* event) override;

	private:
		std::unique_ptr<GlView> m_view;
		std::unique_ptr<GlRenderTarget> m_target;
		QImage m_picture;
		/// The last painted picture with its overlays and border.
		QImage m_shown;
		bool m_dirty = true;
		int m_renders = 0;
		QColor m_border = QColor(70, 70, 80);
		int m_borderWidth = 1;
		QColor m_background = QColor(0, 0, 0);
		std::vector<std::unique_ptr<Interaction>> m_interactions;
		std::vector<InteractiveOverlay*> m_overlays;
		void mouseEvent(QMouseEvent* event, int type);
	};
}
