// Settings of annotations that panels use: circles placed by centre, radius and axes, points drawn as
// cross-hairs or carrying only a label, and the label and style settings kept on the object.

#include "host/gl/GlCircle.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlSliceView.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;

TEST(GlCircleSettings, CentreRadiusAndAxesGiveTheOutline)
{
	GlCircle circle;
	circle.setCenter(Eigen::Vector3d(10, -5, 2));
	circle.setRadius(3.0);
	circle.setAxes(Eigen::Vector3d(0, 2, 0), Eigen::Vector3d(0, 0, 5));
	EXPECT_DOUBLE_EQ(circle.radius(), 3.0);
	EXPECT_TRUE(circle.center().isApprox(Eigen::Vector3d(10, -5, 2)));
	const auto outline = circle.outline();
	ASSERT_EQ(outline.size(), 64u);
	for (size_t i = 0; i < outline.size(); ++i)
	{
		// Starts along the first axis and turns towards the second: (c + 3 (0, cos a, sin a)).
		const double a = 2.0 * std::numbers::pi * double(i) / 64.0;
		EXPECT_LT((outline[i] - Eigen::Vector3d(10, -5 + 3 * std::cos(a), 2 + 3 * std::sin(a))).norm(), 1e-12) << i;
	}
	// Parallel axes change nothing; the order of the setters does not matter.
	circle.setAxes(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(2, 0, 0));
	EXPECT_LT((circle.outline()[0] - Eigen::Vector3d(10, -2, 2)).norm(), 1e-12);
	GlCircle other;
	other.setAxes(Eigen::Vector3d(0, 2, 0), Eigen::Vector3d(0, 0, 5));
	other.setRadius(3.0);
	other.setCenter(Eigen::Vector3d(10, -5, 2));
	EXPECT_LT((other.outline()[16] - outline[16]).norm(), 1e-12);
	// Radius 0 draws nothing but keeps the plane for a later radius.
	other.setRadius(0.0);
	EXPECT_TRUE(other.outline().empty());
	other.setRadius(1.0);
	EXPECT_LT((other.outline()[0] - Eigen::Vector3d(10, -4, 2)).norm(), 1e-12);
}

TEST(GlAnnotationSettings, DefaultsAndSetters)
{
	GlPolyLine line;
	EXPECT_TRUE(line.editable());
	EXPECT_FALSE(line.labelVisible());
	EXPECT_EQ(line.labelText(), "");
	EXPECT_EQ(line.lineWidth(), 1.0);
	line.setEditable(false);
	line.setLabelText("7");
	line.setLabelVisible(true);
	line.setLabelColor(Eigen::Vector3d(1, 0, 0.5));
	line.setColor(Eigen::Vector3d(0, 0, 1));
	line.setAlpha(0.5);
	line.setLineWidth(2);
	EXPECT_FALSE(line.editable());
	EXPECT_EQ(line.labelText(), "7");
	EXPECT_TRUE(line.labelColor().isApprox(Eigen::Vector3d(1, 0, 0.5)));
	EXPECT_TRUE(line.color().isApprox(Eigen::Vector4f(0, 0, 1, 0.5f)));
	EXPECT_EQ(line.lineWidth(), 2.0);
}

// A cross-hair is two lines of six pixels each way through the point; a point of dot size 0 draws nothing.
TEST(GlPointSettings, CrossHairPixelsAndLabelOnlyPoint)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	GlSliceView view;
	view.slice().slice().sizes = Eigen::Vector2d(16.0, 16.0);
	// Pixel (x, y) of the 32 x 32 view has its centre at world (x - 15.5, y - 15.5).
	GlPoint cross(Eigen::Vector3d(0.5, 0.5, 0));
	cross.setShowAsCrossHair(true);
	cross.setColor(Eigen::Vector4f(1, 0, 0, 1));
	GlPoint labelOnly(Eigen::Vector3d(-10.5, -10.5, 0));
	labelOnly.setDotSize(0);
	labelOnly.setColor(Eigen::Vector4f(0, 1, 0, 1));
	view.addObject(&cross);
	view.addObject(&labelOnly);
	GlRenderTarget target;
	ASSERT_TRUE(target.render(view, 32, 32, Eigen::Vector4f(0, 0, 0, 1)));
	int red = 0, green = 0;
	int minX = 99, maxX = -1, minY = 99, maxY = -1;
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 32; ++x)
		{
			const auto* p = target.pixels().data() + (size_t(y) * 32 + size_t(x)) * 4;
			green += p[1] > 128;
			if (p[0] > 128)
			{
				++red;
				minX = std::min(minX, x);
				maxX = std::max(maxX, x);
				minY = std::min(minY, y);
				maxY = std::max(maxY, y);
			}
		}
	EXPECT_EQ(green, 0);
	// Two lines of about 12 pixels crossing at pixel 16.
	EXPECT_GE(red, 20);
	EXPECT_LE(red, 26);
	EXPECT_NEAR(minX, 10, 1);
	EXPECT_NEAR(maxX, 22, 1);
	EXPECT_NEAR(minY, 10, 1);
	EXPECT_NEAR(maxY, 22, 1);
	const auto record = view.sceneRecord();
	ASSERT_EQ(record.size(), 2u);
	EXPECT_EQ(record[0].vertices, 4);
	EXPECT_EQ(record[1].vertices, 0);
}
