#pragma once

// Cameras, markers and observations for the marker-calibration tests: pinhole cameras K·[R | t] on a
// circle (from the circular scan fixture), on a tilted circle or spread over a sphere cap, cameras from
// C-arm device parameters, the helical marker phantom, plain projection, visibility holes and Gaussian
// centre noise from a fixed seed. Everything here is written independently of the calibration code, so
// that the tests compare the calibration with a separate reference.

#include "ct/Legacy/Vision.h"
#include "host/core/RandomGenerator.h"
#include "host/lib/ProjectiveGeometry.h"
#include "tests/ct/CircularScanFixture.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <vector>
#include <numbers>

namespace Ostrelan::CT::CalibrationTest
{
	using Matrix3x4d = Eigen::Matrix<double, 3, 4>;
	using Visibility = Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>;
	using Observations = std::vector<std::vector<Eigen::Vector2d>>;

	/// One pinhole camera: a world point X projects to the pixel K·(R·X + t) / third coordinate.
	struct Camera
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
		Eigen::Vector3d t = Eigen::Vector3d::Zero();

		Matrix3x4d P() const
		{
			Matrix3x4d p;
			p.leftCols<3>() = K * R;
			p.col(3) = K * t;
			return p;
		}
		/// The camera centre (X-ray source), −Rᵀ·t.
		Eigen::Vector3d source() const { return -R.transpose() * t; }
		Eigen::Vector2d project(const Eigen::Vector3d& X) const
		{
			const Eigen::Vector3d y = K * (R * X + t);
			return {y.x() / y.z(), y.y() / y.z()};
		}
	};

	/// The intrinsic matrix with focal lengths fx, fy and principal point (cx, cy), no skew.
	inline Eigen::Matrix3d intrinsics(double fx, double fy, double cx, double cy)
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		K(0, 0) = fx;
		K(1, 1) = fy;
		K(0, 2) = cx;
		K(1, 2) = cy;
		return K;
	}

	/// A camera at source looking at target; down is the world direction that appears downwards in the
	/// image (image rows grow along it), made orthogonal to the viewing direction.
	inline Camera lookAt(const Eigen::Matrix3d& K, const Eigen::Vector3d& source, const Eigen::Vector3d& target,
						 const Eigen::Vector3d& down)
	{
		const Eigen::Vector3d z = (target - source).normalized();
		const Eigen::Vector3d y = (down - down.dot(z) * z).normalized();
		Camera c;
		c.K = K;
		c.R.row(0) = y.cross(z);
		c.R.row(1) = y;
		c.R.row(2) = z;
		c.t = -c.R * source;
		return c;
	}

	/// The frames of a circular scan about the world z axis (source circle, detector rows along −z).
	inline std::vector<Camera> circleCameras(const ScanFixture::CircularScan& scan)
	{
		std::vector<Camera> cameras;
		for (int i = 0; i < scan.frames; ++i)
		{
			Camera c;
			c.K = scan.intrinsics();
			c.R = scan.rotation(i);
			c.t = -scan.rotation(i) * scan.source(i);
			cameras.push_back(c);
		}
		return cameras;
	}

	/// n cameras at distance d from the origin on a circle whose axis is the z axis turned by tilt degrees
	/// about x, looking at the origin, an arc of arc degrees.
	inline std::vector<Camera> tiltedCircleCameras(const Eigen::Matrix3d& K, int n, double d, double tiltDegrees,
												   double arcDegrees = 360.0)
	{
		const Eigen::Matrix3d tilt = Eigen::AngleAxisd(tiltDegrees * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
		std::vector<Camera> cameras;
		for (int i = 0; i < n; ++i)
		{
			const double a = arcDegrees * std::numbers::pi / 180.0 * i / n;
			const Eigen::Vector3d source = tilt * Eigen::Vector3d(d * std::cos(a), d * std::sin(a), 0.0);
			cameras.push_back(lookAt(K, source, Eigen::Vector3d::Zero(), tilt * Eigen::Vector3d(0, 0, -1)));
		}
		return cameras;
	}

	/// n cameras at distance d from the origin looking at it, their directions spread over the band of
	/// elevations within ±capDegrees of the x–y plane (golden-angle azimuths, scattered elevations), so
	/// that they do not lie on one circle.
	inline std::vector<Camera> sphereCapCameras(const Eigen::Matrix3d& K, int n, double d, double capDegrees)
	{
		std::vector<Camera> cameras;
		const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
		for (int i = 0; i < n; ++i)
		{
			const double azimuth = golden * i;
			const double elevation = capDegrees * std::numbers::pi / 180.0 * std::sin(1.7 * i + 0.3);
			const Eigen::Vector3d direction(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
											std::sin(elevation));
			cameras.push_back(lookAt(K, d * direction, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, -1)));
		}
		return cameras;
	}

	/// The cameras of a C-arm run from its device parameters, decomposed into K, R and t.
	inline std::vector<Camera> deviceCameras(const Vision::DeviceParameters& pars, int width, int height)
	{
		std::vector<Camera> cameras;
		for (int i = 0; i < pars.numFrames; ++i)
		{
			Vision::Matrix3x4d P;
			Vision::computeDeviceProjectionMatrices(i, pars, width, height, P);
			Camera c;
			ProjectiveGeometry::decomposeProjectionMatrix(P, c.K, c.R, c.t, true);
			cameras.push_back(c);
		}
		return cameras;
	}

	/// A helix of n markers about the z axis: marker i at angle i·deltaAngle degrees on a circle of the
	/// given diameter, heights from +(n − 1)·h/2 down in steps of h (the default phantom: 10, 5, 12.5, 120).
	inline std::vector<Eigen::Vector3d> helixMarkers(int n = 10, double deltaHeight = 5.0, double deltaAngle = 12.5,
													 double diameter = 120.0)
	{
		std::vector<Eigen::Vector3d> markers;
		for (int i = 0; i < n; ++i)
		{
			const double a = i * deltaAngle * std::numbers::pi / 180.0;
			markers.emplace_back(0.5 * diameter * std::cos(a), 0.5 * diameter * std::sin(a),
								 (n - 1) * deltaHeight * 0.5 - i * deltaHeight);
		}
		return markers;
	}

	/// Every marker seen in every frame.
	inline Visibility fullVisibility(int frames, int markers)
	{
		return Visibility::Ones(frames, markers);
	}

	/// Holes: marker k is hidden in frame i when (i·a + k·b) % m == 0 (a deterministic scatter).
	inline Visibility visibilityWithHoles(int frames, int markers, int a = 3, int b = 7, int m = 11)
	{
		Visibility v = Visibility::Ones(frames, markers);
		for (int i = 0; i < frames; ++i)
			for (int k = 0; k < markers; ++k)
				if ((i * a + k * b) % m == 0)
					v(i, k) = 0;
		return v;
	}

	/// The plain projections of the markers in every frame: table[i][k] is marker k in camera i.
	inline Observations projectAll(const std::vector<Camera>& cameras, const std::vector<Eigen::Vector3d>& markers)
	{
		Observations table;
		for (const auto& c : cameras)
		{
			std::vector<Eigen::Vector2d> row;
			for (const auto& X : markers)
				row.push_back(c.project(X));
			table.push_back(row);
		}
		return table;
	}

	/// Observation lists: per frame the entries of table for the visible markers, in marker order.
	inline Observations observationLists(const Observations& table, const Visibility& visibility)
	{
		Observations lists(table.size());
		for (size_t i = 0; i < table.size(); ++i)
			for (size_t k = 0; k < table[i].size(); ++k)
				if (visibility(Eigen::Index(i), Eigen::Index(k)))
					lists[i].push_back(table[i][k]);
		return lists;
	}

	/// The markers of frame i that the visibility marks, in marker order.
	inline std::vector<Eigen::Vector3d> frameMarkers(const std::vector<Eigen::Vector3d>& markers, const Visibility& visibility,
													 int frame)
	{
		std::vector<Eigen::Vector3d> X;
		for (size_t k = 0; k < markers.size(); ++k)
			if (visibility(frame, Eigen::Index(k)))
				X.push_back(markers[k]);
		return X;
	}

	/// Adds Gaussian noise of the given standard deviation (pixels, per coordinate) to every point,
	/// from a generator with a fixed seed, so runs repeat.
	inline void addCentreNoise(Observations& lists, double sigma, uint64_t seed = 1)
	{
		Random::Generator generator(seed);
		std::normal_distribution<double> normal(0.0, sigma);
		for (auto& list : lists)
			for (auto& p : list)
			{
				// x before y: draws written as a call's arguments come in the compiler's order.
				const double dx = normal(generator);
				const double dy = normal(generator);
				p += Eigen::Vector2d(dx, dy);
			}
	}

	/// The rotation by angle (radians) about the given axis.
	inline Eigen::Matrix3d rotation(double angle, const Eigen::Vector3d& axis)
	{
		return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
	}

	/// The angle (radians) of the rotation A·Bᵀ, the difference between two rotations.
	inline double rotationDistance(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B)
	{
		return Eigen::AngleAxisd(A * B.transpose()).angle();
	}
}
