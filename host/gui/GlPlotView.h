#pragma once

#include "host/gl/GlView.h"

#include <Eigen/Core>

#include <QRectF>
#include <QString>

#include <string>
#include <utility>
#include <vector>

class QPainter;
class QRect;

namespace Ostrelan
{
	template <int N>
	class Tensor;

	/// One curve of a plot: its id, its style (a colour letter r g b c m y k w, then "-" line, "." dots,
	/// "--" dashed line, "o"/"x"/"+" markers drawn as dots) and its points.
	struct PlotData
	{
		int id = 0;
		std::string style;
		std::vector<Eigen::Vector2d> points;
		/// Whether the curve widens the axis ranges.
		bool inRange = true;
		/// The value axis the curve is drawn against: 0 the left one, 1 the right one.
		int valueAxis = 0;
	};

	/// A 2-D plot drawn in a view: curves as GL lines or dots inside the plot area; axes, ticks, labels
	/// and title are painted with QPainter over the GL picture (`paintAxes`, which `PlotView` calls).
	/// The axis ranges follow the finite data (points with a non-finite coordinate, or a value ≤ 0 on a
	/// logarithmic axis, are skipped; the curve joins the rest); without data the axes span [0, 1].
	/// Curves of another unit are put on a second value axis at the right (`setValueAxis`), with a range,
	/// ticks and a title of its own; it is drawn only while a curve is on it.
	/// Type 3.
	class GlPlotView : public GlView
	{
	public:
		GlPlotView();
		int type() const override { return 3; }
		std::string typeName() const override { return "PlotView"; }

		/// Labels of the x (first) and y axis.
		void setLabels(const std::string& x, const std::string& y);
		/// Label of the right value axis.
		void setRightLabel(const std::string& label) { m_rightLabel = label; }
		/// The labels: 0 x, 1 the (left) value axis, 2 the right value axis.
		const std::string& label(int axis) const { return axis == 0 ? m_xLabel : axis == 1 ? m_yLabel : m_rightLabel; }
		/// Grid lines: x major, x minor, y major, y minor.
		void setGrid(bool xMajor, bool xMinor, bool yMajor, bool yMinor);
		void setTitle(const std::string& title) { m_title = title; }
		const std::string& title() const { return m_title; }
		/// Axis 0 x, 1 y, 2 both.
		void setLogarithmicAxes(int axis, bool logarithmic);
		bool logarithmic(int axis) const { return axis == 0 ? m_logX : m_logY; }
		/// Removes every curve.
		void clear();

		/// Adds a curve and gives its id (distinct from all others of this plot). Values over their index
		/// (0, 1, 2 ...); x and y lists (the shorter length counts); points. `fixRange`: the curve does not
		/// widen the axis ranges; `update`: nothing more (the owning view repaints on its next paint).
		int addPlot2d(const std::vector<double>& values, const std::string& style, bool fixRange = false, bool update = true);
		int addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style,
			bool fixRange = false, bool update = true);
		int addPlot2d(const std::vector<Eigen::Vector2d>& points, const std::string& style, bool fixRange = false,
			bool update = true);
		/// x and y from two 1-D tensors (the shorter length counts).
		int addPlot2d(const Tensor<1>& x, const Tensor<1>& y, const std::string& style, bool fixRange = false, bool update = true);
		/// Appends a value to a curve, at the x after its last point (its count when it has none); false for
		/// an unknown id.
		bool addValuePlot2d(int id, double value);
		const std::vector<PlotData>& plotData() const { return m_plots; }
		/// Draws the curve against the left (0) or the right (1) value axis; false for an unknown id.
		bool setValueAxis(int id, int axis);
		/// Whether a curve is drawn against the right value axis (which is shown then).
		bool hasRightAxis() const;

		/// Room kept free at the right of the curves (widget pixels), for a legend beside them rather than
		/// over them; at most half the view's width is kept.
		void setReservedRight(double pixels) { m_reservedRight = pixels > 0.0 ? pixels : 0.0; }
		/// The rectangle of the curves inside a view of the given size (widget pixels, origin top left).
		Eigen::Vector4d plotRect(double width, double height) const;
		/// The axis ranges (x min, x max, y min, y max) in data values (logarithmic axes: in values, too); y
		/// is the left value axis.
		Eigen::Vector4d ranges() const;
		/// The range (min, max) of the right value axis ([0, 1] without a curve on it).
		Eigen::Vector2d rightRange() const;
		/// Widget position of a data point in a view of the given size, read on the given value axis (0 left,
		/// 1 right); NaN for a skipped point.
		Eigen::Vector2d toWidget(const Eigen::Vector2d& point, double width, double height, int valueAxis = 0) const;

		/// Paints frame, grid, ticks, labels and title over the picture. Tick labels that would touch the
		/// previous one are left out, and the margins are wide enough for the labels and the axis titles,
		/// so no two texts overlap.
		void paintAxes(QPainter& painter, const QRect& rect) const;
		/// The rectangles of the texts of the last `paintAxes`: the tick labels drawn, then the axis titles
		/// and the title.
		const std::vector<QRectF>& lastTextRects() const { return m_textRects; }

		/// The RGBA colour of a style's letter (white for none).
		static Eigen::Vector4f styleColour(const std::string& style);

	protected:
		void prepareViewState() override;
		void drawContents() override;

	private:
		bool usable(const Eigen::Vector2d& p) const;
		/// The range (lo, hi) of an axis (0 x, 1 left y, 2 right y) in axis values (logarithmic: exponents).
		std::pair<double, double> axisRange(int axis) const;
		/// The ticks of an axis (0 x, 1 left y, 2 right y) in axis values (logarithmic: exponents) and the step
		/// between them.
		std::vector<double> ticks(int axis, double& step) const;
		/// The widest tick label of a value axis (1 left, 2 right), in the font of a view of the height.
		double widestTickLabel(int axis, double height) const;
		QString tickText(int axis, double t) const;
		double axisValue(double v, bool log) const;

		std::vector<PlotData> m_plots;
		int m_nextId = 0;
		std::string m_xLabel, m_yLabel, m_rightLabel, m_title;
		bool m_grid[4] = {true, false, true, false};
		bool m_logX = false;
		bool m_logY = false;
		double m_reservedRight = 0.0;
		mutable std::vector<QRectF> m_textRects;
	};
}
