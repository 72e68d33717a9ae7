// CT-number conversion operators: the tables against hand-computed values, the GLSL texts, and the texts
// compiled in a shader on the GPU against the CPU evaluation.

#include "ct/simulation/spectral/CTToDensity.h"
#include "ct/simulation/spectral/CTToMuRhoBasis.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT::Spectral;
using namespace Ostrelan::ImageMath;

namespace
{
	// The list brackets table bounds from both sides (-1001/-1000, 2000/2001, 16383/16384), so a
	// wrong comparison at a bound shows up. The values are whole and fit a short, so both pixel
	// types hold them exactly.
	const std::vector<float> kCtNumbers = {-1001, -1000, -950, -900, -600, -98, -25, 0, 23, 101, 600, 1500, 2000, 2001, 3071, 5000, 16383, 16384};

	template <typename T>
	std::shared_ptr<SharedImage> ctImage()
	{
		// One row of pixels, so pixel i holds kCtNumbers[i]; the GPU test relies on this to pair
		// results with their CT numbers.
		auto values = TypedImage<T>::create(int(kCtNumbers.size()), 1, 1, 1);
		for (size_t i = 0; i < kCtNumbers.size(); ++i)
			(*values)[i] = T(kCtNumbers[i]);
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(values)));
	}

	std::shared_ptr<SharedImage> floatTarget(bool onGpu)
	{
		auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(int(kCtNumbers.size()), 1, 1, 1)));
		if (onGpu)
		{
			// EXPECT rather than ASSERT, because the fatal form returns without a value and does
			// not compile in a function that returns one.
			EXPECT_NE(image->gl(), nullptr);
		}
		return image;
	}

	std::vector<float> values(const SharedImage& image)
	{
		// The cast is to a reference, so an image that is not float throws std::bad_cast instead
		// of being misread.
		const auto& typed = dynamic_cast<const TypedImage<float>&>(*image.sharedMem());
		return std::vector<float>(typed.pointer(), typed.pointer() + typed.size());
	}
}

