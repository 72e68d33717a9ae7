#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/reconstruction/frontend/AlgorithmReconstructionDecorator.h"

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/OptimizingAlgorithm.h"
#include "host/lib/Progress.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class GlImageMetric;
	class SharedImageSet;
	class SimilarityMeasureWrapper;
}

namespace Ostrelan::CT
{
	/// Estimates the 17 parameters of the legacy cone-beam geometry of a projection set from the
	/// projections themselves. A derivative-free search proposes parameter vectors; each one is written into
	/// the geometry, the embedded reconstruction reconstructs a volume from the projections and the volume
	/// is scored by "mode": the residual of its reprojection, its sharpness, its isotropic total variation,
	/// the local NCC of its reprojections with the projections, or (against a reference volume) the local
	/// NCC with or the squared difference from that volume. Residuals are minimised, the other scores
	/// maximised.
	///
	/// The result is the changed geometry of the projections (the best parameters found); the algorithm
	/// hands out no data. Without a reference volume the embedded grid is reduced to 128³ voxels over the
	/// same extent at construction, since every evaluation is a whole reconstruction.
	class GeometrySelfCalibration : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>, public SignalReceiver
	{
	public:
		static constexpr const char* kId = "GeometrySelfCalibration";
		static constexpr const char* kMenuPath = "CT;Geometry Self-calibration";

		enum class Mode
		{
			Residual2D = 0,
			Sharpness3D = 1,
			IsotropicTotalVariation = 2,
			LocalNCC2D = 3,
			LocalNCC3D = 4,
			Residual3D = 5
		};

		/// Borrows the projections and the optional reference volume (null: none).
		GeometrySelfCalibration(SharedImageSet& projections, SharedImageSet* volume);
		~GeometrySelfCalibration() override;

		/// One X-ray cone-beam set, optionally with one CT volume (required when the list has two items).
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// The search. Status 0 when it ran and at least one evaluation succeeded; 1 with an error when the
		/// projections have no frame, the optimiser's dimension is not 17, a reference mode has no reference
		/// volume, the projections or the reference volume hold NaN or infinite values, or no evaluation
		/// succeeded; 3 when cancelled. Afterwards the geometry holds the best parameters found; a search
		/// that failed before or without a successful evaluation leaves the geometry exactly as it was.
		/// Before the local search each searched parameter is sampled a few and many first steps either side of
		/// the start. After the search the cost is probed around the result ((n + 1)(n + 2) evaluations for n
		/// searched parameters) and a warning names the parameters the score cannot separate; a warning also
		/// says when a probe's reconstruction fits the projections better than the result's, whatever the
		/// mode, and when a probe's reprojections correlate better with the projections than the result's
		/// (the mean 9×9 local correlation): the score then peaks away from the true geometry or the search
		/// stopped short. A grid whose voxels are more than 1.75 times the pixels at the centre of rotation
		/// is warned about before the search: there the scores can peak away from the truth. The
		/// optimiser's evaluation cap bounds the whole run: the check comes first when it fits beside two
		/// more evaluations (otherwise it is left out with a warning), then the sampling (all of it when two
		/// evaluations remain beside it, else half of the rest and the near steps only), the local search
		/// what remains.
		void compute() override;
		/// The score of the 17 legacy parameters x; the worst value of the search direction when the
		/// evaluation fails, and at once, without a reconstruction, when the progress asks to cancel. The gradient is never written. The status is 1 while it runs; called outside a
		/// search it ends at 0 when the evaluation scored.
		double evaluate(int n, const double* x, double* gradient) override;
		/// Puts back the geometry the projections had when the algorithm was created.
		void resetGeometry();

		void configure(const Properties* properties) override;
		/// The decorator's settings, the two intensity limits hidden unless "enableThresholds".
		void configuration(Properties* properties) const override;
		/// Always empty: the result lives in the projections' geometry.
		OwningDataList takeOutput() override;

		const GlImageMetric* sharpnessMetric() const { return m_metric.get(); }
		const ConeBeamGeometry& initialGeometry() const { return m_initialGeometry; }
		SharedImageSet* referenceVolume() const { return m_volume; }
		/// Whether the search runs downhill for the mode.
		static bool minimizes(Mode mode);

