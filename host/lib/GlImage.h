#pragma once

#include "host/lib/Image.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class MemImage;

	/// The GPU copy of an image: a 2-D texture (one slice) or a 3-D texture (several slices) of the
	/// descriptor's size, one to four channels.
	///
	/// Texture formats per pixel type: float -> 32-bit float, half float -> 16-bit float (its CPU copy is
	/// float), unsigned 8/16-bit -> unsigned normalised 8/16-bit, signed 8/16-bit -> unsigned normalised
	/// 8/16-bit holding value + 2^(bits-1), 32-bit integers -> 32-bit float holding the normalised value.
	/// A shader therefore reads n in [0, 1] for integer images, and the stored value is
	/// GlUtils::normalizedToStorage(descriptor, n) = n * typeScale + typeShift. Double images have no GPU copy.
	///
	/// Every operation needs the image's GL context current on the calling thread; without it (a pool
	/// thread) the constructors leave the image invalid (id() 0) and the operations return false without
	/// touching GL.
	/// An image destroyed where its context is not current hands its texture to a queue that the next
	/// GPU image made or destroyed in that context empties. New textures sample with nearest filtering and
	/// clamp-to-edge wrapping.
	class GlImage : public Image
	{
	public:
		/// A texture of the descriptor. levels is accepted for the callers' sake (0: no mipmaps). data, when
		/// given, holds descriptor.size() values in the CPU layout of the pixel type (float for half float);
		/// without data the content is undefined.
		explicit GlImage(const ImageDescriptor& descriptor, int levels = 0, const void* data = nullptr);
		/// A texture with an explicit internal format (for example GL_R32F or GL_R32UI); data holds
		/// width * height * slices * channels values of type, uploaded without any value mapping.
		GlImage(PixelType type, int width, int height, int slices, int channels, unsigned internalFormat,
			const void* data);
		/// A GPU copy of a CPU image (descriptor and pixels).
		explicit GlImage(const MemImage& image);
		~GlImage() override;

		GlImage(const GlImage&) = delete;
		GlImage& operator=(const GlImage&) = delete;

		Location location() const override { return OpenGL; }

		/// False for double, which has no GPU copy.
		static bool hasGpuForm(PixelType type);
		/// An N x 1 single-channel float texture of the taps, nearest filtering, clamp-to-edge.
		static std::unique_ptr<GlImage> createKernel(const std::vector<float>& taps);

		/// True when the texture exists.
		bool isValid() const { return m_id != 0; }
		/// The texture name (0 when invalid).
		unsigned id() const { return m_id; }
		/// GL_TEXTURE_2D or GL_TEXTURE_3D.
		unsigned target() const { return m_target; }
		unsigned internalFormat() const { return m_internalFormat; }
		bool is3D() const;
		/// True when an integer image is kept as normalised values on the GPU.
		bool isNormalized() const;

		/// Replaces the pixels with those of a CPU image of the same type, size and channels.
		bool upload(const MemImage& image);
		/// Replaces the pixels with size() values in the CPU layout of the pixel type.
		bool upload(const void* data);
		/// Reads the pixels into a CPU image of the same type, size and channels.
		bool download(MemImage& image) const;
		/// Replaces the pixels with size() float values, given as stored values (integer types take the
		/// nearest integer, reduced to the type's range as the integer storage rule says).
		bool update(const std::vector<float>& values);
		/// Copies the pixels of an image of the same size, channels and texture format.
		bool update(const GlImage& source);
		/// A new texture with the same descriptor and pixels (null without a context).
		std::unique_ptr<GlImage> clone() const;
		/// The same as `clone`, but always a 3-D texture: an image of one slice becomes a texture of depth
		/// one instead of a 2-D texture, for a program that samples it as a volume (a 3-D sampler reads
		/// nothing from a 2-D texture). Null without a context.
		std::unique_ptr<GlImage> cloneAsVolume() const;

		/// Sampling parameters of the texture (GL enumerants: GL_NEAREST, GL_LINEAR, GL_CLAMP_TO_EDGE, ...);
		/// without a texture or a context nothing changes.
		void setMagFilter(int filter);
		void setMinFilter(int filter);
		void setWrap(int wrap);
		int magFilter() const { return m_magFilter; }
		int minFilter() const { return m_minFilter; }
		int wrap() const { return m_wrap; }

	private:
		/// An empty texture like `like` (descriptor, format, sampling), 3-D whatever its depth.
		struct VolumeOf
		{
			const GlImage& like;
		};
		explicit GlImage(VolumeOf volume);

		/// Makes the texture: 3-D for several slices or with `volume`, else 2-D.
		void create(int levels, const void* data, bool volume = false);
		/// The texture exists and its context is current on this thread.
		bool usableHere() const;

		unsigned m_id = 0;
		/// The context the texture belongs to.
		const void* m_context = nullptr;
		unsigned m_target = 0;
		unsigned m_internalFormat = 0;
		/// Set when the texture was made with an explicit internal format (no value mapping on transfer).
		bool m_raw = false;
		int m_magFilter = 0x2600;
		int m_minFilter = 0x2600;
		int m_wrap = 0x812F;
	};
}
