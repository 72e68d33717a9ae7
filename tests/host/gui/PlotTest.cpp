// Plot views: the data table of GlPlotView, curves drawn on their analytic paths (GL on llvmpipe), the
// logarithmic axis, plots without usable data, and a screenshot of two curves with a legend.

#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotLegend.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/PlotView.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Tensor.h"

#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	bool isColour(QRgb p, int channel)
	{
		const int c[3] = {qRed(p), qGreen(p), qBlue(p)};
		for (int k = 0; k < 3; ++k)
			if ((k == channel) != (c[k] > 160))
				return false;
		return true;
	}

	/// Whether a pixel of the colour lies within `radius` pixels of widget position (u, v).
	bool colourNear(const QImage& image, double u, double v, int channel, int radius = 1)
	{
		for (int y = int(std::floor(v)) - radius; y <= int(std::floor(v)) + radius; ++y)
			for (int x = int(std::floor(u)) - radius; x <= int(std::floor(u)) + radius; ++x)
				if (x >= 0 && y >= 0 && x < image.width() && y < image.height() && isColour(image.pixel(x, y), channel))
					return true;
		return false;
	}

	/// Distance of pixel centre (x + .5, y + .5) from the segment a-b.
	double distanceToSegment(double x, double y, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
	{
		const Eigen::Vector2d p(x + 0.5, y + 0.5), d = b - a;
		const double t = std::clamp((p - a).dot(d) / d.squaredNorm(), 0.0, 1.0);
		return (p - (a + t * d)).norm();
	}
}

TEST(Plot, DataTableOfValuesListsAndPoints)
{
	GlPlotView plot;
	const int a = plot.addPlot2d(std::vector<double>{1, 2, 3}, "r-", false, true);
	const int b = plot.addPlot2d(std::vector<double>{0.5, 7, -2}, std::vector<double>{4, 5, 6}, "g.", false, true);
	const int c = plot.addPlot2d(std::vector<Eigen::Vector2d>{{1, 1}, {2, 4}}, "b-");
	const int d = plot.addPlot2d(std::vector<double>{1, 2, 3}, std::vector<double>{9}, "m-"); // shorter list counts
	ASSERT_EQ(plot.plotData().size(), 4u);
	EXPECT_NE(a, b);
	EXPECT_NE(b, c);
	EXPECT_NE(a, c);
	EXPECT_NE(c, d);
	const auto& p = plot.plotData();
	EXPECT_EQ(p[0].points, (std::vector<Eigen::Vector2d>{{0, 1}, {1, 2}, {2, 3}}));
	EXPECT_EQ(p[1].points, (std::vector<Eigen::Vector2d>{{0.5, 4}, {7, 5}, {-2, 6}}));
	EXPECT_EQ(p[1].style, "g.");
	EXPECT_EQ(p[3].points.size(), 1u);

	EXPECT_TRUE(plot.addValuePlot2d(a, 10));
	EXPECT_TRUE(plot.addValuePlot2d(c, 8));
	EXPECT_FALSE(plot.addValuePlot2d(12345, 1));
	EXPECT_EQ(p[0].points.back(), Eigen::Vector2d(3, 10));
	EXPECT_EQ(p[2].points.back(), Eigen::Vector2d(3, 8));
	EXPECT_EQ(p[1].points.size(), 3u);
	// Appending to an empty curve starts at x = 0.
	const int e = plot.addPlot2d(std::vector<double>{}, "r-");
	EXPECT_TRUE(plot.addValuePlot2d(e, 4));
	EXPECT_EQ(plot.plotData().back().points, (std::vector<Eigen::Vector2d>{{0, 4}}));

	// From two tensors.
	Tensor<1> tx(3), ty(2);
	{
		Tensor<1>::Access ax(tx), ay(ty);
		ax[0] = 1, ax[1] = 2, ax[2] = 3;
		ay[0] = -1, ay[1] = -2;
	}
	plot.addPlot2d(tx, ty, "c-", false, true);
	EXPECT_EQ(plot.plotData().back().points, (std::vector<Eigen::Vector2d>{{1, -1}, {2, -2}}));

	plot.clear();
	EXPECT_TRUE(plot.plotData().empty());
	const int f = plot.addPlot2d(std::vector<double>{1}, "r-");
	EXPECT_NE(f, a); // ids stay distinct after a clear
	EXPECT_NE(f, e);
}

