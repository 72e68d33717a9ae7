#include "SimulationItemUtils.h"

#include "ct/ml/simulation/SimulateCBCTOperation.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/RandomGenerator.h"
#include "host/ml/Exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::MlSimulationTest;

namespace SimulateCBCTOperationTest
{
	namespace
	{
		ML::DataItem itemWith(const std::string& name, std::shared_ptr<SharedImageSet> set, bool target = false)
		{
			ML::DataItem item;
			auto element = std::make_unique<ML::ImageElement>(std::move(set));
			element->tagAsTarget(target);
			item.set(name, std::move(element));
			return item;
		}

		const SharedImageSet& imagesOf(const ML::DataItem& item, const std::string& name)
		{
			const auto* element = dynamic_cast<const ML::SISBasedElement*>(item.get(name));
			if (!element || !element->sis())
				throw std::runtime_error("no image element " + name);
			return *element->sis();
		}

		/// A volume of the pixel type holding f(world position) at each voxel centre, centred at the origin.
		template <typename T>
		std::shared_ptr<SharedImageSet> fieldVolume(int n, const Eigen::Vector3d& spacing, const std::function<double(const Eigen::Vector3d&)>& f,
			Data::Modality modality = Data::CT)
		{
			auto image = TypedImage<T>::create(n, n, n, 1);
			image->setSpacing(spacing, true);
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const Eigen::Vector3d p(voxelCentre(x, n, spacing.x()), voxelCentre(y, n, spacing.y()), voxelCentre(z, n, spacing.z()));
						image->at(x, y, z) = T(f(p));
					}
			auto set = std::make_shared<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
			set->setModality(modality);
			return set;
		}

		/// The world position of the centre of voxel (x, y, z) of the set's image.
		Eigen::Vector3d voxelWorld(const SharedImageSet& set, int x, int y, int z)
		{
			return set.get(0)->descriptorWorld().pixelToWorld(Eigen::Vector3d(x, y, z));
		}

		class SimulateCBCTOperationTest : public ::testing::Test
		{
		protected:
			void SetUp() override { PluginTest::ensurePlugin(); }

