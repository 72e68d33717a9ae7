#include "ct/imagemath/CropFanDeformation.h"

#include "host/core/Log.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/Program.h"
#include "host/imagemath/GlExpr.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		/// A grid coordinate rounded to the nearest voxel inside the grid (a point beyond the grid reads the
		/// edge voxel, a coordinate that is not a number the first).
		int nearestVoxel(double coordinate, int size)
		{
			if (!std::isfinite(coordinate) || size < 1)
				return 0;
			return int(std::clamp(std::round(coordinate), 0.0, double(size - 1)));
		}
	}

	CropFanDeformation::CropFanDeformation(const CropFan& leaf, const ImageDescriptorWorld& grid)
		: Deformation("OstrelanCT/CropFanDeformation")
		, m_leaf(leaf)
		, m_grid(grid)
		, m_expr(std::make_unique<ImageMath::GlExpr>(static_cast<const ImageMath::internal::GlExprInterface&>(m_leaf)))
		, m_include(m_expr->createMultiInclude("deformExpr"))
	{
	}

	CropFanDeformation::~CropFanDeformation()
	{
		// The include watches the expression, which reads the leaf: release them before the leaf goes.
		m_include.reset();
		m_expr.reset();
	}

	std::unique_ptr<CropFanDeformation> CropFanDeformation::clone() const
	{
		return std::make_unique<CropFanDeformation>(m_leaf, m_grid);
	}

	Eigen::Vector3d CropFanDeformation::displacement(const Eigen::Vector3d& point) const
	{
		const Eigen::Vector3d pixel = m_grid.worldToPixel(point);
		const Eigen::Vector3i size = m_grid.dimensions();
		Eigen::Vector4i voxel(nearestVoxel(pixel.x(), size.x()), nearestVoxel(pixel.y(), size.y()), nearestVoxel(pixel.z(), size.z()), 0);
		Eigen::Vector3d result;
		for (int c = 0; c < 3; ++c)
		{
			voxel[3] = c;
			result[c] = m_leaf.eval(0, voxel);
		}
		return result;
	}

	void CropFanDeformation::setIdentity()
	{
		LOG_WARN("", "OperandDeformation does not support setIdentity()");
	}

	std::vector<const GL::MultiAbstractInclude*> CropFanDeformation::dependentIncludes() const
	{
		return {m_include.get()};
	}

	std::string CropFanDeformation::includeCode(const std::string& prefix) const
	{
		// The expression goes in under P + "Expr" rather than its registered name, so that several
		// deformations (or one under several prefixes) live in one program.
		const std::string expr = prefix + "Expr";
		std::string code = "#define INCLUDE_" + expr + "\n" + m_expr->includeCode(expr) + "\n";
		code += "uniform mat4 " + prefix + "WorldToTexture;\n";
		code += "vec3 " + prefix + "_displacement(vec3 world)\n{\n\tvec3 t = (" + prefix + "WorldToTexture * vec4(world, 1.0)).xyz;\n" +
			"\treturn " + expr + "_value(t).xyz;\n}\n";
		code += "vec3 " + prefix + "_displace(vec3 world) { return world + " + prefix + "_displacement(world); }\n";
		return code;
	}

	std::string CropFanDeformation::includeKey() const
	{
		std::string key = fingerprint();
		for (const GL::MultiAbstractInclude* dependent : dependentIncludes())
			key += "|" + (dependent ? dependent->key() : std::string("<none>"));
		return key;
	}

	int CropFanDeformation::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		program.setArgument(prefix + "WorldToTexture", Eigen::Matrix4d(detail::volumeTextureToWorld(m_grid).inverse()));
		return m_expr->setIncludeArguments(program, prefix + "Expr") + 1;
	}
}