TEST(Plot, RangesIgnoreNonFiniteValuesAndEmptyPlotsDrawAxesOnly)
{
	GlPlotView plot;
	EXPECT_EQ(plot.ranges(), Eigen::Vector4d(0, 1, 0, 1));
	const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
	plot.addPlot2d(std::vector<double>{nan, 2, inf, 4, -inf}, "r-");
	EXPECT_EQ(plot.ranges(), Eigen::Vector4d(1, 3, 2, 4));
	// A constant curve gets a range around its value; a curve that may not widen the range does not.
	GlPlotView flat;
	flat.addPlot2d(std::vector<double>{5, 5}, "r-");
	flat.addPlot2d(std::vector<double>{100, 200}, "g-", true);
	const Eigen::Vector4d r = flat.ranges();
	EXPECT_LT(r[2], 5.0);
	EXPECT_GT(r[3], 5.0);
	EXPECT_LT(r[3], 100.0);
	EXPECT_TRUE(std::isfinite(r[2]) && std::isfinite(r[3]));

	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	for (const std::vector<double>& values : {std::vector<double>{}, std::vector<double>{nan, inf}})
	{
		PlotView view(nullptr, nullptr, true);
		view.view()->addPlot2d(values, "r-");
		view.resize(64, 64);
		const QImage shot = view.grab().toImage();
		ASSERT_FALSE(shot.isNull());
		int red = 0, light = 0;
		for (int y = 0; y < shot.height(); ++y)
			for (int x = 0; x < shot.width(); ++x)
			{
				red += isColour(shot.pixel(x, y), 0);
				light += qGray(shot.pixel(x, y)) > 150;
			}
		EXPECT_EQ(red, 0);
		EXPECT_GT(light, 50) << "the axes frame is painted";
	}
}

TEST(Plot, LineAlongTheDiagonalAndLogarithmicAxisSkipsNonPositiveValues)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	PlotView view(std::make_unique<GlPlotView>(), nullptr, false);
	view.resize(64, 64);
	GlPlotView* plot = view.view();
	plot->addPlot2d(std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, 1, 2, 3}, "r-");
	const QImage picture = view.renderImage().convertToFormat(QImage::Format_RGB32);
	ASSERT_EQ(picture.width(), 64);
	const Eigen::Vector2d a = plot->toWidget({0, 0}, 64, 64), b = plot->toWidget({3, 3}, 64, 64);
	// From the bottom left to the top right of the plot area.
	EXPECT_LT(a.x(), b.x());
	EXPECT_GT(a.y(), b.y());
	int missing = 0, stray = 0, red = 0;
	for (int i = 0; i <= 20; ++i)
	{
		const Eigen::Vector2d p = a + (b - a) * (i / 20.0);
		missing += !colourNear(picture, p.x(), p.y(), 0);
	}
	for (int y = 0; y < 64; ++y)
		for (int x = 0; x < 64; ++x)
			if (isColour(picture.pixel(x, y), 0))
			{
				++red;
				stray += distanceToSegment(x, y, a, b) > 1.5;
			}
	EXPECT_EQ(missing, 0);
	EXPECT_EQ(stray, 0);
	EXPECT_GT(red, 20);

	// y on a logarithmic axis: the value −1 is skipped, the rest drawn at log positions.
	plot->clear();
	plot->setLogarithmicAxes(1, true);
	const std::vector<double> x{0, 1, 2, 3, 4}, y{1, 10, -1, 100, 1000};
	plot->addPlot2d(x, y, "g.");
	EXPECT_EQ(plot->ranges(), Eigen::Vector4d(0, 4, 1, 1000));
	EXPECT_TRUE(std::isnan(plot->toWidget({2, -1}, 64, 64).x()));
	view.requestUpdate();
	const QImage logPicture = view.renderImage().convertToFormat(QImage::Format_RGB32);
	for (int i : {0, 1, 3, 4})
	{
		// Hand-computed: log10(y) runs 0..3 over the plot height.
		const Eigen::Vector4d rect = plot->plotRect(64, 64);
		const double u = rect[0] + x[i] / 4.0 * (rect[2] - rect[0]);
		const double v = rect[3] - std::log10(y[i]) / 3.0 * (rect[3] - rect[1]);
		EXPECT_TRUE(colourNear(logPicture, u, v, 1)) << i;
	}
	// Where the skipped point would be (x = 2, halfway across), nothing is green.
	const Eigen::Vector4d rect = plot->plotRect(64, 64);
	const double u2 = rect[0] + 0.5 * (rect[2] - rect[0]);
	for (int yy = 0; yy < 64; ++yy)
		EXPECT_FALSE(isColour(logPicture.pixel(int(u2), yy), 1)) << yy;
}

