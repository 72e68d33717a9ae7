#include "SimulationTestUtils.h"

#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/Progress.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationSimulationTest;
using Sim = ConeBeamCalibrationSimulationAlgorithm;

namespace
{
	constexpr double kAir = 0.98 * 65535.0;
	constexpr const char* kCategory = "CT.Calibration.Simulation";

	/// Cancels the simulation's frame loop once it reaches the given step.
	class CancelAtFrame : public Progress
	{
	public:
		explicit CancelAtFrame(int frame) : m_frame(frame) {}
		bool wasCanceled(const Task* task) const override
		{
			return task && task->text() == "Fluoro Calibration Simulation" && task->currentStep() >= m_frame;
		}

	private:
		int m_frame;
	};

	/// Largest distance between the centroid of every marker seen whole in a frame and its listed
	/// position, and the number of markers measured.
	std::pair<double, int> worstCentroid(const SharedImageSet& frames, const std::vector<std::vector<Eigen::Vector2d>>& lists)
	{
		double worst = 0.0;
		int measured = 0;
		for (int i = 0; i < frames.size(); ++i)
		{
			const ImageDescriptor& d = frames.get(i)->descriptor();
			for (const Eigen::Vector2d& image : lists[size_t(i)])
			{
				const Eigen::Vector2d pixel = toPixel(image, d.width, d.height);
				if (pixel.x() < 12 || pixel.y() < 12 || pixel.x() > d.width - 13 || pixel.y() > d.height - 13)
					continue;
				const auto c = centroid(*frames.get(i), pixel, kAir);
				if (!c)
					continue;
				worst = std::max(worst, (*c - pixel).norm());
				++measured;
			}
		}
		return {worst, measured};
	}
}

