#pragma once

#include "host/gl/MultiIncludable.h"
#include "host/lib/Deformation.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Ostrelan
{
	class ImageDescriptorWorld;
	class SharedImage;

	/// A deformation given by a dense displacement field on an image grid: a float image with three
	/// interleaved channels (x, y, z displacement in world units), placed in the world like the grid.
	/// Between grid points the displacement is interpolated linearly; beyond the grid the nearest edge
	/// value holds.
	///
	/// As a program include under prefix P it provides
	///   vec3 P_displacement(vec3 world)   and   vec3 P_displace(vec3 world) (= world + displacement),
	/// reading the field through a linearly filtered texture.
	class GlDenseDeformation : public Deformation, public GL::MultiIncludable<GlDenseDeformation>
	{
	public:
		/// A zero displacement on the grid of the descriptor (its size, spacing and matrix to world).
		explicit GlDenseDeformation(const ImageDescriptorWorld& grid);
		~GlDenseDeformation() override;

		/// The deformation sampled at the grid points of an image (or of the given grid).
		static std::unique_ptr<GlDenseDeformation> createFrom(const Deformation& deformation, const SharedImage& image,
			const ImageDescriptorWorld* grid = nullptr);

		/// The field; written on the CPU, announce changes with setDirtyMem().
		SharedImage& displacementField() { return *m_field; }
		const SharedImage& displacementField() const { return *m_field; }

		Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
		using Deformation::displacement;
		std::vector<const SharedImage*> supportingImages() const override;

		std::string includeCode(const std::string& prefix) const override;
		std::string includeKey() const override;
		/// Binds the field (and its world-to-texture matrix); needs a current context, else binds nothing.
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GL::AbstractInclude::setIncludeArguments;

	private:
		std::unique_ptr<SharedImage> m_field;
	};
}
