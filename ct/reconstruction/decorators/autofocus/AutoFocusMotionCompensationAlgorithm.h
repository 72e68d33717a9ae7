#pragma once

#include "ct/reconstruction/frontend/AlgorithmReconstructionDecorator.h"

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/OptimizingAlgorithm.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class GlImageMetric;
	class MotionModel;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Estimates rigid motion of a legacy-geometry scan from its projections alone. The motion of every
	/// frame follows the host `MotionModel`; a derivative-free search over the model's parameters scores
	/// each candidate by writing the model's per-frame matrices into the geometry (iso matrices of the
	/// patient, or detector motion), reconstructing a small volume with the embedded reconstruction and
	/// measuring it: sharpness (or minus the isotropic total variation) minus "regWeight" times the summed
	/// displacement of the volume's corners between neighbouring frames. The search maximises that value.
	///
	/// The result is the corrected geometry of the projection set; the algorithm hands over no data. Each
	/// cost evaluation is a whole reconstruction, so the embedded grid is reduced to 128³ voxels over the
	/// same extent at construction.
	class AutoFocusMotionCompensationAlgorithm : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>,
												 public SignalReceiver
	{
	public:
		static constexpr const char* kId = "AutoFocusMotionCompensationAlgorithm";
		static constexpr const char* kMenuPath = "CT;Auto Focus Motion Compensation Algorithm";

		enum class Mode
		{
			Sharpness3D = 0,
			IsotropicTotalVariation = 1
		};
		enum class MotionMode
		{
			RigidIso = 0,
			RigidSourceDetector = 1
		};

		/// Borrows the projections.
		explicit AutoFocusMotionCompensationAlgorithm(SharedImageSet& projections);
		~AutoFocusMotionCompensationAlgorithm() override;

		/// Exactly one X-ray frame set carrying cone-beam metadata.
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// The motion search. Status 0 when the search ran and at least one reconstruction succeeded;
		/// refused (status 1) without an embedded reconstruction or when the projections are not in
		/// legacy-geometry mode; 3 when cancelled, the geometry then put back as it was before the run.
		/// Otherwise the geometry afterwards holds the best motion found.
		void compute() override;
		/// The cost of motion parameters x (n values): the image measure minus the trajectory penalty; the
		/// worst value of the search direction when the reconstruction fails. grad is not used.
		double evaluate(int n, const double* x, double* grad) override;
		/// Back to no motion: identity key iso matrices of every frame, or zero detector motion.
		void resetTrajectory();

		void configure(const Properties* properties) override;
		/// The decorator's settings, with the threshold keys hidden when they do not apply.
		void configuration(Properties* properties) const override;
		/// Always empty: the result lives in the projections' geometry.
		OwningDataList takeOutput() override;

		const MotionModel& motionModel() const { return *m_motionModel; }
		const GlImageMetric* sharpnessMetric() const { return m_metric.get(); }

		Parameter<Mode> p_mode{"mode", Mode::Sharpness3D, this};
		Parameter<MotionMode> p_motionMode{"motionMode", MotionMode::RigidIso, this};
		Parameter<int> p_numControlPoints{"numControlPoints", 5, this};
		Parameter<double> p_regWeight{"regWeight", 0.0, this};
		Parameter<std::vector<bool>> p_poseParameterSelection{"poseParameterSelection", std::vector<bool>{true, true, true, false, false, false}, this};
		Parameter<bool> p_useLastControlPoint{"useLastControlPoint", true, this};
		Parameter<bool> p_blockMode{"blockMode", false, this};
		Parameter<bool> p_optimizeControlPointPosition{"optimizeControlPointPosition", true, this};
		Parameter<bool> p_enableThresholds{"enableThresholds", false, this};
		Parameter<double> p_sharpnessMinIntensity{"sharpnessMinIntensity", 0.0, this};
		Parameter<double> p_sharpnessMaxIntensity{"sharpnessMaxIntensity", 1.0, this};
		Parameter<double> p_sharpnessBorder{"sharpnessBorder", 0.0, this};

	protected:
		/// BOBYQA over the model's parameters, maximising, first step 0.5, relative tolerance 0.01.
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

	private:
		void rebuildMetric();
		void applyThresholds();
		/// Seeds the motion model from the geometry's current per-frame motion and settings.
		void setUpMotionModel();
		/// Writes one matrix per frame into the geometry as the mode says.
		void writeMatrices(const std::vector<Eigen::Matrix4d>& matrices);
		/// The summed corner displacement between neighbouring frames.
		double trajectoryPenalty(const std::vector<Eigen::Matrix4d>& matrices) const;
		double failedCost() const;
		/// The optimiser's selection: the pose numbers of "poseParameterSelection" and every location.
		std::vector<bool> searchedParameters() const;

		std::unique_ptr<MotionModel> m_motionModel;
		std::unique_ptr<GlImageMetric> m_metric;
		int m_successfulEvaluations = 0;
	};
}