TEST(CalibrationSimulationSettings, CreateCompatibleConfigurationAndHelix)
{
	PluginTest::ensurePlugin();
	// createCompatible: empty list → generation; three clouds → one radius and HU value each; cloud + image → false.
	{
		Algorithm* out = nullptr;
		ASSERT_TRUE(Sim::createCompatible(DataList(), &out));
		std::unique_ptr<Algorithm> owned(out);
		Properties p;
		owned->configuration(&p);
		int mode = -1;
		EXPECT_TRUE(p.param("mode", mode));
		EXPECT_EQ(mode, 1);
	}
	PointCloud a(helix()), b(helix()), c(helix());
	{
		Algorithm* out = nullptr;
		ASSERT_TRUE(Sim::createCompatible(DataList({&a, &b, &c}), &out));
		std::unique_ptr<Algorithm> owned(out);
		auto* sim = dynamic_cast<Sim*>(owned.get());
		ASSERT_NE(sim, nullptr);
		EXPECT_EQ(sim->inputPointClouds().size(), 3u);
		Properties p;
		sim->configuration(&p);
		for (int i = 0; i < 3; ++i)
		{
			const Properties* cloud = p.subProperties("PointCloud-" + std::to_string(i));
			ASSERT_NE(cloud, nullptr);
			double r = 0.0;
			int hu = 0;
			EXPECT_TRUE(cloud->param("markerRadius", r));
			EXPECT_TRUE(cloud->param("huVal", hu));
			EXPECT_EQ(r, 2.5);
			EXPECT_EQ(hu, 3025);
		}
	}
	{
		auto image = std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 4, 4)));
		Algorithm* out = nullptr;
		EXPECT_FALSE(Sim::createCompatible(DataList({&a, image.get()}), &out));
		EXPECT_EQ(out, nullptr);
	}

	// Blocks of the two modes.
	Sim clouds(std::vector<PointCloud*>{&a, &b});
	Properties pc;
	clouds.configuration(&pc);
	EXPECT_NE(pc.subProperties("PointCloud-0"), nullptr);
	EXPECT_NE(pc.subProperties("PointCloud-1"), nullptr);
	EXPECT_EQ(pc.subProperties("PointCloud-2"), nullptr);
	EXPECT_EQ(pc.subProperties("Phantom"), nullptr);
	// A cloud's block sets that cloud's radius and intensity only.
	Properties cloudBlock;
	cloudBlock.addSubProperties("PointCloud-1")->setParam("markerRadius", 3.5);
	cloudBlock.subProperties("PointCloud-1")->setParam("huVal", 2000);
	clouds.configure(&cloudBlock);
	Properties pc2;
	clouds.configuration(&pc2);
	double r0 = 0.0, r1 = 0.0;
	int hu1 = 0;
	pc2.subProperties("PointCloud-0")->param("markerRadius", r0);
	pc2.subProperties("PointCloud-1")->param("markerRadius", r1);
	pc2.subProperties("PointCloud-1")->param("huVal", hu1);
	EXPECT_EQ(r0, 2.5);
	EXPECT_EQ(r1, 3.5);
	EXPECT_EQ(hu1, 2000);

	Sim generating;
	Properties pg;
	generating.configuration(&pg);
	EXPECT_NE(pg.subProperties("Phantom"), nullptr);
	EXPECT_EQ(pg.subProperties("PointCloud-0"), nullptr);
	const Properties* geometry = pg.subProperties("Geometry");
	ASSERT_NE(geometry, nullptr);
	EXPECT_EQ(geometry->attributes(), (Properties::Attributes{{"hidden", "true"}}));
	double sdd = 0.0;
	EXPECT_TRUE(geometry->param("sourceDetDistance", sdd));
	EXPECT_EQ(sdd, 1200.0);
	EXPECT_EQ(pg.paramType("mode"), 8);
	const Properties::Attributes modeAttributes = pg.paramAttributes("mode");
	ASSERT_FALSE(modeAttributes.empty());
	EXPECT_EQ(modeAttributes.front(), (std::pair<std::string, std::string>{"values", "PointClouds,PhantomGeneration"}));
	ASSERT_NE(pg.subProperties("Projections"), nullptr);
	EXPECT_EQ(pg.subProperties("Projections")->paramAttributes("numberOfFrames"),
			  (Properties::Attributes{{"min", "1"}}));

	// The configuration round trip keeps the settings (a changed width survives).
	pg.subProperties("Projections")->setParam("width", 77);
	Sim again;
	again.configure(&pg);
	Properties back;
	again.configuration(&back);
	int width = 0;
	back.subProperties("Projections")->param("width", width);
	EXPECT_EQ(width, 77);

	// Mode 0 drops the phantom configuration; back in mode 1 without "Phantom" the run refuses.
	Properties toClouds;
	toClouds.setParam("mode", 0);
	generating.configure(&toClouds);
	Properties toGeneration;
	toGeneration.setParam("mode", 1);
	generating.configure(&toGeneration);
	LogRecorder log;
	generating.compute();
	EXPECT_EQ(generating.status(), 1);
	EXPECT_TRUE(log.contains(4, kCategory, "ConeBeamCalibrationSimulationAlgorithm: No phantom configuration provided."));

	// The generated helix: first point at angle 2π/23 and height −88, last at the same angle, height 96.
	const auto cloud = Sim::createPhantomPointCloud(Sim::PhantomConfiguration());
	ASSERT_EQ(cloud->size(), 24);
	const auto& pts = cloud->points();
	EXPECT_NEAR(std::atan2(pts.front().y(), pts.front().x()), 2.0 * std::numbers::pi / 23.0, 1e-12);
	EXPECT_NEAR(pts.front().z(), -88.0, 1e-12);
	EXPECT_NEAR(std::atan2(pts.back().y(), pts.back().x()), 2.0 * std::numbers::pi / 23.0, 1e-9);
	EXPECT_NEAR(pts.back().z(), 96.0, 1e-12);
	for (size_t k = 0; k < pts.size(); ++k)
		EXPECT_NEAR((pts[k] - helix()[k]).norm(), 0.0, 1e-9) << k;
}

