#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class SharedImage;

	/// A displacement field over world space, attached to an image to warp it.
	class Deformation
	{
	public:
		virtual ~Deformation() = default;

		/// Displacement at a 3-D point.
		virtual Eigen::Vector3d displacement(const Eigen::Vector3d& point) const = 0;
		/// Displacement at a 2-D point (the plane z = 0).
		virtual Eigen::Vector2d displacement(const Eigen::Vector2d& point) const;
		/// The point moved by the displacement.
		Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) const;
		/// Images the deformation reads (for instance a displacement field); none by default.
		virtual std::vector<const SharedImage*> supportingImages() const;
	};
}
