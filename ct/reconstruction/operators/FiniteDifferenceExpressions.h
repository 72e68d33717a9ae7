#pragma once

#include <string>

namespace Ostrelan
{
	class SharedImage;
}

/// The stencils of the finite-difference operator, one expression per frame: with u the input image,
/// S(o) u read at the pixel shifted by o (0 outside the image) and e_k the unit step along image axis k,
/// - forward differences of a d-axis image, d channels: channel k is S(e_k) − u (channel 0 of u);
/// - their transpose, one channel: the sum over k of S(−e_k) g_k − g_k, formed as (t0 + t1) + t2.
/// Each is evaluated on the GPU when the output has a floating-point type and the host takes the tree,
/// otherwise on the CPU in the output's pixel type (computed in double, stored by the store rules of image
/// expressions, so integer outputs keep the low bits of their rounded values).
namespace Ostrelan::CT::detail
{
	/// g receives the forward differences of u along the d = u.dimension() axes of u. g must have d channels and
	/// u one; the caller checks both. False, with the reason, when nothing was written (an operand of
	/// another pixel type on the CPU path, no CPU copy).
	bool evaluateForwardDifferences(const SharedImage& u, SharedImage& g, std::string& why);

	/// u receives the transpose of the forward differences applied to g, over the d = u.dimension() axes of
	/// u. g must have d channels and u one; the caller checks both. False, with the reason, when nothing was
	/// written.
	bool evaluateAdjointDifferences(const SharedImage& g, SharedImage& u, std::string& why);
}
