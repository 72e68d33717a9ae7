#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <memory>

namespace Ostrelan
{
	class GlRenderTarget;
	class GlView;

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

	protected:
		void paintEvent(QPaintEvent* event) override;

	private:
		std::unique_ptr<GlView> m_view;
		std::unique_ptr<GlRenderTarget> m_target;
		QImage m_picture;
		bool m_dirty = true;
		int m_renders = 0;
		QColor m_border = QColor(70, 70, 80);
		int m_borderWidth = 1;
		QColor m_background = QColor(0, 0, 0);
	};
}
