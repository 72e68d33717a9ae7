#include "host/gl/GlView.h"

#include "host/gl/Blending.h"
#include "host/gl/FixedFunctionPipeline.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlObject.h"
#include "host/gl/GlSliceRendererImage.h"
#include "host/gl/Program.h"
#include "host/gl/StateGuard.h"
#include "host/gl/VertexBuffer.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	// ---- GlObject and its factory -------------------------------------------------------------------

	GlObject::GlObject() = default;
	GlObject::~GlObject() = default;

	std::pair<Eigen::Vector3d, double> GlObject::boundsSpherical() const
	{
		const Geometry::AlignedBox box = bounds();
		if (box.isEmpty())
			return {Eigen::Vector3d::Zero(), 0.0};
		return {box.center(), box.extent().norm() / 2.0};
	}

	GlObjectFactory& GlObjectFactory::get()
	{
		static GlObjectFactory factory;
		return factory;
	}

	void GlObjectFactory::registerType(const std::string& typeName, Creator creator)
	{
		m_creators[typeName] = std::move(creator);
	}

	bool GlObjectFactory::unregisterType(const std::string& typeName) { return m_creators.erase(typeName) > 0; }

	std::vector<std::string> GlObjectFactory::typeNames() const
	{
		std::vector<std::string> names;
		for (const auto& entry : m_creators)
			names.push_back(entry.first);
		return names;
	}

	std::unique_ptr<GlObject> GlObjectFactory::create(const std::string& typeName, const std::vector<Data*>& data) const
	{
		const auto it = m_creators.find(typeName);
		if (it == m_creators.end() || !it->second)
			return nullptr;
		return it->second(data);
	}

	// ---- GlView -------------------------------------------------------------------------------------

	GlView::GlView() = default;
	GlView::~GlView() = default;

	void GlView::resize(int width, int height)
	{
		m_width = std::max(0, width);
		m_height = std::max(0, height);
	}

	void GlView::setScaleFactors(double pixelScale, double zoom)
	{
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
		m_drawOrder.clear();
		m_drawnVertices.clear();
		if (m_width <= 0 || m_height <= 0 || !GL::hasCurrentContext())
			return false;
		GL::StateGuard guard(GL::StateGuard::Depth | GL::StateGuard::Raster | GL::StateGuard::Output);
		prepareViewState();
		const Eigen::Vector4i& vp = m_viewState.viewport();
		glViewport(vp[0], vp[1], vp[2], vp[3]);
		drawContents();
		drawObjects();
		return true;
	}

	void GlView::drawObjects()
	{
		std::vector<GlObject*> sorted = m_objects;
		std::stable_sort(sorted.begin(), sorted.end(),
			[](const GlObject* a, const GlObject* b) { return a->renderingOrder() < b->renderingOrder(); });
		for (GlObject* object : sorted)
		{
			if (!object->visible())
				continue;
			m_drawOrder.push_back(object);
			m_drawing = object;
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
			const Eigen::Vector4d w = model * p.homogeneous();
			position.insert(position.end(), {w.x() / w.w(), w.y() / w.w(), w.z() / w.w()});
		}
		std::vector<float> colour;
		colour.reserve(points.size() * 4);
		for (size_t i = 0; i < points.size(); ++i)
		{
			const Eigen::Vector4f& c = colours.size() == points.size() ? colours[i] : colours.front();
			colour.insert(colour.end(), {c[0], c[1], c[2], c[3]});
		}
		m_buffer->setAttribute(0, position, 3);
		m_buffer->setAttribute(1, std::vector<float>{}, 1);
		m_buffer->setAttribute(2, colour, 4);
		GL::Blending blending(1);
		GLfloat previousPointSize = 1.0f;
		glGetFloatv(GL_POINT_SIZE, &previousPointSize);
		glPointSize(pointSize * float(m_pixelScale));
		if (GL::FixedFunctionPipeline::enable(m_viewState, 1, orderIndependentTransparency()))
		{
			m_buffer->draw(primitive);
			GL::FixedFunctionPipeline::disable();
		}
		glPointSize(previousPointSize);
	}

	GlSliceRendererImage& GlView::sliceRenderer() const
	{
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
			for (const auto& e : m_drawnVertices)
				if (e.first == object)
					entry.vertices = e.second;
			record.push_back(std::move(entry));
		}
		return record;
	}

	// ---- GlSliceView --------------------------------------------------------------------------------

	GlSliceView::GlSliceView() = default;
	GlSliceView::~GlSliceView() = default;

	void GlSliceView::setFlip(bool horizontal, bool vertical)
	{
		m_flipX = horizontal;
		m_flipY = vertical;
	}

	void GlSliceView::prepareViewState()
	{
		const Slice& s = m_slice.slice();
		const double sx = std::max(s.sizes.x(), 1e-9), sy = std::max(s.sizes.y(), 1e-9);
		// Pixels per millimetre: the whole slice fits, centred.
		const double scale = std::min(m_width / (2.0 * sx), m_height / (2.0 * sy)) * m_zoom;
		const double hx = m_width / (2.0 * scale), hy = m_height / (2.0 * scale);
		const double depth = 1e5;
		// Slice y runs down the screen, as image rows do; flipping mirrors either axis.
		const double left = m_flipX ? hx : -hx, right = -left;
		const double top = m_flipY ? hy : -hy, bottom = -top;
		Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
		projection(0, 0) = 2.0 / (right - left);
		projection(1, 1) = 2.0 / (top - bottom);
		projection(2, 2) = -1.0 / depth;
		projection(0, 3) = -(right + left) / (right - left);
		projection(1, 3) = -(top + bottom) / (top - bottom);
		setViewState(GL::ViewState(projection, s.pose.inverse(), Eigen::Vector4i(0, 0, m_width, m_height)));
	}

	void GlSliceView::drawContents()
	{
		for (const auto& [data, options] : m_slice.data())
		{
			const auto* set = dynamic_cast<const SharedImageSet*>(data);
			if (!set || set->empty())
				continue;
			const DisplayOptions2d defaults;
			const int frame = m_frame < 0 ? set->focusIndex() : std::min(m_frame, set->size() - 1);
			sliceRenderer().renderFrame(viewState(), m_slice.slice(), *set, frame, options ? *options : defaults);
		}
	}

	// ---- GlVolumeView -------------------------------------------------------------------------------

	GlVolumeView::GlVolumeView()
	{
		lookAt(Geometry::AlignedBox(Eigen::Vector3d::Constant(-50.0), Eigen::Vector3d::Constant(50.0)));
	}

	void GlVolumeView::lookAt(const Geometry::AlignedBox& box, const Eigen::Vector3d& direction, const Eigen::Vector3d& up)
	{
		if (box.isEmpty() || direction.norm() == 0.0)
			return;
		const Eigen::Vector3d centre = box.center();
		const double radius = std::max(box.extent().norm() / 2.0, 1e-3);
		const double fov = M_PI / 6.0;
		const double distance = radius / std::sin(fov / 2.0) * 1.05;
		const Eigen::Vector3d z = -direction.normalized();
		Eigen::Vector3d x = up.cross(z);
		if (x.norm() < 1e-9)
			x = Eigen::Vector3d::UnitX().cross(z);
		x.normalize();
		const Eigen::Vector3d y = z.cross(x);
		Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
		camera.block<3, 1>(0, 0) = x;
		camera.block<3, 1>(0, 1) = y;
		camera.block<3, 1>(0, 2) = z;
		camera.block<3, 1>(0, 3) = centre + z * distance;
		m_matrix = camera;
		m_near = std::max(distance - 2.0 * radius, distance * 1e-3);
		m_far = distance + 2.0 * radius;
	}

	Geometry::AlignedBox GlVolumeView::sceneBounds() const
	{
		Geometry::AlignedBox box;
		for (const GlObject* object : objects())
			if (object->visible())
				box.extend(object->bounds());
		return box;
	}

	void GlVolumeView::prepareViewState()
	{
		const Eigen::Matrix4d projection =
			GL::createPerspective(M_PI / 6.0, double(m_width) / double(m_height), m_near, m_far);
		setViewState(GL::ViewState(projection, m_matrix.inverse(), Eigen::Vector4i(0, 0, m_width, m_height)));
	}

	// ---- GlRenderTarget -----------------------------------------------------------------------------

	GlRenderTarget::GlRenderTarget() = default;

	GlRenderTarget::~GlRenderTarget() { release(); }

	void GlRenderTarget::release()
	{
		if (GL::hasCurrentContext())
		{
			if (m_fbo)
				glDeleteFramebuffers(1, &m_fbo);
			if (m_colour)
				glDeleteTextures(1, &m_colour);
			if (m_depth)
				glDeleteRenderbuffers(1, &m_depth);
		}
		m_fbo = m_colour = m_depth = 0;
		m_width = m_height = 0;
	}

	bool GlRenderTarget::render(GlView& view, int width, int height, const Eigen::Vector4f& background)
	{
		if (width <= 0 || height <= 0 || !GL::hasCurrentContext())
			return false;
		if (width != m_width || height != m_height || !m_fbo)
		{
			release();
			GLint previousTexture = 0, previousRenderbuffer = 0;
			glGetIntegerv(GL_TEXTURE_BINDING_2D, &previousTexture);
			glGetIntegerv(GL_RENDERBUFFER_BINDING, &previousRenderbuffer);
			glGenTextures(1, &m_colour);
			glBindTexture(GL_TEXTURE_2D, m_colour);
			glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
			glBindTexture(GL_TEXTURE_2D, GLuint(previousTexture));
			glGenRenderbuffers(1, &m_depth);
			glBindRenderbuffer(GL_RENDERBUFFER, m_depth);
			glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
			glBindRenderbuffer(GL_RENDERBUFFER, GLuint(previousRenderbuffer));
			GL::StateGuard bindings(GL::StateGuard::Output);
			glGenFramebuffers(1, &m_fbo);
			glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
			glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_colour, 0);
			glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depth);
			const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
			if (!complete)
			{
				release();
				return false;
			}
			m_width = width;
			m_height = height;
		}
		GL::StateGuard guard(GL::StateGuard::Output | GL::StateGuard::Depth | GL::StateGuard::Raster);
		GLfloat previousClear[4] = {0, 0, 0, 0};
		glGetFloatv(GL_COLOR_CLEAR_VALUE, previousClear);
		glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
		glViewport(0, 0, width, height);
		glDisable(GL_SCISSOR_TEST);
		glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
		glDepthMask(GL_TRUE);
		glClearColor(background[0], background[1], background[2], background[3]);
		glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
		glClearColor(previousClear[0], previousClear[1], previousClear[2], previousClear[3]);
		view.resize(width, height);
		view.render();
		std::vector<std::uint8_t> rows(size_t(width) * size_t(height) * 4);
		GLint previousPack = 4;
		glGetIntegerv(GL_PACK_ALIGNMENT, &previousPack);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
		glPixelStorei(GL_PACK_ALIGNMENT, previousPack);
		// GL's first row is the bottom one.
		m_pixels.resize(rows.size());
		const size_t stride = size_t(width) * 4;
		for (int y = 0; y < height; ++y)
			std::copy_n(rows.data() + size_t(height - 1 - y) * stride, stride, m_pixels.data() + size_t(y) * stride);
		return true;
	}
}
