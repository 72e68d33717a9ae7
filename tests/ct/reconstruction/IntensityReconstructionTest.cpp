// Reconstructions of detector intensities: the simulation's photon counts (air value recorded in the
// metadata) reconstruct like its line integrals with every solver, and counts whose air value is not known
// are refused with a message that says what to do.

#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "ct/simulation/ConeBeamSimulation.h"

#include "host/core/Log.h"
#include "host/core/PixelType.h"
#include "host/core/Properties.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kIntensityReconstructionTestVoxels = 40;	   ///< phantom and reconstruction grid: 40³ voxels of 1 mm
	constexpr double kIntensityReconstructionTestMu = 0.2;	   ///< attenuation of the ball (1/mm of the simulation's integrals)
	constexpr double kIntensityReconstructionTestRadius = 12.0;

	/// A ball of kMu about the centre of a float volume, with a one-voxel linear edge.
	std::unique_ptr<SharedImageSet> ballVolume()
	{
		auto image = TypedImage<float>::create(kIntensityReconstructionTestVoxels, kIntensityReconstructionTestVoxels, kIntensityReconstructionTestVoxels, 1);
		image->setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		const double c = 0.5 * (kIntensityReconstructionTestVoxels - 1);
		for (int z = 0; z < kIntensityReconstructionTestVoxels; ++z)
			for (int y = 0; y < kIntensityReconstructionTestVoxels; ++y)
				for (int x = 0; x < kIntensityReconstructionTestVoxels; ++x)
				{
					const double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
					image->at(x, y, z) = float(kIntensityReconstructionTestMu * std::clamp(kIntensityReconstructionTestRadius - d + 0.5, 0.0, 1.0));
				}
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	/// The simulated full scan of the ball: photon counts with the air value, or line integrals; float
	/// frames, or integer ones holding the counts rounded.
	std::unique_ptr<SharedImageSet> simulate(SharedImageSet& volume, ConeBeamSimulation::Projection kind, double i0 = 1000.0,
		PixelType type = PixelType::Float)
	{
		ConeBeamSimulation sim(*volume.get(0), nullptr);
		sim.p_geometryPreset = ConeBeamSimulation::GeometryPreset::None;
		sim.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
		sim.p_width = 64;
		sim.p_height = 64;
		sim.p_frames = 30;
		sim.p_projType = kind;
		sim.p_i0 = i0;
		sim.p_dataType = type;
		sim.compute();
		EXPECT_EQ(sim.status(), Algorithm::Success);
		return sim.takeOutput().extractFirstImage();
	}

	/// The reconstruction of the projections with the solver on the phantom's grid; the status goes to status.
	std::unique_ptr<SharedImageSet> reconstruct(SharedImageSet& projections, const std::string& solver, int& status)
	{
		ReconstructionAlgorithm reconstruction(projections);
		reconstruction.p_problem = std::string("LeastSquaresProblem");
		reconstruction.p_solver = solver;
		ImageDescriptor d(PixelType::Float, kIntensityReconstructionTestVoxels, kIntensityReconstructionTestVoxels, kIntensityReconstructionTestVoxels, 1);
		d.setSpacing(Eigen::Vector3d::Ones(), true);
		reconstruction.setVolumeDescriptor(ImageDescriptorWorld(d, Eigen::Matrix4d::Identity()), false);
		if (solver != "FDK" && reconstruction.solver())
		{
			Properties p;
			p.setParam("maxIterations", 4);
			reconstruction.solver()->configure(&p);
		}
		reconstruction.compute();
		status = reconstruction.status();
		if (status != 0 || !reconstruction.reconstruction())
			return nullptr;
		return reconstruction.reconstruction()->clone();
	}

	/// ‖a − b‖ / ‖b‖ over the voxels within 15 mm of the grid's centre, which the field of view holds whole
	/// and where the grid's edge band does not reach; and b's mean inside the ball's inner half.
	std::pair<double, double> compare(const SharedImageSet& a, const SharedImageSet& b)
	{
		const MemImage* ma = a.get(0)->mem();
		const MemImage* mb = b.get(0)->mem();
		double diff = 0.0, norm = 0.0, inner = 0.0;
		int innerCount = 0;
		const double c = 0.5 * (kIntensityReconstructionTestVoxels - 1);
		for (int z = 0; z < kIntensityReconstructionTestVoxels; ++z)
			for (int y = 0; y < kIntensityReconstructionTestVoxels; ++y)
				for (int x = 0; x < kIntensityReconstructionTestVoxels; ++x)
				{
					const double r = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
					const size_t k = (size_t(z) * kIntensityReconstructionTestVoxels + size_t(y)) * kIntensityReconstructionTestVoxels + size_t(x);
					const double va = ma->valueDouble(k), vb = mb->valueDouble(k);
					if (r < 15.0)
					{
						diff += (va - vb) * (va - vb);
						norm += vb * vb;
					}
					if (r < kIntensityReconstructionTestRadius / 2)
					{
						inner += vb;
						++innerCount;
					}
				}
		return {std::sqrt(diff / norm), inner / innerCount};
	}

	class IntensityReconstructionTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			PluginTest::ensurePlugin();
		}
	};
}

