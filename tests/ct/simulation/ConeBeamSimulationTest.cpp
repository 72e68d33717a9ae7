#include "SimulationTestUtils.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/MotionUtils.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/GlNoiseFilter.h"
#include "host/lib/DataList.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Preset = ConeBeamSimulation::GeometryPreset;
using Motion = ConeBeamSimulation::MotionPreset;

namespace
{
	using enum ConeBeamGeometry::Par;


	constexpr int kVolume = 56;
	constexpr double kRadius = 22.0;

	class ConeBeamSimulationTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			PluginTest::ensurePlugin();
			m_volume = SimulationTest::sphereVolume(kVolume, kRadius);
		}

		/// A simulation of the sphere with the preset applied through its setting, then sized down.
		std::unique_ptr<ConeBeamSimulation> simulation(Preset preset, int size, int frames)
		{
			auto sim = std::make_unique<ConeBeamSimulation>(*m_volume->get(0), nullptr);
			sim->p_geometryPreset = Preset::None;
			sim->p_geometryPreset = preset;
			sim->p_width = size;
			sim->p_height = size;
			sim->p_frames = frames;
			return sim;
		}

		std::unique_ptr<SharedImageSet> m_volume;
	};

	class CancelAtOnce : public Progress
	{
	public:
		bool wasCanceled(const Task*) const override { return true; }
	};
}

TEST_F(ConeBeamSimulationTest, PresetsGiveTheirGeometries)
{
	struct Row
	{
		Preset preset;
		int size, frames;
		double sdd, spd, startTurn, range, tilt, detX, detY, shearX;
	};
	const Row rows[] = {
		{Preset::HalfScan, 512, 400, 1200, 700, 0, 180, 0, 300, 300, 0},
		{Preset::FullScan, 512, 400, 1200, 700, 0, 360, 0, 300, 300, 0},
		{Preset::ShortScan, 512, 400, 527.8, 334.3, 0, 200, 4.89, 130.05, 130.05, -2.5},
		{Preset::SingleShot, 512, 1, 1200, 700, 180, 0, 0, 300, 300, 0},
		{Preset::BiplanarShot, 512, 2, 1200, 700, 180, 90, 0, 300, 300, 0},
		{Preset::CArm, 2000, 400, 870, 670, 180, 165, 0, 200, 200, 0},
		{Preset::CardiovascularCArm, 3000, 400, 870, 670, 180, 165, 0, 300, 300, 0},
	};
	for (const Row& r : rows)
	{
		SCOPED_TRACE(int(r.preset));
		ConeBeamSimulation sim(*m_volume->get(0), nullptr);
		sim.p_geometryPreset = Preset::None;
		sim.p_geometryPreset = r.preset;
		const ConeBeamGeometry& g = sim.geometry();
		EXPECT_EQ(sim.p_width.value(), r.size);
		EXPECT_EQ(sim.p_height.value(), r.size);
		EXPECT_EQ(sim.p_frames.value(), r.frames);
		EXPECT_EQ(sim.geometryAlg()->p_width.value(), r.size);
		EXPECT_EQ(sim.geometryAlg()->p_frames.value(), r.frames);
		EXPECT_EQ(g.m_pars[SourceDetDistance], r.sdd);
		EXPECT_EQ(g.m_pars[SourcePatDistance], r.spd);
		EXPECT_NEAR(g.m_pars[AngleStart], r.startTurn, 1e-9); // the volume sits at the world's origin
		EXPECT_EQ(g.m_pars[AngleRange], r.range);
		EXPECT_EQ(g.m_pars[AngleTilt], r.tilt);
		EXPECT_EQ(g.m_pars[DetSizeX], r.detX);
		EXPECT_EQ(g.m_pars[DetSizeY], r.detY);
		EXPECT_EQ(g.m_pars[DetShearX], r.shearX);
		EXPECT_EQ(g.m_pars[ReconSize], double(kVolume));
		EXPECT_FALSE(g.m_useMatrices);
		EXPECT_FALSE(g.m_useFanBeam);
	}

	// EOS: two shots with their own stored projections, fan beam, the iso matrix turned by a half turn.
	ConeBeamSimulation eos(*m_volume->get(0), nullptr);
	eos.p_geometryPreset = Preset::Eos;
	const ConeBeamGeometry& g = eos.geometry();
	EXPECT_EQ(eos.p_width.value(), 1800);
	EXPECT_EQ(eos.p_frames.value(), 2);
	EXPECT_DOUBLE_EQ(g.m_pars[DetSizeY], 324.0);
	EXPECT_EQ(g.m_pars[DetSizeX], 441.64031620553357);
	EXPECT_EQ(g.m_projMatrices.size(), 2u);
	EXPECT_TRUE(g.m_modelViewMatrices.empty());
	EXPECT_TRUE(g.m_useMatrices && g.m_useFanBeam);
	EXPECT_EQ(g.m_angles, (std::vector<double>{0.0, -90.0}));
	EXPECT_NEAR(std::abs(g.m_pars[AngleStart]), 180.0, 1e-9);

	// A stored configuration: "geometryPreset" 0 on a fresh simulation applies nothing.
	ConeBeamSimulation fresh(*m_volume->get(0), nullptr);
	Properties p;
	p.setParam("geometryPreset", 0);
	fresh.configure(&p);
	EXPECT_EQ(fresh.p_width.value(), 0);
	// ... while a changed preset is applied, and stored geometry values override it.
	p.setParam("geometryPreset", 1);
	p.subProperties("geometry", true)->setParam("sourcePatDistance", 650.0);
	fresh.configure(&p);
	EXPECT_EQ(fresh.p_frames.value(), 400);
	EXPECT_EQ(fresh.geometry().m_pars[AngleRange], 360.0);
	EXPECT_EQ(fresh.geometry().m_pars[SourcePatDistance], 650.0);
}

