#include "ct/gui/GlProjectiveObject.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ProjectionUtils.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPointBasedAnnotation.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewState.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// The 2-D render mode of meshes drawn through a projection: their triangles' edges.
		constexpr int kMeshEdges2d = 4;
		/// Depth range of the camera rebuilt from a frame's projection (world units from the source).
		constexpr double kNear = 10.0;
		constexpr double kFar = 10000.0;

		/// A homogeneous point divided by its w.
		Eigen::Vector4d dehomogenised(const Eigen::Vector4d& v) { return v / v.w(); }

		Eigen::Matrix4d halfExtent(const Eigen::Vector3d& e)
		{
			return Eigen::Vector4d(e.x() / 2.0, e.y() / 2.0, e.z() / 2.0, 1.0).asDiagonal();
		}

		/// Installs a view state on the view for one draw of the wrapped object, with its viewport as the
		/// GL viewport; the view's own state and the GL viewport come back when the scope ends, whichever
		/// way it ends.
		class DrawScope
		{
		public:
			DrawScope(const GlView& view, const GL::ViewState& state)
				: m_view(view)
				, m_saved(view.viewState())
			{
				if (GL::hasCurrentContext())
				{
					glGetIntegerv(GL_VIEWPORT, m_glViewport.data());
					const Eigen::Vector4i& vp = state.viewport();
					glViewport(vp[0], vp[1], vp[2], vp[3]);
					m_viewportSet = true;
				}
				view.setViewState(state);
			}
			~DrawScope()
			{
				m_view.setViewState(m_saved);
				if (m_viewportSet)
					glViewport(m_glViewport[0], m_glViewport[1], m_glViewport[2], m_glViewport[3]);
			}
			DrawScope(const DrawScope&) = delete;
			DrawScope& operator=(const DrawScope&) = delete;

		private:
			const GlView& m_view;
			const GL::ViewState m_saved;
			Eigen::Vector4i m_glViewport = Eigen::Vector4i::Zero();
			bool m_viewportSet = false;
		};

		/// Puts the wrapped object into its 2-D drawing mode for the life of the scope: point clouds show
		/// in 2-D, meshes draw their edges, and every object knows it draws through a projection.
		class TwoDimensionalScope
		{
		public:
			explicit TwoDimensionalScope(GlObject& object)
				: m_object(object)
				, m_drawingIn2D(object.drawingIn2D())
			{
				if (auto* cloud = dynamic_cast<GlPointCloud*>(&object))
				{
					m_cloud = cloud;
					m_showIn2D = cloud->showIn2D();
					cloud->setShowIn2D(true);
				}
				if (auto* mesh = dynamic_cast<GlMesh*>(&object))
				{
					m_mesh = mesh;
					m_drawIn2D = mesh->drawIn2D();
					m_renderMode2d = mesh->renderMode2d();
					mesh->setDrawIn2D(true);
					mesh->setRenderMode2d(kMeshEdges2d);
				}
				object.setDrawingIn2D(true);
			}
			~TwoDimensionalScope()
			{
				m_object.setDrawingIn2D(m_drawingIn2D);
				if (m_cloud)
					m_cloud->setShowIn2D(m_showIn2D);
				if (m_mesh)
				{
					m_mesh->setDrawIn2D(m_drawIn2D);
					m_mesh->setRenderMode2d(m_renderMode2d);
				}
			}
			TwoDimensionalScope(const TwoDimensionalScope&) = delete;
			TwoDimensionalScope& operator=(const TwoDimensionalScope&) = delete;

		private:
			GlObject& m_object;
			bool m_drawingIn2D;
			GlPointCloud* m_cloud = nullptr;
			bool m_showIn2D = false;
			GlMesh* m_mesh = nullptr;
			bool m_drawIn2D = false;
			int m_renderMode2d = 0;
		};

		/// The camera rebuilt from a frame's projection combined with the view's transform.
		struct Camera
		{
			Eigen::Matrix4d projection;  ///< P_cam
			Eigen::Matrix4d modelView;   ///< MV
			Eigen::Matrix4d combined;    ///< Q = P_cam · MV
			Eigen::Vector3d direction;   ///< n, the first three entries of Q's last row
			Eigen::Vector2d principal;   ///< p, where the viewing direction meets the view (normalised)
		};

		bool makeCamera(const Eigen::Matrix4d& viewAndFrame, Camera& camera)
		{
			const ProjectiveGeometry::Matrix3x4d P =
				ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(viewAndFrame, 1, 1);
			if (!P.allFinite())
				return false;
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			if (!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t))
				return false;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(
				K, R, t, 1, 1, kNear, kFar, camera.projection, camera.modelView);
			// The decomposition keeps P's sign, so a mirrored camera (det R < 0) still looks along its depth
			// axis and depth grows away from the source as for any other: nothing to flip here.
			camera.combined = camera.projection * camera.modelView;
			camera.direction = camera.combined.row(3).head<3>().transpose();
			const Eigen::Vector4d principal = camera.combined * Eigen::Vector4d(
				camera.direction.x(), camera.direction.y(), camera.direction.z(), 0.0);
			camera.principal = principal.head<2>() / principal.w();
			return camera.combined.allFinite();
		}

		/// One draw of the object with the view state installed.
		void drawWith(const GlView& view, GlObject& object, const GL::ViewState& state)
		{
			DrawScope scope(view, state);
			object.draw(view);
		}

		/// The legacy fan-beam geometry: each viewport row drawn on its own, the scene shifted to the row's
		/// source height.
		void drawRows(const GlView& view, GlObject& object, const GL::ViewState& own, const Camera& camera,
			const SharedImageSet& set, const ConeBeamMetadata& metadata, int frame)
		{
			const ConeBeamGeometry& geometry = metadata.geometry();
			const Eigen::Matrix4d Mn = geometry.matrixWorldToNormalizedImage(frame, set.size());
			const std::vector<Geometry::LineSegment> rays = Utils::backproject(set, frame,
				{Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0.5, 1.0)}, ImageMath::CoordinateType::Texture);
			if (rays.size() != 2)
				return;
			Eigen::Vector3d v = rays[1].end() - rays[0].end();
			if (!(v.norm() > 0.0))
				return;
			v.normalize();
			const Eigen::Vector3d c = rays[0].start();
			// The detector centre, at the source-to-detector distance from the source.
			const Eigen::Vector3d centre = dehomogenised(Mn.inverse() * Eigen::Vector4d(0.0, 0.0, 1.0, 1.0)).head<3>();
			const Eigen::Vector3d P =
				c + (centre - c).normalized() * geometry.m_pars[ConeBeamGeometry::SourceDetDistance];

			// Heights in normalised view units: the detector centre as the camera shows it, the principal
			// point, and half the height of the displayed (focused) image.
			const double y0 = dehomogenised(camera.combined * rays[0].end().homogeneous()).y();
			const double yPrincipal = camera.principal.y();
			const Eigen::Vector3d e = set.get(-1)->descriptor().extent();
			// A length: views whose y axis runs down the image (as slice views do) give it a negative sign,
			// which would turn the rows upside down.
			const double a = std::abs(
				dehomogenised(own.projection() * Eigen::Vector4d(e.x() / 2, e.y() / 2, e.z() / 2, 1.0)).y());
			if (!std::isfinite(a) || a == 0.0 || !P.allFinite() || !std::isfinite(y0))
				return;

			const Eigen::Vector4i vp = own.viewport();
			const int H = vp[3];
			const double detectorHeight = geometry.m_pars[ConeBeamGeometry::DetSizeY];
			const bool pointBased = dynamic_cast<const GlPointBasedAnnotation*>(&object) != nullptr;
			const Geometry::AlignedBox box = object.bounds();
			// The one-pixel row shows height yPrincipal of the scaled projection.
			Eigen::Matrix4d S = Eigen::Matrix4d::Identity();
			S(1, 1) = H;
			S(1, 3) = -H * yPrincipal;
			const Eigen::Matrix4d rowProjection = S * camera.projection;
			for (int i = 0; i < H; ++i)
			{
				const double yi = 2.0 * i / H - 1.0;
				const double J = (y0 - yi) / (2.0 * a) * detectorHeight;
				const Eigen::Vector3d Qi = P + J * v;
				// Rows whose plane misses the object's bounds are skipped; point-based annotations are drawn in
				// every row.
				if (!pointBased && v.dot(box.min() - Qi) * v.dot(box.max() - Qi) > 1.0)
					continue;
				const Eigen::Vector3d shift = -J * v;
				drawWith(view, object, GL::ViewState(rowProjection, camera.modelView * Pose::translation(shift.x(), shift.y(), shift.z()),
								   Eigen::Vector4i(vp[0], vp[1] + i, vp[2], 1)));
			}
		}

		/// The cylinder as the prepared camera shows it, in normalised view units.
		struct Cylinder
		{
			double centre = 0.0;   ///< x_c, the detector centre
			double distance = 0.0; ///< D, source to image
			double radius = 0.0;   ///< R
			double offset = 0.0;   ///< o, the frame's horizontal offset
		};

		bool cylinderOf(const Camera& camera, const SharedImageSet& set, const ConeBeamMetadata& metadata,
			const DetectorPropertiesDataComponent& detector, int frame, Cylinder& cylinder)
		{
			const Eigen::Matrix4d& Q = camera.combined;
			const Eigen::Matrix4d QG = Q * GeometryUtils::matrixGlToImageTopLeft(set, frame).inverse();
			// The detector's centre and width as the view shows them.
			cylinder.centre = dehomogenised(QG * Eigen::Vector4d(0.0, 0.0, 1.0, 1.0)).x();
			const Eigen::Vector4d left = dehomogenised(QG * Eigen::Vector4d(-1.0, 0.0, 1.0, 1.0));
			const Eigen::Vector4d right = dehomogenised(QG * Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
			const double L = (left.head<2>() - right.head<2>()).norm();
			// The source-to-image distance: the far plane's distance from the source over the length of one
			// normalised x unit there.
			Eigen::Vector3d n = camera.direction;
			if (n.norm() > 0.0)
				n.normalize();
			const Eigen::Matrix4d Qi = Q.inverse();
			const Eigen::Vector3d c = dehomogenised(Qi * Eigen::Vector4d(0.0, 0.0, 1.0, 0.0)).head<3>();
			const Eigen::Vector3d g1 = dehomogenised(Qi * Eigen::Vector4d(-1.0, -1.0, 1.0, 1.0)).head<3>();
			const Eigen::Vector3d g2 = dehomogenised(Qi * Eigen::Vector4d(0.0, -1.0, 1.0, 1.0)).head<3>();
			cylinder.distance = std::abs(n.dot(g1 - c)) / (g1 - g2).norm();

			// Radius and offset in world units, then in normalised view units. The legacy geometry gives the
			// detector width and the default radius; per-frame geometry gives its own frame's (the legacy
			// numbers are not kept up to date there).
			const ConeBeamGeometry& geometry = metadata.geometry();
			const bool legacy = metadata.usingLegacyGeometry();
			const double width =
				legacy ? geometry.m_pars[ConeBeamGeometry::DetSizeX] : set.get(frame)->descriptor().extent().x();
			double R = legacy ? geometry.m_pars[ConeBeamGeometry::SourceDetDistance]
							  : GeometryUtils::sourceToDetectorDistance(set, frame);
			const std::optional<std::vector<float>>& radii = detector.p_radius.value();
			if (radii && frame < int(radii->size()))
				R = double((*radii)[size_t(frame)]);
			const std::vector<Eigen::Vector2d>& offsets = detector.p_curvedOffsets.value();
			const double o = frame < int(offsets.size()) ? offsets[size_t(frame)].x() : 0.0;
			cylinder.radius = R * L / width;
			cylinder.offset = o * L / width;
			return cylinder.radius > 0.0 && std::isfinite(cylinder.radius) && std::isfinite(cylinder.offset) &&
				   std::isfinite(cylinder.distance) && std::isfinite(cylinder.centre);
		}

		/// The projection of the strip [l, h] (normalised view x) into its own viewport: the flat image
		/// bent onto the cylinder by a homography exact at the strip's four corners. False when the strip
		/// gives no usable homography.
		bool stripProjection(const Camera& camera, const Cylinder& cylinder, double l, double h, Eigen::Matrix4d& projection)
		{
			const Eigen::Vector2d p = camera.principal;
			// Per edge: the tangent-plane position of the cylinder point shown there, and the scale by
			// which the ray through it reaches the flat image.
			double uPrime[2], k[2];
			const double edges[2] = {l, h};
			for (int j = 0; j < 2; ++j)
			{
				const double theta = (edges[j] - cylinder.centre + cylinder.offset) / cylinder.radius;
				uPrime[j] = cylinder.radius * std::sin(theta) + cylinder.centre;
				k[j] = cylinder.distance / (cylinder.distance - cylinder.radius + cylinder.radius * std::cos(theta));
			}
			std::vector<Eigen::Vector2d> flat, curved;
			for (int j = 0; j < 2; ++j)
				for (double s : {1.0, -1.0})
				{
					flat.emplace_back(uPrime[j] - p.x(), s);
					curved.emplace_back(k[j] * (uPrime[j] - p.x()), s * k[j]);
				}
			Eigen::Matrix3d H;
			if (!ProjectiveGeometry::computeHomography2D(flat, curved, H) || !H.allFinite())
				return false;
			// The projection gives positions on the flat image: the inverse takes them back to the cylinder.
			Eigen::Matrix3d Hb = H.inverse();
			if (!Hb.allFinite() || Hb(2, 2) == 0.0)
				return false;
			Hb /= Hb(2, 2);
			Eigen::Matrix4d H4 = Eigen::Matrix4d::Zero();
			H4(0, 0) = Hb(0, 0);
			H4(0, 1) = Hb(0, 1);
			H4(0, 3) = Hb(0, 2);
			H4(1, 0) = Hb(1, 0);
			H4(1, 1) = Hb(1, 1);
			H4(1, 3) = Hb(1, 2);
			H4(2, 2) = 1.0 / (1.0 - (std::abs(Hb(2, 0)) + std::abs(Hb(2, 1))));
			H4(3, 0) = Hb(2, 0);
			H4(3, 1) = Hb(2, 1);
			H4(3, 3) = 1.0;
			// A maps the strip's x range [l, h] linearly onto the tangent-plane range; its inverse brings the
			// corrected positions back to the strip.
			Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
			A(0, 0) = (uPrime[1] - uPrime[0]) / (h - l);
			A(0, 3) = uPrime[0] - l * A(0, 0);
			const Eigen::Matrix4d C =
				A.inverse() * Pose::translation(p.x(), p.y(), 0.0) * H4 * Pose::translation(-p.x(), -p.y(), 0.0);
			// The strip's range [l, h] fills its own viewport.
			Eigen::Matrix4d Rs = Eigen::Matrix4d::Identity();
			Rs(0, 0) = 2.0 / (h - l);
			Rs(0, 3) = -1.0 - l * Rs(0, 0);
			projection = Rs * C * camera.projection;
			return projection.allFinite();
		}

		/// The cylindrical detector: vertical strips of a tenth of the viewport, each drawn with its own
		/// correction into its own viewport.
		void drawStrips(const GlView& view, GlObject& object, const GL::ViewState& own, const Camera& camera,
			const SharedImageSet& set, const ConeBeamMetadata& metadata, const DetectorPropertiesDataComponent& detector,
			int frame)
		{
			Cylinder cylinder;
			const Eigen::Vector4i vp = own.viewport();
			const int W = vp[2];
			if (W <= 0 || !cylinderOf(camera, set, metadata, detector, frame, cylinder))
				return;
			// A viewport too narrow for ten strips of at least a pixel is drawn as one strip.
			const int w = W / 10 > 0 ? W / 10 : W;
			for (int x = 0; x < W; x += w)
			{
				const int width = std::min(w, W - x);
				Eigen::Matrix4d projection;
				if (stripProjection(camera, cylinder, 2.0 * x / W - 1.0, 2.0 * (x + width) / W - 1.0, projection))
					drawWith(view, object, GL::ViewState(projection, camera.modelView, Eigen::Vector4i(vp[0] + x, vp[1], width, vp[3])));
			}
		}
	}

	GlProjectiveObject::GlProjectiveObject(GlObject& object, const ImageDescriptor& image, const Eigen::Matrix4d& matrix)
		: m_object(object)
		, m_projection(halfExtent(image.extent()) * matrix)
	{
	}

	GlProjectiveObject::GlProjectiveObject(GlObject& object, const SharedImageSet& projections)
		: m_object(object)
		, m_projections(&projections)
		, m_projection(Eigen::Matrix4d::Identity())
	{
	}

	GlProjectiveObject::~GlProjectiveObject() = default;

	void GlProjectiveObject::draw(const GlView& view)
	{
		if (!visible() || !m_object.visible() || view.type() != 0)
			return;

		// The frame's projection into the view's world (the frame's image coordinates), y downwards.
		Eigen::Matrix4d M = m_projection;
		M.row(1) *= -1.0;
		int frame = -1;
		const ConeBeamMetadata* metadata = nullptr;
		const DetectorPropertiesDataComponent* detector = nullptr;
		if (m_projections)
		{
			frame = m_which < 0 ? m_projections->focusIndex() : m_which;
			// A set without frames, or a pinned frame the set no longer has: no geometry to draw with.
			if (frame < 0 || frame >= m_projections->size())
				return;
			metadata = m_projections->components().get<ConeBeamMetadata>();
			if (metadata)
				M = halfExtent(m_projections->get(frame)->descriptor().extent()) *
					GeometryUtils::matrixGlToImageTopLeft(*m_projections, frame);
			detector = DetectorPropertiesDataComponent::get(*m_projections);
		}
		// A frame without geometry (NaN matrix) is not drawn.
		if (!M.allFinite())
			return;

		const GL::ViewState own = view.viewState();
		Camera camera;
		if (!makeCamera(own.projection() * own.modelView() * M, camera))
			return;

		TwoDimensionalScope twoD(m_object);
		if (metadata && metadata->usingLegacyGeometry() && metadata->geometry().m_useFanBeam)
			drawRows(view, m_object, own, camera, *m_projections, *metadata, frame);
		else if (metadata && detector && detector->p_curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL)
			drawStrips(view, m_object, own, camera, *m_projections, *metadata, *detector, frame);
		else
			drawWith(view, m_object, GL::ViewState(camera.projection, camera.modelView, own.viewport()));
	}
}
