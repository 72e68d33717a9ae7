/*
 * Tests the forward projection of a volume into a set of cone-beam projections, including the test
 * ball that can replace the volume's content. The helpers make a constant volume and, through
 * ConeBeamSimulation, a projection set that serves both as the geometry to project into and as the
 * reference for pixel values. The first test counts the ball's voxels on CPU and GPU, the second
 * relates the projected sums to that count, and the third covers which inputs are accepted and how
 * settings are stored.
 */
#include "SimulationTestUtils.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/simulation/ConeBeamForwardAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/lib/DataList.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// The fill value 7 is neither 0 nor 1, so a voxel that createBall skips shows up in the
	// counts. At a spacing of 1 mm a number of voxels is also a volume in mm³.
	template <typename T>
	std::unique_ptr<SharedImageSet> volumeOf(int n, double shift = 0.0)
	{
		auto image = TypedImage<T>::create(n, n, n, 1);
		image->setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		image->setShift(shift);
		image->fill(T(7));
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	// Compares stored values exactly, in the first image only. A shift is not undone, so the
	// caller passes the storage value.
	int countOnes(const SharedImageSet& set, double one)
	{
		const MemImage* mem = set.mem(0);
		int ones = 0;
		for (size_t i = 0; i < mem->size(); ++i)
			ones += mem->valueDouble(i) == one;
		return ones;
	}

	constexpr double kDetector = 60.0; // mm, so that the pixels sample the small ball finely

	/// Projections of a full turn in two frames, made by the legacy simulation (line integrals).
	std::unique_ptr<SharedImageSet> simulate(SharedImageSet& volume, int size)
	{
		ConeBeamSimulation sim(*volume.get(0), nullptr);
		// The preset goes first because it sets a 300 mm detector, 512 × 512 pixels and 400
		// frames, which would overwrite the values below if they were set earlier.
		sim.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
		sim.geometry().m_pars[ConeBeamGeometry::DetSizeX] = kDetector;
		sim.geometry().m_pars[ConeBeamGeometry::DetSizeY] = kDetector;
		sim.p_width = size;
		sim.p_height = size;
		sim.p_frames = 2;
		sim.p_projType = ConeBeamSimulation::Projection::LogConverted;
		sim.compute();
		return sim.takeOutput().extractFirstImage();
	}

	double sum(const std::vector<float>& values)
	{
		double s = 0.0;
		for (float v : values)
			s += v;
		return s;
	}
}

TEST(ConeBeamForwardAlgorithm, TestBallOnBothDevices)
{
	// 64³: the 251 voxels closer than 4 to (32, 32, 32); (36, 32, 32) lies at exactly 4 and is 0. On the CPU.
	auto even = volumeOf<float>(64);
	// The centre is n / 2, not (n − 1) / 2: 64 gives voxel 32 itself, while 63 gives 31.5, halfway
	// between two voxels. That is why the two sizes hold different numbers of ball voxels.
	EXPECT_EQ(ConeBeamForwardAlgorithm::ballCentre(*even), Eigen::Vector3d(32, 32, 32));
	// An OpenGL context is current per thread, so a new thread starts without one. The join()
	// finishes the fill before the voxels are counted.
	std::thread([&] { ConeBeamForwardAlgorithm::createBall(*even, ConeBeamForwardAlgorithm::ballCentre(*even)); }).join();
	EXPECT_EQ(countOnes(*even, 1.0), 251);
	EXPECT_EQ(countOnes(*even, 0.0), 64 * 64 * 64 - 251);
	EXPECT_EQ(dynamic_cast<const TypedImage<float>*>(even->mem(0))->at(36, 32, 32), 0.0f);
	EXPECT_EQ(dynamic_cast<const TypedImage<float>*>(even->mem(0))->at(35, 32, 32), 1.0f);

	// 63³ on the GPU: 280 voxels about (31.5, 31.5, 31.5).
	auto odd = volumeOf<float>(63);
	ASSERT_TRUE(odd->get(0)->syncGl());
	// The counter keeps running across calls, so only its difference tells that this ball took
	// exactly one rendering.
	const auto before = ImageMath::internal::assignGlCounts();
	ConeBeamForwardAlgorithm::createBall(*odd, ConeBeamForwardAlgorithm::ballCentre(*odd));
	EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered, before.rendered + 1);
	EXPECT_EQ(countOnes(*odd, 1.0), 280);

	// Unsigned 16-bit with a shift: the storage values of 1 and 0.
	auto shifted = volumeOf<uint16_t>(16, 10.0);
	ConeBeamForwardAlgorithm::createBall(*shifted, ConeBeamForwardAlgorithm::ballCentre(*shifted));
	// Stored values are value plus shift: 1 becomes 11 and 0 becomes 10. Together they must cover
	// the whole volume, so no voxel keeps the fill value.
	EXPECT_EQ(countOnes(*shifted, 11.0) + countOnes(*shifted, 10.0), 16 * 16 * 16);
	EXPECT_GT(countOnes(*shifted, 11.0), 0);
}

