/*
 * Holds a scene's borrowed objects and draws them: render prepares the view state, then draws the
 * contents and over them the visible objects in rendering order. Objects draw back into the view
 * through drawColoured, which credits the vertices to the object whose turn it is. These counts
 * and the drawing order last until the next render, and sceneRecord reports the counts.
 */
#include "host/gl/GlView.h"

#include "host/gl/Blending.h"
#include "host/gl/FixedFunctionPipeline.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlObject.h"
#include "host/gl/GlSliceRendererImage.h"
#include "host/gl/StateGuard.h"
#include "host/gl/VertexBuffer.h"
#include "host/lib/GlContextQuery.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	GlView::GlView() = default;
	GlView::~GlView() = default;

	void GlView::resize(int width, int height)
	{
		m_width = std::max(0, width);
		m_height = std::max(0, height);
	}

	void GlView::setScaleFactors(double pixelScale, double zoom)
	{
		// Zero, negative, infinite and NaN factors are dropped and the old one stays.
		if (pixelScale > 0.0 && std::isfinite(pixelScale))
			m_pixelScale = pixelScale;
		if (zoom > 0.0 && std::isfinite(zoom))
			m_zoom = zoom;
	}

	void GlView::addObject(GlObject* object)
	{
		if (object && !hasObject(object))
			m_objects.push_back(object);
	}

	void GlView::removeObject(GlObject* object)
	{
		// The records of the last render hold the same borrowed pointers, so they are purged too;
		// otherwise they could outlive the object.
		m_objects.erase(std::remove(m_objects.begin(), m_objects.end(), object), m_objects.end());
		m_drawOrder.erase(std::remove(m_drawOrder.begin(), m_drawOrder.end(), object), m_drawOrder.end());
		m_drawnVertices.erase(std::remove_if(m_drawnVertices.begin(), m_drawnVertices.end(),
								  [object](const auto& e) { return e.first == object; }),
			m_drawnVertices.end());
	}

	bool GlView::hasObject(const GlObject* object) const
	{
		return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
	}

	bool GlView::render()
	{
		// Cleared before the early return, so a render that draws nothing leaves empty records and
		// not those of the one before.
		m_drawOrder.clear();
		m_drawnVertices.clear();
		if (m_width <= 0 || m_height <= 0 || !GL::hasCurrentContext())
			return false;
		GL::StateGuard guard(GL::StateGuard::Depth | GL::StateGuard::Raster | GL::StateGuard::Output);
		// Must come before the viewport is read, since it sets the state that holds it.
		prepareViewState();
		const Eigen::Vector4i& vp = m_viewState.viewport();
		glViewport(vp[0], vp[1], vp[2], vp[3]);
		drawContents();
		drawObjects();
		return true;
	}

	void GlView::drawObjects()
	{
		// Sorts a copy, because m_objects keeps the adding order that sceneRecord reports; the
		// stable sort keeps that order among equal ranks.
		std::vector<GlObject*> sorted = m_objects;
		std::stable_sort(sorted.begin(), sorted.end(),
			[](const GlObject* a, const GlObject* b) { return a->renderingOrder() < b->renderingOrder(); });
		for (GlObject* object : sorted)
		{
			if (!object->visible())
				continue;
			m_drawOrder.push_back(object);
			m_drawing = object;
			// drawColoured adds to this entry, so it must exist before the object draws.
			m_drawnVertices.emplace_back(object, 0);
			// Each object sees the view's state as the view set it, whatever the one before did.
			const GL::ViewState state = m_viewState;
			object->draw(*this);
			m_viewState = state;
			m_drawing = nullptr;
		}
	}

	void GlView::drawColoured(unsigned primitive, const std::vector<Eigen::Vector3d>& points,
		const std::vector<Eigen::Vector4f>& colours, const Eigen::Matrix4d& model, float pointSize) const
	{
		if (points.empty() || colours.empty())
			return;
		// Counted ahead of the context check, and only while drawObjects has an object in hand;
		// calls from elsewhere count for none.
		if (m_drawing)
			for (auto& e : m_drawnVertices)
				if (e.first == m_drawing)
					e.second += int(points.size());
		if (!GL::hasCurrentContext())
			return;
		if (!m_buffer)
			m_buffer = std::make_unique<GL::VertexBuffer>(GL_STREAM_DRAW);
		std::vector<double> position;
		position.reserve(points.size() * 3);
		for (const Eigen::Vector3d& p : points)
		{
			// Divides by w, so a projective model matrix works as well as an affine one.
			const Eigen::Vector4d w = model * p.homogeneous();
			position.insert(position.end(), {w.x() / w.w(), w.y() / w.w(), w.z() / w.w()});
		}
		std::vector<float> colour;
		colour.reserve(points.size() * 4);
		for (size_t i = 0; i < points.size(); ++i)
		{
			// Unless there is exactly one colour per point, the first colour serves for all.
			const Eigen::Vector4f& c = colours.size() == points.size() ? colours[i] : colours.front();
			colour.insert(colour.end(), {c[0], c[1], c[2], c[3]});
		}
		m_buffer->setAttribute(0, position, 3);
		m_buffer->setAttribute(1, std::vector<float>{}, 1);
		m_buffer->setAttribute(2, colour, 4);
		GL::Blending blending(1);
		GLfloat previousPointSize = 1.0f;
		glGetFloatv(GL_POINT_SIZE, &previousPointSize);
		// Converts widget pixels to device pixels: size 3 at pixel scale 2 is drawn as 6.
		glPointSize(pointSize * float(m_pixelScale));
		// When enabling fails nothing is drawn, but the point size is still put back below.
		if (GL::FixedFunctionPipeline::enable(m_viewState, 1, orderIndependentTransparency()))
		{
			m_buffer->draw(primitive);
			GL::FixedFunctionPipeline::disable();
		}
		glPointSize(previousPointSize);
	}

	GlSliceRendererImage& GlView::sliceRenderer() const
	{
		// Made on first use and kept, so its textures last between renders; false selects the
		// nearest pixel.
		if (!m_sliceRenderer)
			m_sliceRenderer = std::make_unique<GlSliceRendererImage>(false);
		return *m_sliceRenderer;
	}

	std::vector<SceneEntry> GlView::sceneRecord() const
	{
		std::vector<SceneEntry> record;
		for (const GlObject* object : m_objects)
		{
			SceneEntry entry;
			entry.typeName = object->typeName();
			entry.visible = object->visible();
			entry.colour = object->recordColour();
			entry.points = object->recordPoints();
			// An object that was hidden in the last render has no entry here and keeps 0 vertices.
			for (const auto& e : m_drawnVertices)
				if (e.first == object)
					entry.vertices = e.second;
			record.push_back(std::move(entry));
		}
		return record;
	}
}
