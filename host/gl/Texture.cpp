/*
 * Copies a texture's name, target, size and format into a plain value, so later changes to the
 * GlImage do not show in it.
 */
#include "host/gl/Texture.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlImage.h"

namespace Ostrelan::GL
{
	Texture::Texture(const GlImage& image)
		: m_id(image.id())
		, m_target(image.target())
		, m_size(image.dimensions())
		, m_internalFormat(image.internalFormat())
	{
	}

	Texture::Texture(unsigned id, unsigned target, const Eigen::Vector3i& size, unsigned internalFormat)
		: m_id(id)
		, m_target(target)
		, m_size(size)
		, m_internalFormat(internalFormat)
	{
	}

	// The target decides, so a 3-D texture one slice deep still counts.
	bool Texture::is3D() const
	{
		return m_target == GL_TEXTURE_3D;
	}
}
