#pragma once

#include "tests/host/imagemath/ImageMathTestUtils.h"

#include "host/core/PixelType.h"
#include "host/core/Properties.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/DataElement.h"
#include "host/ml/Operation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

/// Small image sets, their values in original units and the operations' runs on either device.
namespace Ostrelan::CT::AugmentationTest
{
	using ImageMath::testing::forEachPixelType;
	using ImageMath::testing::referenceStore;

	/// Whether the pixel type has a GPU form (the engine's rule: not double, int or unsigned int).
	inline bool hasGpuForm(PixelType t) { return t != PixelType::Double && t != PixelType::Int && t != PixelType::UInt; }

	/// A frame of element type T whose stored value i is stored(i).
	template <typename T>
	std::shared_ptr<SharedImage> makeFrame(int w, int h, int d, int channels, const std::function<double(size_t)>& stored)
	{
		auto image = TypedImage<T>::create(w, h, d, channels);
		for (size_t i = 0; i < image->size(); ++i)
			(*image)[i] = static_cast<T>(stored(i));
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
	}

	/// A set of `frames` frames of element type T, all alike in shape.
	template <typename T>
	std::shared_ptr<SharedImageSet> makeSet(int w, int h, int d, int channels, int frames,
											const std::function<double(int frame, size_t i)>& stored, double shift = 0.0, double scale = 1.0)
	{
		auto set = std::make_shared<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
		{
			auto frame = makeFrame<T>(w, h, d, channels, [&](size_t i) { return stored(f, i); });
			frame->setShift(shift);
			frame->setScale(scale);
			set->add(frame);
		}
		return set;
	}

	/// The stored values of frame f, as doubles (brings the CPU copy up to date first).
	inline std::vector<double> storedValues(const SharedImageSet& set, int f)
	{
		const SharedImage* image = set.get(f);
		image->syncMem();
		const std::shared_ptr<MemImage> mem = image->sharedMem();
		std::vector<double> values(mem->size());
		for (size_t i = 0; i < values.size(); ++i)
			values[i] = mem->valueDouble(i);
		return values;
	}

	/// Runs the operation on the set as the element "data" of an item, on the CPU or (with the frames
	/// uploaded first) on the GPU.
	inline std::shared_ptr<SharedImageSet> runOn(ML::Operation& op, std::shared_ptr<SharedImageSet> set, bool gpu)
	{
		op.setComputingDevice(gpu ? ML::ComputingDevice::GPU : ML::ComputingDevice::CPU);
		return op.process(std::move(set));
	}

	/// The value written under the key (a default T when it cannot be read).
	template <typename T>
	T paramOf(const Properties& properties, const std::string& key)
	{
		T value{};
		properties.param(key, value);
		return value;
	}

	/// Both devices, named for the test output.
	inline std::vector<bool> devices() { return {false, true}; }
	inline const char* deviceName(bool gpu) { return gpu ? "GPU" : "CPU"; }

	/// Values clear of rounding ties: an integer plus 0.2 or 0.3 for floating-point types, whole stored
	/// numbers in the type's range for the integer types.
	template <typename T>
	double randomStored(std::mt19937& random)
	{
		if constexpr (std::is_floating_point_v<T>)
			return std::uniform_int_distribution<int>(-60, 60)(random) + (std::uniform_int_distribution<int>(0, 1)(random) ? 0.2 : 0.3);
		else if constexpr (std::is_signed_v<T>)
			return std::uniform_int_distribution<int>(-60, 60)(random);
		else
			return std::uniform_int_distribution<int>(10, 120)(random);
	}
}
