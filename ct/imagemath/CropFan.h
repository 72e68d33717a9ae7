#pragma once

#include "ct/imagemath/CropFanMode.h"
#include "ct/imagemath/ProjectiveLeafTpl.h"

#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <string>

namespace Ostrelan::CT
{
	/// The field of view of a cone-beam projection set as an image-expression leaf over a volume: 1 where a
	/// voxel lies inside the scanned cone (between the elevation angles of the detector's top and bottom
	/// edges, seen from the nearest point of the source circle) and inside a cylinder about the rotation
	/// axis, 0 elsewhere. Multiply a volume by it and assign the product back to crop the volume.
	///
	/// The value exists only on the GPU: on the CPU the leaf is the constant 1, so a CPU evaluation leaves the
	/// volume as it is. The rotation axis and centre are fitted to the frames' central rays when the leaf is
	/// tagged; the edge angles are the means over all frames.
	///
	/// Several crop leaves may sit in one expression: each names its variables after itself.
	class CropFan : public ProjectiveLeafTpl<CropFan>
	{
	public:
		static constexpr bool hasFrameIndex = false;

		/// radius is a factor of half the larger of the volume's x and y extents; 0 switches the radius test off.
		CropFan(const SharedImageSet& projections, const ImageDescriptorWorld& volume, CropFanMode mode, double radius);
		CropFan(const CropFan& other);
		CropFan(CropFan&& other) noexcept;
		~CropFan() override;

		const ImageDescriptorWorld& volume() const { return m_volume; }
		CropFanMode mode() const { return m_mode; }
		double radius() const { return m_radius; }
		const std::string& name() const { return m_name; }

		/// A copy; the leaf has no image operand.
		CropFan convertToSharedImgExpr(size_t) const { return *this; }
		/// The CPU value at any voxel: 1.
		double eval(size_t, const Eigen::Vector4i&) const { return 1.0; }

		// ExprInterface
		ImageDescriptor imgDesc() const override { return m_volume; }
		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::DeviceStrategy::Any; }

		// GlExprInterface
		std::string evalString(bool tag) const override;
		void tagAndAssignNames(ImageMath::internal::TagMap& tags, ImageMath::internal::CounterMap& counters,
			const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& prefix) const override;
		int setArguments(GL::Program& program, const std::vector<int>& frames, const std::string& prefix) const override;

		/// The frame whose columns are the axes of the scan (z the fitted rotation axis) and whose fourth column
		/// is the fitted centre; it maps geometry-centre coordinates to world coordinates.
		static Eigen::Matrix4d geometryCenterFrame(const SharedImageSet& projections);

	protected:
		void initTagger(GeometryTagger& tagger, const ImageDescriptor& volume) const;

	private:
		/// The mean elevation angles (radians, in the geometry-centre frame) of the detector's two horizontal
		/// edges over all frames, smaller first.
		Eigen::Vector2d edgeAngles() const;

		ImageDescriptorWorld m_volume;
		CropFanMode m_mode;
		double m_radius;
		mutable std::string m_name;
		/// The geometry-centre frame of the last tagging.
		mutable Eigen::Matrix4d m_centerFrame = Eigen::Matrix4d::Identity();
	};
}
