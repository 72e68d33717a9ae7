/*
 * Runs XRaySamplingOperation on small items and checks the grid it resamples to, the pixel values
 * and the turning of an optional direction field. One image element supplies the reference: its
 * width sets the side of a square grid, which is then stretched, shifted and rotated, and the
 * item's active image elements end up on it. The helpers build items and read them back through
 * the CPU copy, so a test fills an item, calls process and inspects the same item, which is
 * changed in place. Refusals are tested by comparing the item before and after.
 */
#include "AugmentationTestUtils.h"

#include "ct/ml/augmentation/XRaySamplingOperation.h"

#include "host/ml/Exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::AugmentationTest;

namespace XRaySamplingOperationTest
{
	namespace
	{
		// Sets the in-plane spacing on the frames of the given set itself and returns that same
		// set, so calls can be nested; the slice spacing is 1.
		std::shared_ptr<SharedImageSet> spacedSet(std::shared_ptr<SharedImageSet> set, double spacing)
		{
			for (int i = 0; i < set->size(); ++i)
				set->get(i)->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
			return set;
		}

		std::unique_ptr<ML::ImageElement> images(std::shared_ptr<SharedImageSet> set) { return std::make_unique<ML::ImageElement>(std::move(set)); }

		/// A direction field of float vectors: one image per list of values.
		std::unique_ptr<ML::VectorElement> field(const std::vector<std::vector<double>>& frames)
		{
			// Frames are made one by one because their widths may differ, which makeSet does not
			// allow; the values lie flat along x as x, y, x, y.
			auto set = std::make_shared<SharedImageSet>();
			for (const auto& values : frames)
				set->add(makeFrame<float>(int(values.size()), 1, 1, 1, [&](size_t i) { return values[i]; }));
			return std::make_unique<ML::VectorElement>(set);
		}

		const SharedImageSet& setOf(const ML::DataItem& item, const std::string& name)
		{
			return *static_cast<const ML::SISBasedElement&>(*item.get(name)).sis();
		}

		/// Every element's set and values, to compare an item before and after a refusal.
		std::vector<std::pair<std::string, std::vector<double>>> snapshot(const ML::DataItem& item)
		{
			std::vector<std::pair<std::string, std::vector<double>>> result;
			for (const auto& [name, element] : item.elements())
				if (const auto* sis = dynamic_cast<const ML::SISBasedElement*>(element.get()))
					for (int i = 0; i < sis->sis()->size(); ++i)
					{
						std::vector<double> v = storedValues(*sis->sis(), i);
						const Eigen::Vector3i dims = sis->sis()->get(i)->dimensions();
						// The dimensions go in front of the values, so equal values in another
						// shape also count as a change: a 6 x 4 image gives 27 numbers starting 6,
						// 4, 1. Elements without an image set are left out.
						v.insert(v.begin(), {double(dims.x()), double(dims.y()), double(dims.z())});
						result.emplace_back(name, v);
					}
			return result;
		}

		std::string errorOf(XRaySamplingOperation& op, ML::DataItem& item)
		{
			try
			{
				op.process(item);
			}
			catch (const ML::OperationException& e)
			{
				return e.what();
			}
			return "";
		}
	}

	TEST(XRaySamplingOperation, DefaultsMakeTheReferenceSquare)
	{
		ML::DataItem item;
		item.set("image", images(spacedSet(makeSet<float>(300, 200, 1, 1, 1, [](int, size_t) { return 1.0; }), 0.5)));
		XRaySamplingOperation op;
		op.process(item);
		const SharedImage& out = *setOf(item, "image").get(0);
		// The side follows the width: 300 pixels of 0.5 mm are 150 mm, so the 200 rows grow to 300
		// at the same spacing.
		EXPECT_EQ(out.dimensions(), Eigen::Vector3i(300, 300, 1));
		EXPECT_TRUE(out.spacing().isApprox(Eigen::Vector3d(0.5, 0.5, 1.0)));
		EXPECT_TRUE(out.matrixToWorld().isApprox(Eigen::Matrix4d::Identity()));
		const std::vector<double> v = storedValues(setOf(item, "image"), 0);
		// The added 50 rows at either side lie outside the input.
		EXPECT_EQ(v[size_t(150 + 300 * 10)], 0.0);
		EXPECT_EQ(v[size_t(150 + 300 * 290)], 0.0);
		EXPECT_EQ(v[size_t(150 + 300 * 150)], 1.0);
	}

