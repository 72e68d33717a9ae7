#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan::LevelSet
{
	/// Arrival distances of a front that starts at the seed pixels and moves at unit speed in every
	/// direction: every element of `distances` (width × height, row-major, written whole) receives the exact
	/// Euclidean distance, in pixels, from its pixel to the nearest seed pixel. A seed (x, y) stands for the
	/// pixel it lies in after rounding to the nearest integers; seeds outside the grid are ignored.
	/// Distances at or beyond `limit` may be clamped to it; without a seed inside the grid every element
	/// becomes `limit`.
	///
	/// Only the unit-speed form without a stopping point is offered: `speed` must be null and `target`
	/// (−1, −1). Anything else, a grid without pixels or a null output is refused with an error (false,
	/// nothing written).
	template <typename T>
	bool FastMarching2D(T* distances, int width, int height, const std::vector<Eigen::Vector2d>& seeds, const T* speed,
						const Eigen::Vector2i& target, T limit);

	extern template bool FastMarching2D<float>(float*, int, int, const std::vector<Eigen::Vector2d>&, const float*,
											   const Eigen::Vector2i&, float);
}