TEST_F(ConeBeamSimulationTest, SphereProjectionsFollowTheChordLengths)
{
	constexpr int kSize = 101;
	auto sim = simulation(Preset::FullScan, kSize, 4);
	sim->p_projType = ConeBeamSimulation::Projection::LogConverted;
	sim->compute();
	ASSERT_EQ(sim->status(), Algorithm::Success);
	OwningDataList out = sim->takeOutput();
	std::unique_ptr<SharedImageSet> projections = out.extractFirstImage();
	ASSERT_TRUE(projections);
	ASSERT_EQ(projections->size(), 4);
	EXPECT_TRUE(CT::Utils::isConeBeamData(*projections));
	const ConeBeamMetadata& metadata = ConeBeamMetadata::get(*projections);
	EXPECT_EQ(metadata.p_i0.value(), 0.0);
	EXPECT_EQ(metadata.geometry().m_pars[AngleRange], 360.0);
	EXPECT_DOUBLE_EQ(projections->timestamp(2), 0.5);

	// The sphere sits on the iso-centre: the ray through detector point (u, v) passes it at
	// d = SPD · |(u, v)| / |(u, v, SDD)|, and its chord there is 2 √(r² − d²). Near the rim the chord is
	// too sensitive to the one-voxel edge of the sampled sphere to be held to 1 %.
	const double pixel = 300.0 / kSize;
	int checked = 0;
	for (int frame = 0; frame < 4; ++frame)
	{
		const std::vector<float> values = SimulationTest::frameValues(*projections, frame);
		for (int row = 0; row < kSize; ++row)
			for (int col = 0; col < kSize; ++col)
			{
				const double u = (col - 0.5 * (kSize - 1)) * pixel, v = (row - 0.5 * (kSize - 1)) * pixel;
				const double d = 700.0 * std::hypot(u, v) / std::sqrt(u * u + v * v + 1200.0 * 1200.0);
				const double chord = d < kRadius ? 2.0 * std::sqrt(kRadius * kRadius - d * d) : 0.0;
				const float value = values[size_t(row) * kSize + size_t(col)];
				if (chord > 1.2 * kRadius)
				{
					EXPECT_NEAR(value, chord, 0.01 * chord) << frame << " " << col << " " << row;
					++checked;
				}
				else if (d > kRadius + 2.5) // beyond the reach of the edge and of trilinear sampling
				{
					EXPECT_EQ(value, 0.0f);
				}
			}
	}
	EXPECT_GT(checked, 100);
}

