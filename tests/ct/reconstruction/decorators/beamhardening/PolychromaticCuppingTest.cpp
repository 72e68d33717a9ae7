// Beam-hardening compensation on polychromatic scans: water cylinders seen through a filtered 120 kV
// tube spectrum, the projections computed in the test as the Beer–Lambert integral over the spectrum
// (the tube spectrum and water's attenuation come from the stored tables), and the cupping measured on
// FDK reconstructions before and after the compensation.

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "ct/simulation/spectral/SpectralData.h"

#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OwningDataList.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/reconstruction/decorators/beamhardening/BeamHardeningTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::BeamHardeningTest;

namespace PolychromaticCuppingTest
{
	namespace
	{
		/// The detected energy weights of a 120 kV tube behind 2.5 mm of aluminium on an energy-integrating
		/// detector (photons times energy), with water's attenuation (1/mm) at the same energies.
		struct Beam
		{
			std::vector<double> weight;
			std::vector<double> water;

			/// −ln of the detected fraction behind a water path of length L (mm).
			double lineIntegral(double L) const
			{
				double total = 0.0, passed = 0.0;
				for (size_t k = 0; k < weight.size(); ++k)
				{
					total += weight[k];
					passed += weight[k] * std::exp(-water[k] * L);
				}
				return -std::log(passed / total);
			}
		};

		Beam beam120kV()
		{
			std::vector<float> energies, spectrum, water, aluminium;
			Beam b;
			if (!Spectral::loadXRaySpectrum(1.f, 120.f, 7.f, energies, spectrum) || !Spectral::loadMuRho("H2O", energies, water) ||
				!Spectral::loadMuRho("Al", energies, aluminium))
				return b;
			for (size_t k = 0; k < energies.size(); ++k)
			{
				// mm²/g times g/mm³: water 1.0 g/cm³, aluminium 2.699 g/cm³.
				const double filtered = double(spectrum[k]) * std::exp(-double(aluminium[k]) * 2.699e-3 * 2.5);
				b.weight.push_back(filtered * double(energies[k]));
				b.water.push_back(double(water[k]) * 1e-3);
			}
			return b;
		}

		/// A scan whose field of view (radius about 59 mm) holds a water cylinder of radius 50 mm whole.
		ScanFixture::CircularScan wideScan()
		{
			ScanFixture::CircularScan s;
			s.sod = 400.0;
			s.sdd = 600.0;
			s.width = 128;
			s.height = 8;
			s.pixel = 1.4;
			s.frames = 90;
			return s;
		}

		/// 64 × 64 × 6 float voxels of 1.8 mm about the origin.
		ImageDescriptorWorld wideGrid()
		{
			ImageDescriptor d(PixelType::Float, 64, 64, 6, 1);
			d.setSpacing(Eigen::Vector3d(1.8, 1.8, 1.8), true);
			return ImageDescriptorWorld(d, Eigen::Matrix4d::Identity());
		}

		/// Mean over the central slices of the voxels whose distance from the z axis (mm) lies in [r0, r1).
		double ringMeanMm(const SharedImageSet& volume, double r0, double r1)
		{
			const MemImage* mem = volume.get(0)->mem();
			const ImageDescriptor& d = mem->descriptor();
			double sum = 0.0;
			int count = 0;
			for (int z = 1; z + 1 < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						const double r = std::hypot((x - (d.width - 1) / 2.0) * d.spacing.x(), (y - (d.height - 1) / 2.0) * d.spacing.y());
						if (r >= r0 && r < r1)
						{
							sum += mem->valueDouble(size_t(d.index(x, y, z)));
							++count;
						}
					}
			return count > 0 ? sum / count : 0.0;
		}

		/// (edge − centre) / edge of the FDK reconstruction of a cylinder of the radius: centre within 0.2 R,
		/// edge between 0.7 R and 0.85 R (clear of the rim's blur).
		double cupping(SharedImageSet& projections, double radius)
		{
			auto volume = reconstruct(projections, wideGrid());
			EXPECT_NE(volume, nullptr);
			if (!volume)
				return 0.0;
			const double centre = ringMeanMm(*volume, 0.0, 0.2 * radius), edge = ringMeanMm(*volume, 0.7 * radius, 0.85 * radius);
			return (edge - centre) / edge;
		}

		class PolychromaticCuppingTest : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				ASSERT_TRUE(GL::hasCurrentContext());
				PluginTest::ensurePlugin();
			}
		};
	}

	// Water cylinders of radius 30 and 50 mm, N 4 and 6: the compensation removes at least two thirds of the
	// cupping and never turns it over by more than 0.5 %.
	TEST_F(PolychromaticCuppingTest, SingleMaterialRemovesTheCuppingOfWaterCylinders)
	{
		const Beam beam = beam120kV();
		ASSERT_FALSE(beam.weight.empty()) << "the stored tables hold the 120 kV spectrum and water";
		const ScanFixture::CircularScan scan = wideScan();
		for (double radius : {30.0, 50.0})
		{
			const ScanFixture::Ellipsoid water = cylinder(radius);
			auto set = projections(scan, [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return beam.lineIntegral(water.chord(a, b)); });
			const double before = cupping(*set, radius);
			// With the zero-padded ramp filter a 30 mm cylinder cups by about 0.5 % at 120 kV.
			EXPECT_GT(before, 0.004) << "a polychromatic scan of " << radius << " mm water cups";
			for (int n : {4, 6})
			{
				SCOPED_TRACE(::testing::Message() << "radius " << radius << " mm, N " << n);
				BeamHardeningCompensation algorithm(*set);
				algorithm.getReconAlgorithm()->setVolumeDescriptor(wideGrid(), false);
				algorithm.p_N = n;
				algorithm.compute();
				ASSERT_EQ(algorithm.status(), Algorithm::Success);
				std::unique_ptr<SharedImageSet> corrected = algorithm.takeOutput().extractFirstImage();
				ASSERT_NE(corrected, nullptr);
				const double after = cupping(*corrected, radius);
				std::printf("[ figures  ] radius %.0f mm, N %d: cupping %+.2f %% -> %+.2f %%\n", radius, n, 100.0 * before, 100.0 * after);
				EXPECT_LE(std::abs(after), std::abs(before) / 3.0) << "before " << before << ", after " << after;
				EXPECT_GT(after, -0.005) << "the cupping is not turned over";
			}
		}
	}
}
