#pragma once

#include "host/imagemath/ImageMath.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;
}

/// The pixel-wise formulas of the metal-artefact reduction. Each works on any leaf kind (image sets, single
/// images, typed images) and is evaluated like every expression: on the GPU where the assignment takes it,
/// otherwise by the typed CPU loop of the target's pixel type. Comparisons are strict, and a NaN compares
/// false (a NaN voxel is never metal, a NaN projection never in the trace).
namespace Ostrelan::CT
{
	/// V > t: 1 in metal voxels, 0 elsewhere (unsigned 8-bit).
	template <typename V>
	auto metalThreshold(const ImageMath::ExprBaseTpl<V>& v, double t)
	{
		return v > t;
	}

	/// F > 0: 1 where the forward projection of the metal is positive, the trace of the metal in a frame.
	template <typename F>
	auto metalTrace(const ImageMath::ExprBaseTpl<F>& f)
	{
		return f > 0.0;
	}

	/// (1 − m)·4 + m: a 0/1 trace mask becomes 1 inside the trace and 4 outside it, the smoothing filter's
	/// mask (only pixels of value 1 are smoothed).
	template <typename M>
	auto maskWeighting(const ImageMath::ExprBaseTpl<M>& m)
	{
		return (1.0 - m) * 4.0 + m;
	}

	/// 1 − float(V > t): 1 outside metal, 0 in metal, the keep-mask of the output volume.
	template <typename V>
	auto volumeKeepMask(const ImageMath::ExprBaseTpl<V>& v, double t)
	{
		return 1.0 - (v > t).template castTo<float>();
	}

	/// The CPU loops read an operand of run-time pixel type with the target's type, so a volume that is not
	/// float cannot be thresholded into a float target as it stands. This gives a float copy of such a set
	/// (original values, frame matrices kept; CPU copies brought up to date first), or null when every frame
	/// is float already (single or half float) and the set can be used as it is, or when a frame has no CPU
	/// copy to convert (only the GPU can then read the set, which it does for any pixel type).
	std::unique_ptr<SharedImageSet> floatCopyUnlessFloat(const SharedImageSet& set);
}