TEST(CalibrationSimulationSettings, InputChecksStopBeforeRendering)
{
	PluginTest::ensurePlugin();
	PointCloud empty(std::vector<Eigen::Vector3d>{});
	struct Row
	{
		const char* what;
		std::vector<PointCloud*> clouds;
		const char* message;
	};
	const Row rows[] = {
		{"no clouds", {}, "ConeBeamCalibrationSimulationAlgorithm: No input pointclouds."},
		{"an empty cloud", {&empty}, "Empty marker list. Phantom creation aborted."},
	};
	for (const Row& r : rows)
	{
		Sim sim(r.clouds);
		LogRecorder log;
		sim.compute();
		EXPECT_EQ(sim.status(), 2) << r.what;
		EXPECT_TRUE(log.contains(4, kCategory, r.message)) << r.what;
		EXPECT_EQ(sim.projData(), nullptr) << r.what;
	}
	// A generated helix of no markers meets the same refusal.
	Sim generating;
	Properties p;
	p.subProperties("Phantom", true)->setParam("N", uint64_t(0));
	generating.configure(&p);
	generating.compute();
	EXPECT_EQ(generating.status(), 2);
}

TEST(CalibrationSimulation, SmallRunGivesFramesPositionsAndTruth)
{
	PluginTest::ensurePlugin();
	PointCloud cloud(helix());
	Sim sim(std::vector<PointCloud*>{&cloud});
	configureRun(sim, 512, 6, false, false);
	LogRecorder log;
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	EXPECT_TRUE(log.contains(2, kCategory, "Ground truth 0:\nP:\n"));
	EXPECT_TRUE(log.contains(2, kCategory, "After optimization 5:\nK:\n"));
	SharedImageSet* frames = sim.projData();
	ASSERT_NE(frames, nullptr);
	ASSERT_EQ(frames->size(), 6);
	ASSERT_NE(sim.projDataNoDistortion(), nullptr);
	ASSERT_EQ(sim.markerProjectionNoDistortion().size(), 6u);
	for (int i = 0; i < 6; ++i)
	{
		EXPECT_EQ(frames->get(i)->descriptor().pixelType, PixelType::UShort);
		EXPECT_EQ(sim.markerProjectionNoDistortion()[size_t(i)].size(), 24u);
		// Without distortion the distorted list repeats the undistorted one.
		EXPECT_EQ(sim.markerProjectionDistortion()[size_t(i)], sim.markerProjectionNoDistortion()[size_t(i)]);
	}

	using enum ConeBeamGeometry::Par;
	const ConeBeamGeometry& G = ConeBeamMetadata::get(*frames).geometry();
	EXPECT_EQ(G.m_pars[SourceDetDistance], 1200.0);
	EXPECT_EQ(G.m_pars[SourcePatDistance], 700.0);
	EXPECT_EQ(G.m_pars[DetSizeX], 400.0);
	EXPECT_EQ(G.m_pars[DetSizeY], 400.0);
	EXPECT_EQ(G.m_pars[AngleRange], 30.0);
	// The cloud's bounding-box centre c, the iso offset −c.
	Eigen::AlignedBox3d box;
	for (const auto& p : helix())
		box.extend(p);
	EXPECT_LT((G.isoOffset() + box.center()).norm(), 1e-12);

	// Positions: the plain projection through the frame's camera; the marker's darkness centroid beside it.
	for (int i = 0; i < 6; ++i)
	{
		const ProjectiveGeometry::Matrix3x4d P = camera(*frames, i);
		for (size_t j = 0; j < 24; ++j)
		{
			const Eigen::Vector2d listed = toPixel(sim.markerProjectionNoDistortion()[size_t(i)][j], 512, 512);
			EXPECT_LT((project(P, helix()[j]) - listed).norm(), 1e-6) << i << ", " << j;
		}
	}
	const auto [worst, measured] = worstCentroid(*sim.projDataNoDistortion(), sim.markerProjectionNoDistortion());
	EXPECT_GT(measured, 6 * 20);
	EXPECT_LT(worst, 0.3);

	// takeOutput: generated clouds (none here), volume, projections, undistorted projections; then nothing.
	OwningDataList out = sim.takeOutput();
	ASSERT_EQ(out.size(), 3);
	EXPECT_EQ(out.get(0)->kind(), Data::Volume);
	EXPECT_EQ(out.get(1), static_cast<Data*>(frames));
	EXPECT_EQ(sim.projData(), nullptr);
	EXPECT_EQ(sim.projDataNoDistortion(), nullptr);
	EXPECT_TRUE(sim.takeOutput().empty());
}