// A reconstruction of one slice is held as a 2-D image: the simulation takes it as a slab one voxel thick.
// The slab (32 × 32 mm, 1 mm thick, in the plane of the orbit) is hit only by the central detector row,
// whose rays run in its plane: a ray from the source at SPD to the detector column at u crosses the
// square's near and far faces when |u| · (SPD + 16) / SDD ≤ 16, with the chord 32 · √(1 + (u / SDD)²).
// The rows above and below pass the slab by more than its half thickness.
TEST_F(ConeBeamSimulationTest, AOneSliceVolumeIsProjectedAsASlabOneVoxelThick)
{
	constexpr int kSlab = 32, kSize = 33;
	constexpr float kValue = 2.5f;
	auto image = TypedImage<float>::create(kSlab, kSlab, 1, 1);
	image->setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
	std::fill(image->pointer(), image->pointer() + image->size(), kValue);
	SharedImageSet slice{std::unique_ptr<MemImage>(std::move(image))};
	slice.setModality(Data::CT);
	EXPECT_TRUE(ConeBeamSimulation::createCompatible(DataList({&slice}), nullptr));

	ConeBeamSimulation sim(*slice.get(0), nullptr);
	sim.p_geometryPreset = Preset::None;
	sim.p_geometryPreset = Preset::HalfScan; // SDD 1200, SPD 700; three frames at 0, 90 and 180 degrees
	sim.p_width = kSize;
	sim.p_height = kSize;
	sim.p_frames = 3;
	sim.geometry().m_pars[DetSizeX] = 2.0 * kSize; // pixels of 2 mm
	sim.geometry().m_pars[DetSizeY] = 2.0 * kSize;
	sim.p_projType = ConeBeamSimulation::Projection::LogConverted;
	sim.compute();
	ASSERT_EQ(sim.status(), Algorithm::Success);
	OwningDataList out = sim.takeOutput();
	std::unique_ptr<SharedImageSet> projections = out.extractFirstImage();
	ASSERT_TRUE(projections);
	ASSERT_EQ(projections->size(), 3);

	const int centre = kSize / 2;
	for (int frame = 0; frame < 3; ++frame)
	{
		SCOPED_TRACE(frame);
		const std::vector<float> values = SimulationTest::frameValues(*projections, frame);
		int faces = 0;
		for (int row = 0; row < kSize; ++row)
			for (int col = 0; col < kSize; ++col)
			{
				const float value = values[size_t(row) * kSize + size_t(col)];
				const double u = 2.0 * (col - centre);
				const double nearHalf = std::abs(u) * (700.0 - 16.0) / 1200.0, farHalf = std::abs(u) * (700.0 + 16.0) / 1200.0;
				if (row != centre || nearHalf > 16.0)
					EXPECT_EQ(value, 0.0f) << col << " " << row;
				else if (farHalf <= 16.0)
				{
					const double expected = kValue * 32.0 * std::sqrt(1.0 + (u / 1200.0) * (u / 1200.0));
					EXPECT_NEAR(value, expected, 1e-3 * expected) << col;
					++faces;
				}
			}
		EXPECT_EQ(faces, 27);
	}
}

TEST_F(ConeBeamSimulationTest, PhotonCountsAndNoise)
{
	auto sim = simulation(Preset::SingleShot, 33, 1);
	sim->p_i0 = 1000.0;
	sim->compute();
	ASSERT_EQ(sim->status(), Algorithm::Success);
	std::unique_ptr<SharedImageSet> clean = sim->takeOutput().extractFirstImage();
	ASSERT_TRUE(clean);
	EXPECT_EQ(ConeBeamMetadata::get(*clean).p_i0.value(), 1000.0);
	const std::vector<float> counts = SimulationTest::frameValues(*clean, 0);
	EXPECT_NEAR(counts[16 * 33 + 16], 1000.0 * std::exp(-2.0 * kRadius / std::log(4095.0)), 10.0);
	EXPECT_NEAR(counts[0], 1000.0, 1e-3);

	// Poisson noise of the host filter set, run on the GPU: the frames change, their mean stays.
	sim->p_addPoissonNoise = true;
	sim->p_i0 = 1.0;
	const auto before = GlNoiseFilter::pathCounts();
	sim->compute();
	ASSERT_EQ(sim->status(), Algorithm::Success);
	EXPECT_EQ(GlNoiseFilter::pathCounts().gpu, before.gpu + 1);
	std::unique_ptr<SharedImageSet> noisy = sim->takeOutput().extractFirstImage();
	ASSERT_TRUE(noisy);
	const std::vector<float> values = SimulationTest::frameValues(*noisy, 0);
	double mean = 0.0;
	int changed = 0;
	for (size_t i = 0; i < values.size(); ++i)
	{
		mean += values[i];
		changed += values[i] != counts[i] / 1000.0f;
	}
	EXPECT_GT(changed, int(values.size()) / 2);
	double cleanMean = 0.0;
	for (float c : counts)
		cleanMean += c / 1000.0;
	EXPECT_NEAR(mean / values.size(), cleanMean / counts.size(), 0.002);

	// Noise needs a positive air value: without one the run fails and the frames stay noise-free.
	sim->p_i0 = 0.0;
	LogRecorder log;
	sim->compute();
	EXPECT_EQ(sim->status(), Algorithm::Failure);
	EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation", "Poisson noise needs a positive air value"));
	EXPECT_EQ(sim->takeOutput().extractFirstImage(), nullptr);
	sim->p_i0 = 1.0;

	// Line integrals take no noise.
	sim->p_projType = ConeBeamSimulation::Projection::LogConverted;
	const auto unchanged = GlNoiseFilter::pathCounts();
	sim->compute();
	EXPECT_EQ(GlNoiseFilter::pathCounts().gpu, unchanged.gpu);
}

