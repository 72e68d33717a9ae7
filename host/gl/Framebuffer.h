#pragma once

#include <memory>
#include <vector>

namespace Ostrelan::GL
{
	class Texture;

	/// A framebuffer object for rendering into textures. Needs a current context; on a thread without one
	/// the framebuffer stays invalid and every operation does nothing (bind returns false).
	class Framebuffer
	{
	public:
		/// Restores the draw and read framebuffer bindings that were in place when it was made.
		class Guard
		{
		public:
			Guard(Guard&& other) noexcept;
			Guard& operator=(Guard&&) = delete;
			Guard(const Guard&) = delete;
			~Guard();

		private:
			friend class Framebuffer;
			/// Captures the current bindings when capture is true; an inactive guard restores nothing.
			explicit Guard(bool capture);
			int m_draw = 0;
			int m_read = 0;
			bool m_active = false;
		};

		Framebuffer();
		~Framebuffer();
		Framebuffer(const Framebuffer&) = delete;
		Framebuffer& operator=(const Framebuffer&) = delete;

		unsigned id() const { return m_id; }
		bool isValid() const { return m_id != 0; }

		/// Binds the framebuffer for drawing and reading.
		bool bind();
		/// Binds it and returns a guard that restores the previous bindings when it goes.
		Guard guardedBind();
		/// Attaches level `level` of a texture (every layer of a 3-D texture, for layered rendering).
		bool attach(const Texture& texture, unsigned attachment, int level = 0);
		/// Attaches one layer of a 3-D texture.
		bool attachLayer(const Texture& texture, unsigned attachment, int layer, int level = 0);
		/// Draws into every colour attachment made so far, in attachment order.
		void setDrawBuffers();
		/// Detaches every attachment.
		void detachAll();
		/// True when the attachments form a complete framebuffer.
		bool isComplete() const;
		/// The attachment points in use.
		const std::vector<unsigned>& attachments() const { return m_attachments; }

	private:
		unsigned m_id = 0;
		std::vector<unsigned> m_attachments;
	};
}
