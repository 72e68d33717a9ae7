/*
 * Fades a CT volume towards its faces by one lazy expression that is evaluated on assignment.
 * Source and target are the same set, which works because each result depends only on the voxel's
 * own value and position. For integer frames the expression is first clamped to the range the
 * pixel type can store, converted to original units.
 */
#include "ct/ml/augmentation/SmoothCTEdgesOperation.h"

#include "host/core/PixelType.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace Ostrelan::CT
{
	namespace
	{
		template <typename T>
		std::pair<double, double> storedRange()
		{
			return {double(std::numeric_limits<T>::lowest()), double(std::numeric_limits<T>::max())};
		}

		/// The stored range of an integer pixel type; false for the floating-point types.
		bool integerRange(PixelType type, double& lowest, double& highest)
		{
			std::pair<double, double> range;
			switch (type)
			{
				case PixelType::Byte: range = storedRange<int8_t>(); break;
				case PixelType::UByte: range = storedRange<uint8_t>(); break;
				case PixelType::Short: range = storedRange<int16_t>(); break;
				case PixelType::UShort: range = storedRange<uint16_t>(); break;
				case PixelType::Int: range = storedRange<int32_t>(); break;
				case PixelType::UInt: range = storedRange<uint32_t>(); break;
				default: return false;
			}
			lowest = range.first;
			highest = range.second;
			return true;
		}
	}

	SmoothCTEdgesOperation::SmoothCTEdgesOperation()
		: ML::Operation("SmoothCTEdgesOperation", EverythingButLabels)
	{
	}

	SmoothCTEdgesOperation::~SmoothCTEdgesOperation() = default;

	std::shared_ptr<SharedImageSet> SmoothCTEdgesOperation::processImages(std::shared_ptr<SharedImageSet> images)
	{
		if (!images || images->size() == 0)
			return images;
		prepareImages(*images);

		using namespace ImageMath;
		const auto centred = makeCoordinates(*images, CoordinateType::Texture) - ChannelWiseScalar<double, 3>(std::array<double, 3>{0.5, 0.5, 0.5});
		// The axis nearest to a face alone decides the weight, so edges and corners are not faded
		// twice. At texture coordinate 0.02 on one axis and 0.5 on the others the largest offset
		// is 0.48, and the weight is (0.5 − 0.48) / 0.05 = 0.4.
		const auto weight = ((0.5 - centred.abs().channelMax()) / 0.05).max(0).min(1);

		const int air = m_airValue.value();
		Array<SharedImageSet> value(images.get());
		Array<SharedImageSet> target(images.get());
		const auto faded = (value - Scalar<int>(air)) * weight;

		// The shifted values of an integer volume easily leave its range (an unsigned-byte volume with the
		// default air value): they are held at the nearest value the frame can store instead of wrapping.
		const SharedImage* focused = images->get(-1);
		double lowest = 0.0, highest = 0.0;
		// The focused image's type and value mapping supply the limits for the whole set.
		if (focused && integerRange(focused->descriptor().pixelType, lowest, highest))
		{
			const ImageDescriptor& d = focused->descriptor();
			double low = d.storageToOriginal(lowest), high = d.storageToOriginal(highest);
			// A mapping with a negative slope turns the lowest stored value into the highest
			// original one. With the limits left in that order, the max and min below would
			// flatten every voxel to one constant.
			if (low > high)
				std::swap(low, high);
			target.assign(faded.max(Scalar<double>(low)).min(Scalar<double>(high)));
		}
		else
			target.assign(faded);
		return images;
	}
}
