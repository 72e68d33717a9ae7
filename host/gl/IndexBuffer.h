#pragma once

#include <cstdint>
#include <vector>

namespace Ostrelan::GL
{
	/// 16-bit vertex indices for indexed drawing; the index 0xFFFF restarts the primitive. Needs a current
	/// context; without one it stays empty.
	class IndexBuffer
	{
	public:
		static constexpr uint16_t RestartIndex = 0xFFFF;

		explicit IndexBuffer(unsigned usage = 0x88E4);
		~IndexBuffer();
		IndexBuffer(const IndexBuffer&) = delete;
		IndexBuffer& operator=(const IndexBuffer&) = delete;

		/// Replaces the indices; false without a context.
		bool upload(const std::vector<uint16_t>& indices);
		unsigned id() const { return m_id; }
		int count() const { return m_count; }

	private:
		unsigned m_id = 0;
		unsigned m_usage;
		int m_count = 0;
	};
}
