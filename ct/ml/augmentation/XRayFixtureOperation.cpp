/*
 * Keeps the pixels inside a centred disc and sets the rest to 0, reading and writing the same set.
 */
#include "ct/ml/augmentation/XRayFixtureOperation.h"

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	XRayFixtureOperation::XRayFixtureOperation()
		: ML::Operation("XRayFixtureOperation", EverythingButLabels)
	{
	}

	XRayFixtureOperation::~XRayFixtureOperation() = default;

	std::shared_ptr<SharedImageSet> XRayFixtureOperation::processImages(std::shared_ptr<SharedImageSet> images)
	{
		if (!images || images->size() == 0)
			return images;
		prepareImages(*images);
		const double radius = m_radius.value();

		using namespace ImageMath;
		Array<SharedImageSet> value(images.get());
		Array<SharedImageSet> target(images.get());
		const auto distance = (makeCoordinates(*images, CoordinateType::Texture) - 0.5).length();
		// The comparison is strict, so a radius of 0 blanks everything. With radius 0.5, a pixel
		// at (0.9, 0.5) lies 0.4 away and stays.
		target.assign(select(distance < radius, value, Scalar<double>(0.0)));
		return images;
	}
}
