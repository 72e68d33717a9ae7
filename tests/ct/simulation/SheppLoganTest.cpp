#include "ct/simulation/SheppLogan.h"

#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace SheppLoganTest
{
	namespace
	{

		/// The head phantom as published: intensity, semi-axes, centre, Euler angles (degrees).
		const double kHead[10][10] = {
			{1.0, 0.69, 0.92, 0.81, 0, 0, 0, 0, 0, 0},
			{-0.8, 0.6624, 0.874, 0.78, 0, -0.0184, 0, 0, 0, 0},
			{-0.2, 0.11, 0.31, 0.22, 0.22, 0, 0, -18, 0, 10},
			{-0.2, 0.16, 0.41, 0.28, -0.22, 0, 0, 18, 0, 10},
			{0.1, 0.21, 0.25, 0.41, 0, 0.35, -0.15, 0, 0, 0},
			{0.1, 0.046, 0.046, 0.05, 0, 0.1, 0.25, 0, 0, 0},
			{0.1, 0.046, 0.046, 0.05, 0, -0.1, 0.25, 0, 0, 0},
			{0.1, 0.046, 0.023, 0.05, -0.08, -0.605, 0, 0, 0, 0},
			{0.1, 0.023, 0.023, 0.02, 0, -0.606, 0, 0, 0, 0},
			{0.1, 0.023, 0.046, 0.02, 0.06, -0.605, 0, 0, 0, 0},
		};

		/// A row turned into the ellipsoid's frame: the point is turned by the transpose of Rz(φ)·Rx(θ)·Rz(ψ),
		/// then the centre is subtracted.
		struct Row
		{
			std::array<double, 10> values;
			Eigen::Matrix3d toEllipsoid;
		};

		std::vector<Row> withRotations(const std::vector<std::array<double, 10>>& rows)
		{
			std::vector<Row> out;
			for (const auto& r : rows)
				out.push_back({r, (Eigen::AngleAxisd(r[7] * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()) *
								   Eigen::AngleAxisd(r[8] * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()) *
								   Eigen::AngleAxisd(r[9] * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()))
									  .toRotationMatrix()
									  .transpose()});
			return out;
		}

		/// The ellipsoid sum at p, from the ellipsoid equations, with the soft edge of width w.
		double reference(const std::vector<Row>& rows, const Eigen::Vector3d& p, double w)
		{
			double sum = 0.0;
			for (const Row& row : rows)
			{
				const auto& r = row.values;
				double H = 0.0, G = 0.0;
				for (int k = 0; k < 3; ++k)
				{
					const double q = row.toEllipsoid(k, 0) * p[0] + row.toEllipsoid(k, 1) * p[1] + row.toEllipsoid(k, 2) * p[2] - r[4 + k];
					H += q * q / (r[1 + k] * r[1 + k]);
					G += q * q / ((r[1 + k] + w) * (r[1 + k] + w));
				}
				if (H <= 1.0)
					sum += r[0];
				else if (w > 0.0 && G <= 1.0)
					sum += r[0] * (1.0 - G) / (H - G);
			}
			return sum;
		}

		std::vector<std::array<double, 10>> headRows()
		{
			std::vector<std::array<double, 10>> rows;
			for (const auto& r : kHead)
				rows.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]});
			return rows;
		}

		std::vector<std::array<double, 10>> ringRows()
		{
			std::vector<std::array<double, 10>> rows = {{0.5, 0.92, 0.92, 2.5, 0, 0, -0.95, 0, 0, 0}, {-0.4, 0.78, 0.78, 2.5, 0, 0, -1.05, 0, 0, 0}};
			for (int k = 0; k < 9; ++k)
			{
				const double z = -0.625 + 0.15625 * k;
				const double rho = 0.85 * std::sqrt(1.0 - std::pow(std::abs(z + 1.0) / 2.5, 2.0));
				for (int j = 0; j < 28; ++j)
					rows.push_back({0.5, 0.04, 0.04, 0.04, std::sin(j * std::numbers::pi / 14.0) * rho, std::cos(j * std::numbers::pi / 14.0) * rho, z, 0, 0, 0});
			}
			return rows;
		}

		std::unique_ptr<SharedImageSet> run(SheppLogan& phantom)
		{
			phantom.compute();
			return phantom.takeOutput().extractFirstImage();
		}

		/// Every voxel of the float volume against the reference sum.
		void expectMatches(const SharedImageSet& set, const std::vector<std::array<double, 10>>& rows, int dim, int nz, double smooth)
		{
			const auto* image = dynamic_cast<const TypedImage<float>*>(set.mem(0));
			ASSERT_NE(image, nullptr);
			ASSERT_EQ(image->descriptor().slices, nz);
			const std::vector<Row> prepared = withRotations(rows);
			int mismatches = 0;
			for (int d = 0; d < nz; ++d)
				for (int i = 0; i < dim; ++i)
					for (int j = 0; j < dim; ++j)
					{
						const double z = nz == 1 ? 0.0 : (d + 0.5 - dim / 2.0) * 2.0 / dim;
						const Eigen::Vector3d p((j + 0.5 - dim / 2.0) * 2.0 / dim, (i + 0.5 - dim / 2.0) * 2.0 / dim, z);
						const double expected = reference(prepared, p, 2.0 * smooth / dim);
						if (std::abs(image->at(j, i, d) - expected) > 1e-5 && ++mismatches < 5)
							ADD_FAILURE() << j << " " << i << " " << d << ": " << image->at(j, i, d) << " vs " << expected;
					}
			EXPECT_EQ(mismatches, 0);
		}
	}

	TEST(SheppLogan, SlicesFollowTheEllipsoidEquations)
	{
		struct Case
		{
			int mode, dim, zDim;
			double smooth;
		};
		for (const Case& c : {Case{0, 24, 0, 0.0}, Case{0, 32, 0, 1.0}, Case{0, 40, 1, 1.5}, Case{0, 32, 6, 0.0}, Case{1, 16, 0, 1.0}})
		{
			SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.dim) + " " + std::to_string(c.zDim));
			SheppLogan phantom;
			phantom.setParameters(c.mode, PixelType::Float, c.dim, 0.2 * c.dim, c.smooth, c.zDim);
			auto set = run(phantom);
			ASSERT_TRUE(set);
			EXPECT_EQ(set->modality(), Data::CT);
			EXPECT_EQ(phantom.status(), Algorithm::Success);
			expectMatches(*set, c.mode == 0 ? headRows() : ringRows(), c.dim, c.zDim == 0 ? c.dim : c.zDim, c.smooth);
		}
		EXPECT_EQ(SheppLogan::ringTable().size(), 2540u);
		EXPECT_EQ(SheppLogan::sheppLoganTable().size(), 100u);
	}

	TEST(SheppLogan, IntegerVolumesAndSettings)
	{
		// Near the centre only the skull and the brain contain the voxel: 1.0 + (−0.8), just below 0.2,
		// times the type's largest value, truncated.
		SheppLogan phantom;
		phantom.setParameters(0, PixelType::UShort, 32, 6.4, 1.0, 0);
		auto set = run(phantom);
		ASSERT_TRUE(set);
		const auto* u16 = dynamic_cast<const TypedImage<uint16_t>*>(set->mem(0));
		ASSERT_NE(u16, nullptr);
		EXPECT_EQ(u16->at(16, 16, 16), 13106);
		EXPECT_DOUBLE_EQ(u16->descriptor().spacing.x(), 0.2);
		EXPECT_DOUBLE_EQ(u16->descriptor().spacing.z(), 0.2);
		phantom.setParameters(0, PixelType::UByte, 32, 6.4, 1.0, 0);
		set = run(phantom);
		ASSERT_TRUE(set);
		EXPECT_EQ(dynamic_cast<const TypedImage<uint8_t>*>(set->mem(0))->at(16, 16, 16), 50);

		// An unsupported type: no volume, status 2, an error; an earlier untaken volume is not handed out.
		phantom.compute();
		phantom.setParameters(0, PixelType::Short, 32, 6.4, 1.0, 0);
		LogRecorder log;
		EXPECT_EQ(run(phantom), nullptr);
		EXPECT_EQ(phantom.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.SheppLogan", "not of type 5122"));

		// A volume larger than the machine's memory is refused before anything is allocated, with the bytes it
		// would need: a cube, and a slab whose slice count alone is too large.
		const std::uint64_t memory = Platform::physicalMemoryBytes();
		ASSERT_GT(memory, 0u);
		const struct
		{
			int dim, zDim;
			const char* need;
		} oversized[] = {{100000, 0, "The phantom of 100000 x 100000 x 100000 voxels would need 4e+15 bytes, more than the "},
			{1024, 2000000000, "The phantom of 1024 x 1024 x 2000000000 voxels would need 8.388608e+15 bytes, more than the "}};
		for (const auto& c : oversized)
		{
			SCOPED_TRACE(c.dim);
			phantom.setParameters(0, PixelType::Float, 32, 6.4, 1.0, 0);
			phantom.compute();
			phantom.setParameters(0, PixelType::Float, c.dim, 6.4, 1.0, c.zDim);
			LogRecorder refusal;
			EXPECT_EQ(run(phantom), nullptr);
			EXPECT_EQ(phantom.status(), Algorithm::InvalidInput);
			EXPECT_TRUE(refusal.contains(Log::ERROR, "CT.SheppLogan", c.need + std::to_string(memory) + " bytes of memory of this machine."))
				<< (refusal.records().empty() ? std::string("no message") : refusal.records().back().text);
		}
		// Given as a setting, such a size is refused at once and the size stays.
		{
			SheppLogan configured;
			configured.setParameters(0, PixelType::Float, 32, 6.4, 1.0, 0);
			Properties size;
			size.setParam("dim", 100000);
			LogRecorder refusal;
			configured.configure(&size);
			EXPECT_TRUE(refusal.contains(Log::ERROR, "CT.SheppLogan",
				"The phantom of 100000 x 100000 x 100000 voxels would need 4e+15 bytes, more than the " + std::to_string(memory) +
					" bytes of memory of this machine; the size stays 32 x 32 x 32."));
			Properties after;
			configured.configuration(&after);
			int dim = 0;
			EXPECT_TRUE(after.param("dim", dim));
			EXPECT_EQ(dim, 32);
			size.setParam("dim", 16);
			configured.configure(&size);
			configured.configuration(&after);
			EXPECT_TRUE(after.param("dim", dim));
			EXPECT_EQ(dim, 16) << "a size that fits is taken";
		}

		// Settings: the six keys with their defaults; absent keys leave the values alone.
		SheppLogan defaults;
		Properties p;
		defaults.configuration(&p);
		int type = 0, dim = 0, zDim = -1, mode = -1;
		double extent = 0.0, smooth = 0.0;
		EXPECT_TRUE(p.param("type", type) && p.param("dim", dim) && p.param("zDim", zDim) && p.param("mode", mode) &&
					p.param("extent", extent) && p.param("smooth", smooth));
		EXPECT_EQ(std::make_tuple(mode, type, dim, zDim, extent, smooth), std::make_tuple(0, 5123, 256, 0, 51.2, 1.0));
		Properties q;
		q.setParam("dim", 8);
		q.setParam("type", 5126);
		defaults.configure(&q);
		Properties r;
		defaults.configuration(&r);
		r.param("dim", dim);
		r.param("type", type);
		r.param("extent", extent);
		EXPECT_EQ(std::make_tuple(dim, type, extent), std::make_tuple(8, 5126, 51.2));

		DataList empty;
		EXPECT_TRUE(SheppLogan::createCompatible(empty, nullptr));
		DataList notEmpty(std::vector<Data*>{set.get()});
		EXPECT_FALSE(SheppLogan::createCompatible(notEmpty, nullptr));
	}

	// The voxel loop reports one step per slice and stops at a Cancel: the run ends Cancelled and hands no
	// volume over, neither a part of this one nor an earlier untaken one; the next run makes the whole volume.
	TEST(SheppLogan, CancelInTheVoxelLoopHandsNothingOver)
	{
		class CancelAtFirstStep : public Progress
		{
		public:
			void onTaskUpdated(const Task* task) override
			{
				steps = std::max(steps, task->numSteps());
				if (armed && task->currentStep() >= 1)
					cancel();
			}
			bool armed = true;
			int steps = 0;
		};
		SheppLogan phantom;
		phantom.setParameters(0, PixelType::Float, 16, 3.2, 1.0, 0);
		phantom.compute();
		CancelAtFirstStep progress;
		phantom.setProgress(&progress);
		{
			LogRecorder log;
			EXPECT_EQ(run(phantom), nullptr);
			EXPECT_EQ(phantom.status(), Algorithm::Cancelled);
			EXPECT_EQ(progress.steps, 16);
			EXPECT_TRUE(log.contains(Log::INFO, "CT.SheppLogan", "Creating the phantom was cancelled"));
		}
		progress.armed = false;
		progress.resetCancel();
		auto set = run(phantom);
		ASSERT_TRUE(set);
		EXPECT_EQ(phantom.status(), Algorithm::Success);
		expectMatches(*set, headRows(), 16, 16, 1.0);
	}

	// A Cancel given as the work opens is seen before the volume is allocated or any slice is made: a phantom
	// of hundreds of voxels a side otherwise spends many seconds before its first look at the Cancel.
	TEST(SheppLogan, ACancelAtTheFirstReportMakesNoSlice)
	{
		class CancelAtOpening : public Progress
		{
		public:
			void onTaskAdded(Task* task) override
			{
				Progress::onTaskAdded(task);
				cancel();
			}
			void onTaskUpdated(const Task* task) override
			{
				Progress::onTaskUpdated(task);
				lastStep = std::max(lastStep, task->currentStep());
			}
			int lastStep = 0;
		};
		for (const PixelType type : {PixelType::Float, PixelType::UByte})
		{
			SheppLogan phantom;
			phantom.setParameters(1, type, 24, 3.2, 0.0, 0);
			CancelAtOpening progress;
			phantom.setProgress(&progress);
			EXPECT_EQ(run(phantom), nullptr);
			EXPECT_EQ(phantom.status(), Algorithm::Cancelled);
			EXPECT_EQ(progress.lastStep, 0) << "slices were made after the Cancel";
		}
	}

	TEST(SheppLoganSettings, ModeIsAChoiceByName)
	{
		// The phantom kind is offered by name, and a name given back selects it.
		SheppLogan phantom;
		Properties configuration;
		phantom.configuration(&configuration);
		const std::optional<ParameterDescription> d = describeParameter(configuration, "mode", {});
		ASSERT_TRUE(d.has_value());
		EXPECT_EQ(d->type, "choice");
		EXPECT_EQ(d->displayValue(d->value), "Shepp-Logan head");
		const std::optional<std::string> ring = d->resolve("ring phantom");
		ASSERT_TRUE(ring.has_value());
		configuration.setParam("mode", *ring);
		phantom.configure(&configuration);
		Properties after;
		phantom.configuration(&after);
		int mode = -1;
		after.param("mode", mode);
		EXPECT_EQ(mode, 1);
	}
}
