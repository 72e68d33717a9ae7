#pragma once

namespace Ostrelan::GL
{
	/// Two triangles covering normalised device coordinates [-1, 1]^2, positions (vec2) at attribute
	/// location 0, drawn as a triangle strip. Its GL objects are made on the first draw, in the context
	/// current then; the shared instance serves the context of the process.
	class FullscreenSquare
	{
	public:
		FullscreenSquare() = default;
		/// The shared instance.
		static FullscreenSquare& instance();
		~FullscreenSquare();
		FullscreenSquare(const FullscreenSquare&) = delete;
		FullscreenSquare& operator=(const FullscreenSquare&) = delete;

		/// Draws the square with the current program (nothing without a context).
		void drawFilled();

	private:
		void create();

		unsigned m_vertexArray = 0;
		unsigned m_buffer = 0;
	};
}
