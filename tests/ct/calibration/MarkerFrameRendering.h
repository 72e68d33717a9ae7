#pragma once

#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

/// Synthetic X-ray frames of marker phantoms for the extraction tests.
namespace Ostrelan::CT::MarkerFrameRendering
{
	struct Disc
	{
		double x, y, r;
	};

	/// An unsigned 16-bit frame of the background with dark discs of the given value, anti-aliased by
	/// 16 × 16 samples per pixel, plus Gaussian noise of sigma (fixed seed).
	inline std::unique_ptr<TypedImage<uint16_t>> renderFrame(int w, int h, const std::vector<Disc>& discs, double background = 50000.0,
													  double value = 15000.0, double sigma = 0.0, unsigned seed = 5)
	{
		auto image = std::make_unique<TypedImage<uint16_t>>(w, h);
		std::mt19937 rng(seed);
		std::normal_distribution<double> noise(0.0, sigma > 0.0 ? sigma : 1.0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				double coverage = 0.0;
				for (const Disc& d : discs)
				{
					if (std::abs(x - d.x) > d.r + 1.0 || std::abs(y - d.y) > d.r + 1.0)
						continue;
					int inside = 0;
					for (int j = 0; j < 16; ++j)
						for (int i = 0; i < 16; ++i)
							if (std::hypot(x - 0.5 + (i + 0.5) / 16.0 - d.x, y - 0.5 + (j + 0.5) / 16.0 - d.y) < d.r)
								++inside;
					coverage = std::max(coverage, inside / 256.0);
				}
				double v = background * (1.0 - coverage) + value * coverage;
				if (sigma > 0.0)
					v += noise(rng);
				image->at(x, y) = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
			}
		return image;
	}
}
