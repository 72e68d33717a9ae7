// The 2-D view of a cone-beam scan names the frame it shows and the frame's angle along the trajectory.

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "ct/data/ConeBeamMetadata.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <QRegularExpression>
#include <QSlider>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;

// A plain circular scan of 200° in five frames: the captions read "frame i/5  angle a°" with the angles
// 50° apart, all turning the same way, and the first and the last 200° apart.
TEST(ProjectionCaption, NamesTheFrameAndItsAngleAlongTheTrajectory)
{
	CT::PluginTest::ensurePlugin();
	MainWindowBase window;
	std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(5);
	CT::ConeBeamMetadata::get(*set).geometry() = CT::TestSets::legacyGeometry(8.0, 6.0, true);
	SharedImageSet* scan = set.get();
	window.dataModel()->add(std::move(set), "scan");
	window.selectData({scan});
	DisplayWidgetMulti* display = window.display();
	ASSERT_NE(display->frameSlider(), nullptr);
	const QRegularExpression pattern("^frame (\\d)/5  angle (-?\\d+\\.\\d)\u00b0$");
	std::vector<double> angles;
	for (int f = 0; f < 5; ++f)
	{
		display->frameSlider()->setValue(f);
		const QString caption = display->frameCaption();
		const QRegularExpressionMatch m = pattern.match(caption);
		ASSERT_TRUE(m.hasMatch()) << caption.toStdString();
		EXPECT_EQ(m.captured(1).toInt(), f + 1);
		angles.push_back(m.captured(2).toDouble());
	}
	// Differences taken the short way round the circle.
	const auto turn = [](double from, double to) { return std::remainder(to - from, 360.0); };
	const double sense = turn(angles[0], angles[1]) > 0 ? 1.0 : -1.0;
	for (size_t i = 1; i < angles.size(); ++i)
		EXPECT_NEAR(sense * turn(angles[i - 1], angles[i]), 50.0, 0.11) << "frames " << i << " and " << i + 1;
	EXPECT_NEAR(std::abs(turn(angles.front(), angles.back())), 160.0, 0.11) << "200° the long way round";
}
