#pragma once

#include "host/imagemath/GlEvaluation.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

/// Small image sets for the pre-processing tests: frames of one pixel type filled from a function of
/// (frame, element index), read back as stored or original values.
namespace Ostrelan::CT::PreProcessingTest
{
	/// A frame of the pixel type (half float keeps float values on the CPU) with value f(i) at element i.
	inline std::shared_ptr<SharedImage> makeFrame(PixelType type, int w, int h, const std::function<double(size_t)>& f, int channels = 1)
	{
		std::unique_ptr<MemImage> mem = MemImage::create(ImageDescriptor(type, w, h, 1, channels));
		auto fill = [&](auto* typed) {
			using T = std::remove_reference_t<decltype((*typed)[0])>;
			for (size_t i = 0; i < typed->size(); ++i)
				(*typed)[i] = static_cast<T>(f(i));
		};
		switch (type)
		{
			case PixelType::Byte: fill(dynamic_cast<TypedImage<int8_t>*>(mem.get())); break;
			case PixelType::UByte: fill(dynamic_cast<TypedImage<uint8_t>*>(mem.get())); break;
			case PixelType::Short: fill(dynamic_cast<TypedImage<int16_t>*>(mem.get())); break;
			case PixelType::UShort: fill(dynamic_cast<TypedImage<uint16_t>*>(mem.get())); break;
			case PixelType::Int: fill(dynamic_cast<TypedImage<int32_t>*>(mem.get())); break;
			case PixelType::UInt: fill(dynamic_cast<TypedImage<uint32_t>*>(mem.get())); break;
			case PixelType::Double: fill(dynamic_cast<TypedImage<double>*>(mem.get())); break;
			default: fill(dynamic_cast<TypedImage<float>*>(mem.get())); break;
		}
		return std::make_shared<SharedImage>(std::move(mem));
	}

	/// A set of n frames, frame k holding f(k, i) at element i.
	inline std::unique_ptr<SharedImageSet> makeSet(PixelType type, int w, int h, int n, const std::function<double(int, size_t)>& f)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int k = 0; k < n; ++k)
			set->add(makeFrame(type, w, h, [&](size_t i) { return f(k, i); }));
		return set;
	}

	/// n frames of one row each holding the values.
	inline std::unique_ptr<SharedImageSet> row(PixelType type, const std::vector<double>& values, int frames = 1)
	{
		return makeSet(type, int(values.size()), 1, frames, [&](int, size_t i) { return values[i]; });
	}

	/// Stored value i of the frame's CPU copy.
	inline double stored(const SharedImage& frame, size_t i)
	{
		return frame.sharedMem()->valueDouble(i);
	}

	/// Value i of the frame in original units.
	inline double original(const SharedImage& frame, size_t i)
	{
		const std::shared_ptr<MemImage> mem = frame.sharedMem();
		return mem->storageToOriginal(mem->valueDouble(i));
	}

	inline uint64_t gpuAttempts() { return ImageMath::internal::assignGlCounts().attempts; }
	inline uint64_t gpuDraws() { return ImageMath::internal::assignGlCounts().rendered; }
}
