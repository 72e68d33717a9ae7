// Settings that give the simulation an impossible geometry, and volumes or reference frames holding values
// no ray can add up: the run is refused before anything is rendered, with status 2, a message naming the
// cause, and no output to take.

#include "SimulationTestUtils.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <sys/resource.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// A simulation of 8 x 8 frames, 4 of them, from the half-scan preset, then changed by the settings
	/// (as the command line gives them: "geometry/detSizeX" and so on).
	std::unique_ptr<ConeBeamSimulation> configured(SharedImageSet& volume, const std::function<void(Properties&)>& change,
		SharedImageSet* reference = nullptr)
	{
		auto sim = std::make_unique<ConeBeamSimulation>(*volume.get(0), reference);
		if (!reference)
			sim->p_geometryPreset = ConeBeamSimulation::GeometryPreset::HalfScan;
		sim->p_width = 8;
		sim->p_height = 8;
		sim->p_frames = 4;
		Properties settings;
		sim->configuration(&settings);
		change(settings);
		sim->configure(&settings);
		return sim;
	}
}

TEST(SimulationImpossibleGeometry, RefusedBeforeRenderingWithTheCause)
{
	PluginTest::ensurePlugin();
	auto volume = SimulationTest::sphereVolume(16, 6.0);

	// The reference for the frame-size case: two frames of 8 x 8.
	std::unique_ptr<SharedImageSet> reference;
	{
		auto first = configured(*volume, [](Properties&) {});
		first->p_frames = 2;
		first->compute();
		ASSERT_EQ(first->status(), Algorithm::Success);
		reference = first->takeOutput().extractFirstImage();
		ASSERT_TRUE(reference);
	}

	struct Case
	{
		const char* name;
		std::function<void(Properties&)> change;
		const char* cause;
		bool withReference = false;
		/// A setting refused as it is given (the command line stops before computing): the value before
		/// stays, and the simulation runs with it.
		const char* refusedKey = nullptr;
	};
	const Case cases[] = {
		{"source on the detector plane", [](Properties& p) { p.setParam("geometry/sourceDetDistance", 0.0); }, "", false,
		 "geometry/sourceDetDistance"},
		{"source behind the detector", [](Properties& p) { p.setParam("geometry/sourceDetDistance", -1200.0); }, "", false,
		 "geometry/sourceDetDistance"},
		{"zero detector size", [](Properties& p) { p.setParam("geometry/detSizeX", 0.0); },
		 "the geometry's \"detSizeX\" is 0"},
		{"NaN distance", [](Properties& p) { p.setParam("geometry/sourcePatDistance", "nan"); }, "", false,
		 "geometry/sourcePatDistance"},
		{"infinite detector", [](Properties& p) { p.setParam("geometry/detSizeY", "inf"); }, "", false, "geometry/detSizeY"},
		{"iso-centre beyond the detector",
		 [](Properties& p) {
			 p.setParam("geometry/sourceDetDistance", 1500.0);
			 p.setParam("geometry/sourcePatDistance", 2000.0);
		 },
		 "the geometry's \"sourcePatDistance\" 2000 is not less than its \"sourceDetDistance\" 1500; the iso-centre must lie "
		 "between the source and the detector"},
		{"iso-centre on the detector",
		 [](Properties& p) {
			 p.setParam("geometry/sourceDetDistance", 1500.0);
			 p.setParam("geometry/sourcePatDistance", 1500.0);
		 },
		 "the geometry's \"sourcePatDistance\" 1500 is not less than its \"sourceDetDistance\" 1500"},
		{"zero frames", [](Properties& p) { p.setParam("frames", 0); }, "there are 0 frames to simulate"},
		{"zero width", [](Properties& p) { p.setParam("width", 0); }, "the frames are 0 x 8 pixels"},
		{"NaN air value", [](Properties& p) { p.setParam("i0", "nan"); },
		 "the air value \"i0\" is nan; photon counts need a finite value of at least 0"},
		{"negative air value", [](Properties& p) { p.setParam("i0", -1.0); }, "the air value \"i0\" is -1"},
		{"NaN intensity scale", [](Properties& p) { p.setParam("scaling", "nan"); }, "", false, "scaling"},
		{"infinite intensity scale", [](Properties& p) { p.setParam("scaling", "inf"); }, "", false, "scaling"},
		{"mismatched frame sizes",
		 [](Properties& p) {
			 p.setParam("width", 10);
			 p.setParam("subtract", true);
		 },
		 "reference frame 0 is 8 x 8 pixels, the simulated frames 10 x 8", true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		if (c.refusedKey)
		{
			LogRecorder refusal;
			auto sim = configured(*volume, c.change, c.withReference ? reference.get() : nullptr);
			EXPECT_FALSE(refusal.records().empty()) << "the refusal names the setting";
			Properties after;
			sim->configuration(&after);
			double kept = std::numeric_limits<double>::quiet_NaN();
			EXPECT_TRUE(after.param(c.refusedKey, kept));
			EXPECT_TRUE(std::isfinite(kept)) << kept;
			continue;
		}
		auto sim = configured(*volume, c.change, c.withReference ? reference.get() : nullptr);
		LogRecorder log;
		sim->compute();
		EXPECT_EQ(sim->status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation",
			std::string("Algorithm was not configured properly. No projections were made: ") + c.cause))
			<< (log.records().empty() ? std::string("no message") : log.records().back().text);
		EXPECT_EQ(sim->takeOutput().extractFirstImage(), nullptr);
	}
}

