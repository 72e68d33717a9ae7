// The grid correction object: catalogue test, settings, construction of the resampled frames, detections,
// mirroring and output.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using Access = GridBasedDistortionCorrectionTestAccess;

	std::unique_ptr<SharedImageSet> xraySet(int frames, int width = 64, int height = 64)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		for (int k = 0; k < frames; ++k)
		{
			ImageDescriptor d(PixelType::Float, width, height);
			auto typed = std::make_unique<TypedImage<float>>(d);
			std::fill(typed->pointer(), typed->pointer() + size_t(width) * height, 1.0f);
			set->add(std::unique_ptr<MemImage>(std::move(typed)));
		}
		return set;
	}
}

TEST(GridCorrectionObject, CreateCompatibleTakesExactlyOneXRaySet)
{
	auto xray = xraySet(0);
	DataList one;
	one.add(xray.get());
	EXPECT_TRUE(GridBasedDistortionCorrection::createCompatible(one));
}
