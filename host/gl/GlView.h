#pragma once

#include "host/gl/ViewState.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class GlObject;
	class GlSliceRendererImage;

	namespace GL
	{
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
		/// Sets the view state for the current size and camera without drawing (mouse handling reads it
		/// between renders); nothing at zero size.
		void updateViewState()
		{
			if (m_width > 0 && m_height > 0)
				prepareViewState();
		}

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
}
