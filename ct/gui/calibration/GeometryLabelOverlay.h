#pragma once

#include "host/gui/InteractiveView.h"

#include <QColor>
#include <QPointF>
#include <QString>

#include <memory>
#include <vector>

namespace Ostrelan
{
	class GlObject;
}

namespace Ostrelan::CT
{
	/// Paints the numbered labels of the calibration run over the geometry view (views draw no text): each
	/// visible point-based annotation of the list with a visible label gets its text, in its label colour,
	/// at the widget position of its first point.
	class GeometryLabelOverlay : public InteractiveOverlay
	{
	public:
		/// Borrows the view and the list, which the panel keeps and refills.
		GeometryLabelOverlay(InteractiveView* view, const std::vector<std::unique_ptr<GlObject>>* objects);

		void paint(QPainter& painter, const QRect& rect) override;

		struct Label
		{
			QString text;
			QPointF position;
			QColor colour;
		};
		/// The labels the next paint draws, in widget coordinates (none in front of the camera's near plane
		/// or behind it).
		std::vector<Label> labels() const;

	private:
		InteractiveView* m_view;
		const std::vector<std::unique_ptr<GlObject>>* m_objects;
	};
}