TEST_F(IntensityReconstructionTest, PhotonCountsReconstructLikeLineIntegralsOrAreRefused)
{
	auto volume = ballVolume();
	auto integrals = simulate(*volume, ConeBeamSimulation::Projection::LogConverted);
	auto counts = simulate(*volume, ConeBeamSimulation::Projection::PhotonCount);
	ASSERT_NE(integrals, nullptr);
	ASSERT_NE(counts, nullptr);
	ASSERT_EQ(ConeBeamMetadata::get(*integrals).i0(), 0.0);
	ASSERT_EQ(ConeBeamMetadata::get(*counts).i0(), 1000.0);

	// Counts whose air value is not known: the same set with "i0" not a number.
	auto unknown = counts->clone();
	ConeBeamMetadata::get(*unknown).setI0(std::numeric_limits<double>::quiet_NaN());

	for (const char* solver : {"FDK", "SART", "SQS", "CG", "MLEM"})
	{
		SCOPED_TRACE(solver);
		int status = -1;
		auto reference = reconstruct(*integrals, solver, status);
		ASSERT_NE(reference, nullptr);
		auto fromCounts = reconstruct(*counts, solver, status);
		ASSERT_NE(fromCounts, nullptr);
		const auto [difference, inner] = compare(*fromCounts, *reference);
		std::printf("[ figures  ] %s: counts vs line integrals %.2e, ball %.4f\n", solver, difference, inner);
		// Measured at most 8e-7 (float rounding of the counts and of log(i0 / I)); a conversion that is off
		// by 0.1 % gives 1e-3.
		EXPECT_LT(difference, 2e-5);
		EXPECT_GT(inner, 0.5 * kIntensityReconstructionTestMu) << "the reference reconstructs the ball";
		EXPECT_EQ(ConeBeamMetadata::get(*counts).i0(), 1000.0) << "the caller's projections keep their air value";

		LogRecorder log;
		auto refused = reconstruct(*unknown, solver, status);
		EXPECT_NE(status, 0);
		EXPECT_TRUE(log.contains("Pre-process them with log conversion")) << "the message says what to do";
	}

}