			/// An operation that only resamples (with or without the fan crop) from a scan of few frames.
			static std::unique_ptr<SimulateCBCTOperation> resampling(double reconSize, bool cropFan)
			{
				auto op = std::make_unique<SimulateCBCTOperation>();
				Properties p;
				p.setParam("reconSize", reconSize);
				p.setParam("num_frames", 4);
				p.setParam("crop_fan", cropFan);
				p.setParam("reconstruct", false);
				EXPECT_TRUE(op->configure(p));
				return op;
			}
		};
	}

	TEST_F(SimulateCBCTOperationTest, GridIsACubeOfTheFinestSpacingAroundTheScanCentre)
	{
		// Finest spacing 0.3: reconSize 10 gives ceil(33.33) = 34 voxels, an edge of 10.2.
		auto volume = fieldVolume<float>(8, Eigen::Vector3d(0.5, 0.3, 0.4), [](const Eigen::Vector3d&) { return 1.0; });
		Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
		placed.block<3, 1>(0, 3) = Eigen::Vector3d(1.0, -2.0, 3.0);
		volume->setMatrixToWorld(placed);
		struct Case
		{
			const char* name;
			std::shared_ptr<ML::KeypointSet> points;
			Eigen::Vector3d centre;
		};
		const Eigen::Vector3d point(0.5, 0.25, -0.75);
		const std::vector<Case> cases = {
			{"no key points", nullptr, Eigen::Vector3d(1.0, -2.0, 3.0)},
			{"one key point", std::make_shared<ML::KeypointSet>(std::vector<ML::KeypointSet::Frame>{{{point}}}, 3), point},
			{"batch size 0", std::make_shared<ML::KeypointSet>(std::vector<ML::KeypointSet::Frame>{}, 3), Eigen::Vector3d(1.0, -2.0, 3.0)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto op = resampling(10.0, false);
			auto copy = std::shared_ptr<SharedImageSet>(volume->clone());
			ML::DataItem item = itemWith("ct", copy);
			if (c.points)
				item.set("iso", std::make_unique<ML::KeypointsElement>(c.points));
			op->process(item);
			const SharedImageSet& out = imagesOf(item, "ct");
			ASSERT_EQ(out.size(), 1);
			const ImageDescriptorWorld g = out.get(0)->descriptorWorld();
			EXPECT_EQ(g.width, 34);
			EXPECT_EQ(g.height, 34);
			EXPECT_EQ(g.slices, 34);
			EXPECT_TRUE(g.spacing.isApprox(Eigen::Vector3d::Constant(0.3)));
			EXPECT_NEAR(g.extent().x(), 10.2, 1e-9);
			EXPECT_LT((g.pixelToWorld(Eigen::Vector3d(16.5, 16.5, 16.5)) - c.centre).norm(), 1e-9);
			EXPECT_TRUE((g.matrixToWorld().topLeftCorner<3, 3>().isIdentity(1e-12)));
		}
	}

	TEST_F(SimulateCBCTOperationTest, ResamplingKeepsPixelTypesAndInterpolatesARamp)
	{
		auto ramp = [](const Eigen::Vector3d& p) { return 0.5 * p.x() - 0.25 * p.y() + 0.125 * p.z() + 10.0; };
		ML::DataItem item = itemWith("ct", fieldVolume<float>(16, Eigen::Vector3d::Constant(1.0), ramp));
		auto labels = fieldVolume<unsigned char>(16, Eigen::Vector3d::Constant(1.0), [](const Eigen::Vector3d& p) { return p.x() > 0 ? 2 : 1; },
			Data::LabelMap);
		auto seg = std::make_unique<ML::ImageElement>(labels);
		seg->tagAsTarget();
		item.set("seg", std::move(seg));
		// A grid of 9 voxels of 1 mm around the origin: its centres lie inside the ramp volume's voxel centres.
		auto op = resampling(9.0, false);
		op->process(item);

		const SharedImageSet& ct = imagesOf(item, "ct");
		ASSERT_EQ(ct.get(0)->descriptor().pixelType, PixelType::Float);
		ASSERT_EQ(ct.get(0)->descriptor().width, 9);
		const SharedImageSet& seg8 = imagesOf(item, "seg");
		EXPECT_EQ(seg8.get(0)->descriptor().pixelType, PixelType::UByte);
		EXPECT_EQ(seg8.get(0)->descriptor().width, 9);
		const std::vector<double> v = values(ct, 0);
		for (int z = 0; z < 9; ++z)
			for (int y = 0; y < 9; ++y)
				for (int x = 0; x < 9; ++x)
					EXPECT_NEAR(v[size_t((z * 9 + y) * 9 + x)], ramp(voxelWorld(ct, x, y, z)), 1e-4) << x << "," << y << "," << z;
	}

	namespace
	{
		/// The scan the operation is expected to simulate for a scan centre at the origin: preset 1 (source at
		/// 700 mm from the axis, detector at 1200 mm from the source) with a detector of the given height.
		struct Fan
		{
			Eigen::Vector3d axis;
			Eigen::Vector3d centre;
			double sourceDistance;
			double tanHalfCone;

			Fan(SharedImageSet& volume, double detSizeY)
			{
				ConeBeamSimulation simulation(*volume.get(0), nullptr);
				simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
				ConeBeamGeometry g = simulation.geometry();
				g.m_pars[ConeBeamGeometry::DetSizeY] = detSizeY;
				g.setIsoMatrix(Eigen::Matrix4d::Identity());
				std::vector<Eigen::Vector3d> sources;
				// Five frames of a full turn (the last one repeats the first): the first four lie 90 degrees apart.
				for (int i = 0; i < 4; ++i)
					// The model matrix places the iso frame, in which the source sits at +z, the source–patient distance away.
					sources.push_back((g.modelMatrix(i, 5).inverse() * Eigen::Vector4d(0, 0, g.m_pars[ConeBeamGeometry::SourcePatDistance], 1)).head<3>());
				centre = (sources[0] + sources[1] + sources[2] + sources[3]) / 4.0;
				axis = (sources[1] - sources[0]).cross(sources[2] - sources[0]).normalized();
				sourceDistance = (sources[0] - centre).norm();
				tanHalfCone = 0.5 * detSizeY / 1200.0;
			}

			/// The height above the source plane and the distance from the axis of p.
			std::pair<double, double> place(const Eigen::Vector3d& p) const
			{
				const double h = (p - centre).dot(axis);
				return {h, (p - centre - h * axis).norm()};
			}
		};
	}

	TEST_F(SimulateCBCTOperationTest, FanCropClearsVoxelsOutsideTheScannedFanForEveryPixelType)
	{
		// 32³ voxels of 2 mm; a 30 mm detector: the cone is about 17 mm high at the axis; the crop cylinder has
		// radius 0.9 · 32 mm.
		const double detSizeY = 30.0;
		const double cylinder = 0.9 * 32.0;
		const double margin = 3.0;
		struct Case
		{
			PixelType type;
			bool gpuCopy;
			double value;
		};
		const std::vector<Case> cases = {{PixelType::Float, false, 100.5}, {PixelType::Float, true, 100.5}, {PixelType::Short, false, 100.0},
			{PixelType::Short, true, 100.0}, {PixelType::Double, false, 100.25}}; // doubles have no GPU form
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "pixel type " << int(c.type) << (c.gpuCopy ? " with" : " without") << " GPU copy");
			const auto constant = [&](const Eigen::Vector3d&) { return c.value; };
			const Eigen::Vector3d spacing = Eigen::Vector3d::Constant(2.0);
			std::shared_ptr<SharedImageSet> volume = c.type == PixelType::Float ? fieldVolume<float>(32, spacing, constant)
				: c.type == PixelType::Short ? fieldVolume<short>(32, spacing, constant)
											 : fieldVolume<double>(32, spacing, constant);
			if (c.gpuCopy)
			{
				ASSERT_TRUE(volume->uploadGl());
			}
			const Fan fan(*volume, detSizeY);
			auto op = resampling(64.0, true);
			op->p_detSizeY = detSizeY;
			ML::DataItem item = itemWith("ct", volume);
			// The scan is simulated on the GPU, which holds no double volumes: a float reference (first in the
			// modality order) drives it, and the double volume is cropped like any further element.
			if (c.type == PixelType::Double)
				item.set("reference", std::make_unique<ML::ImageElement>(fieldVolume<float>(32, spacing, constant, Data::AnyModality)));
			op->process(item);
			const SharedImageSet& out = imagesOf(item, "ct");
			ASSERT_EQ(out.get(0)->descriptor().pixelType, c.type);
			ASSERT_EQ(out.get(0)->descriptor().width, 32);
			const std::vector<double> v = values(out, 0);
			int kept = 0, cleared = 0;
			for (int z = 0; z < 32; ++z)
				for (int y = 0; y < 32; ++y)
					for (int x = 0; x < 32; ++x)
					{
						const auto [h, r] = fan.place(voxelWorld(out, x, y, z));
						const double limit = (fan.sourceDistance - r) * fan.tanHalfCone;
						const double value = v[size_t((z * 32 + y) * 32 + x)];
						if (std::abs(h) < limit - margin && r < cylinder - margin)
						{
							++kept;
							ASSERT_NEAR(value, c.value, 1e-9) << x << "," << y << "," << z;
						}
						else if (std::abs(h) > limit + margin || r > cylinder + margin)
						{
							++cleared;
							ASSERT_EQ(value, 0.0) << x << "," << y << "," << z;
						}
					}
			EXPECT_GT(kept, 1000);
			EXPECT_GT(cleared, 10000);
		}
	}

	namespace
	{
		/// An operation that reconstructs from a scan of the given frames.
		std::unique_ptr<SimulateCBCTOperation> reconstructing(double reconSize, int frames, bool cropFan, bool artifacts = false)
		{
			auto op = std::make_unique<SimulateCBCTOperation>();
			op->p_reconSize = reconSize;
			op->p_numFrames = frames;
			op->p_reconstruct = true;
			op->p_cropFan = cropFan;
			op->p_artifacts = artifacts;
			return op;
		}
	}

	TEST_F(SimulateCBCTOperationTest, ReconstructionOfABallIsOneOverItsCentralChord)
	{
		// The projections are divided by their largest value, the central chord 2R times the ball's value, so
		// the reconstruction inside is 1 / (2R) per mm whatever that value.
		const double R = 16.0;
		auto volume = ballVolume(32, 2.0, R, 5.0);
		// 30 views: their streaks begin about 30 · 2 mm / π ≈ 19 mm from the axis, beyond the central region.
		auto op = reconstructing(64.0, 30, true);
		ML::DataItem item = itemWith("ct", volume);
		op->process(item);
		const SharedImageSet& out = imagesOf(item, "ct");
		ASSERT_EQ(out.get(0)->descriptor().pixelType, PixelType::Float);
		ASSERT_EQ(out.get(0)->descriptor().width, 32);
		EXPECT_EQ(out.modality(), Data::CT);
		const std::vector<double> v = values(out, 0);
		const Fan fan(*volume, 300.0);
		int central = 0, corners = 0;
		for (int z = 0; z < 32; ++z)
			for (int y = 0; y < 32; ++y)
				for (int x = 0; x < 32; ++x)
				{
					const Eigen::Vector3d p = voxelWorld(out, x, y, z);
					const double value = v[size_t((z * 32 + y) * 32 + x)];
					if (p.norm() < 0.5 * R)
					{
						++central;
						EXPECT_NEAR(value, 1.0 / (2.0 * R), 0.1 / (2.0 * R)) << x << "," << y << "," << z;
					}
					else if (fan.place(p).second > 0.9 * 32.0 + 3.0)
					{
						++corners;
						EXPECT_EQ(value, 0.0) << x << "," << y << "," << z;
					}
				}
		EXPECT_GT(central, 100);
		EXPECT_GT(corners, 1000);
	}

	TEST_F(SimulateCBCTOperationTest, TargetWithoutFanCropIsMaskedByTheBackprojectionsReach)
	{
		// A narrow detector: the backprojection of 1 does not reach the top and bottom slices.
		const double detSizeY = 20.0;
		auto volume = fieldVolume<float>(32, Eigen::Vector3d::Constant(2.0), [](const Eigen::Vector3d&) { return 7.0; });
		const Fan fan(*volume, detSizeY);
		auto op = reconstructing(64.0, 8, false);
		op->p_detSizeY = detSizeY;
		ML::DataItem item = itemWith("target", volume, true);
		op->process(item);
		const SharedImageSet& out = imagesOf(item, "target");
		ASSERT_EQ(out.get(0)->descriptor().width, 32);
		const std::vector<double> v = values(out, 0);
		EXPECT_EQ(v[size_t((16 * 32 + 16) * 32 + 16)], 7.0);
		int cleared = 0;
		for (int z = 0; z < 32; ++z)
			for (int y = 0; y < 32; ++y)
				for (int x = 0; x < 32; ++x)
				{
					const auto [h, r] = fan.place(voxelWorld(out, x, y, z));
					if (std::abs(h) > (fan.sourceDistance + r) * fan.tanHalfCone + 3.0)
					{
						++cleared;
						EXPECT_EQ(v[size_t((z * 32 + y) * 32 + x)], 0.0) << x << "," << y << "," << z;
					}
				}
		EXPECT_GT(cleared, 5000);
	}

	TEST_F(SimulateCBCTOperationTest, MetalDrawsReplayTheGeneratorAndRepeatWithTheSeed)
	{
		const unsigned int seed = 7;
		const double reconSize = 48.0;
		auto run = [&](bool artifacts, LogRecorder* log) {
			// Four views: the draws and their effect on the result do not depend on the number of frames.
			auto op = reconstructing(reconSize, 4, false, artifacts);
			op->seedRandomEngine(seed);
			ML::DataItem item = itemWith("ct", ballVolume(24, 2.0, 12.0, 1.0));
			op->process(item);
			(void)log;
			return values(imagesOf(item, "ct"), 0);
		};
		LogRecorder log(1);
		const std::vector<double> first = run(true, &log);
		const std::vector<double> second = run(true, nullptr);
		const std::vector<double> plain = run(false, nullptr);
		EXPECT_EQ(first, second);
		EXPECT_NE(first, plain);

		// The replay: x, y, z of each point in [−reconSize/2, reconSize/2] moved by the grid's placement (the
		// ball volume sits at the origin, so the grid does too), then the radius in [0, 5].
		Random::Generator reference;
		reference.reseed(seed);
		std::vector<double> expected;
		for (int k = 0; k < 9; ++k)
			expected.push_back(reference.getUniformReal<double>(-0.5 * reconSize, 0.5 * reconSize));
		expected.push_back(reference.getUniformReal<double>(0.0, 5.0));

		std::string text;
		for (const Log::Record& r : log.records())
			if (r.level == 1 && r.text.find("Metal spline points:") != std::string::npos)
				text = r.text;
		ASSERT_FALSE(text.empty());
		std::vector<double> logged;
		for (char& ch : text)
			if (ch == ':' || ch == ';' || std::isalpha(static_cast<unsigned char>(ch)))
				ch = ' ';
		std::istringstream numbers(text);
		for (double x; numbers >> x;)
			logged.push_back(x);
		ASSERT_EQ(logged.size(), expected.size());
		for (size_t k = 0; k < expected.size(); ++k)
			EXPECT_NEAR(logged[k], expected[k], 1e-9) << k;
	}

	TEST_F(SimulateCBCTOperationTest, FailuresLeaveTheItemAsItWas)
	{
		struct Case
		{
			const char* text;
			std::function<void(ML::DataItem&, SimulateCBCTOperation&)> setUp;
		};
		const Eigen::Vector3d p(1.0, 2.0, 3.0);
		auto keypoints = [](std::vector<ML::KeypointSet::Frame> frames) {
			return std::make_unique<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(std::move(frames), 3));
		};
		const std::vector<Case> cases = {
			{"Invalid number of input keypoints elements, expected 1 only",
			 [&](ML::DataItem& item, SimulateCBCTOperation&) {
				 item.set("a", keypoints({{{p}}}));
				 item.set("b", keypoints({{{p}}}));
			 }},
			{"Invalid input image batch size, expected 1 only",
			 [&](ML::DataItem& item, SimulateCBCTOperation&) {
				 auto two = ballVolume(8, 4.0, 8.0);
				 two->add(two->get(0)->clone());
				 item.set("second", std::make_unique<ML::ImageElement>(std::move(two)));
			 }},
			{"No input image element found",
			 [&](ML::DataItem& item, SimulateCBCTOperation&) {
				 item = ML::DataItem();
				 item.set("a", keypoints({{{p}}}));
			 }},
			{"Invalid number of keypoints elements, expected 1 only", [&](ML::DataItem& item, SimulateCBCTOperation&) { item.set("a", keypoints({{{p}}, {{p}}})); }},
			{"Invalid number of keypoints channels, expected 1 only", [&](ML::DataItem& item, SimulateCBCTOperation&) { item.set("a", keypoints({{{p}, {p}}})); }},
			{"Invalid number of keypoints, expected 1 only", [&](ML::DataItem& item, SimulateCBCTOperation&) { item.set("a", keypoints({{{p, p}}})); }},
			{"Failed to compute cone beam simulation", [&](ML::DataItem&, SimulateCBCTOperation& op) { op.p_numFrames = 0; }},
			{"Failed to compute cone beam simulation", [&](ML::DataItem&, SimulateCBCTOperation& op) { op.p_numFrames = -2; }},
			// Grids that cannot be made: empty, or beyond what an image can address.
			{"Invalid reconstruction grid size", [&](ML::DataItem&, SimulateCBCTOperation& op) { op.p_reconSize = 0.0; }},
			{"Invalid reconstruction grid size", [&](ML::DataItem&, SimulateCBCTOperation& op) { op.p_reconSize = 1e12; }},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.text);
			SimulateCBCTOperation op;
			op.p_reconSize = 16.0;
			op.p_numFrames = 2;
			ML::DataItem item = itemWith("ct", ballVolume(8, 4.0, 8.0));
			c.setUp(item, op);
			const std::string before = fingerprint(item);
			try
			{
				op.process(item);
				ADD_FAILURE() << "no failure";
			}
			catch (const ML::OperationException& e)
			{
				EXPECT_EQ(std::string(e.what()), c.text);
			}
			EXPECT_EQ(fingerprint(item), before);
		}
	}

	TEST_F(SimulateCBCTOperationTest, MoveTakesOverSettingsAndStaysConfigurable)
	{
		SimulateCBCTOperation source;
		source.p_reconSize = 9.0;
		source.p_numFrames = 3;
		source.p_cropFan = false;
		SimulateCBCTOperation moved(std::move(source));
		EXPECT_EQ(moved.p_reconSize.value(), 9.0);
		EXPECT_EQ(moved.p_numFrames.value(), 3);
		EXPECT_FALSE(moved.p_cropFan.value());
		Properties p;
		p.setParam("num_frames", 4);
		ASSERT_TRUE(moved.configure(p));
		EXPECT_EQ(moved.p_numFrames.value(), 4);
		EXPECT_EQ(moved.configuration().contains("reconSize"), true);

		SimulateCBCTOperation assigned;
		assigned = std::move(moved);
		EXPECT_EQ(assigned.p_reconSize.value(), 9.0);
		// The operation still works after the move (its resampler was taken over).
		ML::DataItem item = itemWith("ct", fieldVolume<float>(16, Eigen::Vector3d::Constant(1.0), [](const Eigen::Vector3d&) { return 2.0; }));
		assigned.process(item);
		EXPECT_EQ(imagesOf(item, "ct").get(0)->descriptor().width, 9);
	}
}
