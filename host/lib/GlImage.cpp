/*
 * Keeps an image's pixels in one single-level OpenGL texture and moves them between CPU memory and
 * that texture. The constructors settle the internal format and the sampling state, then create()
 * allocates the storage and uploads the initial data; when it cannot, the texture name stays 0 and
 * later operations decline. Mapped images pass through a staging buffer that turns integers into
 * normalised data, while raw images hand the caller's bytes straight to GL. A texture name means
 * something only in the context that made it, so each access compares contexts first. Names
 * destroyed elsewhere wait in a mutex-guarded list until their own context next creates or
 * destroys an image.
 */
#include "host/lib/GlImage.h"

#include "host/lib/GlContextQuery.h"
#include "host/lib/GlUtils.h"
#include "host/lib/MemImage.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace Ostrelan
{
	namespace
	{
		GLenum baseFormat(int channels)
		{
			// The table is indexed without a check, so channels must be 1 to 4. Other counts get
			// internal format 0 and hence no texture, and the transfers return before they come
			// here.
			static const GLenum formats[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
			return formats[channels - 1];
		}

		GLenum integerBaseFormat(int channels)
		{
			static const GLenum formats[] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};
			return formats[channels - 1];
		}

		/// Texture format of the mapped representation (see the class comment); 0 when there is none.
		GLenum mappedInternalFormat(PixelType type, int channels)
		{
			// Tested before the tables are indexed; the 0 makes create() return without a texture.
			if (channels < 1 || channels > 4)
				return 0;
			static const GLenum f32[] = {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F};
			static const GLenum f16[] = {GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F};
			static const GLenum n8[] = {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8};
			static const GLenum n16[] = {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16};
			switch (type)
			{
				// 32-bit integers share the float formats because stageValues converts them to
				// normalised floats. A float has 24 significant bits, so large values may not
				// survive a round trip exactly.
				case PixelType::Float:
				case PixelType::Int:
				case PixelType::UInt: return f32[channels - 1];
				case PixelType::HFloat: return f16[channels - 1];
				// Signed and unsigned types share the unsigned normalised format; the sign flip in
				// stageValues makes the signed values fit it.
				case PixelType::Byte:
				case PixelType::UByte: return n8[channels - 1];
				case PixelType::Short:
				case PixelType::UShort: return n16[channels - 1];
				case PixelType::Double: return 0;
			}
			return 0;
		}

		// GL accepts only the _INTEGER transfer formats for these textures and only the plain ones
		// for all others, so upload and download choose between the two tables with this test.
		bool isIntegerInternalFormat(GLenum f)
		{
			switch (f)
			{
				case GL_R8I: case GL_R8UI: case GL_R16I: case GL_R16UI: case GL_R32I: case GL_R32UI:
				case GL_RG8I: case GL_RG8UI: case GL_RG16I: case GL_RG16UI: case GL_RG32I: case GL_RG32UI:
				case GL_RGB8I: case GL_RGB8UI: case GL_RGB16I: case GL_RGB16UI: case GL_RGB32I: case GL_RGB32UI:
				case GL_RGBA8I: case GL_RGBA8UI: case GL_RGBA16I: case GL_RGBA16UI: case GL_RGBA32I: case GL_RGBA32UI:
					return true;
				default: return false;
			}
		}

		GLenum glType(PixelType t)
		{
			// The cast relies on the PixelType enumerators having the values of the GL type
			// constants. HFloat is the exception: its values are exchanged as 32-bit floats and GL
			// converts them to the texture's format.
			return t == PixelType::HFloat ? GL_FLOAT : GLenum(t);
		}

		/// Pixel transfers of tightly packed rows, restoring the caller's alignment afterwards.
		class PackedTransfer
		{
		public:
			// Saves the four pieces of pixel-store state it changes; the destructor puts them back
			// on every return path of a transfer.
			PackedTransfer()
			{
				glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_unpack);
				glGetIntegerv(GL_PACK_ALIGNMENT, &m_pack);
				glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &m_unpackBuffer);
				glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &m_packBuffer);
				// With an alignment of 4, GL would expect the rows of a one-channel byte image 5
				// pixels wide to start 8 bytes apart instead of 5.
				glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
				glPixelStorei(GL_PACK_ALIGNMENT, 1);
				// While a pixel buffer is bound, GL reads the pointer argument of a transfer as an
				// offset into that buffer, not as a CPU address.
				glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
				glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
			}
			~PackedTransfer()
			{
				glPixelStorei(GL_UNPACK_ALIGNMENT, m_unpack);
				glPixelStorei(GL_PACK_ALIGNMENT, m_pack);
				glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(m_unpackBuffer));
				glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(m_packBuffer));
			}

		private:
			GLint m_unpack = 4, m_pack = 4, m_unpackBuffer = 0, m_packBuffer = 0;
		};

		/// Integer storage of a double: nearest integer, halves away from zero, reduced modulo 2^bits;
		/// NaN stores 0 and values beyond the 64-bit range are clamped first.
		template <typename T>
		T storeInteger(double v)
		{
			if (std::isnan(v))
				return T(0);
			const double r = std::round(v);
			int64_t i;
			// The bound is 2^63, which a double holds exactly. Converting a double at or beyond it
			// to int64_t would be undefined, hence the clamp before the cast.
			if (r >= 9.2233720368547758e18)
				i = std::numeric_limits<int64_t>::max();
			else if (r <= -9.2233720368547758e18)
				i = std::numeric_limits<int64_t>::min();
			else
				i = int64_t(r);
			// The mask keeps the low bits of the two's complement value: for an unsigned byte, 300
			// becomes 44 and -1 becomes 255.
			return T(uint64_t(i) & uint64_t(std::numeric_limits<std::make_unsigned_t<T>>::max()));
		}

		/// Nearest value of T within its range (used for read-backs, whose values cannot lie outside it).
		template <typename T>
		T clampInteger(double v)
		{
			if (std::isnan(v))
				return T(0);
			const double r = std::round(v);
			// Both limits are settled before the cast, because converting an out-of-range double
			// to an integer is undefined.
			if (r <= double(std::numeric_limits<T>::min()))
				return std::numeric_limits<T>::min();
			if (r >= double(std::numeric_limits<T>::max()))
				return std::numeric_limits<T>::max();
			return T(r);
		}

		/// The transfer form of the CPU values: what glTextureSubImage receives for the mapped format.
		struct Staging
		{
			std::vector<uint8_t> bytes;
			GLenum type = GL_FLOAT;
		};

		// Converts n single channel values, not pixels, to the form that suits the format from
		// mappedInternalFormat. The type chosen in each branch must agree with stagingType, and
		// unstageValues must undo each branch.
		template <typename T>
		void stageValues(const T* src, size_t n, const ImageDescriptor& desc, Staging& s)
		{
			if constexpr (std::is_same_v<T, float>)
			{
				s.type = GL_FLOAT;
				s.bytes.resize(n * sizeof(float));
				std::memcpy(s.bytes.data(), src, n * sizeof(float));
			}
			else if constexpr (sizeof(T) <= 2)
			{
				// 8/16-bit values go as unsigned normalised data; flipping the sign bit adds 2^(bits-1).
				using U = std::make_unsigned_t<T>;
				s.type = sizeof(T) == 1 ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT;
				s.bytes.resize(n * sizeof(U));
				U* dst = reinterpret_cast<U*>(s.bytes.data());
				// For a signed byte the flip is 0x80: -128 becomes 0, 0 becomes 128 and 127
				// becomes 255, so the order of the values is kept. Unsigned types flip nothing.
				const U flip = std::is_signed_v<T> ? U(U(1) << (8 * sizeof(T) - 1)) : U(0);
				for (size_t i = 0; i < n; ++i)
					dst[i] = U(U(src[i]) ^ flip);
			}
			else
			{
				// 32-bit integers are kept as normalised floats.
				s.type = GL_FLOAT;
				s.bytes.resize(n * sizeof(float));
				float* dst = reinterpret_cast<float*>(s.bytes.data());
				for (size_t i = 0; i < n; ++i)
					dst[i] = float(GlUtils::storageToNormalized(desc, double(src[i])));
			}
		}

		template <typename T>
		void unstageValues(const Staging& s, size_t n, const ImageDescriptor& desc, T* dst)
		{
			if constexpr (std::is_same_v<T, float>)
				std::memcpy(dst, s.bytes.data(), n * sizeof(float));
			else if constexpr (sizeof(T) <= 2)
			{
				using U = std::make_unsigned_t<T>;
				const U* src = reinterpret_cast<const U*>(s.bytes.data());
				const U flip = std::is_signed_v<T> ? U(U(1) << (8 * sizeof(T) - 1)) : U(0);
				// The same XOR undoes the flip of stageValues: 128 turns back into 0.
				for (size_t i = 0; i < n; ++i)
					dst[i] = T(U(src[i] ^ flip));
			}
			else
			{
				const float* src = reinterpret_cast<const float*>(s.bytes.data());
				for (size_t i = 0; i < n; ++i)
					dst[i] = clampInteger<T>(GlUtils::normalizedToStorage(desc, double(src[i])));
			}
		}

		/// The transfer type that stageValues produces for a pixel type.
		GLenum stagingType(PixelType t)
		{
			// A download needs the type before there is any data, to size its buffer, so the
			// choice made in stageValues is repeated here.
			switch (t)
			{
				case PixelType::Byte:
				case PixelType::UByte: return GL_UNSIGNED_BYTE;
				case PixelType::Short:
				case PixelType::UShort: return GL_UNSIGNED_SHORT;
				default: return GL_FLOAT;
			}
		}

		/// Textures whose images were destroyed while their context was not current, with that context.
		std::mutex& orphanMutex()
		{
			static std::mutex m;
			return m;
		}

		// Access only while holding orphanMutex(). The context is stored with each name because
		// different contexts can use the same number for different textures.
		std::vector<std::pair<const void*, GLuint>>& orphans()
		{
			static std::vector<std::pair<const void*, GLuint>> list;
			return list;
		}

		/// Deletes the queued textures of the current context.
		void releaseOrphans()
		{
			const void* context = GL::currentContextHandle();
			if (!context)
				return;
			// Names leave the list under the lock, so no two threads can delete the same one; the
			// GL call follows after the lock is released.
			std::vector<GLuint> names;
			{
				std::lock_guard<std::mutex> lock(orphanMutex());
				auto& list = orphans();
				for (auto it = list.begin(); it != list.end();)
				{
					if (it->first == context)
					{
						names.push_back(it->second);
						it = list.erase(it);
					}
					else
						++it;
				}
			}
			if (!names.empty())
				glDeleteTextures(GLsizei(names.size()), names.data());
		}

		// Bytes of one channel value; GL_FLOAT takes the default of 4.
		size_t transferSize(GLenum type)
		{
			switch (type)
			{
				case GL_UNSIGNED_BYTE: case GL_BYTE: return 1;
				case GL_UNSIGNED_SHORT: case GL_SHORT: case GL_HALF_FLOAT: return 2;
				default: return 4;
			}
		}
	}

	// Construction does not report failure by itself: without a context or a suitable format the
	// image has a descriptor but no texture. The level count has no effect, as create() allocates
	// one level.
	GlImage::GlImage(const ImageDescriptor& descriptor, int levels, const void* data)
		: Image(descriptor)
	{
		m_internalFormat = mappedInternalFormat(descriptor.pixelType, descriptor.channels);
		create(levels, data);
	}

	GlImage::GlImage(PixelType type, int width, int height, int slices, int channels, unsigned internalFormat,
		const void* data)
		: Image(ImageDescriptor(type, width, height, slices, channels))
	{
		m_internalFormat = (channels >= 1 && channels <= 4 && type != PixelType::Double) ? internalFormat : 0;
		// Must be set before create(), whose upload of data depends on it to skip the staging.
		m_raw = true;
		create(0, data);
	}

	GlImage::GlImage(const MemImage& image)
		: GlImage(image.descriptor(), 0, image.data())
	{
	}

	GlImage::GlImage(VolumeOf volume)
		: Image(volume.like.m_descriptor)
	{
		// Format and sampling state are copied first because create() applies them to the new
		// texture. The final true forces a 3-D target even for a single slice.
		const GlImage& like = volume.like;
		m_internalFormat = like.m_internalFormat;
		m_raw = like.m_raw;
		m_magFilter = like.m_magFilter;
		m_minFilter = like.m_minFilter;
		m_wrap = like.m_wrap;
		create(0, nullptr, true);
	}

	GlImage::~GlImage()
	{
		if (m_id == 0)
			return;
		if (GL::currentContextHandle() == m_context)
		{
			// The owning context is current, so its queued names can go too. releaseOrphans takes
			// the orphan mutex itself, which is why this branch returns before the lock below.
			glDeleteTextures(1, &m_id);
			releaseOrphans();
			return;
		}
		// Another context (or none) is current here: the name means nothing in it. Its own context
		// deletes it later.
		std::lock_guard<std::mutex> lock(orphanMutex());
		orphans().emplace_back(m_context, m_id);
	}

	bool GlImage::hasGpuForm(PixelType type)
	{
		return type != PixelType::Double && isValidPixelType(int(type));
	}

	// Gives a one-channel float texture, one row high and as wide as there are taps, holding the
	// taps unscaled. Null for no taps, no current context or a failed allocation.
	std::unique_ptr<GlImage> GlImage::createKernel(const std::vector<float>& taps)
	{
		if (taps.empty() || !GL::hasCurrentContext())
			return nullptr;
		auto kernel = std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, int(taps.size()), 1, 1, 1), 0,
			taps.data());
		if (!kernel->isValid())
			return nullptr;
		return kernel;
	}

	bool GlImage::usableHere() const
	{
		// A texture is only created with a context current, so a non-zero name implies a non-null
		// m_context and a thread without a context fails the comparison.
		return m_id != 0 && GL::currentContextHandle() == m_context;
	}

	bool GlImage::is3D() const
	{
		return m_target == GL_TEXTURE_3D;
	}

	bool GlImage::isNormalized() const
	{
		// Covers only the scaling done for mapped integer types; a raw image answers false
		// whatever its internal format.
		return !m_raw && isIntegerPixelType(type());
	}

	void GlImage::create(int /*levels*/, const void* data, bool volume)
	{
		const ImageDescriptor& d = m_descriptor;
		if (m_internalFormat == 0 || !hasGpuForm(d.pixelType) || d.width < 1 || d.height < 1 || d.slices < 1 ||
			!GL::hasCurrentContext())
			return;
		releaseOrphans();
		// The target is decided once here, and transfers must branch on it rather than on the
		// slice count, since a volume may have one slice.
		m_target = d.slices > 1 || volume ? GL_TEXTURE_3D : GL_TEXTURE_2D;
		m_context = GL::currentContextHandle();
		glCreateTextures(m_target, 1, &m_id);
		if (m_target == GL_TEXTURE_3D)
			glTextureStorage3D(m_id, 1, m_internalFormat, d.width, d.height, d.slices);
		else
			glTextureStorage2D(m_id, 1, m_internalFormat, d.width, d.height);
		// The storage exists only when the format and size were accepted.
		GLint immutable = 0;
		glGetTextureParameteriv(m_id, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
		if (!immutable)
		{
			// Resetting the name to 0 makes later operations decline and keeps the destructor from
			// deleting it again.
			glDeleteTextures(1, &m_id);
			m_id = 0;
			return;
		}
		glTextureParameteri(m_id, GL_TEXTURE_MAG_FILTER, m_magFilter);
		glTextureParameteri(m_id, GL_TEXTURE_MIN_FILTER, m_minFilter);
		glTextureParameteri(m_id, GL_TEXTURE_WRAP_S, m_wrap);
		glTextureParameteri(m_id, GL_TEXTURE_WRAP_T, m_wrap);
		glTextureParameteri(m_id, GL_TEXTURE_WRAP_R, m_wrap);
		if (data)
			upload(data);
	}

	bool GlImage::upload(const MemImage& image)
	{
		// The pointer overload reads as many values as this image's descriptor states and cannot
		// check the length, so the shapes must match first.
		if (image.type() != type() || image.dimensions() != dimensions() || image.channels() != channels())
			return false;
		return upload(image.data());
	}

	bool GlImage::upload(const void* data)
	{
		if (!usableHere() || !data)
			return false;
		const ImageDescriptor& d = m_descriptor;
		const size_t n = d.size();
		PackedTransfer packed;
		Staging s;
		GLenum format = baseFormat(d.channels);
		const void* pixels = data;
		if (m_raw)
		{
			s.type = glType(d.pixelType);
			if (isIntegerInternalFormat(m_internalFormat))
				format = integerBaseFormat(d.channels);
		}
		else
		{
			// The dispatch passes a value whose type alone matters: it selects the stageValues
			// instance.
			dispatchPixelType(d.pixelType, [&](auto v) {
				using T = decltype(v);
				stageValues(static_cast<const T*>(data), n, d, s);
			});
			// Points into s, which therefore has to live until the transfer below.
			pixels = s.bytes.data();
		}
		if (m_target == GL_TEXTURE_3D)
			glTextureSubImage3D(m_id, 0, 0, 0, 0, d.width, d.height, d.slices, format, s.type, pixels);
		else
			glTextureSubImage2D(m_id, 0, 0, 0, d.width, d.height, format, s.type, pixels);
		return true;
	}

	bool GlImage::download(MemImage& image) const
	{
		if (!usableHere() || image.type() != type() ||
			image.dimensions() != dimensions() || image.channels() != channels())
			return false;
		const ImageDescriptor& d = m_descriptor;
		const size_t n = d.size();
		PackedTransfer packed;
		if (m_raw)
		{
			const GLenum format =
				isIntegerInternalFormat(m_internalFormat) ? integerBaseFormat(d.channels) : baseFormat(d.channels);
			// Passing the byte size lets GL refuse a read-back that would run past the image's
			// memory.
			glGetTextureImage(m_id, 0, format, glType(d.pixelType), GLsizei(image.byteSize()), image.data());
			return true;
		}
		Staging s;
		s.type = stagingType(d.pixelType);
		s.bytes.resize(n * transferSize(s.type));
		glGetTextureImage(m_id, 0, baseFormat(d.channels), s.type, GLsizei(s.bytes.size()), s.bytes.data());
		dispatchPixelType(d.pixelType, [&](auto v) {
			using T = decltype(v);
			unstageValues(s, n, d, static_cast<T*>(image.data()));
		});
		return true;
	}

	// Takes values in the units of the pixel type, not normalised ones, one for each channel
	// value. They are first converted to that type, then follow the normal upload path.
	bool GlImage::update(const std::vector<float>& values)
	{
		if (values.size() != size() || !isValid())
			return false;
		std::vector<uint8_t> buffer(size() * typeSize());
		const bool ok = dispatchPixelType(type(), [&](auto v) {
			using T = decltype(v);
			T* dst = reinterpret_cast<T*>(buffer.data());
			for (size_t i = 0; i < values.size(); ++i)
			{
				// Integers are rounded and wrapped, not clamped: 260.4 stored in an unsigned byte
				// becomes 4.
				if constexpr (std::is_floating_point_v<T>)
					dst[i] = T(values[i]);
				else
					dst[i] = storeInteger<T>(double(values[i]));
			}
		});
		return ok && upload(buffer.data());
	}

	bool GlImage::update(const GlImage& source)
	{
		if (!usableHere() || !source.usableHere() || source.dimensions() != dimensions() ||
			source.m_internalFormat != m_internalFormat)
			return false;
		// Copies texels within the GPU, without staging or conversion, which is why the internal
		// formats have to be equal.
		glCopyImageSubData(source.m_id, source.m_target, 0, 0, 0, 0, m_id, m_target, 0, 0, 0, 0, width(), height(),
			slices());
		return true;
	}

	std::unique_ptr<GlImage> GlImage::clone() const
	{
		if (!usableHere())
			return nullptr;
		std::unique_ptr<GlImage> copy;
		// A raw image must be rebuilt with its own format, since the mapped constructor would
		// choose one from the pixel type.
		if (m_raw)
			copy = std::make_unique<GlImage>(type(), width(), height(), slices(), channels(), m_internalFormat, nullptr);
		else
			copy = std::make_unique<GlImage>(m_descriptor, 0, nullptr);
		// The raw constructor builds its descriptor from type and sizes alone; this carries over
		// the rest.
		copy->m_descriptor = m_descriptor;
		// If the allocation failed, the setters do nothing and update() returns false, so the
		// caller gets null.
		copy->setMagFilter(m_magFilter);
		copy->setMinFilter(m_minFilter);
		copy->setWrap(m_wrap);
		if (!copy->update(*this))
			return nullptr;
		return copy;
	}

	std::unique_ptr<GlImage> GlImage::cloneAsVolume() const
	{
		if (!usableHere())
			return nullptr;
		std::unique_ptr<GlImage> copy(new GlImage(VolumeOf{*this}));
		// A copy between a 2-D texture and a 3-D one of depth one is a copy of the same texels.
		if (!copy->isValid() || !copy->update(*this))
			return nullptr;
		return copy;
	}

	// Without a context the sampling parameters stay as they are, so that the recorded values always
	// describe the texture.
	void GlImage::setMagFilter(int filter)
	{
		if (!usableHere())
			return;
		m_magFilter = filter;
		glTextureParameteri(m_id, GL_TEXTURE_MAG_FILTER, filter);
	}

	void GlImage::setMinFilter(int filter)
	{
		if (!usableHere())
			return;
		m_minFilter = filter;
		glTextureParameteri(m_id, GL_TEXTURE_MIN_FILTER, filter);
	}

	void GlImage::setWrap(int wrap)
	{
		if (!usableHere())
			return;
		m_wrap = wrap;
		{
			glTextureParameteri(m_id, GL_TEXTURE_WRAP_S, wrap);
			glTextureParameteri(m_id, GL_TEXTURE_WRAP_T, wrap);
			glTextureParameteri(m_id, GL_TEXTURE_WRAP_R, wrap);
		}
	}
}
