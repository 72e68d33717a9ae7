#pragma once

#include "ct/imagemath/CropFan.h"

#include "host/core/Configurable.h"
#include "host/gl/MultiIncludable.h"
#include "host/lib/Deformation.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::ImageMath
{
	class GlExpr;
}

namespace Ostrelan::CT
{
	/// The field of view of a fan-crop leaf as a deformation: every component of the displacement is the
	/// leaf's value. On the CPU, where the leaf is the constant 1, every point moves by (1, 1, 1); on the GPU a
	/// point inside the crop moves by (1, 1, 1) and a point outside stays. Made by CropFan::toDeformation over a
	/// grid, whose voxels are the points at which the leaf is read.
	///
	/// As a program include under prefix P it provides vec3 P_displacement(vec3 world) and
	/// vec3 P_displace(vec3 world) (= world + displacement), reading the leaf's expression, which it includes
	/// under P + "Expr", at the texture coordinates of the grid that the uniform P + "WorldToTexture" gives.
	class CropFanDeformation : public Deformation, public GL::MultiIncludable<CropFanDeformation>, public Configurable
	{
	public:
		CropFanDeformation(const CropFan& leaf, const ImageDescriptorWorld& grid);
		~CropFanDeformation() override;
		CropFanDeformation(const CropFanDeformation&) = delete;
		CropFanDeformation& operator=(const CropFanDeformation&) = delete;

		/// A new deformation over copies of the leaf and the grid, with its own expression and include.
		std::unique_ptr<CropFanDeformation> clone() const;

		const CropFan& leaf() const { return m_leaf; }
		const ImageDescriptorWorld& grid() const { return m_grid; }

		/// The leaf's CPU value at the grid voxel nearest the point, in channels 0, 1 and 2.
		Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
		using Deformation::displacement;

		/// The crop moves points, so it is never the identity.
		bool isIdentity() const { return false; }
		/// The displacement is the leaf's and cannot be switched off: logs a warning and changes nothing.
		void setIdentity();
		/// The dimension of the grid.
		int dimension() const { return m_grid.dimension(); }
		std::string typeId() const { return "OperandDeformation"; }

		/// The include of the leaf's expression, named "deformExpr" (renamed with the prefix when included).
		std::vector<const GL::MultiAbstractInclude*> dependentIncludes() const;

		std::string includeCode(const std::string& prefix) const override;
		/// The fingerprint followed by the expression include's key.
		std::string includeKey() const override;
		/// Sets P + "WorldToTexture" and binds the expression under P + "Expr"; returns the expression's count
		/// plus 1.
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GL::AbstractInclude::setIncludeArguments;

	private:
		CropFan m_leaf;
		ImageDescriptorWorld m_grid;
		std::unique_ptr<ImageMath::GlExpr> m_expr;
		std::unique_ptr<GL::MultiAbstractInclude> m_include;
	};
}
