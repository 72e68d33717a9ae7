#pragma once

#include "host/gui/InteractiveView.h"

#include <QPointer>

#include <memory>

namespace Ostrelan
{
	class DisplayWidgetMulti;
	class GlPlotLegend;
	class GlPlotView;

	/// A view showing a `GlPlotView`: the curves drawn by GL, the axes and the legend painted over them.
	/// Made with a plot (a new empty one when null), a display (when given, the view is added to its plot
	/// widgets at once and taken back by the destructor) and whether it has a legend overlay.
	class PlotView : public InteractiveView
	{
		Q_OBJECT
	public:
		PlotView(std::unique_ptr<GlPlotView> plot, DisplayWidgetMulti* display = nullptr, bool legend = false, QWidget* parent = nullptr);
		~PlotView() override;

		GlPlotView* view() const;
		/// The legend overlay (null without one).
		InteractiveOverlay* overlay() const;
		GlPlotLegend* legend() const { return m_legend.get(); }

	private:
		std::unique_ptr<InteractiveOverlay> m_axes;
		std::unique_ptr<GlPlotLegend> m_legend;
		QPointer<DisplayWidgetMulti> m_display;
	};
}
