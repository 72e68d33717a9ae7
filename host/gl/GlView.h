#pragma once

#include "host/gl/ViewState.h"
#include "host/lib/Geometry.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class Data;
	class DisplayOptions2d;
	class GlObject;
	class GlSliceRendererImage;

	namespace GL
	{
		class Program;
		class VertexBuffer;
	}

	/// One line of a view's scene record: an object as the view knows it, and what its last draw sent.
	struct SceneEntry
	{
		std::string typeName;
		bool visible = true;
		Eigen::Vector4f colour = Eigen::Vector4f::Ones();
		std::vector<Eigen::Vector3d> points;
		/// Vertices sent by the object's draws during the last render (0 when not drawn).
		int vertices = 0;
	};

	/// A view of a scene: the objects added to it (borrowed, drawn sorted by rendering order), its camera
	/// matrix and the `GL::ViewState` of its last render, which objects read while drawing. A view renders
	/// into the framebuffer bound when `render` is called; the widget that shows it owns that framebuffer.
	class GlView
	{
	public:
		GlView();
		virtual ~GlView();
		GlView(const GlView&) = delete;
		GlView& operator=(const GlView&) = delete;

		/// Draws the view into the bound framebuffer over its whole size; false when it drew nothing
		/// (zero size, no context).
		virtual bool render();
		/// 0 slice view, 1 volume view; other kinds of views give their own numbers.
		virtual int type() const = 0;
		virtual std::string typeName() const = 0;
		/// The camera: for a volume view the camera-to-world transform, for a slice view the slice pose.
		virtual void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }
		virtual Eigen::Matrix4d matrix() const { return m_matrix; }
		/// The size in pixels the next render fills.
		virtual void resize(int width, int height);
		/// The order-independent transparency of the view; none in this host.
		virtual void* orderIndependentTransparency() const { return nullptr; }

		int width() const { return m_width; }
		int height() const { return m_height; }
		/// Device pixels per widget pixel, and the view's zoom (1 shows the whole scene).
		double pixelScale() const { return m_pixelScale; }
		double zoom() const { return m_zoom; }
		void setScaleFactors(double pixelScale, double zoom);

		/// Adds an object (once; a second add changes nothing) and removes it (absent: nothing happens).
		void addObject(GlObject* object);
		void removeObject(GlObject* object);
		bool hasObject(const GlObject* object) const;
		const std::vector<GlObject*>& objects() const { return m_objects; }

		/// The view state of the current or last render; objects draw with it.
		GL::ViewState& viewState() const { return m_viewState; }
		void setViewState(const GL::ViewState& state) const { m_viewState = state; }

		/// Draws a primitive (GL mode: 0 points, 1 lines, 3 line strip, 4 triangles) with the colour
		/// program and the current view state, the points transformed by `model` first; one colour or
		/// one per point. Blends with source alpha; the GL state is restored afterwards.
		void drawColoured(unsigned primitive, const std::vector<Eigen::Vector3d>& points,
			const std::vector<Eigen::Vector4f>& colours, const Eigen::Matrix4d& model = Eigen::Matrix4d::Identity(),
			float pointSize = 1.0f) const;
		/// The slice renderer of this view (made on first use).
		GlSliceRendererImage& sliceRenderer() const;

		/// The scene as the view holds it, in adding order, with the vertices each object drew in the last render.
		std::vector<SceneEntry> sceneRecord() const;
		/// The objects drawn by the last render, in drawing order.
		const std::vector<const GlObject*>& lastDrawOrder() const { return m_drawOrder; }

	protected:
		/// Sets the view state for the current size; the base keeps it.
		virtual void prepareViewState() = 0;
		/// Draws what the view shows beneath its objects (images of a slice view).
		virtual void drawContents() {}
		/// Draws the visible objects, stably sorted by rendering order.
		void drawObjects();

		Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
		int m_width = 0;
		int m_height = 0;
		double m_pixelScale = 1.0;
		double m_zoom = 1.0;

	private:
		std::vector<GlObject*> m_objects;
		mutable GL::ViewState m_viewState;
		mutable std::unique_ptr<GL::VertexBuffer> m_buffer;
		mutable std::unique_ptr<GlSliceRendererImage> m_sliceRenderer;
		mutable const GlObject* m_drawing = nullptr;
		mutable std::vector<std::pair<const GlObject*, int>> m_drawnVertices;
		std::vector<const GlObject*> m_drawOrder;
	};

	/// A plane section through world space: the pose maps slice coordinates (x, y in the plane, z along
	/// its normal) to world coordinates; sizes are the half width and half height in the plane (mm).
	struct Slice
	{
		Slice() = default;
		Slice(const Eigen::Matrix4d& pose, const Eigen::Vector2d& sizes)
			: pose(pose)
			, sizes(sizes)
		{
		}
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		Eigen::Vector2d sizes = Eigen::Vector2d(100.0, 100.0);
	};

	/// The slice of a slice view and the images it shows, each with its 2-D display options.
	class GlSlice
	{
	public:
		using DataList = std::vector<std::pair<const Data*, const DisplayOptions2d*>>;
		virtual ~GlSlice() = default;

		const DataList& data() const { return m_data; }
		/// Replaces the whole list.
		virtual void setData(const DataList& data) { m_data = data; }
		/// True when the slice shows a section through a volume (a 3-D image): it then belongs to the views
		/// of a volume and takes no projection frames. False for a view of 2-D frames.
		virtual bool showsVolumeSlice() const { return m_volumeSlice; }
		void setShowsVolumeSlice(bool on) { m_volumeSlice = on; }

		Slice& slice() { return m_slice; }
		const Slice& slice() const { return m_slice; }

	private:
		DataList m_data;
		Slice m_slice;
		bool m_volumeSlice = false;
	};

	/// A 2-D view: an orthographic look at its slice (from the side of the slice's +z looking down −z),
	/// the images of the slice's list drawn in list order, then the objects. Type 0.
	class GlSliceView : public GlView
	{
	public:
		GlSliceView();
		~GlSliceView() override;
		int type() const override { return 0; }
		std::string typeName() const override { return "SliceView"; }
		void setMatrix(const Eigen::Matrix4d& matrix) override { m_slice.slice().pose = matrix; }
		Eigen::Matrix4d matrix() const override { return m_slice.slice().pose; }

		GlSlice& slice() { return m_slice; }
		const GlSlice& slice() const { return m_slice; }
		/// Mirrors the view left-right and/or top-bottom.
		void setFlip(bool horizontal, bool vertical);
		std::pair<bool, bool> flip() const { return {m_flipX, m_flipY}; }
		/// Which frame of a multi-frame set is shown (-1: the set's focus).
		void setFrame(int frame) { m_frame = frame; }
		int frame() const { return m_frame; }

	protected:
		void prepareViewState() override;
		void drawContents() override;

	private:
		GlSlice m_slice;
		bool m_flipX = false;
		bool m_flipY = false;
		int m_frame = -1;
	};

	/// A 3-D view: a perspective camera (vertical field of view of 30°) whose placement is the view
	/// matrix (camera to world; the camera looks down its −z). Type 1.
	class GlVolumeView : public GlView
	{
	public:
		GlVolumeView();
		int type() const override { return 1; }
		std::string typeName() const override { return "VolumeView"; }
		/// Places the camera so that the box fills the view, looking along `direction` (world) with `up`.
		void lookAt(const Geometry::AlignedBox& box, const Eigen::Vector3d& direction = Eigen::Vector3d(-1, -0.6, -0.8),
			const Eigen::Vector3d& up = Eigen::Vector3d(0, 0, 1));
		/// The bounds of the visible objects.
		Geometry::AlignedBox sceneBounds() const;

	protected:
		void prepareViewState() override;
		double m_near = 1.0;
		double m_far = 10000.0;
	};

	/// A colour texture with a depth buffer that a view renders into, read back as RGBA rows (top row first).
	class GlRenderTarget
	{
	public:
		GlRenderTarget();
		~GlRenderTarget();
		GlRenderTarget(const GlRenderTarget&) = delete;
		GlRenderTarget& operator=(const GlRenderTarget&) = delete;

		/// Clears with the colour and renders the view at the size; the previous framebuffer binding,
		/// viewport and clear colour are restored. A zero size renders nothing and allocates nothing.
		bool render(GlView& view, int width, int height, const Eigen::Vector4f& background);
		/// The pixels of the last render, 4 bytes each, top row first (empty before any).
		const std::vector<std::uint8_t>& pixels() const { return m_pixels; }
		int width() const { return m_width; }
		int height() const { return m_height; }
		/// True once a framebuffer exists (a zero-size render makes none).
		bool allocated() const { return m_fbo != 0; }

	private:
		void release();
		unsigned m_fbo = 0;
		unsigned m_colour = 0;
		unsigned m_depth = 0;
		int m_width = 0;
		int m_height = 0;
		std::vector<std::uint8_t> m_pixels;
	};
}