// Simulated counts in integer frames hold the detector's counts, with the air value in counts too: they
// reconstruct like the line integrals, whether the frames are held in memory or on the GPU.
TEST_F(IntensityReconstructionTest, SixteenBitCountsReconstructLikeLineIntegrals)
{
	auto volume = ballVolume();
	auto integrals = simulate(*volume, ConeBeamSimulation::Projection::LogConverted);
	ASSERT_NE(integrals, nullptr);
	int status = -1;
	auto reference = reconstruct(*integrals, "FDK", status);
	ASSERT_NE(reference, nullptr);

	// The ball's longest chord gives I = i0 · exp(-4.8 / ln 4095) ≈ 0.56 i0 at least. Rounding a count to a
	// whole number moves its line integral by at most 0.5 / I · ln 4095, relative to the largest integral:
	// 1.2e-5 for an air value of 65535 (measured 1.2e-5), 1.5e-2 for 127 (measured 1.0e-2).
	struct Case
	{
		PixelType type;
		double i0;
		bool onGpu;
		double bound;
	};
	const Case cases[] = {
		{PixelType::UShort, 65535.0, false, 1e-4},
		{PixelType::UShort, 65535.0, true, 1e-4},
		{PixelType::Short, 32767.0, false, 2e-4},
		{PixelType::UInt, 1e6, true, 1e-4},
		{PixelType::Byte, 127.0, false, 3e-2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(pixelTypeName(c.type) + (c.onGpu ? " on the GPU" : " in memory"));
		auto counts = simulate(*volume, ConeBeamSimulation::Projection::PhotonCount, c.i0, c.type);
		ASSERT_NE(counts, nullptr);
		ASSERT_EQ(counts->get(0)->descriptor().pixelType, c.type);
		ASSERT_EQ(ConeBeamMetadata::get(*counts).i0(), c.i0);
		for (int i = 0; i < counts->size(); ++i)
			ASSERT_TRUE(counts->get(i)->makeExclusive(c.onGpu ? Image::OpenGL : Image::Memory));
		auto fromCounts = reconstruct(*counts, "FDK", status);
		ASSERT_NE(fromCounts, nullptr) << "status " << status;
		const double difference = compare(*fromCounts, *reference).first;
		std::printf("[ figures  ] FDK, %s counts vs line integrals %.2e\n", pixelTypeName(c.type).c_str(), difference);
		EXPECT_LT(difference, c.bound);
	}

	// Files and readers' presets that record the air of 16-bit frames normalised to [0, 1] (an air of 1005
	// counts as 1005 / 65535, as one maker's preset does) reconstruct like the air value given in counts.
	{
		auto counts = simulate(*volume, ConeBeamSimulation::Projection::PhotonCount, 1005.0, PixelType::UShort);
		ASSERT_NE(counts, nullptr);
		ConeBeamMetadata::get(*counts).setI0(1005.0 / 65535.0);
		auto fromNormalisedAir = reconstruct(*counts, "FDK", status);
		ASSERT_NE(fromNormalisedAir, nullptr) << "status " << status;
		const double difference = compare(*fromNormalisedAir, *reference).first;
		std::printf("[ figures  ] FDK, 16-bit counts with a normalised air value vs line integrals %.2e\n", difference);
		// Counts rounded at an air value of 1005: 65 times the 16-bit figure, 8e-4.
		EXPECT_LT(difference, 3e-3);
	}

	// Raw 16-bit frames whose air value 4095 the pre-processing knows: it stretches them to fill the 16-bit
	// range (16 × 4095 = 65520) and records the air value in the stretched counts.
	auto raw = simulate(*volume, ConeBeamSimulation::Projection::PhotonCount, 4095.0, PixelType::UShort);
	ASSERT_NE(raw, nullptr);
	{
		ProjectionPreProcessing preprocessing(*raw);
		preprocessing.setOrigVal(true);
		preprocessing.setAirValue(4095);
		ASSERT_TRUE(preprocessing.process(nullptr));
	}
	ASSERT_EQ(ConeBeamMetadata::get(*raw).i0(), 65520.0);
	auto fromPreprocessed = reconstruct(*raw, "FDK", status);
	ASSERT_NE(fromPreprocessed, nullptr) << "status " << status;
	const double difference = compare(*fromPreprocessed, *reference).first;
	std::printf("[ figures  ] FDK, pre-processed 16-bit counts vs line integrals %.2e\n", difference);
	// Counts rounded at an air value of 4095: 16 times the 16-bit figure, 2e-4.
	EXPECT_LT(difference, 1e-3);
}
