#pragma once

#include "ImageMathTestUtils.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

/// Helpers of the GPU evaluation tests: operands, targets of each GPU pixel format and a check that runs an
/// assignment on the GPU and on the CPU and compares both with a reference.
namespace Ostrelan::ImageMath::testing
{

	struct Grid
	{
		int w, h, d;
	};

	/// Operand values away from rounding ties of the integer targets.
	inline double aValue(size_t i) { return double(i % 7) - 3.0 + 0.13; }
	inline double bValue(size_t i) { return double(i % 5) * 0.37 + 1.1; }
	inline double cValue(size_t i) { return double((i * 5) % 11) - 5.0 + 0.21; }

	/// A target of the pixel type, with a value mapping for the integer types so that every value of the
	/// table stays inside the type's range, away from the wrap-around.
	inline std::shared_ptr<SharedImage> makeTarget(PixelType type, const Grid& g, int channels)
	{
		std::shared_ptr<SharedImage> t;
		switch (type)
		{
			case PixelType::UByte: t = makeImage<uint8_t>(g.w, g.h, g.d, channels, [](size_t) { return 0.0; }); break;
			case PixelType::UShort: t = makeImage<uint16_t>(g.w, g.h, g.d, channels, [](size_t) { return 0.0; }); break;
			case PixelType::HFloat:
			{
				ImageDescriptor desc(PixelType::HFloat, g.w, g.h, g.d, channels);
				t = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(desc)));
				break;
			}
			default: t = makeImage<float>(g.w, g.h, g.d, channels, [](size_t) { return 0.0; }); break;
		}
		if (type == PixelType::UByte)
		{
			t->setShift(20.0);
			t->setScale(5.0);
		}
		if (type == PixelType::UShort)
		{
			t->setShift(100.0);
			t->setScale(250.0);
		}
		return t;
	}

	/// Largest difference allowed between the value written and the reference, in original values.
	inline double tolerance(PixelType type, double reference)
	{
		switch (type)
		{
			case PixelType::UByte: return 1.0 / 5.0 + 1e-6;
			case PixelType::UShort: return 1.0 / 250.0 + 1e-6;
			case PixelType::HFloat: return 2e-3 * (1.0 + std::abs(reference));
			default: return 2e-5 * (1.0 + std::abs(reference));
		}
	}

	inline double readOriginal(const SharedImage& s, size_t i)
	{
		const std::shared_ptr<MemImage> mem = s.sharedMem();
		const ImageDescriptor& d = mem->descriptor();
		double v = 0.0;
		dispatchPixelType(d.pixelType, [&](auto tag) { v = double(dynamic_cast<TypedImage<decltype(tag)>&>(*mem)[i]); });
		return d.storageToOriginal(v);
	}

	struct Operands
	{
		std::shared_ptr<SharedImage> a, b, c3;
		Operands(const Grid& g)
			: a(makeImage<float>(g.w, g.h, g.d, 1, aValue))
			, b(makeImage<float>(g.w, g.h, g.d, 1, bValue))
			, c3(makeImage<float>(g.w, g.h, g.d, 3, cValue))
		{
		}
	};

	/// Evaluates the expression on the GPU (target with a GPU copy, calling thread) and on the CPU (a thread
	/// without GL context) and compares both with the reference, element by element.
	template <typename Build, typename Ref>
	void checkCase(const std::string& name, PixelType type, const Grid& g, int channels, Build build, Ref ref)
	{
		SCOPED_TRACE(name + " / pixel type " + std::to_string(int(type)) + " / " + std::to_string(g.d) + " slices");
		Operands ops(g);
		auto gpuTarget = makeTarget(type, g, channels);
		auto cpuTarget = makeTarget(type, g, channels);
		ASSERT_TRUE(gpuTarget->syncGl());
		const auto before = internal::assignGlCounts();
		{
			Array<SharedImage> t(gpuTarget.get());
			build(t, ops);
		}
		EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 1) << "the GPU path must have drawn";
		std::thread cpu([&] {
			Array<SharedImage> t(cpuTarget.get());
			build(t, ops);
		});
		cpu.join();
		const int px = g.w * g.h * g.d;
		for (int p = 0; p < px; ++p)
			for (int c = 0; c < channels; ++c)
			{
				const size_t i = size_t(p) * size_t(channels) + size_t(c);
				const double r = ref(size_t(p), c);
				EXPECT_NEAR(readOriginal(*gpuTarget, i), r, tolerance(type, r)) << "GPU, element " << i;
				// The CPU path reads operands as the target's pixel type, so it only takes the float targets here.
				if (type == PixelType::Float || type == PixelType::HFloat)
				{
					EXPECT_NEAR(readOriginal(*cpuTarget, i), r, tolerance(type, r)) << "CPU, element " << i;
				}
			}
	}

	template <typename Body>
	void forTargets(Body body)
	{
		for (const Grid g : {Grid{5, 4, 1}, Grid{4, 3, 3}})
			for (PixelType type : {PixelType::Float, PixelType::UByte, PixelType::UShort, PixelType::HFloat})
				body(type, g);
	}

	inline size_t offsetIndex(const Grid& g, size_t p, int dx, int dy, int dz, bool& inside)
	{
		int x = int(p % size_t(g.w)) + dx, y = int((p / size_t(g.w)) % size_t(g.h)) + dy, z = int(p / size_t(g.w * g.h)) + dz;
		inside = x >= 0 && y >= 0 && z >= 0 && x < g.w && y < g.h && z < g.d;
		x = std::clamp(x, 0, g.w - 1);
		y = std::clamp(y, 0, g.h - 1);
		z = std::clamp(z, 0, g.d - 1);
		return size_t((z * g.h + y) * g.w + x);
	}
}
