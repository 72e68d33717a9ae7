#pragma once

#include "host/lib/Algorithm.h"
#include "host/lib/Spline.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;

	/// Paints a tube around a spline into a label map on the grid of a reference set's first image: 1 in
	/// every voxel whose centre lies within the radius (mm, world units) of the curve, 0 elsewhere, as
	/// unsigned 8-bit voxels placed like the reference image.
	///
	/// The curve is followed as a fine polyline (pieces no longer than a quarter of the grid's finest
	/// spacing). An adaptiveness of 0 keeps the radius constant along the curve; other values are not
	/// supported and are refused. Without a reference image, without spline points or with a negative
	/// radius the status is 2 and there is no output; compute() otherwise hands out a new set (takeOutput).
	class SplineLabelPainterAlgorithm : public Algorithm
	{
	public:
		SplineLabelPainterAlgorithm(const SharedImageSet* reference, Spline spline, double radius, double adaptiveness = 0.0);
		~SplineLabelPainterAlgorithm() override;

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		const SharedImageSet* m_reference;
		Spline m_spline;
		double m_radius;
		double m_adaptiveness;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
