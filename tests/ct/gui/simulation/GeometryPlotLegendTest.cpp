// The geometry plot's legend names nine curves: it stands beside them, so that it hides none.

#include "tests/ct/CircularScanFixture.h"

#include "ct/data/GeometryAlgorithm.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "host/gui/GlPlotLegend.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/PlotView.h"
#include "host/lib/SharedImageSet.h"

#include <QRect>
#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;

// In views as wide as the display's band and as low as the plot may be, every point of every curve lies
// left of the legend's box.
TEST(GeometryPlotLegend, StandsBesideTheCurvesNotOverThem)
{
	ScanFixture::CircularScan scan;
	scan.frames = 11;
	scan.width = scan.height = 8;
	scan.pixel = 6.0;
	auto set = scan.makeProjections();
	GeometryAlgorithm algorithm(*set);
	algorithm.p_plotGeometry = true;
	GeometryAlgorithmController panel(&algorithm);
	panel.init();
	ASSERT_NE(panel.plotView(), nullptr);
	const GlPlotView& plot = *panel.plotView()->view();
	auto* legend = dynamic_cast<GlPlotLegend*>(panel.plotView()->overlay());
	ASSERT_NE(legend, nullptr);
	ASSERT_EQ(legend->entries().size(), 9u);
	for (const QSize size : {QSize(600, 180), QSize(1200, 240)})
	{
		const QRect box = legend->box(QRect(QPoint(0, 0), size));
		ASSERT_FALSE(box.isEmpty());
		int points = 0;
		for (const PlotData& curve : plot.plotData())
			for (const Eigen::Vector2d& p : curve.points)
			{
				const Eigen::Vector2d at = plot.toWidget(p, size.width(), size.height());
				if (!std::isfinite(at.x()))
					continue;
				++points;
				EXPECT_LT(at.x(), box.left()) << size.width() << " x " << size.height() << ": a point under the legend";
			}
		EXPECT_GE(points, 99);
	}
}
