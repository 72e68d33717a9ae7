#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

namespace Ostrelan
{
	class SharedImageSet;

	/// Finds the exposed field of fluoroscopy frames and leaves it on each frame as a `CroppingMask`.
	///
	/// Per frame (slice 0, channel 0, original values): the robust maximum is the 99th percentile of the
	/// finite pixel values; a pixel is exposed when its value is above kExposedFraction (25 %) of a positive
	/// robust maximum. The field is the bounding box of the exposed pixels; the mask keeps that box (its
	/// borders are the unexposed columns and rows at either end). The box is not shrunk for isolated bright
	/// pixels outside the field: the frames are expected to be collimated, dark outside.
	///
	/// "shape": 0 a plain box (default); 1 the ellipse inscribed in the box (roundness 100 in the x-y
	/// plane), for a detector whose field is circular. Both give the same borders.
	///
	/// Status 0 when every frame got a mask. A frame without an exposed pixel (a non-positive robust maximum,
	/// for example an all-zero frame) or without a CPU copy is left without a mask: status 1, with an error naming the
	/// frame (the others still get theirs). Status 2 without a set.
	class MaskFluoroImageAlgorithm : public Algorithm
	{
	public:
		static constexpr double kExposedFraction = 0.25;

		/// Works on the set's frames (borrowed; must outlive the algorithm).
		explicit MaskFluoroImageAlgorithm(SharedImageSet* input);
		~MaskFluoroImageAlgorithm() override;

		void compute() override;

		Parameter<int> p_shape{"shape", 0, this};

	private:
		SharedImageSet* m_input;
	};
}
