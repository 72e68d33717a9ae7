#include "host/gui/InteractiveView.h"

#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlView.h"

#include <QPainter>

#include <algorithm>

namespace Ostrelan
{
	InteractiveView::InteractiveView(std::unique_ptr<GlView> view, QWidget* parent)
		: QWidget(parent)
		, m_view(std::move(view))
		, m_target(std::make_unique<GlRenderTarget>())
	{
		setAttribute(Qt::WA_OpaquePaintEvent);
		setMinimumSize(0, 0);
	}

	InteractiveView::~InteractiveView() = default;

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
		if (m_dirty || m_picture.isNull() || m_picture.size() != (size() * devicePixelRatioF()))
			renderImage();
		if (m_picture.isNull())
			painter.fillRect(rect(), m_background);
		else
			painter.drawImage(QPoint(0, 0), m_picture);
		if (m_borderWidth > 0)
		{
			QPen pen(m_border);
			pen.setWidth(m_borderWidth);
			pen.setJoinStyle(Qt::MiterJoin);
			painter.setPen(pen);
			painter.setBrush(Qt::NoBrush);
			const int inset = m_borderWidth / 2;
			painter.drawRect(rect().adjusted(inset, inset, -inset - 1 + (m_borderWidth % 2 ? 0 : 1), -inset - 1 + (m_borderWidth % 2 ? 0 : 1)));
		}
	}
}