TEST(SimulationImpossibleGeometry, StoredFrameMatricesAreCheckedFrameByFrame)
{
	PluginTest::ensurePlugin();
	auto volume = SimulationTest::sphereVolume(16, 6.0);
	auto sim = configured(*volume, [](Properties&) {});
	sim->p_frames = 2;
	ConeBeamGeometry& g = sim->geometry();
	// Frame 0 keeps the parametric matrix; frame 1 gets one that maps everything to a point.
	g.m_projMatrices = {g.matrix(0, 2) * g.modelMatrix(0, 2).inverse(), Eigen::Matrix4d::Zero()};
	g.m_useMatrices = true;
	LogRecorder log;
	sim->compute();
	EXPECT_EQ(sim->status(), Algorithm::InvalidInput);
	EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation", "the geometry of frame 1 is not usable"))
		<< (log.records().empty() ? std::string("no message") : log.records().back().text);
	EXPECT_EQ(sim->takeOutput().extractFirstImage(), nullptr);
}

TEST(SimulationImpossibleGeometry, NonFiniteVolumeOrReferenceFramesAreRefusedWithTheCount)
{
	PluginTest::ensurePlugin();
	constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
	constexpr float kInf = std::numeric_limits<float>::infinity();
	auto setVoxel = [](SharedImage& image, size_t k, float value) {
		ASSERT_TRUE(image.syncMem());
		static_cast<TypedImage<float>*>(image.mem())->pointer()[k] = value;
		image.setDirtyMem();
	};

	std::unique_ptr<SharedImageSet> reference;
	{
		auto volume = SimulationTest::sphereVolume(16, 6.0);
		auto first = configured(*volume, [](Properties&) {});
		first->compute();
		ASSERT_EQ(first->status(), Algorithm::Success);
		reference = first->takeOutput().extractFirstImage();
		ASSERT_TRUE(reference);
	}

	struct Case
	{
		const char* name;
		std::function<void(SharedImage& volume, SharedImageSet& reference)> spoil;
		const char* cause;
		bool subtract = false;
	};
	const Case cases[] = {
		{"one NaN voxel", [&](SharedImage& v, SharedImageSet&) { setVoxel(v, 2000, kNaN); },
		 "the volume holds 1 non-finite value (NaN or infinite)"},
		{"infinite voxels",
		 [&](SharedImage& v, SharedImageSet&) {
			 setVoxel(v, 0, kInf);
			 setVoxel(v, 4095, -kInf);
		 },
		 "the volume holds 2 non-finite values (NaN or infinite)"},
		{"world matrix of NaN",
		 [](SharedImage& v, SharedImageSet&) {
			 Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			 m(2, 3) = std::numeric_limits<double>::quiet_NaN();
			 v.setMatrixToWorld(m);
		 },
		 "the volume's placement in the world is not a finite matrix"},
		{"NaN in a reference frame to subtract from",
		 [&](SharedImage&, SharedImageSet& r) { setVoxel(*r.get(3), 9, kNaN); },
		 "the reference projections to subtract from hold non-finite values: frame 3 holds 1 non-finite value (NaN or "
		 "infinite)",
		 true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto volume = SimulationTest::sphereVolume(16, 6.0);
		std::unique_ptr<SharedImageSet> spoiltReference = reference->clone();
		c.spoil(*volume->get(0), *spoiltReference);
		auto sim = configured(*volume, [&](Properties& p) { p.setParam("subtract", c.subtract); },
			c.subtract ? spoiltReference.get() : nullptr);
		LogRecorder log;
		sim->compute();
		EXPECT_EQ(sim->status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation",
			std::string("Algorithm was not configured properly. No projections were made: ") + c.cause))
			<< (log.records().empty() ? std::string("no message") : log.records().back().text);
		EXPECT_EQ(sim->takeOutput().extractFirstImage(), nullptr);
	}
}

