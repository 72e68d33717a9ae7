#pragma once

#include "ct/imagemath/CropFan.h"

#include "host/gl/GlMask.h"
#include "host/lib/Mask.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::ImageMath
{
	class GlExpr;
}

namespace Ostrelan::CT
{
	/// The field of view of a fan-crop leaf as a mask: on the GPU a voxel takes part where the leaf is not 0;
	/// on the CPU, where the leaf is the constant 1, every voxel takes part. Made by CropFan::toMask; it holds
	/// its own copy of the leaf, whose expression it includes under "maskExpr".
	class CropFanMask : public Mask, public GlMask
	{
	public:
		explicit CropFanMask(const CropFan& leaf);
		~CropFanMask() override;
		CropFanMask(const CropFanMask&) = delete;
		CropFanMask& operator=(const CropFanMask&) = delete;

		const CropFan& leaf() const { return m_leaf; }

		uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& value) const override;
		/// False without image; true for a leaf over at most one voxel; otherwise whether the image has the
		/// leaf's volume layout.
		bool isCompatible(const SharedImage* image) const override;
		GlMask* glMask() const override { return const_cast<CropFanMask*>(this); }

		std::string includeCodeSubstitution(const std::string& prefix) const override;
		std::vector<const GL::MultiAbstractInclude*> dependentIncludes() const override;
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GlMask::setIncludeArguments;

	private:
		CropFan m_leaf;
		std::unique_ptr<ImageMath::GlExpr> m_expr;
		std::unique_ptr<GL::MultiAbstractInclude> m_include;
	};
}
