#pragma once

// Small images for the plug-in's expression tests.

#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <functional>
#include <memory>

namespace CtImageMathTest
{
	/// A single-channel w × h × d image of type T with values f(i) at element i.
	template <typename T>
	std::shared_ptr<Ostrelan::SharedImage> image(int w, int h, int d, const std::function<double(size_t)>& f)
	{
		auto img = Ostrelan::TypedImage<T>::create(w, h, d, 1);
		for (size_t i = 0; i < img->size(); ++i)
			(*img)[i] = static_cast<T>(f(i));
		return std::make_shared<Ostrelan::SharedImage>(std::unique_ptr<Ostrelan::MemImage>(std::move(img)));
	}

	/// Element i of the CPU copy as double.
	template <typename T>
	double at(const Ostrelan::SharedImage& s, size_t i)
	{
		return double(dynamic_cast<Ostrelan::TypedImage<T>&>(*s.sharedMem())[i]);
	}
}
