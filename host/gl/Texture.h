#pragma once

#include <Eigen/Core>

namespace Ostrelan
{
	class GlImage;
}

namespace Ostrelan::GL
{
	/// A view of a texture: name, target, size and format. It does not own the texture; the texture of a
	/// GlImage lives as long as the image.
	class Texture
	{
	public:
		Texture() = default;
		/// The texture of a GPU image (implicit, so that a GlImage can be passed wherever a texture is asked).
		Texture(const GlImage& image);
		Texture(unsigned id, unsigned target, const Eigen::Vector3i& size, unsigned internalFormat);

		unsigned id() const { return m_id; }
		/// GL_TEXTURE_2D or GL_TEXTURE_3D.
		unsigned target() const { return m_target; }
		const Eigen::Vector3i& size() const { return m_size; }
		int width() const { return m_size.x(); }
		int height() const { return m_size.y(); }
		/// 1 for a 2-D texture.
		int depth() const { return m_size.z(); }
		unsigned internalFormat() const { return m_internalFormat; }
		bool isValid() const { return m_id != 0; }
		bool is3D() const;

	private:
		unsigned m_id = 0;
		unsigned m_target = 0;
		Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
		unsigned m_internalFormat = 0;
	};
}