// Integer frames hold the values of the float run rounded to the nearest integer and saturated at the
// type's range: photon counts of a detector, line integrals beyond the type and small negative ones.
TEST_F(ConeBeamSimulationTest, IntegerFramesHoldTheFloatRunRoundedAndSaturated)
{
	struct Case
	{
		const char* name;
		ConeBeamSimulation::Projection projection;
		double i0;
		double scaling;
	};
	const Case cases[] = {
		{"counts of i0 1000", ConeBeamSimulation::Projection::PhotonCount, 1000.0, 1.0},
		{"counts of i0 1e5", ConeBeamSimulation::Projection::PhotonCount, 1e5, 1.0},
		{"counts of i0 3e9", ConeBeamSimulation::Projection::PhotonCount, 3e9, 1.0},
		{"line integrals up to 4400", ConeBeamSimulation::Projection::LogConverted, 0.0, 0.01},
		{"line integrals up to 0.5", ConeBeamSimulation::Projection::LogConverted, 0.0, 88.0},
		{"small negative line integrals", ConeBeamSimulation::Projection::LogConverted, 0.0, -10.0},
	};
	constexpr int kSize = 33;
	for (const Case& c : cases)
	{
		auto sim = simulation(Preset::SingleShot, kSize, 1);
		sim->p_projType = c.projection;
		sim->p_i0 = c.i0;
		sim->p_scaling = c.scaling;
		sim->compute();
		ASSERT_EQ(sim->status(), Algorithm::Success) << c.name;
		std::unique_ptr<SharedImageSet> floats = sim->takeOutput().extractFirstImage();
		ASSERT_TRUE(floats);
		const std::vector<float> reference = SimulationTest::frameValues(*floats, 0);
		const auto [lowest, highest] = std::minmax_element(reference.begin(), reference.end());
		ASSERT_LT(*lowest, *highest) << c.name << ": the frame shows the sphere";

		const auto check = [&](auto tag) {
			using T = decltype(tag);
			const PixelType type = pixelTypeOf<T>();
			SCOPED_TRACE(std::string(c.name) + " as " + pixelTypeName(type));
			sim->p_dataType = type;
			sim->compute();
			ASSERT_EQ(sim->status(), Algorithm::Success);
			std::unique_ptr<SharedImageSet> stored = sim->takeOutput().extractFirstImage();
			ASSERT_TRUE(stored);
			ASSERT_EQ(stored->size(), 1);
			const MemImage* mem = stored->mem(0);
			ASSERT_TRUE(mem);
			ASSERT_EQ(mem->descriptor().pixelType, type);
			ASSERT_EQ(mem->size(), reference.size());
			const T* values = static_cast<const TypedImage<T>*>(mem)->pointer();
			int wrong = 0;
			for (size_t k = 0; k < reference.size(); ++k)
			{
				const double r = std::clamp(std::round(double(reference[k])), double(std::numeric_limits<T>::lowest()),
											double(std::numeric_limits<T>::max()));
				if (double(values[k]) != r && ++wrong <= 3)
					ADD_FAILURE() << "pixel " << k << ": " << double(values[k]) << " stored for " << reference[k];
			}
			EXPECT_EQ(wrong, 0);
		};
		check(int8_t{});
		check(uint8_t{});
		check(int16_t{});
		check(uint16_t{});
		check(int32_t{});
		check(uint32_t{});
	}

	// Poisson noise on integer counts draws around the counts themselves.
	auto sim = simulation(Preset::SingleShot, kSize, 1);
	sim->p_i0 = 1000.0;
	sim->p_dataType = PixelType::UShort;
	sim->compute();
	std::unique_ptr<SharedImageSet> clean = sim->takeOutput().extractFirstImage();
	sim->p_addPoissonNoise = true;
	sim->compute();
	ASSERT_EQ(sim->status(), Algorithm::Success);
	std::unique_ptr<SharedImageSet> noisy = sim->takeOutput().extractFirstImage();
	ASSERT_TRUE(clean && noisy);
	const std::vector<float> a = SimulationTest::frameValues(*clean, 0), b = SimulationTest::frameValues(*noisy, 0);
	double cleanMean = 0.0, noisyMean = 0.0;
	int changed = 0;
	for (size_t k = 0; k < a.size(); ++k)
	{
		cleanMean += a[k] / double(a.size());
		noisyMean += b[k] / double(a.size());
		changed += a[k] != b[k];
	}
	EXPECT_GT(changed, int(a.size()) / 2);
	// About 1000 counts per pixel: the mean of 1089 pixels varies by about 1.
	EXPECT_NEAR(noisyMean, cleanMean, 5.0);
}

