/*
 * Turns a fan-crop leaf into GLSL mask code: the leaf's expression becomes an include, and the
 * mask function returns the x component of that include's value.
 */
#include "ct/imagemath/CropFanMask.h"

#include "host/gl/MultiAbstractInclude.h"
#include "host/imagemath/GlExpr.h"
#include "host/lib/SharedImage.h"

namespace Ostrelan::CT
{
	CropFanMask::CropFanMask(const CropFan& leaf)
		: GlMask("OstrelanCT/CropFanMask")
		, m_leaf(leaf)
		, m_expr(std::make_unique<ImageMath::GlExpr>(static_cast<const ImageMath::internal::GlExprInterface&>(m_leaf)))
		, m_include(m_expr->createMultiInclude("maskExpr"))
	{
	}

	CropFanMask::~CropFanMask()
	{
		// The include was made by m_expr, and m_expr was built on m_leaf, so they are released in
		// the reverse of that order.
		m_include.reset();
		m_expr.reset();
	}

	uint8_t CropFanMask::maskValue(const Eigen::Vector3i&, const Eigen::Vector4f&) const
	{
		return 1;
	}

	bool CropFanMask::isCompatible(const SharedImage* image) const
	{
		if (!image)
			return false;
		if (m_leaf.volume().size() <= 1)
			return true;
		return m_leaf.volume().descriptor().isApprox(image->descriptor());
	}

	std::string CropFanMask::includeCodeSubstitution(const std::string& prefix) const
	{
		return "float " + prefix + "_maskValue(vec3 texCoord, vec4 value) { return " + prefix + "Expr_value(texCoord).x; }\n";
	}

	std::vector<const GL::MultiAbstractInclude*> CropFanMask::dependentIncludes() const
	{
		return {m_include.get()};
	}

	int CropFanMask::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		// The suffix must match the one in includeCodeSubstitution; prefix "mask" gives
		// "maskExpr", the name the include was created with.
		return m_expr->setIncludeArguments(program, prefix + "Expr");
	}
}
