#pragma once

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// The per-voxel assignments of the synthetic CT: the selection that turns a distance volume into CT-like
	/// values by the label map, and the resampling of a distance image onto the target grid. Both run on the
	/// GPU when the image-expression engine can take them, otherwise per voxel on the CPU.
	class SyntheticCTExpressions
	{
	public:
		/// Decay rates per millimetre and amplitudes of the synthetic values.
		struct Coefficients
		{
			double insideDecay = 0.5;
			double firstOutsideDecay = 10.0;
			double firstOutsideAmplitude = 1.0;
			double secondOutsideDecay = 0.2;
			double secondOutsideAmplitude = 0.2;
		};

		/// Overwrites every selected frame of target (holding the distance D in mm) in place with
		/// exp(−insideDecay · D) where the label (channel 0) is above 0, and with
		/// a1 · exp(−k1 · D) + a2 · exp(−k2 · D) elsewhere. The label set gives its frame 0 for every frame when it
		/// holds one, else the frame of the same index. allowGpu false keeps the evaluation on the CPU. False,
		/// with an error under "ImageMath", when a frame was refused (a target that is not float, labels that
		/// are not unsigned 8-bit or smaller than the target): a refused frame is left untouched.
		static bool assignSyntheticValues(const SharedImageSet& labels, SharedImageSet& target, const Coefficients& c,
			bool allowGpu = true);

		/// Copies source onto target's grid: target voxel (x, y, z) reads the source at source world-to-pixel ×
		/// target pixel-to-world · (x, y, z, 1), on the GPU through the source texture with linear filtering, on
		/// the CPU from the nearest source voxel (clamped to the source grid). On the CPU the source must have
		/// the target's pixel type. False, with an error, when refused (target untouched).
		static bool resampleInto(const SharedImage& source, SharedImage& target, bool allowGpu = true);
	};
}