TEST_F(ConeBeamSimulationTest, MotionPresetsAndSettings)
{
	auto sim = simulation(Preset::HalfScan, 16, 400);
	const auto motionOf = [&](Motion preset) {
		sim->p_motionPreset = Motion::None;
		sim->p_motionPreset = preset;
		Eigen::Vector3i pos;
		Eigen::Vector3d amp;
		int par = -1;
		sim->motion()->param("pos", pos);
		sim->motion()->param("amp", amp);
		sim->motion()->param("par", par);
		return std::make_tuple(par, pos, amp);
	};
	EXPECT_EQ(motionOf(Motion::NodAfter50), std::make_tuple(4, Eigen::Vector3i(175, 200, 225), Eigen::Vector3d(0, 10, 3)));
	ASSERT_EQ(sim->geometry().m_frameIsoMatrices.size(), 400u);
	std::vector<Eigen::Matrix4d> expected;
	CT::Utils::Motion::computeMotion(expected, sim->geometry().isoMatrix(), 400, 4, Eigen::Vector3i(175, 200, 225), Eigen::Vector3d(0, 10, 3),
								 Eigen::Vector3d(0, -40, -66), false, std::nullopt, nullptr);
	EXPECT_TRUE(sim->geometry().m_frameIsoMatrices[210].isApprox(expected[210]));
	EXPECT_TRUE(sim->geometry().m_frameIsoMatrices[10].isIdentity(1e-12));
	EXPECT_EQ(std::get<1>(motionOf(Motion::FollowingDetector)), Eigen::Vector3i(100, 125, 137));
	EXPECT_EQ(std::get<0>(motionOf(Motion::DeviceJitter)), 3);
	EXPECT_EQ(std::get<0>(motionOf(Motion::IsoJitter)), 4);
	EXPECT_EQ(motionOf(Motion::Ramp), std::make_tuple(4, Eigen::Vector3i(75, 100, 125), Eigen::Vector3d(0, 10, 5)));
	motionOf(Motion::NoMotion);
	EXPECT_TRUE(sim->geometry().m_frameIsoMatrices.empty());

	// Settings that change the frame count after the preset (in the same configuration or a later one)
	// place its motion on the new count: 60 frames nod at 27, 30 and 33.
	for (bool together : {true, false})
	{
		sim->p_motionPreset = Motion::None;
		sim->p_frames = 400;
		Properties settings;
		settings.setParam("motionPreset", int(Motion::NodAfter50));
		if (!together)
			sim->configure(&settings);
		settings.setParam("frames", 60);
		sim->configure(&settings);
		Eigen::Vector3i pos;
		sim->motion()->param("pos", pos);
		EXPECT_EQ(pos, Eigen::Vector3i(27, 30, 33)) << (together ? "in one configuration" : "in a later one");
		EXPECT_EQ(sim->geometry().m_frameIsoMatrices.size(), 60u);
	}

	// Fewer than four frames: q = r = 0.
	sim->p_frames = 3;
	EXPECT_EQ(std::get<1>(motionOf(Motion::NodAfter25)), Eigen::Vector3i(0, 0, 0));
	EXPECT_EQ(std::get<1>(motionOf(Motion::NodAfter50)), Eigen::Vector3i(1, 1, 1));

	// With "motionPreset" −1 the settings are stored and the matrices stay.
	sim->p_motionPreset = Motion::None;
	const auto kept = sim->geometry().m_frameIsoMatrices;
	sim->setMotion(2, Eigen::Vector3i(0, 1, 2), Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero(), false);
	int par = 0;
	sim->motion()->param("par", par);
	EXPECT_EQ(par, 2);
	EXPECT_EQ(sim->geometry().m_frameIsoMatrices, kept);

	// Mode 0 with an amplitude addresses no pose value: refused with an error, no matrices.
	sim->p_motionPreset = Motion::NoMotion;
	LogRecorder log;
	sim->setMotion(0, Eigen::Vector3i(0, 1, 2), Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero(), false);
	EXPECT_TRUE(sim->geometry().m_frameIsoMatrices.empty());
	EXPECT_TRUE(log.contains(Log::ERROR, "CT.Utils", "Motion parameters were not configured properly!"));

	// The motion survives the settings: "motion" is written and read back.
	Properties stored;
	sim->configuration(&stored);
	ASSERT_NE(stored.subProperties("motion"), nullptr);
	ConeBeamSimulation other(*m_volume->get(0), nullptr);
	other.configure(&stored);
	ASSERT_NE(other.motion(), nullptr);
	other.motion()->param("par", par);
	EXPECT_EQ(par, 0);
}

