#pragma once

#include <cstdint>

namespace Ostrelan
{
	class ExplicitMask;
	class SharedImageSet;
}

namespace Ostrelan::CT::PreProcessing
{
	/// Fills the dead pixels (mask byte not 0) of every selected frame (all when none is selected) from their
	/// neighbours, on the frames' CPU copies of element type T. Each pass gives every hole that touches a valid
	/// pixel in its 3 × 3 window the mean of those valid pixels (integers truncated toward zero), so a hole
	/// region closes from its border inwards, one layer per pass; pixels filled in a pass count as valid from
	/// the next one. The passes stop when every hole is filled, when a pass fills nothing (the rest cannot be
	/// reached and keeps its values; a warning) or after 10000 passes. Logs "Fixed <filled>/<holes> holes." and
	/// returns the number filled; −1, with an error and nothing changed, for an empty set, a missing mask, a
	/// mask not of the frames' width and height, or a frame that is not of type T.
	template <typename T>
	int64_t fillHoles(SharedImageSet* set, const ExplicitMask* mask);

	/// `fillHoles` with T chosen by the pixel type of the set's reference frame (half float as float).
	int64_t fillHolesOfPixelType(SharedImageSet& set, const ExplicitMask& mask);
}
