/*
 * Holds 2-D curves and maps them to pixels, with the curves drawn in GL and the axes, grid and
 * titles painted by QPainter. Both passes rest on axisRange(), which gives the limits, and
 * plotRect(), which gives the area left between the margins, so ticks and curves line up as long
 * as both see the same view size. On a logarithmic axis, limits and ticks are exponents; ranges()
 * and rightRange() turn them back into data values. In the range and tick methods axis 0 is x, 1
 * the left value axis and 2 the right one. Ranges and margins are worked out anew on each call, so
 * a change to the curves needs no invalidation.
 */
#include "host/gui/GlPlotView.h"

#include "host/lib/Tensor.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QRect>
#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Ostrelan
{
	GlPlotView::GlPlotView() = default;

	void GlPlotView::setLabels(const std::string& x, const std::string& y)
	{
		m_xLabel = x;
		m_yLabel = y;
	}

	// The storage order matters: paintAxes() reads the major flag of an axis at 2 * axis and the
	// minor one right after it.
	void GlPlotView::setGrid(bool xMajor, bool xMinor, bool yMajor, bool yMinor)
	{
		m_grid[0] = xMajor;
		m_grid[1] = xMinor;
		m_grid[2] = yMajor;
		m_grid[3] = yMinor;
	}

	// Here 2 means both directions, not the right axis as in axisRange(). The right value axis has
	// no switch of its own and follows m_logY.
	void GlPlotView::setLogarithmicAxes(int axis, bool logarithmic)
	{
		if (axis == 0 || axis == 2)
			m_logX = logarithmic;
		if (axis == 1 || axis == 2)
			m_logY = logarithmic;
	}

	void GlPlotView::clear()
	{
		// The id counter runs on, so an id from before the call cannot match a curve added later.
		// Labels, grid and logarithmic settings stay.
		m_plots.clear();
	}

	int GlPlotView::addPlot2d(const std::vector<Eigen::Vector2d>& points, const std::string& style, bool fixRange, bool)
	{
		PlotData plot;
		plot.id = m_nextId++;
		plot.style = style;
		plot.points = points;
		// A curve added with fixRange leaves the axis limits alone; it is drawn against those of
		// the other curves and may map outside the plot area.
		plot.inRange = !fixRange;
		m_plots.push_back(std::move(plot));
		return m_plots.back().id;
	}

	int GlPlotView::addPlot2d(const std::vector<double>& values, const std::string& style, bool fixRange, bool update)
	{
		std::vector<Eigen::Vector2d> points;
		points.reserve(values.size());
		// The index serves as x: the values 5 and 7 become (0, 5) and (1, 7).
		for (std::size_t i = 0; i < values.size(); ++i)
			points.emplace_back(double(i), values[i]);
		return addPlot2d(points, style, fixRange, update);
	}

	int GlPlotView::addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style,
		bool fixRange, bool update)
	{
		std::vector<Eigen::Vector2d> points;
		// Surplus values of the longer list are dropped.
		const std::size_t n = std::min(x.size(), y.size());
		points.reserve(n);
		for (std::size_t i = 0; i < n; ++i)
			points.emplace_back(x[i], y[i]);
		return addPlot2d(points, style, fixRange, update);
	}

	int GlPlotView::addPlot2d(const Tensor<1>& x, const Tensor<1>& y, const std::string& style, bool fixRange, bool update)
	{
		const Tensor<1>::ConstAccess xs(x), ys(y);
		std::vector<double> a(std::size_t(xs.size())), b(std::size_t(ys.size()));
		for (int64_t i = 0; i < xs.size(); ++i)
			a[std::size_t(i)] = xs[i];
		for (int64_t i = 0; i < ys.size(); ++i)
			b[std::size_t(i)] = ys[i];
		return addPlot2d(a, b, style, fixRange, update);
	}

	bool GlPlotView::addValuePlot2d(int id, double value)
	{
		for (PlotData& plot : m_plots)
			if (plot.id == id)
			{
				// The new point goes one unit past the last one: after x = 2.5 it lands at 3.5,
				// and in an empty curve at 0.
				const double x = plot.points.empty() ? 0.0 : plot.points.back().x() + 1.0;
				plot.points.emplace_back(x, value);
				return true;
			}
		return false;
	}

	bool GlPlotView::setValueAxis(int id, int axis)
	{
		for (PlotData& plot : m_plots)
			if (plot.id == id)
			{
				// Any number but 1 selects the left axis.
				plot.valueAxis = axis == 1 ? 1 : 0;
				return true;
			}
		return false;
	}

	bool GlPlotView::hasRightAxis() const
	{
		return std::any_of(m_plots.begin(), m_plots.end(), [](const PlotData& plot) { return plot.valueAxis == 1; });
	}

	// Points that are not finite, or not positive on a logarithmic axis, count neither for the
	// ranges nor for the drawing. axisValue() relies on this check having been made before it
	// takes the logarithm.
	bool GlPlotView::usable(const Eigen::Vector2d& p) const
	{
		return std::isfinite(p.x()) && std::isfinite(p.y()) && !(m_logX && p.x() <= 0.0) && !(m_logY && p.y() <= 0.0);
	}

	double GlPlotView::axisValue(double v, bool log) const
	{
		return log ? std::log10(v) : v;
	}

	// Returns the limits in axis values, with lo below hi even for missing or constant data,
	// because toWidget() and the ticks divide by the difference or take its logarithm.
	std::pair<double, double> GlPlotView::axisRange(int axis) const
	{
		const bool log = axis == 0 ? m_logX : m_logY;
		double lo = std::numeric_limits<double>::infinity(), hi = -lo;
		for (const PlotData& plot : m_plots)
		{
			// The x range is every curve's; a value axis's range is that of the curves drawn against it.
			if (!plot.inRange || (axis > 0 && plot.valueAxis != axis - 1))
				continue;
			for (const Eigen::Vector2d& p : plot.points)
			{
				if (!usable(p))
					continue;
				const double a = axisValue(axis == 0 ? p.x() : p.y(), log);
				lo = std::min(lo, a);
				hi = std::max(hi, a);
			}
		}
		// Without a usable point lo is still +infinity and hi -infinity. The fallback of 0 to 1
		// reads as 1 to 10 on a logarithmic axis.
		if (!(lo <= hi))
		{
			lo = 0.0;
			hi = 1.0;
		}
		else if (hi - lo <= 1e-12 * std::max(1.0, std::abs(hi)))
		{
			// A constant 100 gets a pad of 0.5 * 20 = 10 and the range 90 to 110; a constant 3
			// gets the minimum of 0.5, so 2.5 to 3.5. On a logarithmic axis the pad is half a
			// decade: 100 is the exponent 2 and gives 1.5 to 2.5.
			const double pad = 0.5 * std::max(1.0, std::abs(hi) * (log ? 0.0 : 0.2));
			lo -= pad;
			hi += pad;
		}
		return {lo, hi};
	}

	// Order: x minimum, x maximum, left y minimum, left y maximum.
	Eigen::Vector4d GlPlotView::ranges() const
	{
		const auto value = [](double a, bool log) { return log ? std::pow(10.0, a) : a; };
		const auto [x0, x1] = axisRange(0);
		const auto [y0, y1] = axisRange(1);
		return {value(x0, m_logX), value(x1, m_logX), value(y0, m_logY), value(y1, m_logY)};
	}

	Eigen::Vector2d GlPlotView::rightRange() const
	{
		const auto [lo, hi] = axisRange(2);
		return m_logY ? Eigen::Vector2d(std::pow(10.0, lo), std::pow(10.0, hi)) : Eigen::Vector2d(lo, hi);
	}

	namespace
	{
		/// The pixel size of the plot's texts in a view of the given height.
		int textPixels(double height) { return std::max(6, std::min(11, int(height / 12))); }

		// The text shrinks with the view: a height of 132 or more gives 11 pixels, 96 gives 8, and
		// 72 or less stays at 6.
		QFont textFont(double height)
		{
			QFont font;
			font.setPixelSize(textPixels(height));
			return font;
		}
	}

	// Returns left, top, right and bottom in widget pixels, with y pointing down. The margins
	// depend on the tick labels and therefore on the data, so adding a curve can move the whole
	// area.
	Eigen::Vector4d GlPlotView::plotRect(double width, double height) const
	{
		const QFontMetricsF metrics(textFont(height));
		const double f = metrics.height();
		// Left: the y axis title (rotated), then the widest y tick label; bottom: the x tick labels, then
		// the x axis title; right: the right value axis's tick labels and title when it is shown, then the
		// room kept for a legend. Never more than a share of the view, so a tiny view still has curves.
		const double left = std::min((m_yLabel.empty() ? 2.0 : f + 4.0) + widestTickLabel(1, height) + 6.0, 0.4 * width);
		const double bottom = std::min(f + 4.0 + (m_xLabel.empty() ? 0.0 : f + 4.0), 0.45 * height);
		const double lastXLabel = std::max(12.0, 0.5 * metrics.horizontalAdvance(tickText(0, ranges()[1])) + 2.0);
		// Without a right axis the last x label and the legend may share the margin, so the larger
		// need wins: 20 and 100 give 100.
		double right = std::max(std::min(lastXLabel, 0.2 * width), std::min(m_reservedRight, 0.5 * width));
		if (hasRightAxis())
		{
			const double axis = 4.0 + widestTickLabel(2, height) + 6.0 + (m_rightLabel.empty() ? 0.0 : f + 4.0);
			// With a right axis the legend stands beyond it, so the two add up: in a view 400
			// wide, an axis of 60 and a reserve of 100 give 160.
			right = std::max(std::min(lastXLabel, 0.2 * width), std::min(axis, 0.3 * width) + std::min(m_reservedRight, 0.5 * width));
		}
		// Half a text line stays free even without a title, since a y label at the top tick is
		// centred on the edge of the area.
		const double top = std::min(m_title.empty() ? 0.5 * f + 4.0 : f + 8.0, 0.2 * height);
		// Whole pixels, so that the frame drawn around the area does not cover curves at its edges.
		return {std::ceil(left), std::ceil(top), std::max(std::ceil(left) + 1.0, std::floor(width - right)),
				std::max(std::ceil(top) + 1.0, std::floor(height - bottom))};
	}

	// Gives NaN for a point the axes cannot show, which callers must test for. A point beyond the
	// range is not clamped and lands outside the plot area.
	Eigen::Vector2d GlPlotView::toWidget(const Eigen::Vector2d& point, double width, double height, int valueAxis) const
	{
		if (!usable(point))
			return Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
		const Eigen::Vector4d rect = plotRect(width, height);
		const auto [x0, x1] = axisRange(0);
		const auto [y0, y1] = axisRange(valueAxis == 1 ? 2 : 1);
		const double tx = (axisValue(point.x(), m_logX) - x0) / (x1 - x0);
		const double ty = (axisValue(point.y(), m_logY) - y0) / (y1 - y0);
		// With an x range of 0 to 10 and an area from 40 to 240, x = 5 lands at 140. The y
		// fraction is taken from the bottom edge upwards because widget y grows downwards.
		return {rect[0] + tx * (rect[2] - rect[0]), rect[3] - ty * (rect[3] - rect[1])};
	}

	// Only the first character sets the colour; the rest are marks, read by drawContents(). An
	// empty style or an unknown letter gives white.
	Eigen::Vector4f GlPlotView::styleColour(const std::string& style)
	{
		const char c = style.empty() ? 'w' : style[0];
		switch (c)
		{
		case 'r': return {1.f, 0.f, 0.f, 1.f};
		case 'g': return {0.f, 1.f, 0.f, 1.f};
		case 'b': return {0.f, 0.f, 1.f, 1.f};
		case 'c': return {0.f, 1.f, 1.f, 1.f};
		case 'm': return {1.f, 0.f, 1.f, 1.f};
		case 'y': return {1.f, 1.f, 0.f, 1.f};
		case 'k': return {0.f, 0.f, 0.f, 1.f};
		default: return {1.f, 1.f, 1.f, 1.f};
		}
	}

	void GlPlotView::prepareViewState()
	{
		// Window pixels: x right, y up, origin bottom left.
		Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
		// Scale and offset map 0 to -1 and m_width to 2 - 1 = 1, likewise for the height, so both
		// sizes must be nonzero here.
		projection(0, 0) = 2.0 / m_width;
		projection(1, 1) = 2.0 / m_height;
		projection(0, 3) = -1.0;
		projection(1, 3) = -1.0;
		projection(2, 2) = -1.0;
		setViewState(GL::ViewState(projection, Eigen::Matrix4d::Identity(), Eigen::Vector4i(0, 0, m_width, m_height)));
	}

	void GlPlotView::drawContents()
	{
		// The layout is computed in widget pixels, where the text sizes apply, and only the
		// finished positions are multiplied by s.
		const double s = pixelScale();
		const double w = m_width / s, h = m_height / s;
		for (const PlotData& plot : m_plots)
		{
			std::vector<Eigen::Vector3d> points;
			for (const Eigen::Vector2d& p : plot.points)
			{
				const Eigen::Vector2d u = toWidget(p, w, h, plot.valueAxis);
				// A point left out makes no gap: the line joins its neighbours. The y axis is
				// flipped for GL; with s = 2 and m_height = 600, widget y 50 becomes 600 - 100 =
				// 500.
				if (std::isfinite(u.x()) && std::isfinite(u.y()))
					points.emplace_back(u.x() * s, m_height - u.y() * s, 0.0);
			}
			if (points.empty())
				continue;
			// A colour alone means a line: "r" draws a line, "r." dots and "r-o" both. The dot
			// marks all look the same.
			const std::string marks = plot.style.size() > 1 ? plot.style.substr(1) : std::string("-");
			const bool line = marks.find('-') != std::string::npos;
			const bool dots = marks.find_first_of(".ox+*") != std::string::npos;
			const std::vector<Eigen::Vector4f> colour{styleColour(plot.style)};
			if (line && points.size() > 1)
				drawColoured(3, points, colour);
			// A line style with a single point would show nothing, so that point is drawn as a
			// dot.
			if (dots || (line && points.size() == 1))
				drawColoured(0, points, colour, Eigen::Matrix4d::Identity(), float(3.0 * s));
		}
	}

	namespace
	{
		/// Tick positions (in axis values) for a linear range: steps of 1, 2 or 5 times a power of ten.
		std::vector<double> linearTicks(double lo, double hi, double& step)
		{
			const double span = hi - lo;
			const double raw = span / 5.0;
			const double p = std::pow(10.0, std::floor(std::log10(raw)));
			// For 3 to 15 the raw step is 12 / 5 = 2.4 and p is 1, so the step becomes 2 and the
			// ticks run 4, 6, up to 14. The range must not be empty, or the logarithm has no
			// finite value.
			step = raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
			std::vector<double> ticks;
			// The small tolerance keeps a tick at hi that rounding has pushed just past it. A tick
			// that should be zero but carries a rounding residue is set to 0, so that its label
			// reads 0.
			for (double t = std::ceil(lo / step) * step; t <= hi + 1e-9 * span && ticks.size() < 50; t += step)
				ticks.push_back(std::abs(t) < 1e-12 * span ? 0.0 : t);
			return ticks;
		}
	}

	std::vector<double> GlPlotView::ticks(int axis, double& step) const
	{
		const bool log = axis == 0 ? m_logX : m_logY;
		const auto [lo, hi] = axisRange(axis);
		step = 1.0;
		if (!log)
			return linearTicks(lo, hi, step);
		std::vector<double> result;
		// Ticks stand at whole exponents only: 1.5 to 2.5 gives the single tick 2, and 0.2 to 0.8
		// gives none.
		for (double t = std::ceil(lo); t <= hi + 1e-9 && result.size() < 50; t += 1.0)
			result.push_back(t);
		return result;
	}

	// Takes an axis value, so on a logarithmic axis t is the exponent and 2 becomes "1e2". Linear
	// labels keep four significant digits: 123456 reads 1.235e+05.
	QString GlPlotView::tickText(int axis, double t) const
	{
		return (axis == 0 ? m_logX : m_logY) ? QString("1e%1").arg(t) : QString::number(t, 'g', 4);
	}

	// Needs the view's height for the font but not the plot area, so plotRect() can call it
	// without going round in a circle.
	double GlPlotView::widestTickLabel(int axis, double height) const
	{
		const QFontMetricsF metrics(textFont(height));
		double step = 1.0, widest = 0.0;
		for (double t : ticks(axis, step))
			widest = std::max(widest, metrics.horizontalAdvance(tickText(axis, t)));
		return widest;
	}

	void GlPlotView::paintAxes(QPainter& painter, const QRect& rect) const
	{
		// Each painting collects afresh the boxes of the texts it really drew. They count from the
		// view's corner; only the size of rect is used, not its position.
		m_textRects.clear();
		const double w = rect.width(), h = rect.height();
		const Eigen::Vector4d pr = plotRect(w, h);
		const QRectF area(pr[0], pr[1], pr[2] - pr[0], pr[3] - pr[1]);
		painter.setFont(textFont(h));
		const QFontMetricsF metrics(painter.font());
		const double f = metrics.height();
		const QColor gridColour(90, 90, 100), minorColour(55, 55, 62), textColour(220, 220, 220);
		const bool right = hasRightAxis();
		// The right axis's title stands beyond its widest tick label.
		const double rightTitleX = std::min(pr[2] + 4.0 + widestTickLabel(2, h) + 6.0, w - f);
		for (int axis = 0; axis < (right ? 3 : 2); ++axis)
		{
			const bool log = axis == 0 ? m_logX : m_logY;
			const std::pair<double, double> range = axisRange(axis);
			const double lo = range.first, hi = range.second;
			// Grid lines follow the x axis and the left value axis only.
			const bool majorGrid = axis < 2 && m_grid[2 * axis], minorGrid = axis < 2 && m_grid[2 * axis + 1];
			double step = 1.0;
			const std::vector<double> ticks = this->ticks(axis, step);
			// Starts empty for each axis, so labels are compared only with those of their own
			// axis.
			QRectF previous;
			// The same mapping as in toWidget(), but for values already in axis units. The f
			// inside is the fraction along the axis and hides the text height f outside.
			auto position = [&](double t) {
				const double f = (t - lo) / (hi - lo);
				return axis == 0 ? pr[0] + f * (pr[2] - pr[0]) : pr[3] - f * (pr[3] - pr[1]);
			};
			if (minorGrid && !log)
			{
				painter.setPen(QPen(minorColour, 0, Qt::DotLine));
				// Minor lines divide a major step into five: a step of 2 gives lines every 0.4.
				for (double t = std::ceil(lo / (step / 5)) * (step / 5); t <= hi; t += step / 5)
				{
					const double q = position(t);
					if (axis == 0)
						painter.drawLine(QPointF(q, pr[1]), QPointF(q, pr[3]));
					else
						painter.drawLine(QPointF(pr[0], q), QPointF(pr[2], q));
				}
			}
			for (double t : ticks)
			{
				const double q = position(t);
				// The grid line comes before the label checks, so a tick whose label is left out
				// keeps its line.
				if (majorGrid)
				{
					painter.setPen(QPen(gridColour, 0, Qt::DotLine));
					if (axis == 0)
						painter.drawLine(QPointF(q, pr[1]), QPointF(q, pr[3]));
					else
						painter.drawLine(QPointF(pr[0], q), QPointF(pr[2], q));
				}
				painter.setPen(textColour);
				const QString text = tickText(axis, t);
				const double tw = metrics.horizontalAdvance(text);
				// An x label is centred below its tick, a left label ends 4 pixels before the
				// area, and a right label starts 4 pixels after it.
				const QRectF box = axis == 0   ? QRectF(q - tw / 2, pr[3] + 2, tw, f)
								   : axis == 1 ? QRectF(pr[0] - 4 - tw, q - f / 2, tw, f)
											   : QRectF(pr[2] + 4, q - f / 2, tw, f);
				// A label that would touch the one before it (or leave the view) is left out.
				if (!previous.isNull() && box.adjusted(-3, -1, 3, 1).intersects(previous))
					continue;
				if (box.left() < 0 || box.right() > w || box.top() < 0 || box.bottom() > h)
					continue;
				// In a view too small for every margin, the axis titles keep their place.
				if ((!m_yLabel.empty() && box.left() < f + 3.0) || (!m_xLabel.empty() && box.bottom() > h - f - 2.0) ||
					(axis == 2 && !m_rightLabel.empty() && box.right() > rightTitleX - 1.0))
					continue;
				painter.drawText(box, Qt::AlignCenter, text);
				m_textRects.push_back(box);
				// Only a drawn label is remembered, so the next one is measured against the last
				// visible text.
				previous = box;
			}
		}
		painter.setPen(QPen(textColour, 0));
		painter.setBrush(Qt::NoBrush);
		// One pixel outside the curves' area: values at the ends of the ranges stay visible.
		painter.drawRect(area.adjusted(-1.0, -1.0, 1.0, 1.0));
		if (!m_xLabel.empty())
		{
			const QString text = QString::fromStdString(m_xLabel);
			const double tw = std::min(metrics.horizontalAdvance(text), pr[2] - pr[0]);
			const QRectF box((pr[0] + pr[2] - tw) / 2, h - f - 2, tw, f);
			painter.drawText(box, Qt::AlignCenter, text);
			m_textRects.push_back(box);
		}
		if (!m_yLabel.empty())
		{
			const QString text = QString::fromStdString(m_yLabel);
			const double tw = std::min(metrics.horizontalAdvance(text), pr[3] - pr[1]);
			painter.save();
			// After the turn by -90 degrees, local x runs up the view and local y to the right, so
			// the text fills the strip from 2 to 2 + f.
			painter.translate(2, (pr[1] + pr[3]) / 2);
			painter.rotate(-90);
			painter.drawText(QRectF(-tw / 2, 0, tw, f), Qt::AlignCenter, text);
			painter.restore();
			// The box is recorded in view coordinates, hence with width and height swapped against
			// the rotated text.
			m_textRects.push_back(QRectF(2, (pr[1] + pr[3] - tw) / 2, f, tw));
		}
		if (right && !m_rightLabel.empty())
		{
			// Read from top to bottom, as a right axis's title is.
			const QString text = QString::fromStdString(m_rightLabel);
			const double tw = std::min(metrics.horizontalAdvance(text), pr[3] - pr[1]);
			painter.save();
			// Turned by +90 degrees, local y runs to the left, so the origin sits on the strip's
			// right edge, f beyond rightTitleX.
			painter.translate(rightTitleX + f, (pr[1] + pr[3]) / 2);
			painter.rotate(90);
			painter.drawText(QRectF(-tw / 2, 0, tw, f), Qt::AlignCenter, text);
			painter.restore();
			m_textRects.push_back(QRectF(rightTitleX, (pr[1] + pr[3] - tw) / 2, f, tw));
		}
		if (!m_title.empty())
		{
			const QString text = QString::fromStdString(m_title);
			const double tw = std::min(metrics.horizontalAdvance(text), w);
			// Centred over the whole view rather than the plot area, and halfway up the top
			// margin, but never above the view's edge.
			const QRectF box((w - tw) / 2, std::max(0.0, (pr[1] - f) / 2), tw, f);
			painter.drawText(box, Qt::AlignCenter, text);
			m_textRects.push_back(box);
		}
	}
}