// The command line and a settings file configure the simulation with its whole configuration and the
// changed keys on top: the seed, the motion block and the frame count then act in any order.
TEST_F(ConeBeamSimulationTest, MotionSettingsActWhateverTheirOrder)
{
	const auto configureOver = [](ConeBeamSimulation& sim, const std::vector<std::pair<std::string, std::string>>& changes) {
		Properties all;
		sim.configuration(&all);
		for (const auto& [key, value] : changes)
			all.setParam(key, value);
		sim.configure(&all);
	};
	const std::pair<std::string, std::string> jitter{"motionPreset", std::to_string(int(Motion::DeviceJitter))};
	const auto jitterWithSeed = [&](const std::string& seed, bool seedFirst) {
		auto sim = simulation(Preset::HalfScan, 16, 40);
		const std::pair<std::string, std::string> seeded{"randomSeed", seed};
		configureOver(*sim, {seedFirst ? seeded : jitter});
		configureOver(*sim, {seedFirst ? jitter : seeded});
		return sim->geometry().m_frameIsoMatrices;
	};
	const auto fiveFirst = jitterWithSeed("5", true), fiveAfter = jitterWithSeed("5", false), sixAfter = jitterWithSeed("6", false);
	ASSERT_EQ(fiveFirst.size(), 40u);
	EXPECT_EQ(fiveAfter, fiveFirst) << "a seed given after the preset draws the same motion as before it";
	ASSERT_EQ(sixAfter.size(), 40u);
	EXPECT_NE(sixAfter, fiveAfter);

	// A motion block moves the frames as setMotion does; only the keys it gives change.
	auto sim = simulation(Preset::HalfScan, 16, 40);
	configureOver(*sim, {{"motionPreset", std::to_string(int(Motion::Ramp))}, {"motion/amp", "0 20 0"}, {"motion/pos", "10 20 30"}});
	std::vector<Eigen::Matrix4d> expected;
	CT::Utils::Motion::computeMotion(expected, sim->geometry().isoMatrix(), 40, 4, Eigen::Vector3i(10, 20, 30), Eigen::Vector3d(0, 20, 0),
									 Eigen::Vector3d::Zero(), false, std::nullopt, nullptr);
	ASSERT_EQ(sim->geometry().m_frameIsoMatrices.size(), 40u);
	for (int i : {0, 15, 25, 39})
		EXPECT_TRUE(sim->geometry().m_frameIsoMatrices[size_t(i)].isApprox(expected[size_t(i)], 1e-12)) << i;
	EXPECT_FALSE(sim->geometry().m_frameIsoMatrices[25].isIdentity(1e-6));

	// The block read back unchanged beside another change leaves what that change placed: a new frame
	// count places the preset anew.
	configureOver(*sim, {{"frames", "60"}});
	Eigen::Vector3i pos;
	sim->motion()->param("pos", pos);
	EXPECT_EQ(pos, Eigen::Vector3i(12, 15, 18));
	EXPECT_EQ(sim->geometry().m_frameIsoMatrices.size(), 60u);

	// A key the motion does not have is logged and not kept, so that it is not written back.
	LogRecorder log;
	configureOver(*sim, {{"motion/nosuchkey", "1"}});
	EXPECT_TRUE(log.contains(Log::WARNING, "CT.ConeBeamSimulation", "The motion has no setting \"nosuchkey\""));
	Properties after;
	sim->configuration(&after);
	EXPECT_FALSE(after.contains("motion/nosuchkey"));
	EXPECT_TRUE(after.contains("motion/par"));
}

