#pragma once

#include <string>
#include <vector>

namespace Ostrelan::TestModels
{
	/// Small TorchScript models with known weights, built with libtorch and saved as model archives.
	enum class Model
	{
		/// 3 × 3 × 3 box filter (27-point mean, zero padding), then × 2, − 1 and ReLU; one channel, 5-D input.
		Box,
		/// Per-slice 3 × 3 Laplacian (0 1 0 / 1 −4 1 / 0 1 0, zero padding) on N × 1 × H × W input.
		Laplacian,
		/// Exchanges the two channels of its input (any rank).
		Swap,
		/// 2 × 2 × 2 max-pool (stride 2), then nearest × 2 upsampling.
		PoolUpsample,
		/// Every second voxel along each axis, then a stride-2 transposed convolution with an all-ones 2 × 2 × 2
		/// kernel: each sampled voxel's value fills its 2 × 2 × 2 block.
		TransposedConv,
		/// 2 × 2 × 2 max-pool without upsampling: the output is smaller than the input.
		Shrink,
		/// A 3 × 3 two-dimensional convolution: refuses 5-D input.
		Conv2d,
		/// Returns its input as double: the wrong element type.
		DoubleOutput,
		/// Returns a pair of tensors instead of one.
		TupleOutput,
		/// A small two-level 3-D U-Net with seeded weights (one channel in and out).
		UNet,
	};

	/// The model's archive bytes.
	std::vector<char> archive(Model model);
	/// Writes the archive to the path; false when the file cannot be written.
	bool save(Model model, const std::string& path);
}
