#pragma once

#include <Eigen/Core>

#include <map>
#include <memory>

namespace Ostrelan
{
	class DisplayOptions2d;
	class Mask;
	class SharedImage;
	class SharedImageSet;
	struct Slice;

	namespace GL
	{
		class Program;
		class ViewState;
	}

	/// Draws the section of an image with a slice: the slice's rectangle (its pose and half sizes) is
	/// filled, within the image, with the colour of the image's original values under the window, level
	/// and transfer function of the display options, blended over what is there with their alpha. The slice and the image
	/// are placed in world space by the slice pose and the image matrix; with `setIgnoreMatrix(true)` the
	/// image matrix is taken as the identity (the image lies where the slice puts it). With masking mode 1
	/// the pixels that the frame's mask leaves out are not drawn. Images are copied to float textures once
	/// and again only when they (or the mask object) change.
	class GlSliceRendererImage
	{
	public:
		/// linear: interpolate between pixels (otherwise nearest pixel).
		explicit GlSliceRendererImage(bool linear = false);
		~GlSliceRendererImage();
		GlSliceRendererImage(const GlSliceRendererImage&) = delete;
		GlSliceRendererImage& operator=(const GlSliceRendererImage&) = delete;

		void setIgnoreMatrix(bool ignore) { m_ignoreMatrix = ignore; }
		bool ignoreMatrix() const { return m_ignoreMatrix; }

		/// Draws the set's focused frame (allFrames false) or each frame in order (true) with the view
		/// state; false when nothing could be drawn (no context, empty set, image without a CPU copy).
		/// The GL state is left as found.
		bool render(const GL::ViewState& state, const Slice& slice, const SharedImageSet& set,
			const DisplayOptions2d& options, bool allFrames);
		/// Draws one frame of the set.
		bool renderFrame(const GL::ViewState& state, const Slice& slice, const SharedImageSet& set, int frame,
			const DisplayOptions2d& options);

		/// Forgets the textures (the next draw uploads again).
		void invalidate();
		/// Number of textures held (those of images that are gone are freed at the next draw).
		int textureCount() const { return int(m_textures.size()); }

	private:
		struct Texture;
		Texture* texture(const SharedImageSet& set, int frame, const Mask* mask);

		bool m_linear;
		bool m_ignoreMatrix = false;
		std::unique_ptr<GL::Program> m_program;
		std::map<const SharedImage*, std::unique_ptr<Texture>> m_textures;
	};
}