		Parameter<bool> p_debugMode{"debugMode", false, this};
		Parameter<Mode> p_mode{"mode", Mode::Residual2D, this};
		Parameter<bool> p_enableThresholds{"enableThresholds", false, this};
		Parameter<double> p_sharpnessMinIntensity{"sharpnessMinIntensity", 0.0, this};
		Parameter<double> p_sharpnessMaxIntensity{"sharpnessMaxIntensity", 1.0, this};
		Parameter<double> p_sharpnessBorder{"sharpnessBorder", 0.0, this};

	protected:
		/// BOBYQA over the 17 parameters, moving only the detector offset, rotation and shear X, the angle
		/// range and the tilt (the last two with a tenth of the first step).
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

	private:
		void modeChanged();
		void applySharpnessSettings();
		double failedCost() const;
		/// Samples each searched parameter in turn a few and many first steps either side of x and moves x to
		/// the best point seen: the start of the local search. At most limit evaluations (negative: no bound),
		/// the start's included; returns the score of the best point seen.
		double coarseSample(std::vector<double>& x, int limit);
		/// Probes the cost around the best point and warns, naming them, about searched parameters that the
		/// score cannot separate (or does not determine). A probe better than best replaces it.
		void reportInseparableParameters(std::vector<double>& best, double bestScore);
		/// The searched parameters with their first steps, and what the probes around a result found.
		struct SearchedAxes;
		struct ResultProbes;
		SearchedAxes searchedAxes() const;
		/// Evaluates the result, one and two first steps around it on every searched axis and pair of axes,
		/// and the fit further out on each axis; false when cancelled part way.
		bool probeAroundResult(const SearchedAxes& axes, const std::vector<double>& best, double bestScore, ResultProbes& probes);
		/// Warns when a probe's reconstruction fits the projections better than the result's, or its
		/// reprojections correlate better with them; probed is the point the probes were taken around.
		static void warnIfANeighbourAgreesBetter(const SearchedAxes& axes, const std::vector<double>& probed, const ResultProbes& probes);
		/// Warns, naming them, about the parameters the curvature of the score does not tell apart or does
		/// not determine.
		static void warnAboutParametersTheScoreCannotSeparate(const SearchedAxes& axes, const Eigen::MatrixXd& curvature);
		/// Warns when the embedded grid's voxels are much coarser than the projections' pixels at the centre of
		/// rotation.
		void warnIfGridIsCoarse();
		/// Logs an error and sets the status to 1 when the set holds NaN or infinite values.
		bool allFinite(const SharedImageSet& set, const char* what);
		/// The evaluations of a run, stage by stage, that its bar counts: the sampling's and the check's are
		/// known when it starts, a search's from its cap; a search without a cap is counted as it goes, its
		/// share of the bar kept ahead of the evaluations it has made.
		struct RunCount
		{
			enum Stage
			{
				Sampling,
				Search,
				Check
			};
			int sampling = 0;
			/// Negative: no cap.
			int search = 0;
			int check = 0;
			/// What an uncapped search is first counted as.
			int searchGuess = 0;
			Stage stage = Sampling;
			int done = 0;
			/// Evaluations counted before the stage began.
			int stageStart = 0;
			int planned() const;
		};
		/// Moves the run's bar on to a stage of the run, under the text.
		void enterStage(RunCount::Stage stage, const char* text);
		/// Counts one evaluation of the run on its bar (nothing outside a run).
		void countEvaluation();
		double scoreResidual2D(SharedImageSet& volume);
		double scoreLocalNCC2D(SharedImageSet& volume, bool& ok);
		double scoreLocalNCC3D(SharedImageSet& volume, bool& ok);
		double scoreResidual3D(SharedImageSet& volume, bool& ok);

		SharedImageSet* m_volume = nullptr;
		ConeBeamGeometry m_initialGeometry;
		std::unique_ptr<SimilarityMeasureWrapper> m_similarity;
		std::unique_ptr<GlImageMetric> m_metric;
		int m_successfulEvaluations = 0;
		bool m_searching = false;
		/// While set, each successful evaluation also leaves the reprojection residual of its reconstruction.
		bool m_checkingFit = false;
		double m_lastFit = 0.0;
		/// Likewise the mean local correlation of its reprojections with the projections.
		double m_lastCorrelation = 0.0;
		/// The bar of the run under way and what it counts.
		RunCount m_run;
		Progress::Task m_runTask;
	};
}
