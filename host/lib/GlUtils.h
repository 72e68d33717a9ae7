#pragma once

namespace Ostrelan
{
	class ImageDescriptor;

	/// How the GPU copy of an image (GlImage) represents its stored values.
	///
	/// Integer images are kept normalised on the GPU: a shader reads and writes n in [0, 1], and the stored
	/// value is n * typeScale + typeShift, with (typeShift, typeScale) = (-128, 255) for signed 8-bit,
	/// (0, 255) for unsigned 8-bit, (-32768, 65535) and (0, 65535) for 16-bit, (-2^31, 2^32 - 1) and
	/// (0, 2^32 - 1) for 32-bit, so that normalised 1 is the type's largest value. Float, half-float and
	/// double images are not normalised (shift 0, scale 1).
	namespace GlUtils
	{
		/// The stored value of the normalised value n (also meaningful for images without a GPU copy:
		/// normalizedToStorage(desc, 1.0) is the largest value of an integer pixel type).
		double normalizedToStorage(const ImageDescriptor& desc, double n);
		/// The normalised value of the stored value v; the inverse of normalizedToStorage.
		double storageToNormalized(const ImageDescriptor& desc, double v);
		/// The (typeShift, typeScale) pair of the descriptor's pixel type.
		void typeNormalization(const ImageDescriptor& desc, double& typeShift, double& typeScale);
	}
}
