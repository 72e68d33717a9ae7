/*
 * Draws the label texts of point-based annotations over a GL view. Each paint() asks labels() for
 * a fresh list, so changes to the annotations or the camera need no notification here, only a
 * repaint. The view and the object list are borrowed and read at every paint, so both must outlive
 * the overlay.
 */
#include "ct/gui/calibration/GeometryLabelOverlay.h"

#include "host/gl/GlPointBasedAnnotation.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewState.h"

#include <Eigen/Geometry>

#include <QPainter>

namespace Ostrelan::CT
{
	GeometryLabelOverlay::GeometryLabelOverlay(InteractiveView* view, const std::vector<std::unique_ptr<GlObject>>* objects)
		: m_view(view)
		, m_objects(objects)
	{
	}

	std::vector<GeometryLabelOverlay::Label> GeometryLabelOverlay::labels() const
	{
		std::vector<Label> result;
		GlView* view = m_view ? m_view->glView() : nullptr;
		if (!view || !m_objects || view->width() <= 0 || view->height() <= 0)
			return result;
		view->updateViewState();
		const double scale = view->pixelScale() > 0.0 ? view->pixelScale() : 1.0;
		for (const auto& object : *m_objects)
		{
			const auto* annotation = dynamic_cast<const GlPointBasedAnnotation*>(object.get());
			if (!annotation || !annotation->visible() || !annotation->labelVisible() || annotation->points().empty())
				continue;
			const Eigen::Vector4d point = annotation->matrix() * annotation->points().front().homogeneous();
			const Eigen::Vector3d window = view->viewState().project(point.head<3>() / point.w());
			// Depth outside [0, 1]: in front of the near plane or beyond the far one.
			if (!window.allFinite() || window.z() < 0.0 || window.z() > 1.0)
				continue;
			// Window y counts upwards and widget y downwards, hence the flip, and the scale turns
			// device pixels into widget units: height 600, y 450 and scale 2 give (600 - 450) / 2
			// = 75.
			result.push_back({QString::fromStdString(annotation->labelText()),
				QPointF(window.x() / scale, (view->height() - window.y()) / scale),
				QColor::fromRgbF(float(annotation->labelColor().x()), float(annotation->labelColor().y()),
					float(annotation->labelColor().z()))});
		}
		return result;
	}

	void GeometryLabelOverlay::paint(QPainter& painter, const QRect&)
	{
		const QFontMetrics metrics(painter.font());
		for (const Label& label : labels())
		{
			painter.setPen(label.colour);
			// drawText() places the baseline, so the text is lowered by about half its ascent: an
			// ascent of 12 shifts it by 5.
			painter.drawText(label.position + QPointF(0.0, metrics.ascent() / 2.0 - 1.0), label.text);
		}
	}
}
