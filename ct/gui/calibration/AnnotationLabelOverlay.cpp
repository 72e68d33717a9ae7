/*
 * Turns scene annotations into text that a QPainter draws over a GL view. Each paint calls
 * labels(), which asks the stored callable for the current objects, drops those with nothing to
 * show and projects the first point of the rest into widget coordinates. The two subclasses differ
 * only in the borrowed list they read and in whether depth clipping is on.
 */
#include "ct/gui/calibration/AnnotationLabelOverlay.h"

#include "host/gl/GlPointBasedAnnotation.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewState.h"
#include "host/gui/InteractiveObject.h"

#include <Eigen/Geometry>

#include <QPainter>

namespace Ostrelan::CT
{
	AnnotationLabelOverlay::AnnotationLabelOverlay(InteractiveView* view, Objects objects, bool depthClipped)
		: m_view(view)
		, m_objects(std::move(objects))
		, m_depthClipped(depthClipped)
	{
	}

	std::vector<AnnotationLabelOverlay::Label> AnnotationLabelOverlay::labels() const
	{
		std::vector<Label> result;
		GlView* view = m_view ? m_view->glView() : nullptr;
		if (!view || !m_objects || view->width() <= 0 || view->height() <= 0)
			return result;
		view->updateViewState();
		// The projection counts pixels from the bottom and widgets from the top, in units larger
		// by this scale: with height 800 and scale 2, a window y of 600 becomes (800 - 600) / 2 =
		// 100.
		const double scale = view->pixelScale() > 0.0 ? view->pixelScale() : 1.0;
		for (const GlObject* object : m_objects())
		{
			const auto* annotation = dynamic_cast<const GlPointBasedAnnotation*>(object);
			if (!annotation || !annotation->visible() || !annotation->labelVisible() || annotation->points().empty())
				continue;
			const Eigen::Vector4d point = annotation->matrix() * annotation->points().front().homogeneous();
			const Eigen::Vector3d window = view->viewState().project(point.head<3>() / point.w());
			if (m_depthClipped && (!window.allFinite() || window.z() < 0.0 || window.z() > 1.0))
				continue;
			result.push_back({QString::fromStdString(annotation->labelText()),
				QPointF(window.x() / scale, (view->height() - window.y()) / scale),
				QColor::fromRgbF(float(annotation->labelColor().x()), float(annotation->labelColor().y()),
					float(annotation->labelColor().z()))});
		}
		return result;
	}

	void AnnotationLabelOverlay::paint(QPainter& painter, const QRect&)
	{
		const QFontMetrics metrics(painter.font());
		for (const Label& label : labels())
		{
			painter.setPen(label.colour);
			// drawText puts the baseline at the given position, so half the ascent is added to
			// centre the text: an ascent of 12 moves it down by 5.
			painter.drawText(label.position + QPointF(0.0, metrics.ascent() / 2.0 - 1.0), label.text);
		}
	}

	GeometryLabelOverlay::GeometryLabelOverlay(InteractiveView* view, const std::vector<std::unique_ptr<GlObject>>* objects)
		: AnnotationLabelOverlay(
			  view,
			  [objects] {
				  // The lambda holds the list's address, not its contents, so a refill shows at
				  // the next paint and the list has to outlive the overlay.
				  std::vector<const GlObject*> all;
				  if (objects)
					  for (const auto& object : *objects)
						  all.push_back(object.get());
				  return all;
			  },
			  true)
	{
	}

	TrackLabelOverlay::TrackLabelOverlay(InteractiveView* view,
		const std::vector<std::unique_ptr<InteractiveObject>>* annotations)
		: AnnotationLabelOverlay(
			  view,
			  [annotations] {
				  std::vector<const GlObject*> all;
				  if (annotations)
					  for (const auto& object : *annotations)
						  all.push_back(object->object());
				  return all;
			  },
			  false)
	{
	}
}
