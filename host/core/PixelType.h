#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrelan
{
	/// Pixel types, named by their OpenGL type codes. A half-float image keeps its CPU copy as float.
	enum class PixelType : int
	{
		Byte = 5120,
		UByte = 5121,
		Short = 5122,
		UShort = 5123,
		Int = 5124,
		UInt = 5125,
		Float = 5126,
		Double = 5130,
		HFloat = 5131
	};

	/// True for the nine codes above.
	bool isValidPixelType(int code);
	/// Bytes per value of the CPU copy (a half-float image stores 4-byte floats on the CPU).
	size_t pixelTypeSize(PixelType t);
	bool isIntegerPixelType(PixelType t);
	bool isSignedPixelType(PixelType t);
	/// "uchar", "short", "float", ... (the C++ names; "half" for HFloat).
	std::string pixelTypeName(PixelType t);

	/// The pixel type of a C++ value type (float for half-float CPU copies).
	template <typename T>
	constexpr PixelType pixelTypeOf();
	template <> constexpr PixelType pixelTypeOf<int8_t>() { return PixelType::Byte; }
	template <> constexpr PixelType pixelTypeOf<uint8_t>() { return PixelType::UByte; }
	template <> constexpr PixelType pixelTypeOf<int16_t>() { return PixelType::Short; }
	template <> constexpr PixelType pixelTypeOf<uint16_t>() { return PixelType::UShort; }
	template <> constexpr PixelType pixelTypeOf<int32_t>() { return PixelType::Int; }
	template <> constexpr PixelType pixelTypeOf<uint32_t>() { return PixelType::UInt; }
	template <> constexpr PixelType pixelTypeOf<float>() { return PixelType::Float; }
	template <> constexpr PixelType pixelTypeOf<double>() { return PixelType::Double; }

	/// Calls f(T{}) with the C++ type of the CPU copy of pixel type t (float for HFloat);
	/// returns false when t has no CPU type.
	template <typename F>
	bool dispatchPixelType(PixelType t, F&& f)
	{
		switch (t)
		{
			case PixelType::Byte: f(int8_t{}); return true;
			case PixelType::UByte: f(uint8_t{}); return true;
			case PixelType::Short: f(int16_t{}); return true;
			case PixelType::UShort: f(uint16_t{}); return true;
			case PixelType::Int: f(int32_t{}); return true;
			case PixelType::UInt: f(uint32_t{}); return true;
			case PixelType::Float: f(float{}); return true;
			case PixelType::HFloat: f(float{}); return true;
			case PixelType::Double: f(double{}); return true;
		}
		return false;
	}
}
