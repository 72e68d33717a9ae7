#pragma once

#include "ct/ml/simulation/SimulateCBCTOperation.h"
#include "host/core/Properties.h"
#include "host/ml/AdvancedParameter.h"
#include "host/ml/RandomOperation.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	/// The CBCT simulation with settings drawn per sample. Before each processed sample nine draws from
	/// this operation's generator set the wrapped operation's detector height, grid size, scan rotation
	/// (three angles), number of projections and the switches "crop_fan", "reconstruct" and "artifacts";
	/// the drawn settings are left out of the written configuration. "crop_target" is never drawn.
	class RandomSimulateCBCTOperation : public ML::RandomOperation<SimulateCBCTOperation>
	{
	public:
		RandomSimulateCBCTOperation();
		~RandomSimulateCBCTOperation() override;

		using ML::RandomOperation<SimulateCBCTOperation>::randomizeOperation;
		/// Draws the wrapped operation's randomised settings; the item is not read.
		void randomizeOperation(const ML::DataItem& item) override;

		ML::AdvancedParameter<double> p_absOffsetRotRange{"abs_offset_rot_range", 0.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector2d> p_reconSizeRange{"recon_size_range", Eigen::Vector2d(250.0, 250.0), this,
																ML::ParamRequired::Yes};
		ML::AdvancedParameter<Eigen::Vector2d> p_detSizeYRange{"det_size_y_range", Eigen::Vector2d(300.0, 300.0), this,
															   ML::ParamRequired::Yes};
		ML::AdvancedParameter<PropertiesDetail::Vector2i> p_numFramesRange{"num_frames_range", PropertiesDetail::Vector2i(300, 300), this,
																		   ML::ParamRequired::Yes};
		ML::AdvancedParameter<double> p_probabilityReconstruct{"probability_reconstruct", 0.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<double> p_probabilityCropFan{"probability_crop_fan", 1.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<double> p_probabilityArtifacts{"probability_artifacts", 0.0, this, ML::ParamRequired::No};
	};
}
