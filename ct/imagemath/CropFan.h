#pragma once

#include "ct/imagemath/CropFanMode.h"
#include "ct/imagemath/ProjectiveLeafTpl.h"

#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	class CropFanDeformation;
	class CropFanMask;

	namespace detail
	{
		/// Texture coordinates of a volume (pixel centres at (i + 0.5) / size) to world coordinates: how the
		/// fan-crop leaf places texCoord in the world.
		Eigen::Matrix4d volumeTextureToWorld(const ImageDescriptorWorld& volume);
	}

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
		static constexpr const char* nameStem = "CropFan";

		/// radius is a factor of half the larger of the volume's x and y extents; 0 switches the radius test off.
		CropFan(const SharedImageSet& projections, const ImageDescriptorWorld& volume, CropFanMode mode, double radius);
		CropFan(const CropFan& other) = default;
		CropFan(CropFan&& other) noexcept = default;
		~CropFan() override;

		const ImageDescriptorWorld& volume() const { return m_volume; }
		CropFanMode mode() const { return m_mode; }
		double radius() const { return m_radius; }

		/// A copy; the leaf has no image operand.
		CropFan convertToSharedImgExpr(size_t) const { return *this; }
		/// The CPU value at any voxel: 1.
		double eval(size_t, const Eigen::Vector4i&) const { return 1.0; }

		// ExprInterface
		ImageDescriptor imgDesc() const override { return m_volume; }
		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::DeviceStrategy::Any; }

		std::string evalString(bool tag) const override;

		// The expression surface. The node-building operations are the expression library's; these differ for
		// the fan crop, whose value exists only on the GPU.
		using ImageMath::ExprBaseTpl<CropFan>::operator+;
		using ImageMath::ExprBaseTpl<CropFan>::operator-;
		using ImageMath::ExprBaseTpl<CropFan>::operator*;
		using ImageMath::ExprBaseTpl<CropFan>::operator/;
		using ImageMath::ExprBaseTpl<CropFan>::max;
		using ImageMath::ExprBaseTpl<CropFan>::min;
		const CropFan& get() const { return *this; }
		CropFan& get() { return *this; }
		/// leaf op e for a type-erased e, which is evaluated into a copy of the target after the leaf.
		std::shared_ptr<ImageMath::ExprBase> operator+(std::shared_ptr<ImageMath::ExprBase> e) const;
		std::shared_ptr<ImageMath::ExprBase> operator-(std::shared_ptr<ImageMath::ExprBase> e) const;
		std::shared_ptr<ImageMath::ExprBase> operator*(std::shared_ptr<ImageMath::ExprBase> e) const;
		std::shared_ptr<ImageMath::ExprBase> operator/(std::shared_ptr<ImageMath::ExprBase> e) const;
		/// (leaf + shift) × scale and leaf ÷ scale − shift with the descriptor's value mapping.
		ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::mult,
			ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::add, CropFan, ImageMath::Scalar<double>>, ImageMath::Scalar<double>>
		originalToStorage(const ImageDescriptor& d) const;
		ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::minus,
			ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::divide, CropFan, ImageMath::Scalar<double>>, ImageMath::Scalar<double>>
		storageToOriginal(const ImageDescriptor& d) const;
		/// Whole-expression reductions have no meaning for a value that exists only inside a GPU pass: each
		/// gives an empty vector and computes nothing (positions are left as they are).
		Eigen::VectorXd sum() const { return {}; }
		Eigen::VectorXd prod() const { return {}; }
		Eigen::VectorXd max(std::vector<Eigen::Vector4i>* = nullptr) const { return {}; }
		Eigen::VectorXd min(std::vector<Eigen::Vector4i>* = nullptr) const { return {}; }
		Eigen::VectorXd mean() const { return {}; }
		Eigen::VectorXd l1Norm() const { return {}; }
		Eigen::VectorXd l2Norm() const { return {}; }
		Eigen::VectorXd lInfNorm() const { return {}; }
		Eigen::VectorXd squaredl2Norm() const { return {}; }
		Eigen::VectorXd lpNorm(double) const { return {}; }
		/// The crop as a mask (1 everywhere on the CPU, the crop on the GPU).
		std::shared_ptr<CropFanMask> toMask() const;
		/// The crop as a deformation over the grid ((1, 1, 1) everywhere on the CPU; on the GPU (1, 1, 1) inside
		/// the crop and 0 outside).
		std::shared_ptr<CropFanDeformation> toDeformation(ImageDescriptorWorld grid) const;

		/// The frame whose columns are the axes of the scan (z the fitted rotation axis) and whose fourth column
		/// is the fitted centre; it maps geometry-centre coordinates to world coordinates.
		static Eigen::Matrix4d geometryCenterFrame(const SharedImageSet& projections);

	private:
		friend class ProjectiveLeafTpl<CropFan>;
		void initTagger(GeometryTagger& tagger) const;
		/// The leaf's own uniforms and their values.
		void ownUniforms(std::string& out, const std::string& prefix) const;
		void ownVariables(std::string& out, const std::string& prefix) const;
		int setOwnArguments(GL::Program& program, const std::string& prefix) const;

		/// The mean elevation angles (radians, in the geometry-centre frame) of the detector's two horizontal
		/// edges over all frames, smaller first.
		Eigen::Vector2d edgeAngles() const;

		ImageDescriptorWorld m_volume;
		CropFanMode m_mode;
		double m_radius;
		/// The geometry-centre frame of the last tagging.
		mutable Eigen::Matrix4d m_centerFrame = Eigen::Matrix4d::Identity();
	};
}
