/*
 * Places the label text of each showing annotation at the projection of its first point. labels()
 * gathers text, colour and position, and paint() draws what it returns, keeping nothing between
 * paints. The annotation list may be refilled between paints, but the list itself and the view
 * must outlive the overlay.
 */
#include "ct/gui/calibration/TrackLabelOverlay.h"

#include "host/gl/GlAnnotation.h"
#include "host/gl/GlPointBasedAnnotation.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewState.h"
#include "host/gui/InteractiveObject.h"

#include <Eigen/Geometry>

#include <QPainter>

namespace Ostrelan::CT
{
	TrackLabelOverlay::TrackLabelOverlay(InteractiveView* view,
		const std::vector<std::unique_ptr<InteractiveObject>>* annotations)
		: m_view(view)
		, m_annotations(annotations)
	{
	}

	std::vector<TrackLabelOverlay::Label> TrackLabelOverlay::labels() const
	{
		std::vector<Label> result;
		if (!m_view || !m_view->glView() || !m_annotations)
			return result;
		GlView* view = m_view->glView();
		if (view->width() <= 0 || view->height() <= 0)
			return result;
		const double scale = view->pixelScale() > 0.0 ? view->pixelScale() : 1.0;
		for (const auto& object : *m_annotations)
		{
			// Objects of another kind give a null cast and are skipped, as are annotations without
			// points, which have no front() to anchor a label. The list's entries themselves must
			// not be null.
			const auto* annotation = dynamic_cast<const GlPointBasedAnnotation*>(object->object());
			if (!annotation || !annotation->visible() || !annotation->labelVisible() || annotation->points().empty())
				continue;
			const Eigen::Vector4d point = annotation->matrix() * annotation->points().front().homogeneous();
			const Eigen::Vector3d window = view->viewState().project(point.head<3>());
			// Flips y, which counts upwards in the window, and divides by the pixel scale: height
			// 800, y 300 and scale 1.25 give 500 / 1.25 = 400.
			result.push_back({QString::fromStdString(annotation->labelText()),
				QPointF(window.x() / scale, (view->height() - window.y()) / scale),
				QColor::fromRgbF(float(annotation->labelColor().x()), float(annotation->labelColor().y()),
					float(annotation->labelColor().z()))});
		}
		return result;
	}

	void TrackLabelOverlay::paint(QPainter& painter, const QRect&)
	{
		const QFontMetrics metrics(painter.font());
		for (const Label& label : labels())
		{
			painter.setPen(label.colour);
			// The text's left edge at the point, vertically centred on it.
			painter.drawText(label.position + QPointF(0.0, metrics.ascent() / 2.0 - 1.0), label.text);
		}
	}
}