	TEST(XRaySamplingOperation, CentreMovesTheGridInsideTheFreeMargin)
	{
		const int w = 40;
		const double p = 0.75;
		ML::DataItem item;
		item.set("image", images(spacedSet(makeSet<float>(w, w, 1, 1, 1, [](int, size_t) { return 1.0; }), p)));
		XRaySamplingOperation op;
		op.centerTex() = Eigen::Vector2d(0.0, 0.5);
		// Half of the 30 mm width is sampled, which leaves 15 mm free in x; a centre of 0 uses
		// half of that to one side, so the grid moves by -7.5 mm, the -0.25 * w * p below. y is
		// unstretched and has nothing free.
		op.sideStretching() = Eigen::Vector2d(0.5, 1.0);
		op.process(item);
		const SharedImage& out = *setOf(item, "image").get(0);
		EXPECT_EQ(out.dimensions(), Eigen::Vector3i(w, w, 1));
		EXPECT_TRUE(out.spacing().isApprox(Eigen::Vector3d(0.5 * p, p, 1.0)));
		const Eigen::Matrix4d m = out.matrixToWorld();
		EXPECT_NEAR(m(0, 3), -0.25 * w * p, 1e-12);
		EXPECT_NEAR(m(1, 3), 0.0, 1e-12);
		// y keeps its field of view (no margin): a centre away from 0.5 does not move it.
		XRaySamplingOperation other;
		other.centerTex() = Eigen::Vector2d(0.5, 0.0);
		ML::DataItem second;
		second.set("image", images(spacedSet(makeSet<float>(w, w, 1, 1, 1, [](int, size_t) { return 1.0; }), p)));
		other.process(second);
		EXPECT_TRUE(setOf(second, "image").get(0)->matrixToWorld().isApprox(Eigen::Matrix4d::Identity()));

		// A reference placed in the world keeps its centre: the grid is moved in the image's own frame.
		ML::DataItem placed;
		auto set = makeSet<float>(w, w, 1, 1, 1, [](int, size_t) { return 1.0; });
		Eigen::Matrix4d at = Eigen::Matrix4d::Identity();
		at.block<3, 1>(0, 3) = Eigen::Vector3d(100.0, -40.0, 7.0);
		set->get(0)->setMatrixToWorld(at);
		placed.set("image", images(set));
		XRaySamplingOperation centred;
		centred.process(placed);
		EXPECT_TRUE(setOf(placed, "image").get(0)->matrixToWorld().isApprox(at));
		// With defaults and a square input the output voxels fall on the input's own, so even the
		// border keeps its value.
		EXPECT_EQ(storedValues(setOf(placed, "image"), 0), std::vector<double>(size_t(w * w), 1.0));
	}

