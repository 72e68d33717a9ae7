/*
 * Answers questions about a pixel type from its code alone and keeps no state. A value outside the
 * enumeration, cast from an integer, gets size 0 and the name "unknown".
 */
#include "host/core/PixelType.h"

namespace Ostrelan
{
	bool isValidPixelType(int code)
	{
		// The codes have a gap: 5127 to 5129 are refused.
		return (code >= 5120 && code <= 5126) || code == 5130 || code == 5131;
	}

	size_t pixelTypeSize(PixelType t)
	{
		switch (t)
		{
			case PixelType::Byte:
			case PixelType::UByte: return 1;
			case PixelType::Short:
			case PixelType::UShort: return 2;
			case PixelType::Int:
			case PixelType::UInt:
			case PixelType::Float:
			case PixelType::HFloat: return 4;
			case PixelType::Double: return 8;
		}
		return 0;
	}

	bool isIntegerPixelType(PixelType t)
	{
		// Whatever is not one of the three floating types counts as integer, an unlisted code too,
		// so check the code's validity beforehand.
		return t != PixelType::Float && t != PixelType::Double && t != PixelType::HFloat;
	}

	bool isSignedPixelType(PixelType t)
	{
		return t == PixelType::Byte || t == PixelType::Short || t == PixelType::Int || !isIntegerPixelType(t);
	}

	std::string pixelTypeName(PixelType t)
	{
		switch (t)
		{
			case PixelType::Byte: return "char";
			case PixelType::UByte: return "uchar";
			case PixelType::Short: return "short";
			case PixelType::UShort: return "ushort";
			case PixelType::Int: return "int";
			case PixelType::UInt: return "uint";
			case PixelType::Float: return "float";
			case PixelType::Double: return "double";
			case PixelType::HFloat: return "half";
		}
		return "unknown";
	}
}
