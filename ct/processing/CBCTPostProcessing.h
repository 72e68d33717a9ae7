#pragma once

#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <Eigen/Core>
#include <memory>
#include <string>

namespace Ostrelan
{
	class ImageDescriptor;
	class SharedImageSet;
	namespace GL
	{
		class Framebuffer;
	}
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
	class HUCalibrationAlgorithm;

	/// Cleans up a volume reconstructed from cone-beam projections, in this order:
	/// 1. crops the focused image, on the GPU and in place, to the scanned field of view: a cylinder about
	///    the rotation axis ("cropRadius", in units of the volume width; negative: only the rear half, the
	///    rows beyond the axis) and, with "cropFan", the cone between the source and the detector's upper
	///    and lower edges, taken from the projections' legacy geometry; voxels outside get the stored value 0;
	/// 2. crops a box of voxels ("cropLower", "cropUpper": voxels removed at the low and high end of each
	///    axis) with the host's `BasicImageProcessing`;
	/// 3. with "HUCalibration/applyHUCalibration", calibrates the volume to Hounsfield units with an owned
	///    `HUCalibrationAlgorithm`, whose new 16-bit volume becomes the output.
	///
	/// Status: 0 on success, 2 when the volume has no GPU image or the box crop does not fit it (nothing is
	/// changed), 1 when the crop pass or the calibration failed (the crops already made stay).
	class CBCTPostProcessing : public Algorithm, public AlgorithmInputChecks
	{
	public:
		enum CropFanMode : int
		{
			NONE = 0,
			BOTH = 1,
			TOPONLY = 2,
			BOTTOMONLY = 3
		};

		static constexpr const char* kId = "CBCTPostProcessing";
		static constexpr const char* kMenuPath = "CT;Post Processing";
		/// The fragment stage of the field-of-view pass.
		static constexpr const char* kShaderName = "OstrelanCT/Legacy/VolumeClampAndCrop.frag";

		/// The uniforms of the field-of-view pass that describe the scan.
		struct CropGeometry
		{
			Eigen::Vector3d extent = Eigen::Vector3d::Zero();
			/// The volume centre relative to the rotation axis, in units of the extent.
			Eigen::Vector3d center = Eigen::Vector3d::Zero();
			float srcPatDist = 0.f;
			float tiltOffset = 0.f;
			float phiMin = 0.f;
			float phiMax = 0.f;
		};

		CBCTPostProcessing(SharedImageSet& volume, const SharedImageSet& projections);
		~CBCTPostProcessing() override;

		/// Two entries: a CT volume (one volume, else several volumes, else a one-slice volume held as a 2-D
		/// image) and cone-beam X-ray projections
		/// (several frames, else one).
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		void compute() override;
		OwningDataList takeOutput() override;

		/// "cropLower" or "cropUpper" when the box crop is negative or leaves no voxel of the volume.
		std::optional<Misfit> settingMisfit() const override;

		/// "#define CROP_FAN\n" unless the fan mode is NONE, then "#define CROP_REAR\n" for a negative radius.
		std::string shaderDefines() const;
		/// Half the absolute crop radius in single precision, or √2/2 for a radius of 0.
		double shaderRadius() const;
		/// The scan's uniforms for a volume of the descriptor: from the stored per-frame matrices when the
		/// legacy geometry uses them and holds some, else from its parameters.
		CropGeometry cropGeometry(const ImageDescriptor& volume) const;

		CropFanMode cropFanMode() const { return m_cropFan; }
		void setCropFanMode(CropFanMode mode) { m_cropFan = mode; }
		double cropRadius() const { return m_cropRadius; }
		void setCropRadius(double radius) { m_cropRadius = radius; }
		bool applyHUCalibration() const { return m_applyHUCalibration; }
		void setApplyHUCalibration(bool apply) { m_applyHUCalibration = apply; }
		HUCalibrationAlgorithm& huCalibration() { return *m_huCalibration; }
		void setCropParams(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);

	private:
		CropGeometry perFrameGeometry(const ConeBeamGeometry& geometry, const Eigen::Vector3d& extent) const;
		CropGeometry parametricGeometry(const ConeBeamGeometry& geometry, const Eigen::Vector3d& extent) const;
		/// Why the box crop does not fit the volume, or empty.
		std::string boxCropProblem() const;
		bool cropFieldOfView();
		bool cropBox();
		bool calibrate();

		SharedImageSet& m_volume;
		const SharedImageSet& m_projections;
		CropFanMode m_cropFan = BOTH;
		double m_cropRadius = 0.9;
		bool m_applyHUCalibration = false;
		std::unique_ptr<HUCalibrationAlgorithm> m_huCalibration;
		Eigen::Vector3i m_cropLower = Eigen::Vector3i::Zero();
		Eigen::Vector3i m_cropUpper = Eigen::Vector3i::Zero();
		std::unique_ptr<GL::Framebuffer> m_framebuffer;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