	TEST(XRaySamplingOperation, RotatedRampMatchesTheRampAtTheTurnedVoxelCentres)
	{
		const int n = 32;
		// Value at pixel (x, y) = 2 X + 3 Y + 5 with (X, Y) the pixel's position in mm around the image centre.
		const auto ramp = [](double X, double Y) { return 2.0 * X + 3.0 * Y + 5.0; };
		ML::DataItem item;
		// A linear function is reproduced exactly by linear interpolation, so the expected value
		// has a closed form at any turned position; 15.5 is the centre of the indices 0 to 31.
		item.set("image", images(makeSet<float>(n, n, 1, 1, 1, [&](int, size_t i) {
					 const double x = double(i % n), y = double(i / n);
					 return ramp(x - 15.5, y - 15.5);
				 })));
		XRaySamplingOperation op;
		op.rotation() = 30.0;
		op.process(item);
		const std::vector<double> v = storedValues(setOf(item, "image"), 0);
		const double c = std::cos(std::numbers::pi / 6.0), s = std::sin(std::numbers::pi / 6.0);
		int checked = 0;
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				// The output voxel centre turned by +30 degrees about z around the grid centre.
				const double u = x - 15.5, t = y - 15.5;
				const double X = c * u - s * t, Y = s * u + c * t;
				// Outermost pixel centres lie 15.5 from the centre; beyond them there are no
				// neighbours on both sides to interpolate between. Pixel (0, 0) turns to about
				// (-5.7, -21.2) and is skipped.
				if (std::abs(X) > 15.0 || std::abs(Y) > 15.0)
					continue;
				ASSERT_NEAR(v[size_t(x + n * y)], ramp(X, Y), 1e-3) << x << "," << y;
				++checked;
			}
		EXPECT_GT(checked, 500);
	}

	TEST(XRaySamplingOperation, DirectionFieldTurnsWithTheGrid)
	{
		ML::DataItem item;
		item.set("image", images(makeSet<float>(8, 8, 1, 1, 1, [](int, size_t) { return 1.0; })));
		// The first image holds two vectors and a single value left over; the second has another
		// length, to show that each image is turned by itself.
		item.set("directions", field({{1, 0, 0, 1, 7}, {0.6, 0.8}}));
		XRaySamplingOperation op;
		op.directionFieldName() = std::string("directions");
		op.rotation() = 90.0;
		op.process(item);
		ASSERT_TRUE(item.get("directions"));
		const std::vector<double> a = storedValues(setOf(item, "directions"), 0);
		const std::vector<double> b = storedValues(setOf(item, "directions"), 1);
		// The components are expressed in the turned grid, so they turn the opposite way: at 90
		// degrees (x, y) becomes (y, -x), and (0.6, 0.8) becomes (0.8, -0.6). The odd last value 7
		// stays.
		const std::vector<double> expectA{0, -1, 1, 0, 7}, expectB{0.8, -0.6};
		for (size_t i = 0; i < a.size(); ++i)
			EXPECT_NEAR(a[i], expectA[i], 1e-6) << i;
		EXPECT_EQ(a[4], 7.0);
		for (size_t i = 0; i < b.size(); ++i)
			EXPECT_NEAR(b[i], expectB[i], 1e-6) << i;
		// The field itself was not resampled.
		EXPECT_EQ(setOf(item, "directions").get(0)->dimensions(), Eigen::Vector3i(5, 1, 1));
	}

	TEST(XRaySamplingOperation, EveryActiveImageElementEndsOnTheReferenceGrid)
	{
		const auto makeItem = [] {
			ML::DataItem item;
			// "a" gives the reference, 16 wide and so 16 x 16; "b" differs in size, spacing, pixel
			// type, channel and frame count, of which only the last three may survive.
			item.set("a", images(spacedSet(makeSet<float>(16, 8, 1, 1, 1, [](int, size_t) { return 1.0; }), 2.0)));
			item.set("b", images(makeSet<uint16_t>(10, 12, 1, 3, 2, [](int, size_t) { return 40.0; })));
			auto points = std::make_shared<ML::KeypointSet>(std::vector<ML::KeypointSet::Frame>{{{Eigen::Vector3d(1, 2, 0)}}});
			item.set("points", std::make_unique<ML::KeypointsElement>(points));
			return item;
		};
		ML::DataItem item = makeItem();
		const auto pointsBefore = static_cast<ML::KeypointsElement&>(*item.get("points")).content();
		XRaySamplingOperation op;
		op.process(item);
		const ImageDescriptorWorld ref = setOf(item, "a").get(0)->descriptorWorld();
		EXPECT_EQ(ref.dimensions(), Eigen::Vector3i(16, 16, 1));
		const SharedImageSet& b = setOf(item, "b");
		ASSERT_EQ(b.size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			const ImageDescriptorWorld d = b.get(i)->descriptorWorld();
			EXPECT_EQ(d.dimensions(), ref.dimensions());
			EXPECT_TRUE(d.spacing.isApprox(ref.spacing));
			EXPECT_TRUE(d.matrixToWorld().isApprox(ref.matrixToWorld()));
			EXPECT_EQ(d.pixelType, PixelType::UShort);
			EXPECT_EQ(d.channels, 3);
		}
		EXPECT_EQ(static_cast<ML::KeypointsElement&>(*item.get("points")).content(), pointsBefore);

		// With active fields only "b" is used, as reference and as the one element resampled.
		ML::DataItem active = makeItem();
		XRaySamplingOperation onlyB;
		onlyB.setActiveFields(std::unordered_set<std::string>{"b"});
		onlyB.process(active);
		EXPECT_EQ(setOf(active, "a").get(0)->dimensions(), Eigen::Vector3i(16, 8, 1));
		// Width 10 and height 12 give 10 x 10: the width decides the side even when the image is
		// taller, so rows are lost here.
		EXPECT_EQ(setOf(active, "b").get(0)->dimensions(), Eigen::Vector3i(10, 10, 1));
	}

	TEST(XRaySamplingOperation, RefusalsLeaveTheItemAsItWas)
	{
		const auto makeItem = [](std::unique_ptr<ML::DataElement> directions) {
			ML::DataItem item;
			item.set("image", images(makeSet<float>(6, 4, 1, 1, 1, [](int, size_t i) { return double(i); })));
			if (directions)
				item.set("directions", std::move(directions));
			return item;
		};
		XRaySamplingOperation op;
		op.directionFieldName() = std::string("directions");
		{
			ML::DataItem item = makeItem(nullptr);
			const auto before = snapshot(item);
			EXPECT_EQ(errorOf(op, item), "Missing direction field");
			EXPECT_EQ(snapshot(item), before);
		}
		{
			ML::DataItem item = makeItem(images(makeSet<float>(2, 1, 1, 1, 1, [](int, size_t) { return 1.0; })));
			const auto before = snapshot(item);
			EXPECT_EQ(errorOf(op, item), "Direction field must be a vector element");
			EXPECT_EQ(snapshot(item), before);
		}
		{
			// Only the second frame has the wrong type, so checking the first alone is not enough.
			auto set = std::make_shared<SharedImageSet>();
			set->add(makeFrame<float>(2, 1, 1, 1, [](size_t) { return 1.0; }));
			set->add(makeFrame<uint16_t>(2, 1, 1, 1, [](size_t) { return 1.0; }));
			ML::DataItem item = makeItem(std::make_unique<ML::VectorElement>(set));
			const auto before = snapshot(item);
			EXPECT_EQ(errorOf(op, item), "Direction field must be of type float");
			EXPECT_EQ(snapshot(item), before);
		}
		{
			ML::DataItem item;
			// The field is valid but there is no image to take a grid from; the field must still
			// be in the item after the refusal.
			item.set("directions", field({{1, 0}}));
			const auto before = snapshot(item);
			EXPECT_EQ(errorOf(op, item), "No image elements found in input data item");
			EXPECT_EQ(snapshot(item), before);
			ASSERT_TRUE(item.get("directions"));
		}
		// An empty name needs no field.
		XRaySamplingOperation noField;
		ML::DataItem item = makeItem(nullptr);
		EXPECT_EQ(errorOf(noField, item), "");
		EXPECT_EQ(setOf(item, "image").get(0)->dimensions(), Eigen::Vector3i(6, 6, 1));
	}

	TEST(XRaySamplingOperation, ConfigurationAndMoves)
	{
		XRaySamplingOperation op;
		Properties missing;
		missing.setParam("rotation", 10.0);
		try
		{
			op.configure(missing);
			// Reached only when configure does not throw; without it the test would pass silently.
			ADD_FAILURE() << "no error";
		}
		catch (const ML::ParamException& e)
		{
			EXPECT_STREQ(e.what(), "Missing required configure parameter 'direction_field_name'");
		}
		Properties p;
		p.setParam("direction_field_name", std::string("directions"));
		p.setParam("rotation", 90.0);
		p.setParam("side_stretching", Eigen::Vector2d(1.0, 1.0));
		ASSERT_TRUE(op.configure(p));
		EXPECT_EQ(op.rotation().value(), 90.0);

		// The address identifies the resampler: both moves must hand over the same object rather
		// than build another.
		const ML::ImageResampler* resampler = op.resampler();
		XRaySamplingOperation moved(std::move(op));
		EXPECT_EQ(moved.resampler(), resampler);
		XRaySamplingOperation assigned;
		assigned = std::move(moved);
		EXPECT_EQ(assigned.resampler(), resampler);
		// The parameter must point to the operation it now lives in, not to the one it was moved
		// from.
		EXPECT_EQ(assigned.rotation().owner(), &assigned);
		EXPECT_EQ(paramOf<std::string>(assigned.configuration(), "direction_field_name"), "directions");

		ML::DataItem item;
		item.set("image", images(makeSet<float>(8, 4, 1, 1, 1, [](int, size_t) { return 1.0; })));
		item.set("directions", field({{1, 0}}));
		assigned.process(item);
		EXPECT_EQ(setOf(item, "image").get(0)->dimensions(), Eigen::Vector3i(8, 8, 1));
		EXPECT_NEAR(storedValues(setOf(item, "directions"), 0)[1], -1.0, 1e-6);
	}
}
