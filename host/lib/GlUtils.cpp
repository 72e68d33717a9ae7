/*
 * Derives a linear shift and scale from the pixel type alone and applies them in either direction;
 * both conversions take the pair from typeNormalization, which keeps them inverse to each other.
 */
#include "host/lib/GlUtils.h"

#include "host/lib/ImageDescriptor.h"

namespace Ostrelan::GlUtils
{
	void typeNormalization(const ImageDescriptor& desc, double& typeShift, double& typeScale)
	{
		typeShift = 0.0;
		typeScale = 1.0;
		switch (desc.pixelType)
		{
			// For signed bytes n = 0 gives -128 and n = 1 gives 255 - 128 = 127.
			case PixelType::Byte: typeShift = -128.0; typeScale = 255.0; break;
			case PixelType::UByte: typeScale = 255.0; break;
			case PixelType::Short: typeShift = -32768.0; typeScale = 65535.0; break;
			case PixelType::UShort: typeScale = 65535.0; break;
			// 2^32 - 1, not 2^32: normalised 1 must be the largest value of the type, as for the narrower
			// types; 2^32 would wrap around to 0 when stored.
			case PixelType::Int: typeShift = -2147483648.0; typeScale = 4294967295.0; break;
			case PixelType::UInt: typeScale = 4294967295.0; break;
			// These keep the identity set above, so storageToNormalized divides by 1.
			case PixelType::Float:
			case PixelType::Double:
			case PixelType::HFloat: break;
		}
	}

	double normalizedToStorage(const ImageDescriptor& desc, double n)
	{
		double shift, scale;
		typeNormalization(desc, shift, scale);
		return n * scale + shift;
	}

	double storageToNormalized(const ImageDescriptor& desc, double v)
	{
		double shift, scale;
		typeNormalization(desc, shift, scale);
		return (v - shift) / scale;
	}
}
