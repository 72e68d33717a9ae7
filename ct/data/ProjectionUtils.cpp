/*
 * Maps world points to detector positions and detector positions back to world rays, using one
 * frame's 4x4 projection matrix. Both directions work in texture coordinates (0 to 1 across the
 * image), which follow from the matrix's -1 to 1 range, and convert to or from the caller's
 * coordinate system at the edge. Flat detectors need the matrix alone; cylindrical and fan-beam
 * ones correct the flat result with the detector's physical size, distance and radius. A change to
 * the detector model in one direction needs its counterpart in the other.
 */
#include "ct/data/ProjectionUtils.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/LegacyGeometryAccess.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace Ostrelan::CT::Utils
{
	namespace
	{
		const char* const kCategory = "CT.Utils";
		using Coordinates = ImageMath::CoordinateType;

		// Texture coordinates need no conversion, so they fall to the default identity; pixels are
		// reached by way of image coordinates.
		Eigen::Matrix4d textureToOutput(const SharedImage& image, Coordinates type)
		{
			switch (type)
			{
				case Coordinates::World: return image.textureToWorldMatrix();
				case Coordinates::Image: return image.textureToImageMatrix();
				case Coordinates::Pixel: return image.descriptorWorld().imageToPixelMatrix() * image.textureToImageMatrix();
				default: return Eigen::Matrix4d::Identity();
			}
		}

		Eigen::Matrix4d inputToTexture(const SharedImage& image, Coordinates type)
		{
			switch (type)
			{
				case Coordinates::World: return image.worldToTextureMatrix();
				case Coordinates::Image: return image.imageToTextureMatrix();
				case Coordinates::Pixel: return image.imageToTextureMatrix() * image.descriptorWorld().pixelToImageMatrix();
				default: return Eigen::Matrix4d::Identity();
			}
		}

		Eigen::Vector3d dehomogenise(const Eigen::Vector4d& h) { return h.head<3>() / h.w(); }

		// Drops w without dividing by it, so T must be affine.
		Eigen::Vector2d output(const Eigen::Matrix4d& T, double u, double v)
		{
			const Eigen::Vector4d r = T * Eigen::Vector4d(u, v, 0.0, 1.0);
			return r.head<2>();
		}

		/// The set's metadata when the frame can be addressed; reports a frame outside the set.
		const ConeBeamMetadata* metadataForFrame(const SharedImageSet& set, int frame)
		{
			const ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>();
			if (!metadata)
				return nullptr;
			if (frame < 0 || frame >= set.size())
			{
				LOG_ERROR(kCategory, "Frame " << frame << " is not a frame of the set (" << set.size() << " frames).");
				return nullptr;
			}
			return metadata;
		}
	}

	std::vector<Eigen::Vector2d> project(SharedImageSet& set, int frame, std::vector<Eigen::Vector3d> points, Coordinates type)
	{
		const ConeBeamMetadata* metadata = metadataForFrame(set, frame);
		if (!metadata)
			return {};
		const ConeBeamGeometry& g = metadata->geometry();
		const bool legacy = metadata->usingLegacyGeometry();
		const int n = set.size();
		// The frame's own matrix in either mode: the legacy one, or the one of its per-frame geometry.
		const Eigen::Matrix4d P = legacy ? g.matrixWorldToNormalizedImage(frame, n) : GeometryUtils::matrixGlToImageTopLeft(set, frame);
		if (!P.allFinite())
			return {};
		const SharedImage& image = *set.get(frame);
		const Eigen::Matrix4d T = textureToOutput(image, type);
		const DetectorPropertiesDataComponent* properties = DetectorPropertiesDataComponent::get(set);
		const int curvature = properties ? int(properties->p_curvature.value()) : int(DetectorPropertiesDataComponent::FLAT);
		const bool fanBeam = legacy && g.m_useFanBeam;

		// Physical detector size and distance: the legacy parameters, or the frame's own detector.
		const Eigen::Vector3d extent = image.descriptor().extent();
		const double width = legacy ? LegacyGeometryAccess::detSizeX(g) : extent.x();

		auto texture = [&](const Eigen::Vector3d& X) {
			// Dividing by w gives -1 to 1 across the detector, which is shifted and halved to 0 to
			// 1.
			const Eigen::Vector4d h = P * X.homogeneous();
			return Eigen::Vector2d((h.x() / h.w() + 1.0) / 2.0, (h.y() / h.w() + 1.0) / 2.0);
		};

		std::vector<Eigen::Vector2d> result;
		result.reserve(points.size());
		if (!fanBeam && curvature == DetectorPropertiesDataComponent::FLAT)
		{
			for (const Eigen::Vector3d& X : points)
			{
				const Eigen::Vector2d t = texture(X);
				result.push_back(output(T, t.x(), t.y()));
			}
			return result;
		}
		if (!fanBeam && curvature == DetectorPropertiesDataComponent::CYLINDRICAL)
		{
			// The first three entries of the w row are the detector normal. Projecting that
			// direction as a point at infinity (w = 0) gives the principal point, where the
			// perpendicular from the source meets the detector plane.
			const Eigen::Vector3d n0(P(3, 0), P(3, 1), P(3, 2));
			const Eigen::Vector4d h0 = P * Eigen::Vector4d(n0.x(), n0.y(), n0.z(), 0.0);
			const Eigen::Vector2d pp((h0.x() / h0.w() + 1.0) / 2.0, (h0.y() / h0.w() + 1.0) / 2.0);
			const double o = properties->curvedOffset(frame).x() / width;
			const double distance = legacy ? getDetectorScaling(P, g).second : GeometryUtils::sourceToDetectorDistance(set, frame);
			const std::optional<double> radius = properties->radius(frame);
			const double R = radius ? *radius / width
									: (legacy ? (LegacyGeometryAccess::sourceDetDistance(g) - LegacyGeometryAccess::sourcePatDistance(g)) / width
											  : distance / width);
			// Offset, radius and distance are all divided by the detector width, so they share the
			// unit of the horizontal texture coordinate.
			const double D = distance / width;
			const Eigen::Vector2d centre(0.5, R);
			for (const Eigen::Vector3d& X : points)
			{
				const Eigen::Vector2d t = texture(X);
				// Works in the plane across the cylinder axis, with the flat detector at height 0
				// and the source at (pp.x, D). The vector a runs from the flat hit to the source,
				// q is the point of that ray nearest the cylinder's centre, and s is half the
				// chord the cylinder cuts from it.
				const Eigen::Vector2d a(pp.x() - t.x(), D);
				const Eigen::Vector2d gamma = a / a.norm();
				const double b = gamma.dot(Eigen::Vector2d(0.5 - t.x(), R));
				const Eigen::Vector2d q = b * gamma + Eigen::Vector2d(t.x(), 0.0);
				const double s = std::sqrt(R * R - (q - centre).squaredNorm());
				// k is the fraction of the way from the source to the flat hit at which the ray
				// meets the cylinder, on the far side from the source.
				const double k = (s + a.norm() - b) / a.norm();
				const Eigen::Vector2d tp = pp + k * (t - pp);
				// Turns the hit into arc length along the cylinder, measured from the middle
				// column. With pp.x = 0.5, D = R = 2, no offset and t.x = 1, k is about 0.970,
				// tp.x about 0.985 and u about 0.990.
				const double u = R * std::asin((tp.x() - 0.5) / R) + 0.5 - o;
				result.push_back(output(T, u, tp.y()));
			}
			return result;
		}
		if (fanBeam || curvature == DetectorPropertiesDataComponent::FANFLAT)
		{
			const double W = legacy ? getDetectorScaling(P, g).first : extent.x();
			const double H = legacy ? LegacyGeometryAccess::detSizeY(g) : extent.y();
			const Eigen::Matrix4d inv = P.inverse();
			// The source is the point the matrix sends to x = y = w = 0, so it is found by
			// inverting that vector. The same inverse gives e, the direction of the detector
			// columns, which is used as a direction and not divided by w.
			const Eigen::Vector3d S = dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0));
			Eigen::Vector3d e = (inv * Eigen::Vector4d(0, 1, 0, 0)).head<3>();
			if (e.norm() != 0.0)
				e.normalize();
			// Scales -1 to 1 up to 0 to W and 0 to H, so that the height l can be added in
			// physical units. The shift sits in the last column because it must be multiplied by
			// w.
			Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
			A(0, 0) = W / 2.0;
			A(0, 3) = W / 2.0;
			A(1, 1) = H / 2.0;
			A(1, 3) = H / 2.0;
			const Eigen::Matrix4d AP = A * P;
			Eigen::Matrix<double, 3, 4> P3;
			P3 << AP.row(0), AP.row(1), AP.row(3);
			for (const Eigen::Vector3d& X : points)
			{
				// Rays fan out across the columns but run parallel along e. The point is moved
				// into the source's plane and projected there, then its height l is added without
				// magnification: a hit at 100 with l = 30 and H = 200 gives 0.65.
				const double l = e.dot(X - S);
				const Eigen::Vector3d Xp = X - l * e;
				const Eigen::Vector3d h = P3 * Xp.homogeneous();
				result.push_back(output(T, (h.x() / h.z()) / W, (h.y() / h.z() + l) / H));
			}
			return result;
		}
		return {};
	}

	std::vector<Geometry::LineSegment> backproject(const SharedImageSet& set, int frame, std::vector<Eigen::Vector2d> positions,
												   Coordinates type)
	{
		const ConeBeamMetadata* metadata = metadataForFrame(set, frame);
		if (!metadata)
			return {};
		const bool legacy = metadata->usingLegacyGeometry();
		const ConeBeamGeometry& g = metadata->geometry();
		const DetectorPropertiesDataComponent* K = DetectorPropertiesDataComponent::get(set);
		const Eigen::Matrix4d G = GeometryUtils::matrixGlToImageTopLeft(set, frame);
		if (!G.allFinite())
			return {};
		const SharedImage& image = *set.get(frame);
		const Eigen::Matrix4d Ti = inputToTexture(image, type);
		Eigen::Vector3d n(G(3, 0), G(3, 1), G(3, 2));
		if (n.squaredNorm() > 0.0)
			n.normalize();
		const Eigen::Matrix4d inv = G.inverse();
		// Unprojects the source and points of the plane at normalized depth 1: the left, right and
		// upper right points and the middle. They give the plane's width w, its unit axes eu and
		// ev, and its distance d from the source.
		const Eigen::Vector3d S = dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0));
		const Eigen::Vector3d P1 = dehomogenise(inv * Eigen::Vector4d(-1, 0, 1, 1));
		const Eigen::Vector3d P2 = dehomogenise(inv * Eigen::Vector4d(1, 0, 1, 1));
		const Eigen::Vector3d P3 = dehomogenise(inv * Eigen::Vector4d(1, 1, 1, 1));
		const Eigen::Vector3d P0 = dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 1));
		const double w = (P2 - P1).norm();
		const Eigen::Vector3d eu = (P2 - P1) / w;
		const Eigen::Vector3d ev = (P3 - P2) / (P3 - P2).norm();
		const double d = std::abs(n.dot(S) - n.dot(P1));
		// In legacy mode the depth-1 plane need not lie at the detector, so points on it are moved
		// along their rays by f. If the plane is 200 wide and the detector 400, f is 2. Otherwise
		// f stays 1 and the plane itself is taken as the detector.
		double f = 1.0;
		if (legacy)
		{
			if (LegacyGeometryAccess::detSizeX(g) > 0.0 && !g.m_useFanBeam)
				f = LegacyGeometryAccess::detSizeX(g) / w;
			else if (LegacyGeometryAccess::sourceDetDistance(g) > 0.0)
				f = LegacyGeometryAccess::sourceDetDistance(g) / d;
		}
		const Eigen::Vector3d C = S + f * (P0 - S);
		const int curvature = K ? int(K->p_curvature.value()) : int(DetectorPropertiesDataComponent::FLAT);
		// Without a stored radius the cylinder is centred on the source, at the full detector
		// distance.
		double o = 0.0, R = f * d;
		if (curvature == DetectorPropertiesDataComponent::CYLINDRICAL)
		{
			o = K->curvedOffset(frame).x();
			if (const std::optional<double> radius = K->radius(frame))
				R = *radius;
		}
		const bool legacyFan = legacy && g.m_useFanBeam && curvature != DetectorPropertiesDataComponent::FANFLAT;
		double fanHeight = 0.0;
		// The fan case needs the physical detector height: the frame's own descriptor comes first,
		// then the image that get(-1) returns.
		if (curvature == DetectorPropertiesDataComponent::FANFLAT)
		{
			const std::vector<GeometryUtils::FullGeometryRepresentation> frames = GeometryUtils::perFrameGeometry(set);
			if (size_t(frame) < frames.size() && frames[size_t(frame)].detectorDescriptor)
				fanHeight = frames[size_t(frame)].detectorDescriptor->extent().y();
			else if (const SharedImage* focus = set.get(-1))
				fanHeight = focus->descriptor().extent().y();
		}
		else if (legacyFan)
			fanHeight = LegacyGeometryAccess::detSizeY(g);

		std::vector<Geometry::LineSegment> result;
		result.reserve(positions.size());
		for (const Eigen::Vector2d& p : positions)
		{
			const Eigen::Vector4d th = Ti * Eigen::Vector4d(p.x(), p.y(), 0.0, 1.0);
			const Eigen::Vector2d tex = th.head<2>() / th.w();
			const Eigen::Vector2d ndc = 2.0 * tex - Eigen::Vector2d::Ones();
			const Eigen::Vector3d X = dehomogenise(inv * Eigen::Vector4d(ndc.x(), ndc.y(), 1.0, 1.0));
			const Eigen::Vector3d Xp = S + f * (X - S);
			if (curvature == DetectorPropertiesDataComponent::FANFLAT || legacyFan)
			{
				// Takes the detector point of the same column on the middle row and shifts both
				// ends of the ray by the same height, so rays of different rows are parallel. A
				// texture height of 0.65 on a detector 200 high gives V = 30, which reverses the
				// example in project.
				const Eigen::Vector3d M = dehomogenise(inv * Eigen::Vector4d(ndc.x(), 0.0, 1.0, 1.0));
				const Eigen::Vector3d Mp = S + f * (M - S);
				const double V = (tex.y() - 0.5) * fanHeight;
				result.emplace_back(S + V * ev, Mp + V * ev);
			}
			else if (curvature == DetectorPropertiesDataComponent::CYLINDRICAL)
			{
				const Eigen::Vector3d delta = Xp - C;
				// Reads the flat distance from the centre as arc length, the reverse of the asin
				// step in project. The point then moves sideways by R sin(theta) and against n,
				// back towards the source, by R (1 - cos(theta)). With R = 1000, no offset and an
				// arc of 100, theta is 0.1 and the moves are about 99.8 and 5.0.
				const double theta = (delta.dot(eu) + o) / R;
				const double v = delta.dot(ev);
				const Eigen::Vector3d Y = C + R * std::sin(theta) * eu + v * ev - R * (1.0 - std::cos(theta)) * n;
				result.emplace_back(S, Y);
			}
			else
				result.emplace_back(S, Xp);
		}
		return result;
	}
}
