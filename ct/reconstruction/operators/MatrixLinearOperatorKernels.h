#pragma once

#include <Eigen/Core>

#include <cstdint>

namespace Ostrelan
{
	class MemImage;
}

/// The block kernels of the dense matrix operator, over the CPU copies of images. Values are numbered as in
/// the vector view of an image set: the images in index order, each with all its stored values in memory
/// order (channels included). The stored values are used as they are, without the images' value mapping.
namespace Ostrelan::CT::detail
{
	/// Adds to t what one input image contributes to one output image: t += B · v, where v is the input's
	/// n_in values converted to float and B the n_out × n_in block of M (n_out = t.size()) that starts at row
	/// outputOffset and column inputOffset, or, for the adjoint, the transpose of the n_in × n_out block that
	/// starts at row inputOffset and column outputOffset. Products and sums are single precision. The caller
	/// makes sure that the block lies inside M. False, changing nothing, for an input whose pixel type has
	/// no CPU form.
	bool accumulateMatrixBlock(const Eigen::MatrixXf& matrix, bool adjoint, int64_t outputOffset, int64_t inputOffset, const MemImage& input,
		Eigen::VectorXf& t);

	/// Stores the accumulated values into the image's values, converted once by the store rules of image
	/// expressions: integer types round halves away from zero and keep the low bits, float takes the nearest
	/// float, double the value. t must have as many values as the image. False, changing nothing, for a
	/// pixel type without CPU form.
	bool storeMatrixResult(const Eigen::VectorXf& t, MemImage& output);
}
