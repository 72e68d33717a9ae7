#pragma once

#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <functional>
#include <memory>

namespace Ostrelan::FrameTest
{
	/// A single-channel w × h frame of pixel type T whose pixel (x, y) holds f(x, y), converted to T.
	template <typename T>
	std::shared_ptr<SharedImage> frame(int w, int h, const std::function<double(int, int)>& f)
	{
		auto t = TypedImage<T>::create(w, h, 1, 1);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				t->at(x, y) = static_cast<T>(f(x, y));
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(t)));
	}
}
