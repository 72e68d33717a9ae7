// What the detector's edges do to FDK: the ramp filter of a row against the zero-padded linear
// convolution with the untruncated kernel; a scan whose detector cuts the object, whose bias must be no
// worse than a plain zero-padded FDK's on the same projections; and a full scan of a cylinder whose
// shadow nearly fills the detector, where the error must not vary from one voxel column to the next.

#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/fdk/GlFourierFilter1D.h"
#include "ct/reconstruction/fdk/LRUCacheMixin.h"
#include "ct/reconstruction/operators/ConvolutionFilter.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/core/Properties.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace FDKDetectorEdgeTest
{
	namespace
	{
		constexpr double mu = 0.02;

		/// The Ram-Lak tap at distance n for unit spacing.
		double ramLak(long n)
		{
			if (n == 0)
				return 0.25;
			if (n % 2 == 0)
				return 0.0;
			return -1.0 / (double(n) * double(n) * std::numbers::pi * std::numbers::pi);
		}

		/// The row convolved with the Ram-Lak kernel of spacing tau over every sample of the row (samples beyond
		/// its ends count as 0): the zero-padded linear convolution.
		std::vector<double> zeroPaddedRamp(const std::vector<double>& row, double tau)
		{
			const long w = long(row.size());
			std::vector<double> out(row.size(), 0.0);
			for (long x = 0; x < w; ++x)
				for (long s = 0; s < w; ++s)
					out[size_t(x)] += ramLak(x - s) * row[size_t(s)] / (tau * tau);
			return out;
		}

		/// Length of the segment from s to p inside the infinite cylinder of the radius about the z axis.
		double cylinderChord(const Eigen::Vector3d& s, const Eigen::Vector3d& p, double radius)
		{
			const Eigen::Vector3d d = p - s;
			const double a = d.x() * d.x() + d.y() * d.y();
			const double b = 2.0 * (s.x() * d.x() + s.y() * d.y());
			const double c = s.x() * s.x() + s.y() * s.y() - radius * radius;
			const double disc = b * b - 4.0 * a * c;
			if (disc <= 0.0 || a == 0.0)
				return 0.0;
			return std::sqrt(disc) / a * d.norm();
		}

		std::unique_ptr<SharedImageSet> cylinderProjections(const ScanTest::CircularScan& scan, double radius)
		{
			return scan.makeProjections([&](int i, int u, int v) { return mu * cylinderChord(scan.source(i), scan.pixelPoint(i, u, v), radius); });
		}

		/// A volume of nx x nx x nz voxels of the spacing, centred at the origin.
		struct Grid
		{
			int nx = 48;
			int nz = 4;
			double spacing = 0.5;

			Eigen::Vector3d centre(int x, int y, int z) const
			{
				return Eigen::Vector3d((x - (nx - 1) / 2.0) * spacing, (y - (nx - 1) / 2.0) * spacing, (z - (nz - 1) / 2.0) * spacing);
			}
			size_t index(int x, int y, int z) const { return (size_t(z) * nx + y) * nx + x; }
		};

		/// The project's FDK (Ram-Lak kernel, no extra weights) of the projections into the grid.
		std::vector<double> solverFdk(SharedImageSet& projections, const Grid& grid, bool normalize = true)
		{
			PluginTest::ensurePlugin();
			auto volume = ScanFixture::makeImages(1, grid.nx, grid.nx, grid.nz);
			volume->get(0)->setSpacing(Eigen::Vector3d::Constant(grid.spacing), true);
			LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, projections), projections);
			FDK fdk(problem);
			Properties p;
			p.addSubProperties("Filter")->setParam("Kernel mode", int(GlFourierFilter1D::RamLak));
			p.setParam("normalize", normalize);
			fdk.configure(&p);
			EXPECT_EQ(fdk.solve(nullptr), Status::Success);
			volume->get(0)->syncMem();
			const MemImage* mem = volume->get(0)->mem();
			std::vector<double> v(mem->size());
			for (size_t k = 0; k < v.size(); ++k)
				v[k] = mem->valueDouble(k);
			return v;
		}

		/// The textbook FDK, plainly: each row weighted by the ray cosine and convolved with the Ram-Lak
		/// kernel of the spacing at the axis over the whole zero-padded row, then every voxel centre projected
		/// into every frame, the filtered frame read bilinearly, weighted by (source-axis distance / depth)^2
		/// and summed with the factor π / N. Only the first `slices` slices of the grid are reconstructed (all
		/// when 0), and only the rows they read are filtered.
		std::vector<double> referenceFdk(const ScanTest::CircularScan& scan, const SharedImageSet& projections, const Grid& grid, int slices = 0)
		{
			const int w = scan.width, h = scan.height;
			const double tau = scan.pixel * scan.sod / scan.sdd;
			std::vector<std::vector<double>> filtered(size_t(scan.frames), std::vector<double>(size_t(w) * size_t(h), 0.0));
			std::vector<std::vector<bool>> rowFiltered(size_t(scan.frames), std::vector<bool>(size_t(h), false));
			const auto filteredRow = [&](int i, int v) -> const double* {
				double* out = filtered[size_t(i)].data() + size_t(v) * size_t(w);
				if (!rowFiltered[size_t(i)][size_t(v)])
				{
					const MemImage* mem = projections.get(i)->mem();
					std::vector<double> row(static_cast<size_t>(w));
					for (int u = 0; u < w; ++u)
					{
						const double a = (u - scan.principalU()) * scan.pixel, b = (v - scan.principalV()) * scan.pixel;
						row[size_t(u)] = tau * mem->valueDouble(size_t(v * w + u)) * scan.sdd / std::sqrt(scan.sdd * scan.sdd + a * a + b * b);
					}
					const std::vector<double> q = zeroPaddedRamp(row, tau);
					std::copy(q.begin(), q.end(), out);
					rowFiltered[size_t(i)][size_t(v)] = true;
				}
				return out;
			};
			// The matrices in plain arrays: the loop below runs for every voxel and frame of an unoptimised build.
			std::vector<std::array<double, 12>> matrices(size_t(scan.frames));
			for (int i = 0; i < scan.frames; ++i)
			{
				const Eigen::Matrix<double, 3, 4> m = scan.projectionMatrix(i);
				for (int r = 0; r < 3; ++r)
					for (int c = 0; c < 4; ++c)
						matrices[size_t(i)][size_t(4 * r + c)] = m(r, c);
			}
			std::vector<double> out(size_t(grid.nx) * grid.nx * grid.nz, 0.0);
			for (int z = 0; z < (slices > 0 ? std::min(slices, grid.nz) : grid.nz); ++z)
				for (int y = 0; y < grid.nx; ++y)
					for (int x = 0; x < grid.nx; ++x)
					{
						const Eigen::Vector3d centre = grid.centre(x, y, z);
						const double p[4] = {centre.x(), centre.y(), centre.z(), 1.0};
						double sum = 0.0;
						for (int i = 0; i < scan.frames; ++i)
						{
							const double* m = matrices[size_t(i)].data();
							double c[3];
							for (int r = 0; r < 3; ++r)
								c[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3] * p[3];
							const double u = c[0] / c[2], v = c[1] / c[2];
							const int u0 = int(std::floor(u)), v0 = int(std::floor(v));
							if (u0 < 0 || v0 < 0 || u0 + 1 >= w || v0 + 1 >= h)
								continue;
							const double a = u - u0, b = v - v0;
							const double *r0 = filteredRow(i, v0), *r1 = filteredRow(i, v0 + 1);
							const double value = (1 - b) * ((1 - a) * r0[u0] + a * r0[u0 + 1]) + b * ((1 - a) * r1[u0] + a * r1[u0 + 1]);
							sum += scan.sod * scan.sod / (c[2] * c[2]) * value;
						}
						out[grid.index(x, y, z)] = std::numbers::pi / scan.frames * sum;
					}
			return out;
		}

		/// The mean error (HU of mu) of every voxel column of slice z over the voxels within the radius of the
		/// axis; NaN for a column without such voxels.
		std::vector<double> columnMeansHU(const std::vector<double>& volume, const Grid& grid, int z, double radius)
		{
			std::vector<double> means(size_t(grid.nx), std::nan(""));
			for (int x = 0; x < grid.nx; ++x)
			{
				double sum = 0.0;
				int count = 0;
				for (int y = 0; y < grid.nx; ++y)
					if (grid.centre(x, y, z).head<2>().norm() < radius)
					{
						sum += volume[grid.index(x, y, z)] - mu;
						++count;
					}
				if (count > 0)
					means[size_t(x)] = 1000.0 * sum / count / mu;
			}
			return means;
		}

		/// The mean relative deviation from mu of the voxels within the radius of the axis.
		double centreBias(const std::vector<double>& volume, const Grid& grid, double radius)
		{
			double sum = 0.0;
			int count = 0;
			for (int z = 0; z < grid.nz; ++z)
				for (int y = 0; y < grid.nx; ++y)
					for (int x = 0; x < grid.nx; ++x)
						if (grid.centre(x, y, z).head<2>().norm() < radius)
						{
							sum += volume[grid.index(x, y, z)];
							++count;
						}
			return sum / count / mu - 1.0;
		}
	}

	// The solver's filter path (the kernel buildKernel makes for the spacing at the axis, applied by the cached
	// convolution) against the zero-padded convolution over the whole row, in double. The rows end high, as a
	// detector that cuts the object sees them, or hold an impulse at the first column, whose filtered row is
	// the kernel's tail out to the last column. Widths below the spectral threshold take the direct sum.
	TEST(FDKDetectorEdge, RampFilterOfARowIsTheZeroPaddedConvolution)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		PluginTest::ensurePlugin();
		struct Row
		{
			const char* name;
			int width;
			std::function<double(int u, int w)> value;
		};
		const auto truncatedChord = [](int u, int w) {
			const double r = 0.75 * w, x = u - (w - 1) / 2.0;
			return 0.04 * std::sqrt(r * r - x * x);
		};
		const auto impulse = [](int u, int) { return u == 0 ? 1.0 : 0.0; };
		const double tau = 0.5;
		for (const Row& row : {Row{"truncated chord, 8 columns", 8, truncatedChord}, Row{"truncated chord, 63 columns", 63, truncatedChord},
				 Row{"truncated chord, 64 columns", 64, truncatedChord}, Row{"impulse, 64 columns", 64, impulse}, Row{"impulse, 8 columns", 8, impulse}})
		{
			ScanTest::CircularScan scan;
			scan.width = row.width;
			scan.height = 2;
			scan.frames = 2;
			auto projections = scan.makeProjections([&](int, int u, int) { return row.value(u, row.width); });
			auto filtered = scan.makeProjections();
			GlFourierFilter1D ramp(*projections);
			Properties p;
			p.setParam("Kernel mode", int(GlFourierFilter1D::RamLak));
			ramp.configure(&p);
			const GlImage* kernel = ramp.buildKernel(tau, false);
			ASSERT_NE(kernel, nullptr) << row.name;
			LRUCacheMixin<ConvolutionFilter> convolution(*projections, nullptr);
			ASSERT_TRUE(convolution.setKernel(kernel)) << row.name;
			ASSERT_EQ(convolution.apply(*projections, *filtered), Status::Success) << row.name;

			std::vector<double> input(size_t(row.width));
			for (int u = 0; u < row.width; ++u)
				input[size_t(u)] = row.value(u, row.width);
			const std::vector<double> expected = zeroPaddedRamp(input, tau);
			double largest = 0.0;
			for (double e : expected)
				largest = std::max(largest, std::abs(e));
			filtered->get(1)->syncMem();
			const MemImage* mem = filtered->get(1)->mem();
			for (int u = 0; u < row.width; ++u)
				EXPECT_NEAR(mem->valueDouble(size_t(row.width + u)), expected[size_t(u)], 1e-5 * largest) << row.name << ", column " << u;
		}
	}

	// A centred water-like cylinder 1.5 times as wide as the field of view, so that every row is cut at both
	// ends. Truncation biases any FDK; the solver's must not exceed a zero-padded textbook FDK's by more than a
	// fifth, within 60 % of the field's radius (where the cut rows' far samples weigh most on the filter).
	TEST(FDKDetectorEdge, TruncatedScanIsNoMoreBiasedThanAZeroPaddedFdk)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ScanTest::CircularScan scan;
		scan.width = 64;
		scan.height = 16;
		scan.pixel = 1.0;
		scan.frames = 48;
		// The field of view's radius at the axis: the outermost ray's distance from it.
		const double halfFan = std::atan(0.5 * (scan.width - 1) * scan.pixel / scan.sdd);
		const double field = scan.sod * std::sin(halfFan);
		auto projections = cylinderProjections(scan, 1.5 * field);
		const Grid grid;
		ASSERT_GT(grid.nx * grid.spacing / 2.0, 0.6 * field) << "the grid covers the measured region";
		const std::vector<double> solver = solverFdk(*projections, grid);
		const std::vector<double> reference = referenceFdk(scan, *projections, grid);
		const double solverBias = centreBias(solver, grid, 0.6 * field), referenceBias = centreBias(reference, grid, 0.6 * field);
		std::printf("Truncated cylinder, bias within 60%% of the field: solver %+.4f, zero-padded reference %+.4f\n", solverBias, referenceBias);
		EXPECT_GT(referenceBias, 0.005) << "the scan is truncated enough to show a bias";
		EXPECT_LE(std::abs(solverBias), 1.2 * std::abs(referenceBias));
	}

	// A centred cylinder whose shadow covers three quarters of the detector's width, from exact projections:
	// in the central slice the mean error of every voxel column (over the voxels within 3/4 of the radius)
	// stays within 1 HU of the cylinder's attenuation, with the normalisation and without it. The textbook FDK
	// of the same projections, computed in the test, keeps its columns within 1 HU (measured −0.75 … −0.33 HU):
	// the kernel's discretisation, the zero padding and bilinear reading leave no more. Two faults showed here:
	// a kernel that misses the taps between far samples of a row raises the columns towards the rim by up to
	// 14 HU; a normalisation by the weights backprojected with the adjoint's factor (the pixels per mm² across
	// the ray, larger nearer the source) lowers them by (1 − r² / sod²)^(3/2), to −1.76 HU at the rim here and
	// tens of HU on a head-sized field; and without the normalisation the volume came out scaled by the voxel
	// volume over the squared spacing at the isocentre (−136 HU here).
	TEST(FDKDetectorEdge, FullScanOfACylinderHasFlatColumnMeans)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ScanTest::CircularScan scan;
		scan.width = 96;
		scan.height = 16;
		scan.pixel = 1.0;
		scan.frames = 180;
		const double radius = 18.0;
		auto projections = cylinderProjections(scan, radius);
		Grid grid;
		grid.nx = 64;
		grid.nz = 2;
		grid.spacing = 0.6;
		const std::vector<double> textbook = columnMeansHU(referenceFdk(scan, *projections, grid, 1), grid, 0, 0.75 * radius);
		for (const bool normalize : {true, false})
		{
			const std::vector<double> solver = columnMeansHU(solverFdk(*projections, grid, normalize), grid, 0, 0.75 * radius);
			double range[2][2] = {{1e9, -1e9}, {1e9, -1e9}};
			for (int x = 0; x < grid.nx; ++x)
			{
				if (std::isnan(solver[size_t(x)]))
					continue;
				EXPECT_NEAR(solver[size_t(x)], 0.0, 1.0) << "column " << x << ", normalize " << normalize;
				EXPECT_NEAR(textbook[size_t(x)], 0.0, 1.0) << "column " << x << " of the textbook FDK";
				for (int k = 0; k < 2; ++k)
				{
					const double v = (k == 0 ? solver : textbook)[size_t(x)];
					range[k][0] = std::min(range[k][0], v);
					range[k][1] = std::max(range[k][1], v);
				}
			}
			std::printf("Full scan of a cylinder, normalize %d: column means of the error from %.2f to %.2f HU (textbook FDK %.2f to %.2f HU)\n",
				int(normalize), range[0][0], range[0][1], range[1][0], range[1][1]);
		}
	}
}