// Frames larger than the GPU's images, or more frames than the machine's memory holds, are refused before
// anything is allocated, with the figures; nothing is rendered and nothing is left to take.
TEST(SimulationImpossibleGeometry, OversizedFramesAndFrameCountsAreRefusedWithTheMemoryTheyWouldNeed)
{
	PluginTest::ensurePlugin();
	auto volume = SimulationTest::sphereVolume(16, 6.0);
	const int largest = GL::getInt(GL_MAX_TEXTURE_SIZE);
	ASSERT_GT(largest, 0);
	const std::uint64_t memory = Platform::physicalMemoryBytes();
	ASSERT_GT(memory, 0u);
	// Float frames of 64 x 64 take 16 KiB, held twice: one frame more than the memory holds.
	const int tooMany = int(std::min<std::uint64_t>(memory / (2u * 64u * 64u * 4u) + 1u, std::uint64_t(INT_MAX)));
	// The bytes the process can obtain change with the machine's load: the message is matched without them.
	const std::string memoryText = " bytes of memory this process can obtain";

	const struct
	{
		const char* name;
		int width, height, frames;
		std::string cause;
	} cases[] = {
		{"frames wider than the GPU's images", largest + 1, 8, 1,
		 "the frames are " + std::to_string(largest + 1) + " x 8 pixels; the GPU holds images of at most " + std::to_string(largest)},
		{"frames taller than the GPU's images", 8, 100000, 1, "the GPU holds images of at most"},
		{"frames of 100000 x 100000 pixels", 100000, 100000, 8, "the GPU holds images of at most"},
		{"too many frames for the memory", 64, 64, tooMany, "the " + std::to_string(tooMany) + " frames of 64 x 64 pixels would need "},
		{"the largest frame count", 64, 64, INT_MAX, memoryText},
		{"large frames, many of them", largest, largest, 100000, memoryText},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sim = configured(*volume, [](Properties&) {});
		sim->p_width = c.width;
		sim->p_height = c.height;
		sim->p_frames = c.frames;
		LogRecorder log;
		sim->compute();
		EXPECT_EQ(sim->status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation", "Algorithm was not configured properly. No projections were made: "));
		EXPECT_TRUE(log.contains(c.cause)) << (log.records().empty() ? std::string("no message") : log.records().back().text);
		EXPECT_EQ(sim->takeOutput().extractFirstImage(), nullptr);
	}
}

// A process limited below the machine's memory (a data-size limit, as ulimit -d or a service manager sets)
// is refused frames it cannot hold, before anything is rendered, though the machine could hold them.
TEST(SimulationImpossibleGeometry, FramesBeyondTheProcesssMemoryLimitAreRefused)
{
	PluginTest::ensurePlugin();
	auto volume = SimulationTest::sphereVolume(16, 6.0);
	auto sim = configured(*volume, [](Properties&) {});
	// Eight float frames of 4096 x 4096: 512 MiB, held twice.
	sim->p_width = 4096;
	sim->p_height = 4096;
	sim->p_frames = 8;
	ASSERT_GT(Platform::physicalMemoryBytes(), 2ull << 30) << "the machine must hold the frames for the check to mean anything";
	// The data segment may grow by 256 MiB from here, for the length of the compute only.
	struct rlimit before = {};
	ASSERT_EQ(::getrlimit(RLIMIT_DATA, &before), 0);
	std::uint64_t used = 0;
	{
		std::ifstream status("/proc/self/status");
		for (std::string line; std::getline(status, line);)
			if (line.rfind("VmData:", 0) == 0)
				used = std::stoull(line.substr(7)) * 1024;
	}
	ASSERT_GT(used, 0u);
	struct rlimit limited = before;
	limited.rlim_cur = rlim_t(used + (256ull << 20));
	LogRecorder log;
	ASSERT_EQ(::setrlimit(RLIMIT_DATA, &limited), 0);
	sim->compute();
	ASSERT_EQ(::setrlimit(RLIMIT_DATA, &before), 0);
	EXPECT_EQ(sim->status(), Algorithm::InvalidInput);
	EXPECT_TRUE(log.contains("the 8 frames of 4096 x 4096 pixels would need 1073741824 bytes (on the GPU and again in memory), more than the "))
		<< (log.records().empty() ? std::string("no message") : log.records().back().text);
	EXPECT_TRUE(log.contains(" bytes of memory this process can obtain"));
	EXPECT_EQ(sim->takeOutput().extractFirstImage(), nullptr);
}
