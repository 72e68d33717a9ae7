#pragma once

#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>

namespace Ostrelan
{
	/// An image descriptor placed in the world: image coordinates (mm, origin at the image centre) map to
	/// world coordinates through matrixToWorld().
	class ImageDescriptorWorld : public ImageDescriptor
	{
	public:
		ImageDescriptorWorld();
		explicit ImageDescriptorWorld(const ImageDescriptor& descriptor,
									  const Eigen::Matrix4d& matrixToWorld = Eigen::Matrix4d::Identity());

		const ImageDescriptor& descriptor() const { return *this; }
		ImageDescriptor& descriptor() { return *this; }

		const Eigen::Matrix4d& matrixToWorld() const { return m_matrixToWorld; }
		Eigen::Matrix4d matrixFromWorld() const;
		void setMatrixToWorld(const Eigen::Matrix4d& m);
		void setMatrixFromWorld(const Eigen::Matrix4d& m);

		/// Image (mm, centred) to pixel: scales by 1/spacing and moves the image centre to pixel ((w-1)/2, (h-1)/2, (d-1)/2).
		Eigen::Matrix4d imageToPixelMatrix() const;
		Eigen::Matrix4d pixelToImageMatrix() const;
		Eigen::Matrix4d pixelToWorldMatrix() const;
		Eigen::Matrix4d worldToPixelMatrix() const;

		Eigen::Vector3d pixelToWorld(const Eigen::Vector3d& pixel) const;
		Eigen::Vector3d worldToPixel(const Eigen::Vector3d& world) const;

		/// The descriptor comparison plus the matrices to world (relative 1e-6, absolute for a zero matrix).
		bool isApprox(const ImageDescriptorWorld& other, Comparison flags = 0) const;

	private:
		Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
	};
}
