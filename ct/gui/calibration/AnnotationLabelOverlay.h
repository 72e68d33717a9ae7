#pragma once

#include "host/gui/InteractiveView.h"

#include <QColor>
#include <QPointF>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class GlObject;
	class InteractiveObject;
}

namespace Ostrelan::CT
{
	/// Paints the label texts of a panel's annotations over a view (the views draw no text): each visible
	/// point-based annotation with a visible label gets its text, in its label colour, with its left edge at
	/// the widget position of its first point, vertically centred on it.
	class AnnotationLabelOverlay : public InteractiveOverlay
	{
	public:
		/// The scene objects whose labels are painted, asked for at every paint.
		using Objects = std::function<std::vector<const GlObject*>()>;

		/// Borrows the view (null: nothing is painted). With `depthClipped` labels of points in front of
		/// the camera's near plane or beyond its far plane are left out (for views of a 3-D scene).
		AnnotationLabelOverlay(InteractiveView* view, Objects objects, bool depthClipped);

		void paint(QPainter& painter, const QRect& rect) override;

		struct Label
		{
			QString text;
			QPointF position;
			QColor colour;
		};
		/// The labels the next paint draws, in widget coordinates.
		std::vector<Label> labels() const;

	private:
		InteractiveView* m_view;
		Objects m_objects;
		bool m_depthClipped;
	};

	/// The numbered labels of the calibration run over the geometry view; borrows the list, which the panel
	/// keeps and refills.
	class GeometryLabelOverlay : public AnnotationLabelOverlay
	{
	public:
		GeometryLabelOverlay(InteractiveView* view, const std::vector<std::unique_ptr<GlObject>>* objects);
	};

	/// The track numbers over the projections; borrows the list of annotations, which the panel refills as
	/// frames change.
	class TrackLabelOverlay : public AnnotationLabelOverlay
	{
	public:
		TrackLabelOverlay(InteractiveView* view, const std::vector<std::unique_ptr<InteractiveObject>>* annotations);
	};
}
