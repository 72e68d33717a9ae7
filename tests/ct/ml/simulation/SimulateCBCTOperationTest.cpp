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
