#pragma once

#include <cstddef>
#include <vector>

namespace Ostrelan::GL
{
	class IndexBuffer;

	/// Vertex attributes for drawing, one channel per attribute location, each channel float or double
	/// with 1 to 4 components per vertex (double channels reach the shader as double attributes, dvec).
	/// Needs a current context; without one uploads and draws return false.
	class VertexBuffer
	{
	public:
		/// usage: a GL buffer usage such as GL_STATIC_DRAW (35044).
		explicit VertexBuffer(unsigned usage = 0x88E4);
		~VertexBuffer();
		VertexBuffer(const VertexBuffer&) = delete;
		VertexBuffer& operator=(const VertexBuffer&) = delete;

		/// Replaces the channel at the location; the values hold `components` per vertex. An empty list
		/// removes the channel. The vertex count is that of the first channel (location order).
		bool setAttribute(unsigned location, const std::vector<float>& values, int components);
		bool setAttribute(unsigned location, const std::vector<double>& values, int components);
		/// Number of vertices (0 without channels).
		int vertexCount() const;

		/// Draws with the current program: primitive is a GL primitive mode (1 lines, 5 triangle strip,
		/// ...). With indices, draws them with primitive restart at 0xFFFF.
		bool draw(unsigned primitive, const IndexBuffer* indices = nullptr) const;

	private:
		struct Channel
		{
			unsigned location = 0;
			unsigned buffer = 0;
			int components = 0;
			int vertices = 0;
			bool isDouble = false;
		};
		bool set(unsigned location, const void* data, std::size_t count, int components, bool isDouble);

		unsigned m_usage;
		unsigned m_vertexArray = 0;
		std::vector<Channel> m_channels;
	};
}
