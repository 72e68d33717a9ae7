#include "host/core/Log.h"
#include "host/imagemath/BinaryOp.h"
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
	EXPECT_FALSE(expr->eval(lt, variable.get()));
	EXPECT_TRUE(rec.contains(4, "ImageMath", "the target is left unchanged"));
	const float* v = dynamic_cast<TypedImage<float>*>(target->mem(0))->pointer();
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(v[i], 1.0f);
}

// The result of eval says what happened: true when the target was written, false for every kind of refusal,
// including a failing operand of a type-erased two-operand node (whose other operand must not be written
// into the target either).
TEST(ImageMathMixedTypes, EvalReportsWhetherTheTargetWasWritten)
{
	auto target = filled<float>(1.0);
	auto variable = filled<float>(2.0);
	auto other = filled<double>(5.0);
	auto same = filled<float>(3.0);
	Array<SharedImageSet> lt(target.get());
	Array<SharedImageSet> ls(same.get());
	Array<SharedImageSet> lo(other.get());
	const float* v = dynamic_cast<TypedImage<float>*>(target->mem(0))->pointer();

	LogRecorder rec(0);
	// Unbound Variable.
	EXPECT_FALSE((ls + Variable(1)).sharedPolyWrapper()->eval(lt));
	EXPECT_EQ(v[0], 1.0f);
	// A type-erased sum whose right operand is refused: nothing reaches the target.
	const auto good = (ls * 2.0).forceCPU().sharedPolyWrapper();
	const auto bad = (lo + Variable(1)).forceCPU().sharedPolyWrapper();
	const auto sum = internal::makeBinaryOp<ImgOps::add>(good, bad);
	EXPECT_FALSE(sum->eval(lt));
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(v[i], 1.0f);

	// Accepted evaluations report true.
	EXPECT_TRUE((ls + Variable(1)).forceCPU().sharedPolyWrapper()->eval(lt, variable.get()));
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(v[i], 5.0f);
	EXPECT_TRUE(internal::makeBinaryOp<ImgOps::add>(good, good)->eval(lt));
	EXPECT_EQ(v[0], 12.0f);
}
