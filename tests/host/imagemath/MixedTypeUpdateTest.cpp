#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;

namespace
{
	template <typename T>
	std::unique_ptr<SharedImageSet> filled(double v)
	{
		auto img = TypedImage<T>::create(3, 2, 1, 1);
		for (size_t i = 0; i < img->size(); ++i)
			(*img)[i] = T(v);
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::unique_ptr<MemImage>(std::move(img)));
		return set;
	}
}

// An update expression evaluated with its Variable bound (the way operators combine their results) must
// refuse an operand of another pixel type on the CPU, loudly and without touching the target.
TEST(ImageMathMixedTypes, BoundUpdateWithAnOperandOfAnotherPixelTypeIsRefused)
{
	auto target = filled<float>(1.0);
	auto variable = filled<float>(2.0);
	auto other = filled<double>(5.0);
	LogRecorder rec(0);
	Array<SharedImageSet> lt(target.get());
	Array<SharedImageSet> lo(other.get());
	auto expr = (lo + Variable(1)).forceCPU().sharedPolyWrapper();
	expr->eval(lt, variable.get());
	EXPECT_TRUE(rec.contains(4, "ImageMath", "the target is left unchanged"));
	const float* v = dynamic_cast<TypedImage<float>*>(target->mem(0))->pointer();
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(v[i], 1.0f);
}
