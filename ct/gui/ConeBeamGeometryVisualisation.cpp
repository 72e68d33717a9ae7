/*
 * Draws the cone-beam geometry of a projection set, or of a bare legacy geometry, as coloured
 * lines, source points and textured detector images in a GL view. On a draw, the current options
 * are gathered into one settings value, then frame by frame a matrix and detector size are
 * derived, visibility is decided by the mode, and an outline is built whose strips also place the
 * image. Images are rendered inside that frame loop, while the lines and source points of the
 * frames are collected and drawn together after it. The bounding box repeats the same settings,
 * visibility and matrix steps without touching GL.
 */
#include "ct/gui/ConeBeamGeometryVisualisation.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/gui/HostDisplayValues.h"
#include "host/core/Log.h"
#include "host/gl/Blending.h"
#include "host/gl/FixedFunctionPipeline.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlSlice.h"
#include "host/gl/GlSliceRendererImage.h"
#include "host/gl/GlView.h"
#include "host/gl/VertexBuffer.h"
#include "host/gl/ViewState.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/PointCloud.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <array>
#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kConeBeamGeometryVisualisationCategory = "CT.ConeBeamDisplay.Controller";
		const Eigen::Vector3f kConeBeamGeometryVisualisationYellow(1.f, 1.f, 0.f);
		const Eigen::Vector3f kDetector(0.5f, 1.f, 1.f);
		const Eigen::Vector3f kFocused(1.f, 1.f, 1.f);

		bool hasNaN(const Eigen::Matrix4d& m) { return m.hasNaN(); }

		Eigen::Vector3d dehomogenise(const Eigen::Vector4d& v) { return v.head<3>() / v.w(); }
	}

	// A snapshot taken anew for each draw or bounds call. When valid, the matrices come from
	// legacy if it is set and from frames otherwise; a bare geometry always fills legacy, so a
	// null legacy implies that there is a set.
	struct ConeBeamGeometryVisualisation::RenderSettings
	{
		const ConeBeamGeometry* legacy = nullptr;
		std::vector<GeometryUtils::FullGeometryRepresentation> frames;
		bool fan = false;
		int numFrames = 0;
		double opacity = 1.0;
		bool source = true;
		int mode = ConeBeamDisplayOptions::Trajectory;
		bool valid = false;
	};

	// What one frame needs for drawing. A matrix holding NaN marks a frame without usable
	// geometry, which both draw and bounds skip.
	struct ConeBeamGeometryVisualisation::FrameGeometry
	{
		int index = 0;
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		bool focused = false;
		bool withData = false;
		double width = 0.0;
		double height = 0.0;
		/// Distance from the source to the detector plane along the viewing axis, for the outline of a
		/// geometry without projection data.
		double depth = 0.0;
	};

	// Each quad is one flat strip of the detector, its points ordered (k,0), (k,1), (k+1,0),
	// (k+1,1), so q[2] - q[0] runs along the width and q[1] - q[0] along the height. Vertices and
	// colours are parallel lists in which two successive entries form one line. If valid stays
	// false, draw passes over the frame.
	struct ConeBeamGeometryVisualisation::FrameOutline
	{
		std::vector<std::array<Eigen::Vector3d, 4>> quads;
		double height = 0.0;
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3f> colours;
		bool valid = false;
	};

	// Keeps a plain pointer, so the geometry must outlive this object. The frame count given here
	// is the one used on later draws, whereas for a set renderSettings reads the size again each
	// time.
	ConeBeamGeometryVisualisation::ConeBeamGeometryVisualisation(ConeBeamGeometry& geometry, int numFrames)
		: m_legacy(&geometry)
		, m_numFrames(numFrames)
		, m_lineBuffer(std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW))
	{
		setFlags(HostDisplay::kPluginObjectFlags);
	}

	ConeBeamGeometryVisualisation::ConeBeamGeometryVisualisation(SharedImageSet& set)
		: m_set(&set)
		, m_numFrames(set.size())
		, m_lineBuffer(std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW))
	{
		setFlags(HostDisplay::kPluginObjectFlags);
	}

	ConeBeamGeometryVisualisation::~ConeBeamGeometryVisualisation()
	{
		// The point object was built on the raw pointer of the point cloud, so it goes first and
		// never refers to a destroyed cloud.
		m_sourcePointObject.reset();
		m_sourcePoints.reset();
		m_lineBuffer.reset();
		m_frameImages.clear();
		m_sliceRenderer.reset();
	}

	void ConeBeamGeometryVisualisation::setRenderMode(RenderMode3d mode)
	{
		// Without a set there are no images, selection or focus to choose by, so a mode other than
		// Off becomes Trajectory.
		if (!m_set && mode != ConeBeamDisplayOptions::Off)
			mode = ConeBeamDisplayOptions::Trajectory;
		// The set's options take precedence in renderSettings once they exist, so the mode must be
		// written there too; m_renderMode alone would have no effect on such a set.
		if (m_set)
			if (auto* options = m_set->components().get<ConeBeamDisplayOptions>())
				options->p_renderMode3d = mode;
		m_renderMode = mode;
	}

	// Both draw and bounds start here. Although const, it may add a display options component to
	// the set. The result stays invalid when the set has no cone-beam metadata or when there is
	// neither a set nor a geometry, and the callers then stop.
	ConeBeamGeometryVisualisation::RenderSettings ConeBeamGeometryVisualisation::renderSettings() const
	{
		RenderSettings s;
		if (m_set)
		{
			s.numFrames = m_set->size();
			const auto* metadata = m_set->components().get<ConeBeamMetadata>();
			if (!metadata)
			{
				LOG_ERROR(kConeBeamGeometryVisualisationCategory, "Missing ConeBeamMetadata data component");
				return s;
			}
			auto* options = m_set->components().get<ConeBeamDisplayOptions>();
			if (options)
				s.mode = options->p_renderMode3d;
			else
			{
				// A set gets its options on its first draw; that draw still uses the visualisation's mode.
				options = m_set->components().add(std::make_unique<ConeBeamDisplayOptions>(*m_set));
				s.mode = m_renderMode;
			}
			s.source = options->p_renderSource;
			s.opacity = options->p_sliceOpacity;
			if (metadata->usingLegacyGeometry())
			{
				s.legacy = &metadata->geometry();
				s.fan = s.legacy->m_useFanBeam;
			}
			else
			{
				s.frames = GeometryUtils::perFrameGeometry(*m_set);
				const auto* detector = DetectorPropertiesDataComponent::get(*m_set);
				s.fan = detector && detector->p_curvature == DetectorPropertiesDataComponent::FANFLAT;
			}
			s.valid = true;
			return s;
		}
		if (m_legacy)
		{
			s.legacy = m_legacy;
			s.numFrames = m_numFrames;
			s.source = m_renderSource;
			s.mode = m_renderMode;
			s.valid = true;
		}
		return s;
	}

	ConeBeamGeometryVisualisation::FrameGeometry ConeBeamGeometryVisualisation::frameGeometry(
		const RenderSettings& s, int i) const
	{
		FrameGeometry g;
		g.index = i;
		g.withData = m_set != nullptr;
		if (s.legacy)
		{
			g.matrix = s.legacy->matrix(i, s.numFrames);
			g.width = s.legacy->m_pars[ConeBeamGeometry::DetSizeX];
			g.height = s.legacy->m_pars[ConeBeamGeometry::DetSizeY];
			// The detector sits at the source-detector distance; the detector width stands in only when
			// that distance is not set, so that the outline still has a size.
			const double sdd = s.legacy->m_pars[ConeBeamGeometry::SourceDetDistance];
			g.depth = std::isfinite(sdd) && sdd > 0.0 ? sdd : g.width;
		}
		else
		{
			// A set can hold more frames than there are geometries; the surplus frames get a NaN
			// matrix and are left out instead of being drawn at the identity pose.
			if (i < int(s.frames.size()))
				g.matrix = GeometryUtils::matrixGlToImage(s.frames[size_t(i)]);
			else
				g.matrix.setConstant(std::nan(""));
			if (const SharedImage* image = m_set->get(i))
			{
				const Eigen::Vector3d extent = image->extent();
				g.width = extent.x();
				g.height = extent.y();
			}
			g.depth = g.width;
		}
		g.focused = m_set && i == m_set->focus();
		if (s.fan && !hasNaN(g.matrix))
		{
			// For a fan beam the stored width is replaced by the world distance between the two
			// points that the inverse matrix gives for first coordinates 1 and -1. The NaN check
			// comes first because inverting such a matrix yields nothing usable. The depth keeps
			// its earlier value.
			const Eigen::Matrix4d inverse = g.matrix.inverse();
			const Eigen::Vector3d a = dehomogenise(inverse * Eigen::Vector4d(1, 0, 1, 1));
			const Eigen::Vector3d b = dehomogenise(inverse * Eigen::Vector4d(-1, 0, 1, 1));
			g.width = (a - b).norm();
		}
		return g;
	}

	Eigen::Vector3d ConeBeamGeometryVisualisation::sourcePosition(const FrameGeometry& g) const
	{
		if (m_set)
		{
			const auto rays = Utils::backproject(*m_set, g.index, {Eigen::Vector2d(0, 0)}, ImageMath::CoordinateType::Texture);
			return rays.empty() ? Eigen::Vector3d::Zero() : rays.front().start();
		}
		// The third column of the inverse is the world point that the matrix maps to (0, 0, 1, 0).
		// Its x, y and w all vanish there, which holds for the centre of projection, so dividing
		// by the last component gives the source.
		const Eigen::Vector4d c = g.matrix.inverse().col(2);
		return c.head<3>() / c.w();
	}

	// Decides whether a frame gets an outline, and thereby whether it can get an image. Without a
	// set the focus counts as 0, so Outline would show frame 0 and the other modes show all
	// frames.
	bool ConeBeamGeometryVisualisation::frameVisible(const RenderSettings& s, int i) const
	{
		const int focus = m_set ? m_set->focus() : 0;
		const Selection selection = m_set ? m_set->selection() : Selection();
		switch (s.mode)
		{
		case ConeBeamDisplayOptions::Outline:
			return i == focus;
		case ConeBeamDisplayOptions::Trajectory:
		case ConeBeamDisplayOptions::Selection:
			return !m_set || selection.isNone() || selection.isSelected(i, Selection::EmptyIsNone);
		case ConeBeamDisplayOptions::Image:
			if (!m_set)
				return true;
			if (!selection.isNone())
				return selection.isSelected(i, Selection::EmptyIsNone);
			// The set's focus, which reads a focus never set (a freshly loaded set) as frame 0; the
			// selection's own focus would be -1 there and hide every frame.
			return i == focus;
		default:
			return true;
		}
	}

	// Draw asks this only for frames that passed frameVisible, so an image needs both answers to
	// be true. In Selection mode an empty selection is read as the focus here but lets all
	// outlines through there, so all frames are outlined and one carries its image.
	bool ConeBeamGeometryVisualisation::frameImageShown(const RenderSettings& s, int i) const
	{
		if (!m_set)
			return false;
		switch (s.mode)
		{
		case ConeBeamDisplayOptions::Everything:
		case ConeBeamDisplayOptions::Images:
			return true;
		case ConeBeamDisplayOptions::Image:
			return i == m_set->focus();
		case ConeBeamDisplayOptions::Selection:
			return m_set->selection().isSelected(i, Selection::EmptyIsFocus);
		default:
			return false;
		}
	}

	ConeBeamGeometryVisualisation::FrameOutline ConeBeamGeometryVisualisation::frameOutline(
		const RenderSettings& s, const FrameGeometry& g) const
	{
		FrameOutline o;
		Eigen::Vector3d source, source2;
		std::array<Eigen::Vector3d, 4> corners; // (0,0), (0,1), (1,1), (1,0)
		if (m_set)
		{
			const auto* detector = DetectorPropertiesDataComponent::get(*m_set);
			// A cylindrical detector is approximated by 8 flat strips, any other by one. The loop
			// below adds a lower and an upper point at each of the n + 1 strip borders, giving 4
			// points for a flat detector and 18 for a cylindrical one.
			const int n = detector && detector->p_curvature == DetectorPropertiesDataComponent::CYLINDRICAL ? 8 : 1;
			std::vector<Eigen::Vector2d> points;
			for (int k = 0; k <= n; ++k)
			{
				points.emplace_back(double(k) / n, 0.0);
				points.emplace_back(double(k) / n, 1.0);
			}
			const auto rays = Utils::backproject(*m_set, g.index, points, ImageMath::CoordinateType::Texture);
			if (rays.size() != points.size())
				return o;
			// Even indices lie on the edge with second coordinate 0, odd ones on the edge with 1.
			// With n = 8 the far corners are therefore rays 17 and 16, with n = 1 rays 3 and 2.
			// The size check above keeps these indices in range.
			corners = {rays[0].end(), rays[1].end(), rays[size_t(2 * n + 1)].end(), rays[size_t(2 * n)].end()};
			for (int k = 0; k < n; ++k)
				o.quads.push_back({rays[size_t(2 * k)].end(), rays[size_t(2 * k + 1)].end(), rays[size_t(2 * k + 2)].end(),
					rays[size_t(2 * k + 3)].end()});
			source = rays[0].start();
			source2 = rays[1].start();
			o.height = (corners[0] - corners[1]).norm();
		}
		else
		{
			if (g.width == 0.0)
				return o;
			const Eigen::Vector2d p[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
			for (int k = 0; k < 4; ++k)
				if (!ProjectiveGeometry::reproject(g.matrix, p[k], g.depth, source, corners[size_t(k)]))
					return o;
			source2 = source;
			// The corners go round the detector, but a quad expects lower and upper points in
			// pairs, hence 3 before 2.
			o.quads.push_back({corners[0], corners[1], corners[3], corners[2]});
			o.height = g.height;
		}
		const Eigen::Vector3f detectorColour = g.focused ? kFocused : kDetector;
		auto line = [&](const Eigen::Vector3d& a, const Eigen::Vector3f& ca, const Eigen::Vector3d& b,
						const Eigen::Vector3f& cb) {
			o.vertices.push_back(a);
			o.colours.push_back(ca);
			o.vertices.push_back(b);
			o.colours.push_back(cb);
		};
		line(corners[0], detectorColour, corners[1], detectorColour);
		line(corners[2], detectorColour, corners[3], detectorColour);
		if (!s.fan)
		{
			// The differing end colours make each ray fade from yellow at the source to the
			// detector colour at the corner.
			for (const Eigen::Vector3d& c : corners)
				line(source, kConeBeamGeometryVisualisationYellow, c, detectorColour);
		}
		else
		{
			// In a fan beam the rays of the two height edges can start at different points, so the
			// source is drawn as a line, and each end is joined only to the two corners of its own
			// edge.
			line(source, kConeBeamGeometryVisualisationYellow, source2, kConeBeamGeometryVisualisationYellow);
			line(source, kConeBeamGeometryVisualisationYellow, corners[0], detectorColour);
			line(source, kConeBeamGeometryVisualisationYellow, corners[3], detectorColour);
			line(source2, kConeBeamGeometryVisualisationYellow, corners[1], detectorColour);
			line(source2, kConeBeamGeometryVisualisationYellow, corners[2], detectorColour);
		}
		// Adds the lower and upper border of each strip. Together with the two side edges drawn
		// above this closes the detector's outline, following the curve strip by strip when there
		// are several.
		for (const auto& q : o.quads)
		{
			line(q[0], detectorColour, q[2], detectorColour);
			line(q[1], detectorColour, q[3], detectorColour);
		}
		o.valid = true;
		return o;
	}

	// Renders the frame's image strip by strip onto the outline's quads. It relies on m_set and
	// m_sliceRenderer being present, which draw ensures before calling it. The opacity is set on a
	// local options object.
	void ConeBeamGeometryVisualisation::drawFrameImage(const GlView& view, const SharedImageSet& frame, double opacity,
		const FrameGeometry& g, const FrameOutline& outline)
	{
		if (g.width == 0.0 || frame.size() == 0 || outline.quads.empty())
			return;
		DisplayOptions2d options(LazyInstantiatedDataComponent<DisplayOptions2d>::get(*m_set));
		options.setAlpha(opacity);
		const Eigen::Vector3d extent = frame.get(0)->extent();
		const double Ex = extent.x(), Ey = extent.y();
		const int n = int(outline.quads.size());
		const double H = outline.height;
		const GL::ViewState saved = view.viewState();
		// Pushes the filled image back in depth so that the outline, which lies in the same plane,
		// is not hidden by it. Draw puts the caller's offset state back at the end.
		glEnable(GL_POLYGON_OFFSET_FILL);
		glPolygonOffset(4.f, 4.f);
		for (int i = 0; i < n; ++i)
		{
			const auto& q = outline.quads[size_t(i)];
			const Eigen::Vector3d gU = q[2] - q[0];
			// A strip without width has no direction to normalise, so it is skipped before the
			// view state is changed.
			const double tU = gU.norm();
			if (tU == 0.0)
				continue;
			Eigen::Vector3d heightAxis = q[1] - q[0];
			if (heightAxis.norm() > 0.0)
				heightAxis.normalize();
			const Eigen::Vector3d mean = (q[0] + q[1] + q[2] + q[3]) / 4.0;
			// C is the centre of a flat plane n strips wide, placed so that its part number i
			// falls on this quad. It simplifies to mean + gU * (n / 2 - i - 0.5): for n = 8 and i
			// = 0 the centre lies 3.5 strips beyond the quad, for n = 1 it is the quad's own
			// centre.
			const Eigen::Vector3d C = gU / tU * (0.5 - double(i) / n) * tU * n + (mean - gU / 2.0);
			Eigen::Matrix4d model = Eigen::Matrix4d::Identity();
			// Scales the image so that its full width Ex spans n strips and its height Ey spans
			// the outline's height. The slice lies in the local plane z = 0, so the third column
			// does not move it.
			model.block<3, 1>(0, 0) = gU / tU * (tU * n / Ex);
			model.block<3, 1>(0, 1) = heightAxis * (H / Ey);
			model.block<3, 1>(0, 2) = C.norm() > 0.0 ? Eigen::Vector3d(C.normalized()) : C;
			model.block<3, 1>(0, 3) = C;
			const GL::ViewState state(saved.projection(), saved.modelView() * model, saved.viewport());
			view.setViewState(state);
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			// Selects the matching part of the image. For n = 8 and i = 0 this is -0.4375 * Ex,
			// which the model matrix scales to -3.5 strips, cancelling the shift in C so that the
			// part lands on its quad.
			pose(0, 3) = ((i + 0.5) / n - 0.5) * Ex;
			const Slice slice(pose, Eigen::Vector2d(0.5 * Ex / n, 0.5 * Ey));
			m_sliceRenderer->render(view.viewState(), slice, frame, options, false);
			view.setViewState(saved);
		}
		glDisable(GL_POLYGON_OFFSET_FILL);
	}

	void ConeBeamGeometryVisualisation::draw(const GlView& view)
	{
		m_record = DrawRecord();
		const RenderSettings s = renderSettings();
		// Leaving here is harmless for the GL state because nothing has been changed yet. Past
		// this point the loop only uses continue, so the restoring code at the end is reached.
		if (!s.valid)
			return;
		m_record.mode = s.mode;

		// Whatever the path, the depth test, blending and polygon offset are left as found.
		const bool hadDepth = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
		const bool hadOffset = glIsEnabled(GL_POLYGON_OFFSET_FILL) == GL_TRUE;
		GLfloat offsetFactor = 0.f, offsetUnits = 0.f;
		glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &offsetFactor);
		glGetFloatv(GL_POLYGON_OFFSET_UNITS, &offsetUnits);
		glEnable(GL_DEPTH_TEST);

		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3f> colours;
		std::vector<Eigen::Vector3d> sources;
		// Only a starting capacity: a flat cone-beam frame adds 16 vertices, while one with eight
		// strips adds 44 and makes the vectors grow.
		vertices.reserve(size_t(28 * s.numFrames));
		colours.reserve(size_t(28 * s.numFrames));
		sources.reserve(size_t(s.numFrames));
		for (int i = 0; i < s.numFrames; ++i)
		{
			const FrameGeometry g = frameGeometry(s, i);
			if (hasNaN(g.matrix))
				continue;
			// Collected before the visibility test, so the source points cover all frames with a
			// usable matrix, including those whose outline is not shown.
			if (s.source)
				sources.push_back(sourcePosition(g));
			if (s.mode == ConeBeamDisplayOptions::Off || !frameVisible(s, i))
				continue;
			const bool image = frameImageShown(s, i);
			const FrameOutline outline = frameOutline(s, g);
			if (!outline.valid)
				continue;
			m_record.outlinedFrames.push_back(i);
			vertices.insert(vertices.end(), outline.vertices.begin(), outline.vertices.end());
			colours.insert(colours.end(), outline.colours.begin(), outline.colours.end());
			if (image)
			{
				if (!m_sliceRenderer)
					m_sliceRenderer = std::make_unique<GlSliceRendererImage>(false);
				m_sliceRenderer->setIgnoreMatrix(true);
				const std::shared_ptr<SharedImage> shared = m_set->getShared(i);
				if (!shared)
				{
					LOG_ERROR(kConeBeamGeometryVisualisationCategory, "Data for GlProjectionAnnotation is nullptr");
					continue;
				}
				// Cached by image address, not by frame index, so the wrapping set is built once
				// per image and reused on later draws.
				auto& cached = m_frameImages[shared.get()];
				if (!cached)
					cached = std::make_unique<SharedImageSet>(shared);
				if (cached->size() == 0)
				{
					LOG_ERROR(kConeBeamGeometryVisualisationCategory, "Missing data for GlProjectionAnnotation");
					continue;
				}
				drawFrameImage(view, *cached, s.opacity, g, outline);
				m_record.imageFrames.push_back(i);
			}
		}

		if (!vertices.empty())
		{
			// In Images mode the outlines were still needed to place the images, but their lines
			// are not drawn.
			if (s.mode != ConeBeamDisplayOptions::Off && s.mode != ConeBeamDisplayOptions::Images)
			{
				if (!m_lineBuffer)
					m_lineBuffer = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
				GL::Blending blending(HostDisplay::kBlendingTransparency);
				std::vector<double> position;
				std::vector<float> colour;
				position.reserve(vertices.size() * 3);
				colour.reserve(colours.size() * 3);
				for (const auto& v : vertices)
					position.insert(position.end(), {v.x(), v.y(), v.z()});
				for (const auto& c : colours)
					colour.insert(colour.end(), {c.x(), c.y(), c.z()});
				m_lineBuffer->setAttribute(0, position, 3);
				m_lineBuffer->setAttribute(1, std::vector<float>(), 1);
				m_lineBuffer->setAttribute(2, colour, 3);
				if (GL::FixedFunctionPipeline::enable(view.viewState(), HostDisplay::kShaderPerVertexColour,
						HostDisplay::isVolumeView(view) ? view.orderIndependentTransparency() : nullptr))
				{
					m_lineBuffer->draw(GL_LINES);
					GL::FixedFunctionPipeline::disable();
				}
				blending.end();
				m_record.lineVertices = vertices;
				m_record.lineColours = colours;
			}
			// Both the settings and the member switch must allow the source points. A fan beam has
			// none, since its source already appears as a line in the outline.
			if (s.source && !s.fan && m_renderSource)
			{
				if (!m_sourcePoints)
					m_sourcePoints = std::make_unique<PointCloud>(sources, "");
				else
					m_sourcePoints->setPoints(sources);
				if (!m_sourcePointObject)
					m_sourcePointObject = std::make_unique<GlPointCloud>(m_sourcePoints.get(), false);
				m_sourcePointObject->setPointSize(5.f);
				m_sourcePointObject->draw(view);
				m_record.sourcePoints = int(sources.size());
			}
		}

		if (!hadDepth)
			glDisable(GL_DEPTH_TEST);
		if (hadOffset)
			glEnable(GL_POLYGON_OFFSET_FILL);
		else
			glDisable(GL_POLYGON_OFFSET_FILL);
		glPolygonOffset(offsetFactor, offsetUnits);
	}

	// Extends the box by the detector corners and the source of the frames concerned. If no frame
	// contributes, the box is returned as constructed.
	Geometry::AlignedBox ConeBeamGeometryVisualisation::bounds() const
	{
		Geometry::AlignedBox box;
		const RenderSettings s = renderSettings();
		if (!s.valid)
			return box;
		const std::vector<Eigen::Vector2d> corners = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
		for (int i = 0; i < s.numFrames; ++i)
		{
			// In Off mode no frame is filtered out, so the box covers the whole geometry even
			// though draw outlines nothing.
			if (s.mode != ConeBeamDisplayOptions::Off && !frameVisible(s, i))
				continue;
			const FrameGeometry g = frameGeometry(s, i);
			// A broken frame must not make the whole box infinite.
			if (hasNaN(g.matrix))
				continue;
			if (m_set)
			{
				const auto rays = Utils::backproject(*m_set, i, corners, ImageMath::CoordinateType::Texture);
				for (const auto& ray : rays)
					box.extend(ray.end());
				if (!rays.empty())
					box.extend(rays.front().start());
			}
			else
			{
				Eigen::Vector3d source, corner;
				for (const auto& p : corners)
					if (ProjectiveGeometry::reproject(g.matrix, p, g.depth, source, corner))
					{
						box.extend(corner);
						box.extend(source);
					}
			}
		}
		return box;
	}
}
