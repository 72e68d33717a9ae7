#pragma once

namespace Ostrelan::ImageMath
{
	/// Where an expression can be evaluated. Values combine by taking the smallest, so a CPU-only
	/// operand makes the whole tree CPU-only and a GPU-only operand outranks "either".
	enum class DeviceStrategy : int
	{
		CpuOnly = 0,
		GpuOnly = 1,
		Any = 2
	};

	inline DeviceStrategy minStrategy(DeviceStrategy a, DeviceStrategy b)
	{
		return static_cast<int>(b) < static_cast<int>(a) ? b : a;
	}

	/// Texture magnification filter of an image leaf; the values are the OpenGL constants.
	enum class MagFilter : int
	{
		Nearest = 0x2600,
		Linear = 0x2601
	};

	/// Texture wrap mode of an image leaf; the values are the OpenGL constants.
	enum class Wrap : int
	{
		ClampToEdge = 0x812F,
		ClampToBorder = 0x812D
	};

	/// Coordinate systems of coordinate leaves.
	enum class CoordinateType : int
	{
		World = 0,
		Image = 1,
		Texture = 2,
		Pixel = 3
	};
}