TEST(Plot, ScreenshotOfTwoCurvesWithALegend)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	DisplayWidgetMulti display;
	auto* view = new PlotView(nullptr, &display, true);
	EXPECT_EQ(display.plotWidgets().size(), 1u);
	GlPlotView* plot = view->view();
	plot->setLabels("frames", "deg/mm");
	plot->setGrid(true, false, true, true);
	plot->setTitle("Two curves");
	std::vector<double> xs, square, falling;
	for (int i = 0; i <= 30; ++i)
	{
		xs.push_back(i / 10.0);
		square.push_back((i / 10.0) * (i / 10.0));
		falling.push_back(9.0 - 3.0 * (i / 10.0));
	}
	plot->addPlot2d(xs, square, "r-", false, true);
	auto* legend = dynamic_cast<GlPlotLegend*>(view->overlay());
	ASSERT_NE(legend, nullptr);
	legend->clearLegend();
	legend->setTitle("Legend");
	legend->addLegend("square", plot->plotData().back());
	plot->addPlot2d(xs, falling, "g-", false, true);
	legend->addLegend("falling", plot->plotData().back());
	view->setParent(nullptr);
	view->resize(320, 240);
	const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(shot.save(QString::fromStdString(dir + "/plot-legend.png")));

	// Both colours along their analytic paths (away from the legend box in the top right).
	int redMissing = 0, greenMissing = 0, checked = 0;
	for (int i = 0; i <= 30; ++i)
	{
		const Eigen::Vector2d r = plot->toWidget({xs[i], square[i]}, 320, 240);
		const Eigen::Vector2d g = plot->toWidget({xs[i], falling[i]}, 320, 240);
		if (r.x() > 200 && r.y() < 80)
			continue;
		++checked;
		redMissing += !colourNear(shot, r.x(), r.y(), 0, 2);
		greenMissing += !colourNear(shot, g.x(), g.y(), 1, 2);
	}
	EXPECT_GT(checked, 20);
	EXPECT_EQ(redMissing, 0);
	EXPECT_EQ(greenMissing, 0);
	// The legend's texts: light pixels right of the coloured strokes in the legend box.
	int text = 0;
	for (int y = 0; y < 70; ++y)
		for (int x = 230; x < 320; ++x)
			text += qGray(shot.pixel(x, y)) > 180 && !isColour(shot.pixel(x, y), 0) && !isColour(shot.pixel(x, y), 1);
	EXPECT_GT(text, 30);

	// Destroying the view takes it back from the display.
	delete view;
	EXPECT_TRUE(display.plotWidgets().empty());
}

// A cost plot as the reconstruction panel shows it (a short, wide strip; values in the millions, a
// hundred iterations) and a tall narrow one: no two texts overlap, and every text lies inside the view.
TEST(Plot, TickLabelsAndAxisTitlesNeverOverlap)
{
	struct Case
	{
		int width, height;
		double scale;
	};
	for (const Case c : {Case{420, 140, 1.234e6}, Case{160, 300, 0.001}, Case{600, 90, -55.5}, Case{90, 90, 1e9}})
	{
		GlPlotView plot;
		plot.setLabels("iterations", "cost");
		plot.setTitle("Cost");
		std::vector<double> values;
		for (int i = 0; i < 100; ++i)
			values.push_back(c.scale * (1.0 + 10.0 / (1.0 + i)));
		plot.addPlot2d(values, "r-");
		QImage canvas(c.width, c.height, QImage::Format_RGB32);
		canvas.fill(Qt::black);
		QPainter painter(&canvas);
		plot.paintAxes(painter, canvas.rect());
		painter.end();
		const std::vector<QRectF>& rects = plot.lastTextRects();
		ASSERT_GE(rects.size(), 5u) << c.width << "x" << c.height << ": ticks on both axes and three titles";
		for (size_t i = 0; i < rects.size(); ++i)
		{
			EXPECT_TRUE(QRectF(canvas.rect()).contains(rects[i])) << c.width << "x" << c.height << " text " << i;
			for (size_t j = i + 1; j < rects.size(); ++j)
				EXPECT_FALSE(rects[i].intersects(rects[j])) << c.width << "x" << c.height << ": texts " << i << " and " << j;
		}
		// The curves' area leaves the labels outside it.
		const Eigen::Vector4d area = plot.plotRect(c.width, c.height);
		for (size_t i = 0; i + 3 < rects.size(); ++i)
			EXPECT_FALSE(rects[i].intersects(QRectF(area[0] + 1, area[1] + 1, area[2] - area[0] - 2, area[3] - area[1] - 2)));
	}
}
