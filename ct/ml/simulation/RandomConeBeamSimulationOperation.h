#pragma once

#include "ct/ml/simulation/ConeBeamSimulationOperation.h"
#include "host/ml/AdvancedParameter.h"
#include "host/ml/RandomOperation.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	/// The cone-beam simulation with settings drawn per sample: before each processed sample the detector
	/// rotation, detector width and height, the log-conversion choice, the iso-centre shift and the iso
	/// rotation of the wrapped operation are drawn, in that order, from this operation's generator (ten
	/// uniform doubles). The other settings of the wrapped operation keep their configured values; the six
	/// drawn ones are left out of the written configuration.
	class RandomConeBeamSimulationOperation : public ML::RandomOperation<ConeBeamSimulationOperation>
	{
	public:
		RandomConeBeamSimulationOperation();
		~RandomConeBeamSimulationOperation() override;

		using ML::RandomOperation<ConeBeamSimulationOperation>::randomizeOperation;
		/// Draws the wrapped operation's randomised settings; the item is not read.
		void randomizeOperation(const ML::DataItem& item) override;

		ML::AdvancedParameter<Eigen::Vector2d> p_detSizeYRange{"det_size_y_range", Eigen::Vector2d(500.0, 500.0), this,
																ML::ParamRequired::No, "detSizeY_range"};
		ML::AdvancedParameter<Eigen::Vector2d> p_detSizeXRange{"det_size_x_range", Eigen::Vector2d(500.0, 500.0), this,
																ML::ParamRequired::No, "detSizeX_range"};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetTransRange{"offset_trans_range", Eigen::Vector3d::Zero(), this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetRotRange{"offset_rot_range", Eigen::Vector3d::Zero(), this, ML::ParamRequired::No};
		ML::AdvancedParameter<double> p_detRotationAbsRange{"det_rotation_abs_range", 0.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<double> p_logConversionProbability{"log_conversion_probability", 1.0, this, ML::ParamRequired::No};
	};
}
