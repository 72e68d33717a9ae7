#pragma once

#include "host/gui/InteractiveView.h"

#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	struct PlotData;

	/// The legend of a plot, painted over it in its top right corner: a title, then one row per entry
	/// with a short stroke in the curve's colour and its text.
	class GlPlotLegend : public InteractiveOverlay
	{
	public:
		void clearLegend() { m_entries.clear(); }
		void setTitle(const std::string& title) { m_title = title; }
		const std::string& title() const { return m_title; }
		/// Adds an entry for a curve (its style gives the colour) or for a style.
		void addLegend(const std::string& text, const PlotData& plot);
		void addLegend(const std::string& text, const std::string& style);
		const std::vector<std::pair<std::string, std::string>>& entries() const { return m_entries; }
		void paint(QPainter& painter, const QRect& rect) override;
		/// The box the legend is painted in, inside a view's rectangle (empty without title and entries).
		QRect box(const QRect& rect) const;

	private:
		std::string m_title;
		/// (text, style)
		std::vector<std::pair<std::string, std::string>> m_entries;
	};
}
