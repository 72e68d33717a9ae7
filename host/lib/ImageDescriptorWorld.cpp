/*
 * Chains pixel, image and world coordinates through 4 x 4 matrices acting on column vectors, the
 * rightmost first. Only the matrix to world is stored; the others are rebuilt from it and the
 * current spacing and dimensions at each call. Directions from world need that matrix to be
 * invertible.
 */
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace Ostrelan
{
	ImageDescriptorWorld::ImageDescriptorWorld() = default;

	ImageDescriptorWorld::ImageDescriptorWorld(const ImageDescriptor& d, const Eigen::Matrix4d& m)
		: ImageDescriptor(d)
		, m_matrixToWorld(m)
	{
	}

	Eigen::Matrix4d ImageDescriptorWorld::matrixFromWorld() const { return m_matrixToWorld.inverse(); }

	void ImageDescriptorWorld::setMatrixToWorld(const Eigen::Matrix4d& m) { m_matrixToWorld = m; }

	void ImageDescriptorWorld::setMatrixFromWorld(const Eigen::Matrix4d& m) { m_matrixToWorld = m.inverse(); }

	Eigen::Matrix4d ImageDescriptorWorld::imageToPixelMatrix() const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		const Eigen::Vector3d centre = (dimensions().cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
		for (int k = 0; k < 3; ++k)
		{
			// Scale on the diagonal, centre in the last column: the centre is added after scaling
			// and stays in pixels.
			m(k, k) = 1.0 / spacing[k];
			m(k, 3) = centre[k];
		}
		return m;
	}

	Eigen::Matrix4d ImageDescriptorWorld::pixelToImageMatrix() const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		const Eigen::Vector3d centre = (dimensions().cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
		for (int k = 0; k < 3; ++k)
		{
			m(k, k) = spacing[k];
			// Here the centre is subtracted before scaling, so the offset is in millimetres: width
			// 5 at 2 mm gives -4.
			m(k, 3) = -centre[k] * spacing[k];
		}
		return m;
	}

	Eigen::Matrix4d ImageDescriptorWorld::pixelToWorldMatrix() const { return m_matrixToWorld * pixelToImageMatrix(); }

	Eigen::Matrix4d ImageDescriptorWorld::worldToPixelMatrix() const { return imageToPixelMatrix() * matrixFromWorld(); }

	Eigen::Vector3d ImageDescriptorWorld::pixelToWorld(const Eigen::Vector3d& pixel) const
	{
		const Eigen::Vector4d w = pixelToWorldMatrix() * pixel.homogeneous();
		// Matters for projective matrices; for an affine one w[3] is 1.
		return w.head<3>() / w[3];
	}

	Eigen::Vector3d ImageDescriptorWorld::worldToPixel(const Eigen::Vector3d& world) const
	{
		const Eigen::Vector4d p = worldToPixelMatrix() * world.homogeneous();
		return p.head<3>() / p[3];
	}

	bool ImageDescriptorWorld::isApprox(const ImageDescriptorWorld& other, Comparison flags) const
	{
		if (!ImageDescriptor::isApprox(other, flags))
			return false;
		// Eigen's isApprox is relative to the smaller norm, which leaves no tolerance next to a
		// zero matrix.
		if (m_matrixToWorld.isZero() || other.m_matrixToWorld.isZero())
			return (m_matrixToWorld - other.m_matrixToWorld).isZero(1e-12);
		return m_matrixToWorld.isApprox(other.m_matrixToWorld, 1e-6);
	}
}