TEST_F(ConeBeamSimulationTest, MotionMovesTheProjectedVolume)
{
	// A ramp along z (pose value 3) of 5 mm from frame 1 on renders like the volume placed 5 mm higher.
	auto moving = simulation(Preset::FullScan, 33, 4);
	moving->p_projType = ConeBeamSimulation::Projection::LogConverted;
	moving->setMotion(3, Eigen::Vector3i(1, 1, 2), Eigen::Vector3d(0, 5, 5), Eigen::Vector3d::Zero(), false);
	ASSERT_EQ(moving->geometry().m_frameIsoMatrices.size(), 4u);
	moving->compute();
	auto movingOut = moving->takeOutput().extractFirstImage();

	auto placed = simulation(Preset::FullScan, 33, 4);
	placed->p_projType = ConeBeamSimulation::Projection::LogConverted;
	m_volume->get(0)->setMatrixToWorld(Pose::eulerToMat(Eigen::Vector3d(0, 0, 5), Eigen::Vector3d::Zero()));
	placed->compute();
	auto placedOut = placed->takeOutput().extractFirstImage();
	ASSERT_TRUE(movingOut && placedOut);

	for (int frame = 0; frame < 4; ++frame)
	{
		const std::vector<float> a = SimulationTest::frameValues(*movingOut, frame), b = SimulationTest::frameValues(*placedOut, frame);
		double maxDiff = 0.0;
		for (size_t i = 0; i < a.size(); ++i)
			maxDiff = std::max(maxDiff, double(std::abs(a[i] - b[i])));
		if (frame == 0)
			EXPECT_GT(maxDiff, 5.0) << "frame 0 is before the ramp";
		else
			EXPECT_LT(maxDiff, 0.05) << frame;
	}
}

TEST_F(ConeBeamSimulationTest, FailuresAndHandOver)
{
	DataList none;
	EXPECT_FALSE(ConeBeamSimulation::createCompatible(none, nullptr));
	DataList justVolume(std::vector<Data*>{m_volume.get()});
	Algorithm* created = nullptr;
	ASSERT_TRUE(ConeBeamSimulation::createCompatible(justVolume, &created));
	std::unique_ptr<Algorithm> owner(created);

	// An output type without GPU form (double) cannot be rendered: failure, no output.
	{
		ConeBeamSimulation doubles(*m_volume->get(0), nullptr);
		doubles.p_width = 4;
		doubles.p_height = 4;
		doubles.p_frames = 1;
		doubles.p_dataType = PixelType::Double;
		LogRecorder errors;
		doubles.compute();
		EXPECT_EQ(doubles.status(), Algorithm::Failure);
		EXPECT_EQ(doubles.takeOutput().extractFirstImage(), nullptr);
	}

	// Not configured: an error, status 2 and nothing to take.
	ConeBeamSimulation sim(*m_volume->get(0), nullptr);
	LogRecorder log;
	sim.compute();
	EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation", "Algorithm was not configured properly."));
	EXPECT_EQ(sim.status(), Algorithm::InvalidInput);
	EXPECT_EQ(sim.takeOutput().extractFirstImage(), nullptr);

	// A failed run after a good one does not hand out the earlier set.
	sim.p_width = 8;
	sim.p_height = 8;
	sim.p_frames = 2;
	sim.compute();
	EXPECT_EQ(sim.status(), Algorithm::Success);
	sim.p_frames = 0;
	sim.compute();
	EXPECT_EQ(sim.status(), Algorithm::InvalidInput);
	EXPECT_EQ(sim.takeOutput().extractFirstImage(), nullptr);

	// Cancelled at once: no frame, the metadata is written, the status says so.
	sim.p_frames = 3;
	CancelAtOnce cancel;
	sim.setProgress(&cancel);
	sim.compute();
	EXPECT_EQ(sim.status(), Algorithm::Cancelled);
	std::unique_ptr<SharedImageSet> partial = sim.takeOutput().extractFirstImage();
	ASSERT_TRUE(partial);
	EXPECT_EQ(partial->size(), 0);
	EXPECT_EQ(ConeBeamMetadata::get(*partial).p_globalScaling.value(), 1.0);
	sim.setProgress(nullptr);

	// Handed over: the set belongs to the host, and continuous updates no longer render into it, even
	// after the host deleted it.
	sim.p_continuousUpdates = true;
	sim.compute();
	ASSERT_EQ(sim.status(), Algorithm::Success);
	m_volume->get(0)->setDirtyMem(); // renders the untaken set again
	std::unique_ptr<SharedImageSet> taken = sim.takeOutput().extractFirstImage();
	ASSERT_TRUE(taken);
	const int dirty = taken->get(0)->dirtyGlCount();
	m_volume->get(0)->setDirtyMem();
	EXPECT_EQ(taken->get(0)->dirtyGlCount(), dirty);
	taken.reset();
	m_volume->get(0)->setDirtyMem();
	sim.updateProjections(nullptr);
}

