// What the grid correction refuses: settings that are not numbers, projections that cannot hold a grid
// (refused before the resampling, which takes minutes on real scans) and frames in which the detection
// finds no regular bead grid (which must stay as they were; a scan is refused on its first frame).

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/simulation/SheppLogan.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"
#include "tests/ct/grid/GridTestFrames.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Progress.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace GridCorrectionInputTest
{
	namespace
	{
		using G = GridBasedDistortionCorrection;

		std::shared_ptr<SharedImage> frame(int w, int h, const std::function<float(int, int)>& f)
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
		struct TaskTexts : Progress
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

		/// The text of the last error logged; empty for none.
		std::string lastError(const LogRecorder& log)
		{
			std::string text;
			for (const Log::Record& r : log.records())
				if (r.level >= Log::ERROR)
					text = r.text;
			return text;
		}

		/// Uniform values in [0, 1), the same for a pixel whatever the frame's size.
		float whiteNoise(int x, int y)
		{
			std::mt19937 engine(uint32_t(7919 * x + 104729 * y + 13));
			return std::uniform_real_distribution<float>(0.f, 1.f)(engine);
		}

		/// Random bead centres on a 256² frame, at least 7 pixels apart: about one per 50 pixels.
		std::vector<Eigen::Vector2d> crowdedCentres()
		{
			std::mt19937 engine(23);
			std::uniform_real_distribution<double> place(6.0, 250.0);
			std::vector<Eigen::Vector2d> centres;
			for (int attempt = 0; attempt < 4000 && centres.size() < 1000; ++attempt)
			{
				const Eigen::Vector2d c{place(engine), place(engine)};
				if (std::all_of(centres.begin(), centres.end(), [&](const Eigen::Vector2d& o) { return (o - c).norm() >= 7.0; }))
					centres.push_back(c);
			}
			return centres;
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
		set->add(frame(8, 8, [](int x, int) { return float(x); }));
		G g(*set);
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
			 {frame(64, 64, ramp), frame(64, 64, ramp), frame(64, 64, ramp),
			  frame(32, 32, ramp)},
			 "frame 3 is 32 x 32 x 1 pixels but frame 0 is 64 x 64 x 1"},
			{"flat", {frame(64, 64, ramp), frame(64, 64, [](int, int) { return 1.f; })},
			 "frame 1 holds the one value 1 everywhere"},
			{"NaN", {frame(64, 64, [&](int, int) { return nan; })}, "frame 0 holds 4096 of 4096 values that are not finite"},
			{"one NaN", {frame(64, 64, [&](int x, int y) { return x == 5 && y == 9 ? nan : ramp(x, y); })},
			 "frame 0 holds 1 of 4096 values that are not finite"},
			{"inf", {frame(64, 64, [&](int x, int) { return x < 32 ? inf : -inf; })},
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
			G g(*set);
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
			centres.push_back(Eigen::Vector2d{place(engine), place(engine)});
		const auto scatteredBeads = [&](int x, int y) {
			double v = 1.0;
			for (const Eigen::Vector2d& c : centres)
				v -= 0.7 * BeadGrid::coverage(x, y, c, radius);
			return float(v);
		};
		// Beads everywhere at random places, about one per 50 pixels: no lattice runs through them.
		const std::vector<Eigen::Vector2d> crowd = crowdedCentres();
		std::vector<float> crowdPixels(256 * 256, 1.f);
		for (const Eigen::Vector2d& c : crowd)
			for (int y = std::max(0, int(c.y()) - 4); y <= std::min(255, int(c.y()) + 4); ++y)
				for (int x = std::max(0, int(c.x()) - 4); x <= std::min(255, int(c.x()) + 4); ++x)
					crowdPixels[size_t(y) * 256 + size_t(x)] -= float(0.7 * BeadGrid::coverage(x, y, c, 2.5));
		const auto crowdedBeads = [&](int x, int y) { return crowdPixels[size_t(y) * 256 + size_t(x)]; };
		const auto noise = [](int x, int y) { return whiteNoise(x, y); };
		struct Case
		{
			const char* name;
			std::shared_ptr<SharedImage> frame;
		};
		const Case cases[] = {
			{"head", frame(64, 64, headProjection)},
			{"scattered beads", frame(256, 256, scatteredBeads)},
			{"crowded beads", frame(256, 256, crowdedBeads)},
			{"noise", frame(128, 128, noise)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto set = std::make_unique<SharedImageSet>();
			set->setModality(Data::XRay);
			set->add(c.frame);
			const std::vector<float> before = valuesOf(*c.frame);
			G g(*set);
			g.p_inpaintBeads = false;
			LogRecorder log;
			TaskTexts tasks;
			g.setProgress(&tasks);
			g.compute();
			g.setProgress(nullptr);
			EXPECT_NE(g.status(), Algorithm::Success);
			// The refusal names what was found, and it is the last error (the one the command line shows).
			EXPECT_TRUE(logged(log, "Frame 1: no regular bead grid found (")) << errorsOf(log);
			EXPECT_TRUE(logged(log, " bead candidates; ")) << errorsOf(log);
			EXPECT_NE(lastError(log).find("Frame 1: no regular bead grid found"), std::string::npos) << errorsOf(log);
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

	// A scan without a bead grid is refused on its first frame, before the other frames are resampled, closed
	// and searched: by the command line's compute and by the panel's "Detect grid" alike. Only the search of
	// frame 0 runs (its stages report to that one task), and every frame stays as it was.
	TEST(GridCorrectionInput, ScanWithoutBeadGridIsRefusedOnItsFirstFrame)
	{
		const std::string kFirstFrame = "Grid correction: looking for a bead grid in frame 1";
		for (const bool action : {false, true})
		{
			SCOPED_TRACE(action ? "detectGrid" : "compute");
			auto set = std::make_unique<SharedImageSet>();
			set->setModality(Data::XRay);
			std::vector<std::shared_ptr<SharedImage>> frames;
			std::vector<std::vector<float>> before;
			for (int k = 0; k < 3; ++k)
			{
				// The head seen from slightly different sides.
				frames.push_back(frame(64, 64, [k](int x, int y) { return headProjection(x + k, y); }));
				set->add(frames.back());
				before.push_back(valuesOf(*frames.back()));
			}
			G g(*set);
			if (action)
			{
				// Detections known before a failed search are not kept for a later compute.
				G::BeadLists earlier(3);
				earlier[1].push_back({});
				g.setBeadsCenters(earlier);
			}
			LogRecorder log;
			TaskTexts tasks;
			g.setProgress(&tasks);
			Algorithm::Status status = Algorithm::Success;
			if (action)
				status = Algorithm::Status(g.runAction("detectGrid"));
			else
			{
				g.compute();
				status = Algorithm::Status(g.status());
			}
			g.setProgress(nullptr);
			EXPECT_EQ(status, Algorithm::Error);
			EXPECT_NE(lastError(log).find("Frame 1: no regular bead grid found ("), std::string::npos) << errorsOf(log);
			EXPECT_TRUE(logged(log, " bead candidates; ")) << errorsOf(log);
			// With the grid correction's empty category, frames counted as the views count them; that the other frames
			// stayed as they were is a warning, which the window's log shows (information it leaves out).
			EXPECT_TRUE(log.contains(Log::ERROR, "", "Frame 1: no regular bead grid found (")) << errorsOf(log);
			EXPECT_TRUE(log.contains(Log::WARNING, "",
				"Grid correction: frame 1 was searched first; the other 2 frames were not searched and no frame was changed"));
			// Only the search of frame 0 ran: no stage of the whole scan opened a task of its own, and no
			// frame but the first was resampled.
			EXPECT_EQ(tasks.opened, std::set<std::string>{kFirstFrame});
			EXPECT_EQ(GridBasedDistortionCorrectionTestAccess::resampledProjections(g), nullptr);
			EXPECT_FALSE(g.beadCenters().has_value());
			ASSERT_EQ(set->size(), 3);
			for (int k = 0; k < 3; ++k)
			{
				EXPECT_EQ(set->getShared(k), frames[size_t(k)]);
				EXPECT_EQ(set->get(k)->deformation(), nullptr);
				EXPECT_EQ(valuesOf(*set->get(k)), before[size_t(k)]) << k;
			}
		}
	}

	// A grid with a few beads missing is still a grid, in the search of frame 0 and in the whole scan.
	TEST(GridCorrectionInput, GridWithMissingBeadsIsStillFound)
	{
		const auto frame = [](std::vector<Eigen::Vector2i> leftOut, uint64_t seed) {
			BeadGrid::Spec spec = GridTestFrames::distortedGridSpec(seed);
			spec.leftOut = std::move(leftOut);
			return std::shared_ptr<SharedImage>(BeadGrid::Phantom(spec).image());
		};
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		// One bead in the middle and one beside it, a pair on a row, and single beads elsewhere.
		set->add(frame({{0, 0}, {1, 0}, {-3, 2}, {-2, 2}, {2, -3}, {-1, 4}}, 31));
		set->add(frame({{1, 1}, {-4, 0}, {3, 3}}, 32));
		G g(*set);
		// The refinement only moves detections; the check after it is the one before it.
		g.p_cleanBeads = false;
		LogRecorder log;
		TaskTexts tasks;
		g.setProgress(&tasks);
		EXPECT_EQ(g.detectGrid(), Algorithm::Success) << errorsOf(log);
		g.setProgress(nullptr);
		EXPECT_TRUE(tasks.opened.count("Grid correction: looking for a bead grid in frame 1"));
		EXPECT_TRUE(tasks.opened.count("Grid correction: bead detection")) << "the scan was not searched";
		ASSERT_TRUE(g.beadCenters().has_value());
		ASSERT_EQ(g.beadCenters()->size(), 2u);
		for (int k = 0; k < 2; ++k)
		{
			int indexed = 0;
			for (const auto& d : (*g.beadCenters())[size_t(k)])
				indexed += int(d.withinTolerance && d.gridIndex.has_value());
			// About 80 nodes lie in the exposed circle of a 256² frame with a 20-pixel period.
			EXPECT_GT(indexed, 50) << k;
		}
	}

	// One projection of the head phantom, seen at 45° (64² pixels of 1 mm, values 0 to about 8): the opening
	// finds blobs within the tolerated distance of more than half the nodes of the lattice the estimate gives
	// (56 of 99), so that counting held nodes took it for a grid and rewrote it. They are not in line.
	TEST(GridCorrectionInput, HeadPhantomProjectionIsNoGrid)
	{
		// The simulation's projector shaders come with the plug-in.
		PluginTest::ensurePlugin();
		SheppLogan phantom;
		phantom.setParameters(0, PixelType::Float, 64, 64.0, 0.0, 0);
		phantom.compute();
		ASSERT_EQ(phantom.status(), Algorithm::Success);
		std::unique_ptr<SharedImageSet> volume = phantom.takeOutput().extractFirstImage();
		ASSERT_TRUE(volume && volume->size() == 1);
		ConeBeamSimulation simulation(*volume->get(0), nullptr);
		simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset::None;
		simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
		simulation.p_projType = ConeBeamSimulation::Projection::LogConverted;
		simulation.p_width = 64;
		simulation.p_height = 64;
		simulation.p_frames = 1;
		Properties settings;
		Properties* geometry = settings.addSubProperties("geometry");
		geometry->setParam("sourceDetDistance", 1500.0);
		geometry->setParam("sourcePatDistance", 1000.0);
		geometry->setParam("detSizeX", 64.0);
		geometry->setParam("detSizeY", 64.0);
		geometry->setParam("angleRange", 360.0);
		geometry->setParam("angleStart", 45.0);
		LogRecorder simulationLog;
		simulation.configure(&settings);
		simulation.compute();
		ASSERT_EQ(simulation.status(), Algorithm::Success) << errorsOf(simulationLog);
		std::unique_ptr<SharedImageSet> set = simulation.takeOutput().extractFirstImage();
		ASSERT_TRUE(set && set->size() == 1);
		const std::shared_ptr<SharedImage> frame = set->getShared(0);
		const std::vector<float> before = valuesOf(*frame);
		ASSERT_GT(*std::max_element(before.begin(), before.end()), 5.f) << "not the head phantom's line integrals";

		G g(*set);
		LogRecorder log;
		g.compute();
		EXPECT_EQ(g.status(), Algorithm::Error);
		EXPECT_NE(lastError(log).find("Frame 1: no regular bead grid found ("), std::string::npos) << errorsOf(log);
		EXPECT_FALSE(g.beadCenters().has_value());
		ASSERT_EQ(set->size(), 1);
		EXPECT_EQ(set->getShared(0), frame);
		EXPECT_EQ(set->get(0)->deformation(), nullptr);
		EXPECT_EQ(valuesOf(*set->get(0)), before);
	}
}
