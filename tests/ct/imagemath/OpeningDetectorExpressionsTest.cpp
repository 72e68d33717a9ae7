// The opening detector's expressions over the eight pixel types, on the CPU and (where the pixel type has a
// GPU copy) on the GPU, against values written out in the test.

#include "ct/imagemath/OpeningDetectorExpressions.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace Ostrelan;

namespace OpeningDetectorExpressionsTest
{
	namespace OpeningExpr = Ostrelan::CT::OpeningDetectorExpressions;

	namespace
	{
		enum class Device
		{
			Cpu,
			Gpu
		};

		const char* name(Device d) { return d == Device::Cpu ? "CPU" : "GPU"; }

		template <typename T>
		std::shared_ptr<SharedImage> makeImage(int w, int h, int channels, const std::vector<double>& values)
		{
			auto img = TypedImage<T>::create(w, h, 1, channels);
			for (size_t i = 0; i < img->size(); ++i)
				(*img)[i] = static_cast<T>(values[i % values.size()]);
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
		}

		/// Places the image's copy where the device evaluates: a GPU copy (the engine then evaluates on the
		/// GPU) or none. False when the GPU cannot hold the image (double, no context).
		bool place(SharedImage& image, Device device)
		{
			if (device == Device::Cpu)
				return true;
			return image.descriptor().pixelType != PixelType::Double && image.syncGl();
		}

		template <typename T>
		double at(SharedImage& s, size_t i)
		{
			s.syncMem();
			return double(dynamic_cast<TypedImage<T>&>(*s.mem())[i]);
		}

		template <typename T>
		void assignmentsOfType(Device device)
		{
			SCOPED_TRACE(testing::Message() << name(device) << ", pixel type " << int(pixelTypeOf<T>()));
			const bool isFloat = std::is_floating_point_v<T>;
			const double nan = std::numeric_limits<double>::quiet_NaN();

			// maskProduct: the pixels under 1 stay, the rest become 0.
			auto image = makeImage<T>(4, 2, 1, {3, 7, 1, 0, 5, 2, 9, 4});
			auto mask = makeImage<uint8_t>(4, 2, 1, {1, 0, 1, 1, 0, 0, 1, 0});
			if (!place(*image, device) || !place(*mask, device))
				return; // double has no GPU copy: the CPU round covers it
			OpeningExpr::Image leaf(image.get());
			leaf.assign(OpeningExpr::maskProduct(leaf, OpeningExpr::MaskImage(mask.get())));
			const double product[] = {3, 0, 1, 0, 0, 0, 9, 0};
			for (size_t i = 0; i < 8; ++i)
				EXPECT_EQ(at<T>(*image, i), product[i]) << i;

			// beadCandidates: strictly above 2 × threshold; exactly 2 × threshold and NaN give 0.
			auto values = makeImage<T>(4, 1, 1, {6, 7, 5, isFloat ? nan : 100});
			auto target = makeImage<T>(4, 1, 1, {9});
			if (!place(*values, device) || !place(*target, device))
				return;
			OpeningExpr::Image(target.get()).assign(OpeningExpr::beadCandidates(OpeningExpr::Image(values.get()), 3.0));
			const double candidates[] = {0, 1, 0, isFloat ? 0.0 : 1.0};
			for (size_t i = 0; i < 4; ++i)
				EXPECT_EQ(at<T>(*target, i), candidates[i]) << i;

			// latticeMaskInversion: 0 → 1, anything positive → 0; twice gives back a 0/1 mask.
			auto lattice = makeImage<T>(5, 1, 1, {0, 1, 3, 0, 1});
			if (!place(*lattice, device))
				return;
			OpeningExpr::Image latticeLeaf(lattice.get());
			latticeLeaf.assign(OpeningExpr::latticeMaskInversion(latticeLeaf));
			const double inverted[] = {1, 0, 0, 1, 0};
			for (size_t i = 0; i < 5; ++i)
				EXPECT_EQ(at<T>(*lattice, i), inverted[i]) << i;
			latticeLeaf.assign(OpeningExpr::latticeMaskInversion(latticeLeaf));
			const double restored[] = {0, 1, 1, 0, 1};
			for (size_t i = 0; i < 5; ++i)
				EXPECT_EQ(at<T>(*lattice, i), restored[i]) << i;

			// A condition of two channels: channel 0 decides, every channel of the target gets the constant.
			auto twoChannels = makeImage<T>(3, 1, 2, {0, 9, 8, 0, 0, 0});
			auto wide = makeImage<T>(3, 1, 2, {5});
			if (!place(*twoChannels, device) || !place(*wide, device))
				return;
			OpeningExpr::Image(wide.get()).assign(OpeningExpr::latticeMaskInversion(OpeningExpr::Image(twoChannels.get())));
			const double selected[] = {1, 1, 0, 0, 1, 1};
			for (size_t i = 0; i < 6; ++i)
				EXPECT_EQ(at<T>(*wide, i), selected[i]) << i;
		}

