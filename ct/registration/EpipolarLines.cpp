/*
 * Turns a point placed in one X-ray shot into the lines on which it can appear in the other shots,
 * stored as world-space segments. The entry point refresh fetches the point's texture position
 * through a callback and passes it to update, which derives a fundamental matrix per pair of shots
 * from their projection matrices. The resulting line is clipped to a centred unit image and mapped
 * through the target image's texture-to-world matrix. The caller owns the table, and its size
 * decides how many shots are treated.
 */
#include "ct/registration/EpipolarLines.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/DetectorPropertiesDataComponent.h"

#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <array>
#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		using Hits = std::pair<std::optional<Eigen::Vector3d>, std::optional<Eigen::Vector3d>>;

		/// Each edge's crossing with the line, kept when it lies in the box (an edge parallel to the line
		/// gives a non-finite candidate, which never lies in it).
		Hits clip(const Eigen::Vector3d& line, const std::array<Eigen::Vector3d, 4>& edges, double x0, double x1, double y0, double y1)
		{
			Hits hits;
			for (const Eigen::Vector3d& edge : edges)
			{
				// The cross product of two homogeneous lines is their common point; dividing by z
				// brings it to the form (x, y, 1).
				const Eigen::Vector3d c = edge.cross(line);
				const Eigen::Vector3d p = c / c.z();
				if (!(p.x() >= x0 && p.x() <= x1 && p.y() >= y0 && p.y() <= y1))
					continue;
				// For y = 2x in the unit square, x = 0 and y = 0 both give (0, 0), so the pair
				// holds the corner twice until y = 1 gives (0.5, 1), which replaces the second.
				if (!hits.first)
					hits.first = p;
				else if (!hits.second || (*hits.second == *hits.first && p != *hits.first))
					hits.second = p; // a line through a corner and across the box keeps its far end

			}
			return hits;
		}
	}

	Hits intersectLine(const Eigen::Vector3d& line)
	{
		return clip(line, {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 0, -1), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 1, -1)}, 0.0, 1.0,
					0.0, 1.0);
	}

	Hits intersectLine(const Eigen::Vector3d& line, double width, double height)
	{
		const double w = width / 2.0, h = height / 2.0;
		// An edge (1, 0, -w) reads x - w = 0, so w stands for the right side and -w for the left.
		return clip(line, {Eigen::Vector3d(1, 0, -w), Eigen::Vector3d(1, 0, w), Eigen::Vector3d(0, 1, -h), Eigen::Vector3d(0, 1, h)}, -w, w, -h,
					h);
	}

	namespace EpipolarLines
	{
		Table emptyTable(int n)
		{
			const size_t size = size_t(std::max(n, 0));
			return Table(size, std::vector<std::optional<Geometry::LineSegment>>(size));
		}

		void clearRow(Table& table, int shot)
		{
			if (shot < 0 || size_t(shot) >= table.size())
				return;
			for (auto& entry : table[size_t(shot)])
				entry.reset();
		}

		bool cylindricalDetector(const SharedImageSet& shots)
		{
			// Shots without detector properties count as flat.
			const DetectorPropertiesDataComponent* properties = shots.components().get<DetectorPropertiesDataComponent>();
			if (!properties)
				return false;
			const int curvature = int(properties->p_curvature.value());
			return curvature != DetectorPropertiesDataComponent::FLAT && curvature != DetectorPropertiesDataComponent::FANFLAT;
		}

		void update(Table& table, const SharedImageSet& shots, const ConeBeamGeometry& geometry, int shot, const Eigen::Vector2d& texture)
		{
			const int n = int(table.size());
			if (cylindricalDetector(shots))
			{
				for (int s = 0; s < n; ++s)
					clearRow(table, s);
				return;
			}
			if (shot < 0 || shot >= n)
				return;
			// Centred coordinates of a unit image: the pixel coordinates of a 1 × 1 camera.
			const Eigen::Vector3d o(texture.x() - 0.5, texture.y() - 0.5, 1.0);
			std::vector<Eigen::Matrix3d> K(static_cast<size_t>(n)), R(static_cast<size_t>(n));
			std::vector<Eigen::Vector3d> t(static_cast<size_t>(n));
			std::vector<bool> valid(static_cast<size_t>(n), false);
			for (int i = 0; i < n; ++i)
			{
				const ProjectiveGeometry::Matrix3x4d P =
					ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(geometry.matrix(i, n), 1, 1);
				// A matrix that is not finite or cannot be decomposed leaves K, R and t without
				// usable values, so valid has to be tested before they are read.
				valid[size_t(i)] = P.allFinite() && ProjectiveGeometry::decomposeProjectionMatrix(P, K[size_t(i)], R[size_t(i)], t[size_t(i)], true);
			}
			auto& row = table[size_t(shot)];
			for (int j = 0; j < n; ++j)
			{
				if (j == shot)
					continue;
				// Cleared before the checks below, so that a skipped shot keeps no line from an
				// earlier point.
				row[size_t(j)].reset();
				if (!valid[size_t(shot)] || !valid[size_t(j)] || j >= shots.size())
					continue;
				const size_t h = size_t(shot);
				// With x = R·X + t for both cameras, eliminating X gives the motion from shot h's
				// camera frame to shot j's: rotation Rj·Rhᵀ and translation tj - Rel·th.
				const Eigen::Matrix3d Rel = R[size_t(j)] * R[h].transpose();
				const Eigen::Vector3d tr = t[size_t(j)] - Rel * t[h];
				Eigen::Matrix<double, 3, 4> Pj;
				Pj.leftCols<3>() = K[size_t(j)] * Rel;
				Pj.col(3) = K[size_t(j)] * tr;
				// In that frame the source of shot h is the origin, so its image in shot j, the
				// epipole, is the last column of Pj.
				const Eigen::Vector3d e = Pj.col(3);
				Eigen::Matrix<double, 4, 3> PhPlus = Eigen::Matrix<double, 4, 3>::Zero();
				PhPlus.topRows<3>() = K[h].inverse();
				const Eigen::Matrix3d F = ProjectiveGeometry::crossMatrix(e) * Pj * PhPlus;
				Eigen::Vector3d l = F * o;
				// Replaces the epipolar line by y = o.y: a point at v = 0.75 gives y = 0.25,
				// clipped to (0.5, 0.25) and (-0.5, 0.25).
				if (geometry.m_useFanBeam)
					l = Eigen::Vector3d(0.0, 1.0, -o.y());
				const Hits hits = intersectLine(l, 1.0, 1.0);
				if (!hits.first || !hits.second)
					continue;
				const Eigen::Matrix4d toWorld = shots.get(j)->textureToWorldMatrix();
				// Adding 0.5 undoes the centring, back to texture coordinates from 0 to 1.
				auto world = [&](const Eigen::Vector3d& q) {
					return Eigen::Vector3d((toWorld * Eigen::Vector4d(q.x() + 0.5, q.y() + 0.5, 0.5, 1.0)).head<3>());
				};
				row[size_t(j)] = Geometry::LineSegment(world(*hits.first), world(*hits.second));
			}
		}

		void refresh(Table& table, const SharedImageSet& shots, const ConeBeamGeometry& geometry, int shot,
					 const std::function<std::optional<Eigen::Vector2d>()>& texture)
		{
			if (cylindricalDetector(shots))
			{
				for (int s = 0; s < int(table.size()); ++s)
					clearRow(table, s);
				return;
			}
			if (shot < 0 || shot >= int(table.size()) || shot >= shots.size())
				return;
			const std::optional<Eigen::Vector2d> point = texture();
			if (!point)
			{
				clearRow(table, shot);
				return;
			}
			update(table, shots, geometry, shot, *point);
		}
	}
}