TEST(CalibrationSimulation, DistortedPositionsFollowTheWarpedFrames)
{
	PluginTest::ensurePlugin();
	PointCloud cloud(helix());
	{
		// Lens distortion: the centroids follow the distorted list, which moves by pixels off the centre.
		Sim sim(std::vector<PointCloud*>{&cloud});
		configureRun(sim, 512, 1, true, false, 30.0, true);
		sim.compute();
		ASSERT_EQ(sim.status(), 0);
		const auto [worst, measured] = worstCentroid(*sim.projData(), sim.markerProjectionDistortion());
		EXPECT_GT(measured, 20);
		EXPECT_LT(worst, 0.5);
		double largest = 0.0;
		for (size_t j = 0; j < 24; ++j)
			largest = std::max(largest, (sim.markerProjectionDistortion()[0][j] - sim.markerProjectionNoDistortion()[0][j]).norm());
		EXPECT_GT(largest, 2.0);
		// The exported maps: the lens field first (one three-channel field of the frame's size).
		OwningDataList out = sim.takeOutput();
		auto* maps = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_NE(maps, nullptr);
		ASSERT_EQ(maps->size(), 1);
		EXPECT_EQ(maps->get(0)->descriptor().channels, 3);
		EXPECT_EQ(maps->get(0)->descriptor().width, 512);
	}
	{
		// Electromagnetic deformation alone: the positions move by its inverse, whatever the draw. (A
		// quarter of the frame at the same pixel size: the warp's inverse is computed on the CPU.)
		Sim sim(std::vector<PointCloud*>{&cloud});
		configureRun(sim, 256, 1, false, true, 30.0, false, 200);
		sim.compute();
		ASSERT_EQ(sim.status(), 0);
		const auto [worst, measured] = worstCentroid(*sim.projData(), sim.markerProjectionDistortion());
		EXPECT_GT(measured, 8);
		EXPECT_LT(worst, 0.5);
		double largest = 0.0;
		for (size_t j = 0; j < 24; ++j)
			largest = std::max(largest, (sim.markerProjectionDistortion()[0][j] - sim.markerProjectionNoDistortion()[0][j]).norm());
		EXPECT_GT(largest, 1.0);
	}
	{
		// Maps asked for with both distortions off: an empty set.
		Sim sim(std::vector<PointCloud*>{&cloud});
		configureRun(sim, 128, 1, false, false, 30.0, true);
		sim.compute();
		ASSERT_EQ(sim.status(), 0);
		OwningDataList out = sim.takeOutput();
		auto* maps = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_NE(maps, nullptr);
		EXPECT_TRUE(maps->empty());
	}
}

TEST(CalibrationSimulation, CancelledLoopEndsCancelledWithTheTruthLogged)
{
	PluginTest::ensurePlugin();
	PointCloud cloud(helix());
	Sim sim(std::vector<PointCloud*>{&cloud});
	configureRun(sim, 128, 3, false, false);
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	ASSERT_EQ(sim.markerProjectionNoDistortion()[2].size(), 24u);

	CancelAtFrame cancel(1);
	sim.setProgress(&cancel);
	LogRecorder log;
	sim.compute();
	EXPECT_EQ(sim.status(), 3);
	EXPECT_EQ(sim.markerProjectionNoDistortion()[0].size(), 24u);
	// Frames not reached hold no positions of the earlier run.
	EXPECT_TRUE(sim.markerProjectionNoDistortion()[1].empty());
	EXPECT_TRUE(sim.markerProjectionDistortion()[2].empty());
	EXPECT_TRUE(log.contains(2, kCategory, "Ground truth 2:"));
}