TEST(ConeBeamForwardAlgorithm, ProjectsTheBallLikeTheLegacyProjector)
{
	PluginTest::ensurePlugin();
	constexpr int kSize = 65;
	auto volume = volumeOf<float>(64);
	auto projections = simulate(*volume, kSize);
	ASSERT_TRUE(projections);

	ConeBeamForwardAlgorithm algorithm(*projections, *volume);
	// The projections come from the constant volume and supply the geometry here. With createNew
	// at its default of true, the result goes into a new set and they stay as they are.
	algorithm.p_createBall = true;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	std::unique_ptr<SharedImageSet> copy = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(copy);
	ASSERT_EQ(copy->size(), 2);
	EXPECT_TRUE(copy->components().get<ConeBeamMetadata>());
	// The ball was drawn into the caller's own volume. The legacy simulation below depends on this
	// and must run after compute(), or it would project the constant 7.
	EXPECT_EQ(countOnes(*volume, 1.0), 251);

	// Both projectors integrate in mm: the detector sum times the pixel footprint at the iso-centre gives
	// the ball's volume of 251 mm³, and the legacy projector's rendering of the ball agrees pixel by pixel.
	auto legacy = simulate(*volume, kSize);
	// A pixel of 60 / 65 = 0.923 mm shrinks by 700 / 1200 to 0.538 mm at the iso-centre, an area
	// of 0.290 mm². A frame should therefore sum to about 251 / 0.290 = 866.
	const double footprint = (kDetector / kSize) * 700.0 / 1200.0;
	for (int frame = 0; frame < 2; ++frame)
	{
		const std::vector<float> a = SimulationTest::frameValues(*copy, frame), b = SimulationTest::frameValues(*legacy, frame);
		EXPECT_NEAR(sum(a) * footprint * footprint, 251.0, 5.0) << frame;
		EXPECT_NEAR(sum(b) * footprint * footprint, 251.0, 5.0) << frame;
		for (size_t i = 0; i < a.size(); ++i)
			EXPECT_NEAR(a[i], b[i], 0.3) << frame << " " << i;
	}

	// Into the given set: it receives the projection, and there is no copy to take.
	algorithm.p_createNew = false;
	// The ball setting is still on, so the same volume is projected again. The copy taken earlier
	// belongs to the test and stays valid as the reference.
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_NEAR(sum(SimulationTest::frameValues(*projections, 0)), sum(SimulationTest::frameValues(*copy, 0)), 1e-3);
	OwningDataList none = algorithm.takeOutput();
	// The list still has one entry, which is null, so a caller has to test the entry and not the
	// size.
	EXPECT_EQ(none.size(), 1);
	EXPECT_EQ(none.get(0), nullptr);
}

TEST(ConeBeamForwardAlgorithm, SettingsAndCompatibility)
{
	auto volume = volumeOf<float>(8);
	auto projections = std::make_unique<SharedImageSet>(TypedImage<float>::create(8, 8));
	DataList withoutMetadata(std::vector<Data*>{volume.get(), projections.get()});
	EXPECT_FALSE(ConeBeamForwardAlgorithm::createCompatible(withoutMetadata, nullptr));
	{
		// Made without the factory test: the projector refuses, and so does the run; no copy is kept.
		LogRecorder log;
		ConeBeamForwardAlgorithm refused(*projections, *volume);
		refused.compute();
		EXPECT_EQ(refused.status(), Algorithm::InvalidInput);
		EXPECT_EQ(refused.takeOutput().get(0), nullptr);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.GlCBCTProjector", "Projections don't have ConeBeamMetadata"));
		SharedImageSet noVolume;
		ConeBeamForwardAlgorithm empty(*projections, noVolume);
		empty.compute();
		EXPECT_EQ(empty.status(), Algorithm::InvalidInput);
	}
	// Added only after the refusals above, which depend on its absence. It is the sole difference
	// between the pair refused before and the one accepted next.
	projections->components().add(std::make_unique<ConeBeamMetadata>());
	DataList pair(std::vector<Data*>{volume.get(), projections.get()});
	EXPECT_TRUE(ConeBeamForwardAlgorithm::createCompatible(pair, nullptr));
	DataList one(std::vector<Data*>{volume.get()});
	EXPECT_FALSE(ConeBeamForwardAlgorithm::createCompatible(one, nullptr));
	DataList three(std::vector<Data*>{volume.get(), projections.get(), volume.get()});
	EXPECT_FALSE(ConeBeamForwardAlgorithm::createCompatible(three, nullptr));
	// Two projection sets fail although both carry metadata: one of the two inputs has to be a
	// volume.
	DataList twoImages(std::vector<Data*>{projections.get(), projections.get()});
	EXPECT_FALSE(ConeBeamForwardAlgorithm::createCompatible(twoImages, nullptr));

	ConeBeamForwardAlgorithm algorithm(*projections, *volume);
	Properties p;
	algorithm.configuration(&p);
	// Both start as the opposite of the expected default, so a value that is not written fails the
	// checks.
	bool createNew = false, createBall = true;
	EXPECT_TRUE(p.param("createNew", createNew) && p.param("createBall", createBall));
	EXPECT_TRUE(createNew);
	EXPECT_FALSE(createBall);
	const Properties* block = p.subProperties("Projector");
	ASSERT_NE(block, nullptr);
	bool keep = false;
	for (const auto& [name, value] : block->attributes())
		keep = keep || (name == "doNotDeleteIfEmpty" && value == "1");
	EXPECT_TRUE(keep);
	Properties empty;
	// Configuring from empty Properties must leave the projector's settings as they were. The
	// block compared below points into p, which has to outlive the comparison.
	algorithm.configure(&empty);
	Properties again;
	algorithm.configuration(&again);
	EXPECT_EQ(*again.subProperties("Projector"), *block);
}
