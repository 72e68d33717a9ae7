#include "ct/Legacy/Vision.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <random>

using namespace Ostrelan;

TEST(VisionGradientFloat, FloatInputGivesTheSameMagnitudesAsOtherTypes)
{
	// The same 16-bit values as unsigned short and as float: the float input takes the direct path.
	const int w = 23, h = 17;
	TypedImage<uint16_t> shorts(w, h);
	TypedImage<float> floats(w, h);
	std::mt19937 rng(9);
	for (size_t i = 0; i < shorts.size(); ++i)
	{
		shorts[i] = uint16_t(rng() % 65536);
		floats[i] = float(shorts[i]);
	}
	for (bool normalise : {false, true})
	{
		TypedImage<float> a(w, h), b(w, h), angleA(w, h), angleB(w, h);
		Vision::computeGradientMagnitude(&shorts, &a, normalise, &angleA);
		Vision::computeGradientMagnitude(&floats, &b, normalise, &angleB);
		for (size_t i = 0; i < a.size(); ++i)
		{
			EXPECT_EQ(a[i], b[i]) << i;
			EXPECT_EQ(angleA[i], angleB[i]) << i;
		}
	}
}