TEST(CalibrationSimulation, GeneratedHelixAndOutputOrder)
{
	PluginTest::ensurePlugin();
	Sim sim;
	configureRun(sim, 128, 1, false, false, 30.0, true);
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	ASSERT_EQ(sim.inputPointClouds().size(), 1u);
	EXPECT_EQ(sim.inputPointClouds()[0]->size(), 24);
	EXPECT_EQ(sim.markerProjectionNoDistortion()[0].size(), 24u);
	SharedImageSet* projections = sim.projData();
	SharedImageSet* undistorted = sim.projDataNoDistortion();
	// Maps (an empty set: no distortion), the generated cloud, the volume, both projection sets.
	OwningDataList out = sim.takeOutput();
	ASSERT_EQ(out.size(), 5);
	auto* maps = dynamic_cast<SharedImageSet*>(out.get(0));
	ASSERT_NE(maps, nullptr);
	EXPECT_TRUE(maps->empty());
	EXPECT_EQ(out.get(1)->kind(), Data::PointSet);
	EXPECT_EQ(out.get(2)->kind(), Data::Volume);
	EXPECT_EQ(out.get(2)->modality(), Data::CT);
	EXPECT_EQ(out.get(3), static_cast<Data*>(projections));
	EXPECT_EQ(out.get(4), static_cast<Data*>(undistorted));
	EXPECT_TRUE(sim.takeOutput().empty());
}

// The markers attenuate as their material does: a ball of h HU has μ = 0.017 · (h + 1024) / 1000 per mm
// (water 0.017 per mm), and the ray through its centre keeps exp(−μ · chord) of the air value. The chord
// counts the soft edge of the rasterised ball (full value up to the radius r, falling linearly to 0 at
// 1.2 r): 2r + 2 · 0.1 r of full value. A bone-like ball of the default 3025 HU and 5 mm and a steel bead of
// 3 mm, side by side on one frame without noise.
TEST(CalibrationSimulation, MarkersAttenuateLikeTheirMaterial)
{
	PluginTest::ensurePlugin();
	// One above the other on the axis of rotation, so that no view puts one behind the other.
	PointCloud bone(std::vector<Eigen::Vector3d>{Eigen::Vector3d(0.0, 0.0, -15.0)});
	PointCloud steel(std::vector<Eigen::Vector3d>{Eigen::Vector3d(0.0, 0.0, 15.0)});
	Sim sim(std::vector<PointCloud*>{&bone, &steel});
	Properties p;
	p.addSubProperties("PointCloud-1")->setParam("markerRadius", 1.5);
	p.subProperties("PointCloud-1")->setParam("huVal", 28000);
	sim.configure(&p);
	configureRun(sim, 160, 1, false, false, 30.0, false, 100, 0.25);
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	const SharedImage& frame = *sim.projDataNoDistortion()->get(0);
	const MemImage* mem = frame.mem();
	const int w = mem->width(), h = mem->height();
	struct Bead
	{
		const char* what;
		double radius;
		int hu;
	};
	const Bead beads[] = {{"bone", 2.5, 3025}, {"steel", 1.5, 28000}};
	for (size_t j = 0; j < 2; ++j)
	{
		const double mu = 0.017 * (beads[j].hu + 1024) / 1000.0;
		const double chord = 2.2 * beads[j].radius;
		const double expected = kAir * std::exp(-mu * chord);
		// The darkest pixel within three pixels of the listed centre.
		const Eigen::Vector2d centre = toPixel(sim.markerProjectionNoDistortion()[0][j], w, h);
		double darkest = kAir;
		for (int y = int(centre.y()) - 3; y <= int(centre.y()) + 3; ++y)
			for (int x = int(centre.x()) - 3; x <= int(centre.x()) + 3; ++x)
				darkest = std::min(darkest, mem->valueDouble(size_t(y) * size_t(w) + size_t(x)));
		EXPECT_NEAR(std::log(kAir / darkest), mu * chord, 0.05 * mu * chord) << beads[j].what;
		EXPECT_NEAR(darkest, expected, 0.05 * kAir) << beads[j].what;
	}
	// Far from both beads the frame shows the air value.
	EXPECT_NEAR(mem->valueDouble(size_t(5) * size_t(w) + 5), kAir, 1.0);
}
