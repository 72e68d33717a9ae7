#pragma once

namespace Ostrelan
{
	class SharedImageSet;
}

// Image-set assignments of the functionals that mix pixel types: the residual is kept in float whatever the
// pixel types of x and b, while the CPU expression loops combine images of one pixel type only.
namespace Ostrelan::CT::detail
{
	/// out receives the mapped values of from on out's selected frames. out must have from's pixel type or
	/// be float. False, with out unchanged, when the assignment was refused (logged).
	bool copyInto(const SharedImageSet& from, SharedImageSet& out);

	/// out receives out - b on its selected frames, with the same rules.
	bool subtractFrom(SharedImageSet& out, const SharedImageSet& b);
}
