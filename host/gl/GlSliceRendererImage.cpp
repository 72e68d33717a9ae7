/*
 * Draws frames of an image set where a slice cuts them: the vertex stage spans the slice's
 * rectangle in world space, and the fragment stage takes each world point back into the image and
 * colours the value found there. render chooses the frames and passes each to renderFrame, which
 * gets a float texture from a cache keyed by image address. A cached texture is reused only while
 * the stamps stored with it still match the image and mask. Single images and volumes both go
 * through a 3-D texture, so one program serves them.
 */
#include "host/gl/GlSliceRendererImage.h"

#include "host/gl/Blending.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlSlice.h"
#include "host/gl/Program.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/gl/VertexBuffer.h"
#include "host/gl/ViewState.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>

#include <limits>

namespace Ostrelan
{
	namespace
	{
		// The corners are ±1 and are scaled by the half sizes: with sizes (100, 50), corner (1,
		// -1) becomes (100, -50, 0) in the slice before the pose takes it to world space.
		const char* const kVertex = R"(
layout(location = 0) in vec2 _corner;
uniform mat4 u_projection;
uniform mat4 u_modelView;
uniform mat4 u_pose;
uniform vec2 u_sizes;
out vec3 worldPosition;
void main()
{
	vec4 world = u_pose * vec4(_corner * u_sizes, 0.0, 1.0);
	worldPosition = world.xyz / world.w;
	gl_Position = u_projection * (u_modelView * world);
}
)";
		// Image coordinates are in millimetres from the image's centre. With 5 pixels of spacing
		// 2, x = 0 gives voxel 2 and texture coordinate 0.5, and x = -4 gives voxel 0 and 0.1, the
		// centre of the first pixel. A single image ignores the distance from its plane and is
		// sampled at the middle of its one layer. A window of 0 or less turns the grey ramp into a
		// step at u_low.
		const char* const kFragment = R"(
in vec3 worldPosition;
out vec4 fragColour;
uniform sampler3D u_image;
uniform mat4 u_worldToImage;
uniform vec3 u_dimensions;
uniform vec3 u_spacing;
uniform bool u_volume;
uniform float u_low;
uniform float u_window;
uniform float u_alpha;
uniform int u_transfer;
void main()
{
	vec4 image = u_worldToImage * vec4(worldPosition, 1.0);
	vec3 voxel = image.xyz / image.w / u_spacing + (u_dimensions - 1.0) * 0.5;
	vec3 tc = (voxel + 0.5) / u_dimensions;
	if (u_volume ? any(lessThan(tc, vec3(0.0))) || any(greaterThan(tc, vec3(1.0)))
		: any(lessThan(tc.xy, vec2(0.0))) || any(greaterThan(tc.xy, vec2(1.0))))
		discard;
	if (!u_volume)
		tc.z = 0.5;
	float value = texture(u_image, tc).r;
	if (isnan(value))
		discard;
	float grey = u_window > 0.0 ? clamp((value - u_low) / u_window, 0.0, 1.0) : (value >= u_low ? 1.0 : 0.0);
	vec3 colour = vec3(grey);
	if (u_transfer == 1)
		colour = vec3(1.0 - grey);
	else if (u_transfer == 2)
		colour = clamp(vec3(3.0 * grey, 3.0 * grey - 1.0, 3.0 * grey - 2.0), 0.0, 1.0);
	fragColour = vec4(colour, u_alpha);
}
)";
	}

	/// A float copy of one frame's original values, kept while the frame lives and is unchanged.
	struct GlSliceRendererImage::Texture
	{
		// Weak, so that the cache doesn't keep an image alive; expiry is also the sign that the
		// entry can go.
		std::weak_ptr<SharedImage> image;
		// Kept only to be compared with the current buffer address, never read through.
		const void* pixels = nullptr;
		int dirtyMemCount = -1;
		/// Pixels drawn on the GPU (a rendering into the image) also make the texture stale.
		int dirtyGlCount = -1;
		// The mask the pixels were marked with, null for none, so turning masking on or off also
		// rebuilds the texture.
		const Mask* mask = nullptr;
		unsigned id = 0;
		Eigen::Vector3i size = Eigen::Vector3i::Zero();
		~Texture()
		{
			// Deleting a GL texture needs a current context, and 0 means none was made.
			if (id && GL::hasCurrentContext())
				glDeleteTextures(1, &id);
		}
	};

	GlSliceRendererImage::GlSliceRendererImage(bool linear)
		: m_linear(linear)
	{
	}

	GlSliceRendererImage::~GlSliceRendererImage() = default;

	void GlSliceRendererImage::invalidate() { m_textures.clear(); }

	// Returns the cached texture or uploads a new one; null when the frame has no image or no CPU
	// copy. The map owns the result, so it is good only until the entry is replaced or erased. The
	// caller must have checked the context.
	GlSliceRendererImage::Texture* GlSliceRendererImage::texture(const SharedImageSet& set, int frame, const Mask* mask)
	{
		// Textures of images that are gone are freed on the way.
		for (auto it = m_textures.begin(); it != m_textures.end();)
			it = it->second->image.expired() ? m_textures.erase(it) : std::next(it);
		const std::shared_ptr<SharedImage> image = set.getShared(frame);
		if (!image)
			return nullptr;
		const MemImage* mem = image->mem();
		if (!mem)
			return nullptr;
		// A reference into the map: a new image gets an empty slot here, and filling it below
		// stores the texture.
		std::unique_ptr<Texture>& slot = m_textures[image.get()];
		if (slot && slot->image.lock() == image && slot->pixels == mem->data() &&
			slot->dirtyMemCount == image->dirtyMemCount() && slot->dirtyGlCount == image->dirtyGlCount() &&
			slot->mask == mask)
			return slot.get();
		// Replacing the entry also destroys the stale one together with its GL texture.
		slot = std::make_unique<Texture>();
		slot->image = image;
		slot->pixels = mem->data();
		slot->dirtyMemCount = image->dirtyMemCount();
		slot->dirtyGlCount = image->dirtyGlCount();
		slot->mask = mask;
		// An extent of 0 would make the pixel count 0; raised to 1, a flat image gets one layer.
		const Eigen::Vector3i dims = image->dimensions().cwiseMax(1);
		const int channels = std::max(1, mem->channels());
		std::vector<float> values(size_t(dims.prod()));
		// Takes the first channel of each pixel: with 3 channels, pixel 2 is read from element 6.
		for (size_t i = 0; i < values.size(); ++i)
			values[i] = float(mem->storageToOriginal(mem->valueDouble(i * size_t(channels))));
		// Pixels the mask leaves out are marked as not a number; the fragment stage drops them.
		if (mask)
			if (const auto explicitMask = mask->createExplicitMask(*image))
				if (explicitMask->size() == values.size())
				{
					// The size test above keeps i within the mask; a mask of another size is
					// ignored and the frame is drawn whole.
					const auto* m = static_cast<const std::uint8_t*>(explicitMask->data());
					for (size_t i = 0; i < values.size(); ++i)
						if (m[i] == 0)
							values[i] = std::numeric_limits<float>::quiet_NaN();
				}
		GLint previous = 0, previousUnpack = 4;
		glGetIntegerv(GL_TEXTURE_BINDING_3D, &previous);
		glGetIntegerv(GL_UNPACK_ALIGNMENT, &previousUnpack);
		glGenTextures(1, &slot->id);
		glBindTexture(GL_TEXTURE_3D, slot->id);
		// With a larger alignment left by the caller, GL would expect padded rows: 3 floats are 12
		// bytes, but alignment 8 would step by 16.
		glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
		glTexImage3D(GL_TEXTURE_3D, 0, GL_R32F, dims.x(), dims.y(), dims.z(), 0, GL_RED, GL_FLOAT, values.data());
		// The minifying filter must be set, since GL's default expects mipmaps and only level 0 is
		// uploaded.
		const GLint filter = m_linear ? GL_LINEAR : GL_NEAREST;
		glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, filter);
		glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, filter);
		// GL repeats by default, which would let coordinates at one border pick up pixels from the
		// opposite one.
		for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
			glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
		glPixelStorei(GL_UNPACK_ALIGNMENT, previousUnpack);
		glBindTexture(GL_TEXTURE_3D, GLuint(previous));
		slot->size = dims;
		return slot.get();
	}

	bool GlSliceRendererImage::render(const GL::ViewState& state, const Slice& slice, const SharedImageSet& set,
		const DisplayOptions2d& options, bool allFrames)
	{
		if (!allFrames)
			return renderFrame(state, slice, set, set.focusIndex(), options);
		bool drawn = false;
		// renderFrame stands left of the || so that it still runs once an earlier frame has been
		// drawn.
		for (int i = 0; i < set.size(); ++i)
			drawn = renderFrame(state, slice, set, i, options) || drawn;
		return drawn;
	}

	bool GlSliceRendererImage::renderFrame(const GL::ViewState& state, const Slice& slice, const SharedImageSet& set,
		int frame, const DisplayOptions2d& options)
	{
		if (!GL::hasCurrentContext() || set.empty() || frame < 0 || frame >= set.size())
			return false;
		// Holding the shared pointer keeps the mask alive while texture uses the raw one.
		const std::shared_ptr<Mask> mask = options.maskingMode() == 1 ? set.mask(frame) : nullptr;
		Texture* tex = texture(set, frame, mask.get());
		if (!tex)
			return false;
		if (!m_program)
			m_program = GL::Program::fromSources(kVertex, kFragment);
		// In strip order the four corners make two triangles that share the diagonal.
		static const std::vector<float> corners = {-1.f, -1.f, 1.f, -1.f, -1.f, 1.f, 1.f, 1.f};
		GL::VertexBuffer quad(GL_STREAM_DRAW);
		quad.setAttribute(0, corners, 2);

		GL::StateGuard guard(GL::StateGuard::Output);
		const Eigen::Vector4i& vp = state.viewport();
		glViewport(vp[0], vp[1], vp[2], vp[3]);
		GL::Blending blending(1);
		const SharedImage* image = set.get(frame);
		const auto [low, high] = options.range();
		m_program->enable();
		m_program->setArgument("u_projection", state.projection());
		m_program->setArgument("u_modelView", state.modelView());
		m_program->setArgument("u_pose", slice.pose);
		m_program->setArgument("u_sizes", slice.sizes);
		// The shader applies this matrix to world positions, so it has to lead from world to
		// image.
		m_program->setArgument("u_worldToImage",
			m_ignoreMatrix ? Eigen::Matrix4d(Eigen::Matrix4d::Identity()) : Eigen::Matrix4d(set.matrix(frame)));
		m_program->setArgument("u_dimensions", Eigen::Vector3d(tex->size.cast<double>()));
		m_program->setArgument("u_spacing", image->spacing());
		m_program->setArgument("u_volume", tex->size.z() > 1);
		m_program->setArgument("u_low", low);
		// A range of 50 to 250 gives a window of 200, so the value 100 becomes grey 0.25.
		m_program->setArgument("u_window", high - low);
		m_program->setArgument("u_alpha", std::clamp(options.alpha(), 0.0, 1.0));
		m_program->setArgument("u_transfer", options.transferFunction());
		m_program->setArgument("u_image", GL::Texture(tex->id, GL_TEXTURE_3D, tex->size, GL_R32F));
		quad.draw(GL_TRIANGLE_STRIP);
		m_program->unbindImages();
		m_program->disable();
		return true;
	}
}
