/*
 * Stores a title and (text, style) rows and paints them in a box at the top right. paint() takes
 * its rectangle from box(), and both use the same font, row height and stroke length, so a change
 * to these sizes must be made in both.
 */
#include "host/gui/GlPlotLegend.h"

#include "host/gui/GlPlotView.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace Ostrelan
{
	void GlPlotLegend::addLegend(const std::string& text, const PlotData& plot)
	{
		// The style is copied, so a later change to the curve's style does not reach its legend
		// entry.
		addLegend(text, plot.style);
	}

	void GlPlotLegend::addLegend(const std::string& text, const std::string& style)
	{
		m_entries.emplace_back(text, style);
	}

	namespace
	{
		QFont legendFont(QFont font)
		{
			font.setPixelSize(11);
			return font;
		}
	}

	QRect GlPlotLegend::box(const QRect& rect) const
	{
		if (m_entries.empty() && m_title.empty())
			return {};
		const QFontMetrics metrics(legendFont(QFont()));
		const int row = metrics.height() + 2, stroke = 18;
		int textWidth = metrics.horizontalAdvance(QString::fromStdString(m_title));
		for (const auto& [text, style] : m_entries)
			textWidth = std::max(textWidth, stroke + 6 + metrics.horizontalAdvance(QString::fromStdString(text)));
		const int rows = int(m_entries.size()) + (m_title.empty() ? 0 : 1);
		// With rect.right() 399 and textWidth 80 the box starts at 295 and is 92 wide, which
		// leaves 6 pixels of padding on either side of the content.
		return QRect(rect.right() - textWidth - 24, rect.top() + 6, textWidth + 12, rows * row + 8);
	}

	void GlPlotLegend::paint(QPainter& painter, const QRect& rect)
	{
		const QRect box = this->box(rect);
		if (box.isEmpty())
			return;
		const QFont font = legendFont(QFont());
		painter.setFont(font);
		const QFontMetrics metrics(font);
		const int row = metrics.height() + 2, stroke = 18;
		const int textWidth = box.width() - 12;
		painter.setPen(QColor(120, 120, 130));
		painter.setBrush(QColor(20, 20, 24, 220));
		painter.drawRect(box);
		int y = box.top() + 4;
		painter.setPen(QColor(230, 230, 230));
		if (!m_title.empty())
		{
			painter.drawText(QRect(box.left() + 6, y, textWidth, row), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(m_title));
			y += row;
		}
		for (const auto& [text, style] : m_entries)
		{
			const Eigen::Vector4f c = GlPlotView::styleColour(style);
			painter.setPen(QPen(QColor::fromRgbF(c[0], c[1], c[2], c[3]), 2));
			painter.drawLine(box.left() + 6, y + row / 2, box.left() + 6 + stroke, y + row / 2);
			painter.setPen(QColor(230, 230, 230));
			// The text starts 30 pixels in: 6 of padding, 18 of stroke, 6 of gap. Its rectangle
			// reaches past the box, but textWidth already counts stroke and gap, so the text ends
			// inside.
			painter.drawText(QRect(box.left() + 12 + stroke, y, textWidth, row), Qt::AlignLeft | Qt::AlignVCenter,
				QString::fromStdString(text));
			y += row;
		}
	}
}
