// What the grid correction refuses: settings that are not numbers, projections that cannot hold a grid
// (refused before the resampling, which takes minutes on real scans) and frames in which the detection
// finds no regular bead grid (which must stay as they were).

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Progress.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using GInGridCorrectionInputTest = GridBasedDistortionCorrection;

	std::shared_ptr<SharedImage> frameInGridCorrectionInputTest(int w, int h, const std::function<float(int, int)>& f)
	{
		ImageDescriptor d(PixelType::Float, w, h);
		d.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
		auto typed = std::make_unique<TypedImage<float>>(d);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				typed->at(x, y) = f(x, y);
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(typed)));
	}

	std::vector<float> valuesOf(SharedImage& frame)
	{
		frame.syncMem();
		const auto& t = dynamic_cast<const TypedImage<float>&>(*frame.mem());
		return std::vector<float>(t.pointer(), t.pointer() + t.size());
	}

	bool logged(const LogRecorder& log, const std::string& text)
	{
		for (const Log::Record& r : log.records())
			if (r.level == Log::ERROR && r.text.find(text) != std::string::npos)
				return true;
		return false;
	}

	/// The texts of the tasks that were opened.
	struct TaskTextsInGridCorrectionInputTest : Progress
	{
		void onTaskAdded(Task* task) override { opened.insert(task->text()); }
		std::set<std::string> opened;
	};

	std::string errorsOf(const LogRecorder& log)
	{
		std::string text;
		for (const Log::Record& r : log.records())
			if (r.level >= Log::ERROR)
				text += r.text + "\n";
		return text.empty() ? "no error logged" : text;
	}

	/// Line integrals through a head-like object: an ellipse of bone around softer ellipses, seen from
	/// the side (the chord lengths through each ellipse, weighted by its density), on a 64² frame.
	float headProjection(int x, int y)
	{
		struct Ellipse
		{
			double cx, cy, a, b, density;
		};
		const Ellipse ellipses[] = {{32, 32, 27, 30, 0.12}, {32, 32, 24, 27, -0.09}, {24, 28, 5, 9, 0.05}, {41, 35, 6, 8, 0.04},
									{30, 46, 3, 2, 0.08}};
		double sum = 0.0;
		for (const Ellipse& e : ellipses)
		{
			const double u = (x - e.cx) / e.a;
			if (std::abs(u) < 1.0)
			{
				const double dy = (y - e.cy) / e.b;
				// The ellipse as a rotation body about its x axis: chord through it along the beam.
				const double r2 = 1.0 - u * u - dy * dy;
				if (r2 > 0.0)
					sum += e.density * 2.0 * e.b * std::sqrt(r2);
			}
		}
		return float(sum);
	}
}

TEST(GridCorrectionInput, ToleranceThatIsNoPositiveNumberIsRefused)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::XRay);
	set->add(frameInGridCorrectionInputTest(8, 8, [](int x, int) { return float(x); }));
	GInGridCorrectionInputTest g(*set);
	Properties p;
	p.setParam("maxRelativeDistortion", 0.3);
	g.configure(&p);
	EXPECT_EQ(g.p_maxRelativeDistortion.value(), 0.3);
	for (const char* text : {"nan", "inf", "-inf", "0", "-0.2"})
	{
		Properties bad;
		bad.setParam("maxRelativeDistortion", std::string(text));
		LogRecorder log;
		g.configure(&bad);
		EXPECT_EQ(g.p_maxRelativeDistortion.value(), 0.3) << text;
		EXPECT_TRUE(logged(log, "maxRelativeDistortion must be a finite number above 0")) << text << ": " << errorsOf(log);
	}
}

