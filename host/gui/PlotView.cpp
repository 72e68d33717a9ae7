/*
 * Wraps a plot in an interactive view, stacking painted axes and an optional legend on it as
 * overlays. The view owns the overlays, while the display it registers with is only referenced.
 */
#include "host/gui/PlotView.h"

#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotLegend.h"
#include "host/gui/GlPlotView.h"

namespace Ostrelan
{
	namespace
	{
		class AxesOverlay : public InteractiveOverlay
		{
		public:
			explicit AxesOverlay(const GlPlotView* plot)
				: m_plot(plot)
			{
			}
			void paint(QPainter& painter, const QRect& rect) override { m_plot->paintAxes(painter, rect); }

		private:
			const GlPlotView* m_plot;
		};
	}

	PlotView::PlotView(std::unique_ptr<GlPlotView> plot, DisplayWidgetMulti* display, bool legend, QWidget* parent)
		: InteractiveView(plot ? std::move(plot) : std::make_unique<GlPlotView>(), parent)
		, m_display(display)
	{
		// Needs the plot already installed in the base, as the overlay keeps a bare pointer to it.
		m_axes = std::make_unique<AxesOverlay>(view());
		addOverlay(m_axes.get());
		if (legend)
		{
			m_legend = std::make_unique<GlPlotLegend>();
			addOverlay(m_legend.get());
		}
		setBackgroundColor(QColor(0, 0, 0));
		if (m_display)
			m_display->addPlotWidget(this);
	}

	PlotView::~PlotView()
	{
		// The QPointer has become null if the display was destroyed first.
		if (m_display)
			m_display->takePlotWidget(this);
	}

	GlPlotView* PlotView::view() const
	{
		// Valid because the constructor passes nothing but a GlPlotView to the base.
		return static_cast<GlPlotView*>(glView());
	}

	InteractiveOverlay* PlotView::overlay() const
	{
		return m_legend.get();
	}
}
