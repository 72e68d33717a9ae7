#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace Ostrelan
{
	template <typename T>
	class TypedImage;
}

/// Image operations of the marker point extraction: watershed labelling, thresholding, interpolation of
/// masked pixel runs and iso-contours by marching squares. They keep no state and work on single-channel,
/// single-slice images of width w and height h; a pixel index is x + y·w, x the column and y the row. Each
/// call touches only the images it is given, so calls for different frames may run at the same time.
namespace Ostrelan::CT::PointExtractionOps
{
	/// Label of a pixel that belongs to no watershed region yet.
	constexpr uint16_t kUnlabelled = 65535;

	/// Splits the image into watershed regions: the 8-connected plateaus at the image minimum are regions
	/// 1 … k, and every other pixel joins the region that its steepest descent (neighbours in the order
	/// left, right, up, down) reaches, or a new region numbered from k + 1 when the descent ends in a local
	/// minimum of its own. Returns the highest region number plus 1. labels must have the image's size.
	/// Region numbers stop at 65534: a descent that would open a later region joins region 65534.
	template <typename T>
	int computeWatershedLabels(const TypedImage<T>& values, TypedImage<uint16_t>& labels);

	/// result = 1 or 0 per pixel: mode 0 value ≤ low, mode 1 value ≥ low, mode 2 low ≤ value ≤ high. Any
	/// other mode (or a result of another size) writes nothing.
	template <typename T>
	void thresholdImage(const TypedImage<T>& values, TypedImage<uint16_t>& result, T low, T high, int mode);

	/// result = values, then runs of masked pixels (mask value not 0) along rows (mode 1), columns (mode 2)
	/// or both (mode 3; a pixel in a closed run of both kinds gets the mean of the two) are replaced by a
	/// straight ramp from the mean of the two pixels before the run to the mean of the two after it (one
	/// pixel where only one exists). A run that starts at the first pixel of its line takes the end value
	/// throughout; a run that reaches the last pixel, and a run of one pixel, keep their values. Integer
	/// pixel types truncate the run's end values and the ramp. Images of different sizes: nothing happens.
	template <typename T>
	void interpolateMaskedRuns(const TypedImage<T>& values, TypedImage<T>& result, const TypedImage<uint8_t>& mask, int mode);

	/// One line piece of an iso-contour inside one grid cell (cell (x, y) has the corners (x, y), (x + 1, y),
	/// (x + 1, y + 1), (x, y + 1), numbered 0 to 3; edge k runs from corner k to corner k + 1 mod 4).
	struct ContourSegment
	{
		/// Cell index x + y·(w − 1).
		int cell = 0;
		/// Cells of the segments this one is joined to, in the order the joins were made.
		std::vector<int> links;
		/// The two edges the segment crosses.
		std::array<uint8_t, 2> edges{};
		/// The crossing points, in the order of `edges`.
		std::array<Eigen::Vector2d, 2> crossings{Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero()};
	};

	/// Segments by cell index (one per cell, two in a saddle cell), in the order they were made.
	using ContourStore = std::map<int, std::vector<ContourSegment>>;

	/// Appends the iso-contours of the row-major float grid at the level to `contours`; a grid point
	/// (x, y) lies at origin + spacing ⊙ (x, y). A value equal to the level counts as below it. Contours come
	/// out in the order of their topmost cell row, then of their leftmost cell in it; a closed contour
	/// ends with its first point, an open one (through the grid border) runs from one end to the other.
	void extractIsoContours(const float* values, int width, int height, double isoLevel,
							std::vector<std::vector<Eigen::Vector2d>>& contours, const Eigen::Vector2d& origin,
							const Eigen::Vector2d& spacing);

	/// Whether a segment still in the store continues the contour from `current`: `next` receives it,
	/// currentEnd and nextEnd the indices of the two crossings that meet.
	bool MarchingSquares(const ContourSegment& current, ContourSegment& next, int& currentEnd, int& nextEnd,
						 const ContourStore& store);

	/// Follows the chain of segments from `start`, removes them from the store and appends their crossing
	/// points to `chain` (a start without continuation lists its crossings 0 and 1).
	void traceContour(const ContourSegment& start, ContourStore& store, std::vector<Eigen::Vector2d>& chain, int width,
					  int height);

	extern template int computeWatershedLabels<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint16_t>&);
	extern template int computeWatershedLabels<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&);
	extern template int computeWatershedLabels<float>(const TypedImage<float>&, TypedImage<uint16_t>&);
	extern template void thresholdImage<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint16_t>&, uint8_t, uint8_t, int);
	extern template void thresholdImage<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&, uint16_t, uint16_t, int);
	extern template void thresholdImage<float>(const TypedImage<float>&, TypedImage<uint16_t>&, float, float, int);
	extern template void interpolateMaskedRuns<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint8_t>&, const TypedImage<uint8_t>&, int);
	extern template void interpolateMaskedRuns<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&, const TypedImage<uint8_t>&,
														 int);
	extern template void interpolateMaskedRuns<float>(const TypedImage<float>&, TypedImage<float>&, const TypedImage<uint8_t>&, int);
}