// Refused at once, before the resampled frames are made; every frame stays as it was.
TEST(GridCorrectionInput, ProjectionsThatCannotHoldAGridAreRefusedBeforeTheWork)
{
	const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
	const auto ramp = [](int x, int y) { return float(x + 2 * y) / 64.f; };
	struct Case
	{
		const char* name;
		std::vector<std::shared_ptr<SharedImage>> frames;
		std::string message;
	};
	const Case cases[] = {
		{"two sizes",
		 {frameInGridCorrectionInputTest(64, 64, ramp), frameInGridCorrectionInputTest(64, 64, ramp), frameInGridCorrectionInputTest(64, 64, ramp),
		  frameInGridCorrectionInputTest(32, 32, ramp)},
		 "frame 3 is 32 x 32 x 1 pixels but frame 0 is 64 x 64 x 1"},
		{"flat", {frameInGridCorrectionInputTest(64, 64, ramp), frameInGridCorrectionInputTest(64, 64, [](int, int) { return 1.f; })},
		 "frame 1 holds the one value 1 everywhere"},
		{"NaN", {frameInGridCorrectionInputTest(64, 64, [&](int, int) { return nan; })}, "frame 0 holds 4096 of 4096 values that are not finite"},
		{"one NaN", {frameInGridCorrectionInputTest(64, 64, [&](int x, int y) { return x == 5 && y == 9 ? nan : ramp(x, y); })},
		 "frame 0 holds 1 of 4096 values that are not finite"},
		{"inf", {frameInGridCorrectionInputTest(64, 64, [&](int x, int) { return x < 32 ? inf : -inf; })},
		 "frame 0 holds 4096 of 4096 values that are not finite"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		std::vector<std::vector<float>> before;
		for (const auto& f : c.frames)
		{
			set->add(f);
			before.push_back(valuesOf(*f));
		}
		GInGridCorrectionInputTest g(*set);
		LogRecorder log;
		g.compute();
		EXPECT_NE(g.status(), Algorithm::Success);
		EXPECT_TRUE(logged(log, c.message)) << errorsOf(log);
		// Refused before the resampling, the first of the long steps.
		EXPECT_EQ(GridBasedDistortionCorrectionTestAccess::resampledProjections(g), nullptr);
		EXPECT_EQ(g.detectGrid(), Algorithm::Error);
		EXPECT_FALSE(g.beadCenters().has_value());
		ASSERT_EQ(set->size(), int(c.frames.size()));
		for (int k = 0; k < set->size(); ++k)
		{
			EXPECT_EQ(set->getShared(k), c.frames[size_t(k)]);
			const std::vector<float> after = valuesOf(*set->get(k));
			ASSERT_EQ(after.size(), before[size_t(k)].size());
			// Bitwise, so that NaN compares equal to NaN.
			EXPECT_EQ(std::memcmp(after.data(), before[size_t(k)].data(), after.size() * sizeof(float)), 0) << k;
		}
	}
}

// A frame without a bead grid: the detections near whatever lattice the estimate gave are no grid; the
// compute fails, names the frame and leaves it as it was. It fails before the refinement, which would
// register a template at every blob for minutes.
TEST(GridCorrectionInput, FrameWithoutBeadGridFailsAndStaysAsItWas)
{
	// Beads at random places, not on a lattice: beads enough, but no regular grid.
	const double radius = 3.0;
	std::mt19937 engine(11);
	std::uniform_real_distribution<double> place(8.0, 248.0);
	std::vector<Eigen::Vector2d> centres;
	for (int k = 0; k < 40; ++k)
		centres.emplace_back(place(engine), place(engine));
	const auto scatteredBeads = [&](int x, int y) {
		double v = 1.0;
		for (const Eigen::Vector2d& c : centres)
			v -= 0.7 * BeadGrid::coverage(x, y, c, radius);
		return float(v);
	};
	struct Case
	{
		const char* name;
		std::shared_ptr<SharedImage> frame;
	};
	const Case cases[] = {
		{"head", frameInGridCorrectionInputTest(64, 64, headProjection)},
		{"scattered beads", frameInGridCorrectionInputTest(256, 256, scatteredBeads)},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		set->add(c.frame);
		const std::vector<float> before = valuesOf(*c.frame);
		GInGridCorrectionInputTest g(*set);
		g.p_inpaintBeads = false;
		LogRecorder log;
		TaskTextsInGridCorrectionInputTest tasks;
		g.setProgress(&tasks);
		g.compute();
		g.setProgress(nullptr);
		EXPECT_NE(g.status(), Algorithm::Success);
		EXPECT_TRUE(logged(log, "Frame 0: no regular bead grid found")) << errorsOf(log);
		EXPECT_TRUE(tasks.opened.count("Grid correction: bead detection")) << "the detection did not run";
		EXPECT_FALSE(tasks.opened.count("Grid correction: refining detections")) << "the refinement ran on a frame without grid";
		// No detections are kept, so that a second compute detects again rather than baking them.
		EXPECT_FALSE(g.beadCenters().has_value());
		ASSERT_EQ(set->size(), 1);
		EXPECT_EQ(set->getShared(0), c.frame);
		EXPECT_EQ(set->get(0)->deformation(), nullptr);
		EXPECT_EQ(valuesOf(*set->get(0)), before);
	}
}