TEST(CTToDensity, DefaultTableAtItsBounds)
{
	const CTToDensity rho;
	struct Case
	{
		double ct;
		double density;
	};
	// A threshold belongs to the interval above it: -1000 is not below the first bound, so it uses
	// the second row, 1.0309106 - 1000 * 0.0010297 = 0.0012106, while -1001 gives 0. The last row
	// still serves 16383 (1.201 + 0.0005 * 16383 = 9.3925); from 16384 on the density is 0.
	for (const Case c : {Case{-1001, 0}, Case{-1000, 0.0012106}, Case{-98, 0.93049}, Case{0, 1.018}, Case{23, 1.02989},
						 Case{101, 1.07679}, Case{2000, 2.2010}, Case{2001, 2.2015}, Case{16383, 9.3925}, Case{16384, 0}, Case{1e6, 0}})
		EXPECT_NEAR(rho(c.ct), c.density, 1e-4) << c.ct;
	// NaN is less than no threshold, so it ends where values past the last bound do.
	EXPECT_EQ(rho(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(CTToMuRhoBasis, DefaultTableInterpolatesRowsAndSelectsColumns)
{
	const CTToMuRhoBasis w;
	struct Case
	{
		double ct;
		double water;
		double aluminium;
	};
	// Outside the table the end rows are held, not extrapolated: -5000 gives the row of -900, and
	// 9000 that of 3071.
	for (const Case c : {Case{-5000, 0.885, 0.018}, Case{-900, 0.885, 0.018}, Case{-25, 1.0445, -0.048}, Case{0, 1, 0},
						 Case{600, 0.474, 0.573}, Case{1500, -0.052, 1.146}, Case{3071, -4.232, 5.832}, Case{9000, -4.232, 5.832}})
	{
		EXPECT_NEAR(w(c.ct, 1), c.water, 1e-5) << c.ct;
		EXPECT_NEAR(w(c.ct, 5), c.water, 1e-5) << "any selector but 0 picks the first basis, " << c.ct;
		EXPECT_NEAR(w(c.ct, 0), c.aluminium, 1e-5) << c.ct;
	}
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// NaN ends in the last row, as 9000 does, since it compares below no threshold.
	EXPECT_NEAR(w(nan, 1), -4.232, 1e-6);
	EXPECT_NEAR(w(nan, 0), 5.832, 1e-6);
}

TEST(CTConversionOperators, GivenTablesReplaceTheDefaultsColumnByColumn)
{
	// Only the thresholds are given, so the default rows stay and may outnumber them. 5 lies in
	// the second interval and takes the second default row, about 1.03606; 10 is no longer below a
	// bound and gives 0.
	const CTToDensity onlyBounds(std::vector<float>{0.f, 10.f});
	EXPECT_EQ(onlyBounds.thresholds, (std::vector<float>{0.f, 10.f}));
	EXPECT_EQ(onlyBounds.slopes.size(), 6u);
	EXPECT_FLOAT_EQ(onlyBounds(5.0), 5.f * 0.0010297f + 1.0309106f);
	EXPECT_EQ(onlyBounds(10.0), 0.0);

	// An empty vector is a given table without rows, not a request for the defaults: the density
	// is 0 everywhere and the text shrinks to a constant.
	const CTToDensity empty(std::vector<float>{});
	EXPECT_EQ(empty(0.0), 0.0);
	EXPECT_EQ(empty.glslOperation("v"), "0.0");

	// With one row there is nothing to interpolate, so both sides of the threshold yield the same
	// pair, and the text repeats it in both branches.
	const CTToMuRhoBasis single(std::vector<float>{7.f}, std::vector<std::vector<float>>{{2.f, 3.f}});
	EXPECT_EQ(single(-1.0, 1), 2.0);
	EXPECT_EQ(single(100.0, 0), 3.0);
	EXPECT_EQ(single.glslOperation("a", "b"), "(a < 7) ? (b != 0 ? 2 : 3) : (b != 0) ? 2 : 3");

	// Refused in turn: thresholds that do not increase, one slope for the default thresholds, a
	// basis table without rows (unlike the density table, which may be empty), and a row with only
	// one column.
	EXPECT_THROW(CTToDensity(std::vector<float>{1.f, 1.f}), std::invalid_argument);
	EXPECT_THROW(CTToDensity(std::nullopt, std::vector<float>{1.f}), std::invalid_argument);
	EXPECT_THROW(CTToMuRhoBasis(std::vector<float>{}, std::vector<std::vector<float>>{}), std::invalid_argument);
	EXPECT_THROW(CTToMuRhoBasis(std::vector<float>{1.f}, std::vector<std::vector<float>>{{1.f}}), std::invalid_argument);
}

TEST(CTConversionOperators, GlslTexts)
{
	const std::string density = CTToDensity().glslOperation("v");
	// rfind with position 0 is a prefix test. The constants appear with six significant digits, so
	// 1.0309106 reads 1.03091.
	EXPECT_EQ(density.rfind("(v < -1000) ? (0 + 0 * v) : (v < -98) ? (1.03091 + 0.0010297 * v) :", 0), 0u) << density;
	const std::string tail = "(v < 16384) ? (1.201 + 0.0005 * v) : 0.0";
	EXPECT_EQ(density.substr(density.size() - tail.size()), tail);

	const std::string basis = CTToMuRhoBasis().glslOperation("a", "b");
	// The spaces in "a - -900" matter: without them GLSL would read "--" as a decrement. At a =
	// -600 the fraction is 300 / 600, so the first basis gives 0.5 * 0.885 + 0.5 * 0.98 = 0.9325.
	EXPECT_EQ(basis.rfind("(a < -900) ? (b != 0 ? 0.885 : 0.018) : (a < -300) ? (b != 0 ?  (1 - (a - -900) / (-300 - -900)) * 0.885 + "
						  "(a - -900) / (-300 - -900) * 0.98 : ",
				  0),
		0u)
		<< basis;
	const std::string basisTail = "(b != 0) ? -4.232 : 5.832";
	EXPECT_EQ(basis.substr(basis.size() - basisTail.size()), basisTail);
}

// Both texts compiled into an assignment shader: the GPU gives the CPU values at the listed CT numbers, up
// to the six digits of the constants, and the nodes report float whatever the CT pixel type.
TEST(CTConversionOperators, ShaderTextsAgreeWithTheCpuOnTheGpu)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	// The CPU evaluator reads untyped leaves as the target's pixel type, so its reference runs on float CT
	// numbers; the GPU reads any of them.
	for (auto ct : {ctImage<float>(), ctImage<short>()})
	{
		const bool floatCt = ct->descriptor().pixelType == PixelType::Float;
		ASSERT_NE(ct->gl(), nullptr);
		const Array<SharedImage const> leaf(ct.get());
		const internal::UnaryOpTpl<CTToDensity, Array<SharedImage const>> density(leaf, CTToDensity());
		EXPECT_EQ(density.imgDesc().pixelType, PixelType::Float);
		for (int selector : {1, 0})
		{
			// The selector enters as the second operand, the "b" of the text, so 1 and 0 exercise
			// both columns.
			const internal::BinaryOpTpl<CTToMuRhoBasis, Array<SharedImage const>, Scalar<int>> weight(leaf, Scalar<int>(selector), CTToMuRhoBasis());
			EXPECT_EQ(weight.imgDesc().pixelType, PixelType::Float);
			const auto product = density * weight;
			EXPECT_EQ(product.imgDesc().pixelType, PixelType::Float);

			auto gpu = floatTarget(true);
			auto cpu = floatTarget(false);
			// The counter runs on across assignments, so only its change counts: both texts and
			// the multiplication must fit in a single draw.
			const uint64_t rendered = internal::assignGlCounts().rendered;
			Array<SharedImage>(gpu.get()).assign(product);
			EXPECT_EQ(internal::assignGlCounts().rendered, rendered + 1) << "the product must be drawn on the GPU";
			if (floatCt)
				Array<SharedImage>(cpu.get()).assign(product);

			// For short CT numbers the CPU target is never assigned, so c is compared only when
			// floatCt holds.
			const std::vector<float> g = values(*gpu), c = values(*cpu);
			const CTToDensity rho;
			const CTToMuRhoBasis w;
			for (size_t i = 0; i < kCtNumbers.size(); ++i)
			{
				const double reference = double(rho(kCtNumbers[i])) * double(w(kCtNumbers[i], selector));
				if (floatCt)
				{
					// The tolerance is absolute up to a magnitude of 1 and relative above it. At
					// 16383 with selector 1 the product is about -39.75, so the GPU check below
					// allows about 8e-4.
					EXPECT_NEAR(c[i], reference, 1e-6 * std::max(1.0, std::abs(reference))) << kCtNumbers[i];
				}
				EXPECT_NEAR(g[i], reference, 2e-5 * std::max(1.0, std::abs(reference))) << kCtNumbers[i] << " selector " << selector;
			}
		}
	}
}
