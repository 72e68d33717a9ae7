#pragma once

#include "host/gui/InteractiveView.h"

#include <QColor>
#include <QPointF>
#include <QString>

#include <memory>
#include <vector>

namespace Ostrelan
{
	class InteractiveObject;
}

namespace Ostrelan::CT
{
	/// Paints the label texts of a panel's annotations over a view (the views draw no text): each
	/// visible annotation with a visible label gets its text, in its label colour, at the widget position
	/// of its first point.
	class TrackLabelOverlay : public InteractiveOverlay
	{
	public:
		/// Borrows the view (null: nothing is painted) and the list of annotations, which the panel
		/// refills as frames change.
		TrackLabelOverlay(InteractiveView* view, const std::vector<std::unique_ptr<InteractiveObject>>* annotations);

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
		const std::vector<std::unique_ptr<InteractiveObject>>* m_annotations;
	};
}
