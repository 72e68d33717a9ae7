#pragma once

#include "host/ml/AdvancedParameter.h"
#include "host/ml/ImageResampler.h"
#include "host/ml/Operation.h"

#include <Eigen/Core>

#include <memory>

namespace Ostrelan
{
	class ImageDescriptorWorld;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Turns the volumes of a training sample into what a circular cone-beam CT scan of them gives.
	///
	/// The image elements are taken in the order of their modalities; the first is the reference R. A
	/// full circular scan ("num_frames" projections, preset geometry with a "det_size_y" mm high detector,
	/// rotated by the Euler angles "offsetRot") is simulated around the scan centre: a one-point key-point
	/// element, else R's position. The cubic grid around the centre has R's finest spacing h and
	/// ceil("reconSize" / h) voxels along each axis.
	///
	/// Without "reconstruct" every processed element is resampled onto the grid, keeping its pixel type,
	/// and with "crop_fan" cleared outside the scanned fan (crop radius 0.9). With "reconstruct" the
	/// non-target elements become the FDK reconstruction of the scan's projections (512² detector,
	/// normalised to 0 … 1, with random metal shadows when "artifacts" is on) on the grid, and targets are
	/// resampled and masked by the fan or, with "crop_fan" off, by the reach of the backprojection.
	/// Targets are left alone when "crop_target" is off.
	///
	/// A failure throws `OperationException` with a fixed text and leaves the item as it was: replacements
	/// are put into the item only once every element has succeeded. Needs the GL context on the calling
	/// thread; one call at a time per operation.
	class SimulateCBCTOperation : public ML::Operation
	{
	public:
		SimulateCBCTOperation();
		~SimulateCBCTOperation() override;
		SimulateCBCTOperation(const SimulateCBCTOperation&) = delete;
		SimulateCBCTOperation& operator=(const SimulateCBCTOperation&) = delete;
		/// Takes over the other's parameter values and resampler.
		SimulateCBCTOperation(SimulateCBCTOperation&& other) noexcept;
		SimulateCBCTOperation& operator=(SimulateCBCTOperation&& other) noexcept;

		using ML::Operation::process;
		void process(ML::DataItem& item) override;

		/// The largest grid edge in voxels that the operation accepts (the image model's addressable size).
		static long long maxGridVoxels();

		ML::AdvancedParameter<double> p_reconSize{"reconSize", 250.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<double> p_detSizeY{"det_size_y", 300.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetRot{"offsetRot", Eigen::Vector3d::Zero(), this, ML::ParamRequired::No};
		ML::AdvancedParameter<bool> p_cropTarget{"crop_target", true, this, ML::ParamRequired::No};
		ML::AdvancedParameter<bool> p_reconstruct{"reconstruct", false, this, ML::ParamRequired::No};
		ML::AdvancedParameter<bool> p_cropFan{"crop_fan", true, this, ML::ParamRequired::No};
		ML::AdvancedParameter<int> p_numFrames{"num_frames", 300, this, ML::ParamRequired::No};
		ML::AdvancedParameter<bool> p_artifacts{"artifacts", false, this, ML::ParamRequired::No};

	private:
		/// Draws three points and a radius, paints a metal tube on the volume's grid, projects it with the
		/// scan's geometry and raises the projections under its normalised shadow.
		void addMetalShadows(SharedImageSet& projections, const SharedImageSet& volume, const ImageDescriptorWorld& grid);

		std::unique_ptr<ML::ImageResampler> m_resampler;
	};
}