// A volume whose extent the GPU's 32-bit floats cannot hold would be rendered with an infinite box: refused
// before anything is rendered, naming the spacing.
TEST_F(ConeBeamSimulationTest, VolumeSpacingBeyondTheGpusFloatsIsRefused)
{
	const Eigen::Vector3d spacings[] = {{1e300, 1e300, 1e300}, {1.0, 1.0, 1e38}, {1e37, 1.0, 1.0}};
	for (const Eigen::Vector3d& spacing : spacings)
	{
		SCOPED_TRACE(spacing.transpose());
		ASSERT_TRUE(m_volume->get(0)->setSpacing(spacing, true));
		auto sim = simulation(Preset::FullScan, 16, 4);
		LogRecorder log;
		sim->compute();
		EXPECT_EQ(sim->status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation", "No projections were made: the volume's spacing ("))
			<< (log.records().empty() ? std::string("no message") : log.records().back().text);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamSimulation", ") does not give an extent that the GPU's floats hold"));
		EXPECT_EQ(sim->takeOutput().extractFirstImage(), nullptr);
	}
}

TEST_F(ConeBeamSimulationTest, ReferenceProjectionsAndStreaming)
{
	auto first = simulation(Preset::ShortScan, 24, 3);
	first->p_projType = ConeBeamSimulation::Projection::LogConverted;
	first->p_streamProj = true;
	first->compute();
	std::unique_ptr<SharedImageSet> reference = first->takeOutput().extractFirstImage();
	ASSERT_TRUE(reference);
	// Streamed frames keep their pixels in memory only.
	EXPECT_EQ(reference->get(0)->hasGl(), nullptr);
	EXPECT_GT(SimulationTest::frameValues(*reference, 1)[12 * 24 + 12], 1.0f);

	// With a reference set the simulation takes its geometry, sizes and frame count; presets change
	// nothing, and geometry edits before compute are replaced by the reference geometry again.
	ConeBeamSimulation sim(*m_volume->get(0), reference.get());
	EXPECT_EQ(sim.p_width.value(), 24);
	EXPECT_EQ(sim.p_frames.value(), 3);
	sim.p_geometryPreset = Preset::CArm;
	EXPECT_EQ(sim.p_width.value(), 24);
	sim.geometry().m_pars[SourcePatDistance] = 500.0;
	sim.p_projType = ConeBeamSimulation::Projection::LogConverted;
	sim.p_subtract = true;
	sim.compute();
	ASSERT_EQ(sim.status(), Algorithm::Success);
	std::unique_ptr<SharedImageSet> difference = sim.takeOutput().extractFirstImage();
	ASSERT_TRUE(difference);
	EXPECT_EQ(ConeBeamMetadata::get(*difference).geometry().m_pars[SourcePatDistance], 334.3);
	for (int frame = 0; frame < 3; ++frame)
		for (float v : SimulationTest::frameValues(*difference, frame))
			EXPECT_NEAR(v, 0.0f, 1e-3) << frame;

	// More frames than reference images: the extra frame is rendered without subtraction.
	ConeBeamSimulation longer(*m_volume->get(0), reference.get());
	longer.p_frames = 4;
	longer.p_projType = ConeBeamSimulation::Projection::LogConverted;
	longer.p_subtract = true;
	LogRecorder log;
	longer.compute();
	EXPECT_TRUE(log.contains(Log::WARNING, "CT.ConeBeamSimulation", "rendered without subtraction"));
	std::unique_ptr<SharedImageSet> extended = longer.takeOutput().extractFirstImage();
	ASSERT_TRUE(extended);
	ASSERT_EQ(extended->size(), 4);
	EXPECT_GT(SimulationTest::frameValues(*extended, 3)[12 * 24 + 12], 1.0f);

	// A cleared reference (the host deletes it) is never read again: the simulation keeps the sizes and the
	// geometry it took, geometry edits now stand, and the frames are rendered without subtraction.
	ConeBeamSimulation cleared(*m_volume->get(0), reference.get());
	cleared.clearReferenceProj();
	EXPECT_EQ(cleared.referenceProj(), nullptr);
	reference.reset();
	cleared.geometry().m_pars[SourcePatDistance] = 300.0;
	cleared.p_projType = ConeBeamSimulation::Projection::LogConverted;
	cleared.p_subtract = true;
	LogRecorder clearedLog;
	cleared.compute();
	ASSERT_EQ(cleared.status(), Algorithm::Success);
	EXPECT_TRUE(clearedLog.contains(Log::WARNING, "CT.ConeBeamSimulation", "rendered without subtraction"));
	std::unique_ptr<SharedImageSet> plain = cleared.takeOutput().extractFirstImage();
	ASSERT_TRUE(plain);
	ASSERT_EQ(plain->size(), 3);
	EXPECT_EQ(plain->get(0)->dimensions(), Eigen::Vector3i(24, 24, 1));
	EXPECT_EQ(ConeBeamMetadata::get(*plain).geometry().m_pars[SourcePatDistance], 300.0);
	EXPECT_GT(SimulationTest::frameValues(*plain, 1)[12 * 24 + 12], 1.0f);
}