		template <typename... T>
		void assignmentsOfTypes(Device device)
		{
			(assignmentsOfType<T>(device), ...);
		}
	}

	TEST(OpeningDetectorExpressions, AssignmentsOverThePixelTypes)
	{
		for (const Device device : {Device::Cpu, Device::Gpu})
			assignmentsOfTypes<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, float, double>(device);
	}

	TEST(OpeningDetectorExpressions, Reductions)
	{
		for (const Device device : {Device::Cpu, Device::Gpu})
		{
			SCOPED_TRACE(name(device));
			auto big = makeImage<uint32_t>(3, 2, 1, {7, 4294967295.0, 12});
			auto nan = makeImage<float>(3, 2, 1, {std::numeric_limits<double>::quiet_NaN()});
			auto mixed = makeImage<float>(3, 1, 1, {std::numeric_limits<double>::quiet_NaN(), -4.0, -2.5});
			ASSERT_TRUE(place(*big, device) && place(*nan, device) && place(*mixed, device));
			EXPECT_EQ(OpeningExpr::imageMaximum(OpeningExpr::Image(big.get()))[0], 4294967295.0);
			EXPECT_EQ(OpeningExpr::imageMaximum(OpeningExpr::Image(nan.get()))[0], -1.7976931348623157e308);
			EXPECT_EQ(OpeningExpr::imageMaximum(OpeningExpr::Image(mixed.get()))[0], -2.5);

			// A 3 × 3 label square centred on pixel (5, 5) of an 11 × 11 image.
			auto labels = TypedImage<uint16_t>::create(11, 11);
			for (int y = 4; y <= 6; ++y)
				for (int x = 4; x <= 6; ++x)
					labels->at(x, y) = 2;
			auto labelImage = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(labels)));
			ASSERT_TRUE(place(*labelImage, device));
			const OpeningExpr::LabelImage leaf(labelImage.get());
			const OpeningExpr::Coords coords = OpeningExpr::homogeneousCoords(*labelImage);
			EXPECT_EQ(OpeningExpr::componentMoments(leaf, coords, 2), Eigen::Vector3d(45.0, 45.0, 9.0));
			EXPECT_EQ(OpeningExpr::componentArea(leaf, 2), 9.0);
			EXPECT_NEAR(OpeningExpr::componentClearance(leaf, coords, 2, {5.0, 5.0}), 2.0, 1e-6);
			// An absent label.
			EXPECT_EQ(OpeningExpr::componentMoments(leaf, coords, 7), Eigen::Vector3d::Zero());
			EXPECT_EQ(OpeningExpr::componentArea(leaf, 7), 0.0);
			// Every pixel labelled j: no pixel outside, the clearance is the largest float.
			auto full = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<uint16_t>::create(4, 3)));
			dynamic_cast<TypedImage<uint16_t>&>(*full->mem()).fill(5);
			ASSERT_TRUE(place(*full, device));
			EXPECT_EQ(OpeningExpr::componentClearance(OpeningExpr::LabelImage(full.get()), OpeningExpr::homogeneousCoords(*full), 5, {1.0, 1.0}),
					  3.4028234663852886e38);
		}
	}
}
