#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/registration/GeometryGeneratorOptimizingAlgorithm.h"

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/Progress.h"

#include <Eigen/Core>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class SharedImage;
	class SharedImageSet;
	class SimilarityMeasureWrapper;
}

namespace Ostrelan::CT
{
	class GlConeBeamForward;
	class SequentialMotion;

	/// Registers a CT volume to X-ray shots (a cone-beam set, one frame per shot) by rendering a DRR of the
	/// volume through each shot's current geometry on the GPU, comparing it with the shot by a similarity
	/// measure (DRR as image 1, shot as image 2) and letting an optimiser change the geometry until the mean
	/// similarity is best. The result is the shots' changed geometry; no data is produced.
	///
	/// Legacy geometry: the optimiser varies six pose parameters of one shot ("parameterMode" Detector or
	/// Iso, shot by shot with an acceptance test) or the parametric geometry (Global). Modern geometry: the
	/// base class varies the selected generator's parameters. After every run the geometry holds the
	/// optimiser's best point. Messages go to the log under "CT.Gl2D3DRegistration". Everything runs on the
	/// calling thread with its current OpenGL context.
	class Gl2D3DRegistration : public GeometryGeneratorOptimizingAlgorithm
	{
	public:
		static constexpr const char* kId = "Gl2D3DRegistration";
		static constexpr const char* kMenuPath = "CT;Advanced;2D-3D Registration";

		enum class ParameterMode
		{
			Detector = 0,
			Iso = 1,
			Global = 2
		};
		enum class DRRMode
		{
			Full = 0,
			Masked = 1
		};

		/// On shots and a volume: renders the volume's focused image with a projector of its own.
		Gl2D3DRegistration(SharedImageSet* shots, SharedImageSet* volume);
		/// With a projector (borrowed) and no volume: renders whatever volume the projector holds, and
		/// "useVolumeMatrix" has no volume matrix to apply.
		Gl2D3DRegistration(SharedImageSet* shots, GlConeBeamForward* projector);
		~Gl2D3DRegistration() override;

		/// Exactly two items: X-ray shots (an image set, else a 2-D image) and a CT volume.
		static bool createCompatible(const DataList& data, Algorithm** output);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		/// Status 1 on entry, and with an error when the modern geometry has no generator to optimise; 2
		/// without metadata or frames, for a volume whose spacing is not positive or whose world matrix is not
		/// finite, and when the similarity of the shots and their DRRs cannot be computed at the start pose
		/// (the measure logs why; NaN or infinite shots, a volume that renders nothing); 3 when cancelled
		/// (between two shots of an evaluation at the latest; no error is logged); else 0. A run refused
		/// before its search leaves the geometry as it was. The start pose and the result are scored with one
		/// progress step per shot. A finished run scores the geometry it ends on (resultSimilarity) and,
		/// unless switched off with setWarnOnLowSimilarity, warns with that figure when it is below
		/// kLowSimilarity (a search started outside its capture range often ends on a pose whose DRRs barely
		/// overlap the shots), and, in Global mode, when the pose moved beyond the capture range or the result
		/// turned by 180° scores about as well (three more evaluations).
		void compute() override;
		OwningDataList takeOutput() override;

		/// Applies x (when n > 0 and x is given) and returns the mean similarity times the pose penalty.
		double evaluate(int n, const double* x, double* gradient) override;
		/// The mean similarity over the selected shots at the current geometry (0 without counted shots;
		/// NaN when the run's progress asked to cancel before the last shot was compared).
		double evaluate();

		/// Mean similarity (both measures are normalised correlations, 1 at a perfect match) below which a
		/// finished run is reported as probably off the shots. On the test phantom's noise-free shots runs
		/// that ended near the true pose score 0.99, runs that ended tens of millimetres off below 0.25 and a
		/// run that ended turned over by 149° 0.65. Noisy shots score lower at the true pose too: the warning
		/// asks for a look, it does not fail the run.
		static constexpr double kLowSimilarity = 0.8;
		/// The mean similarity without pose penalty at the geometry the last finished run ended on; NaN before
		/// one and after a refused run.
		double resultSimilarity() const { return m_resultSimilarity; }
		/// The farthest a Global-mode search is known to come back from (millimetres the pose moves the world
		/// origin, degrees it turns). A result farther than either from its start is warned about, whatever
		/// its score: started out there a search can end turned over on a pose whose DRRs still correlate
		/// well with the shots (global NCC above 0.9 on a skull-like volume), and it cannot tell.
		static constexpr double kCaptureTranslation = 20.0;
		static constexpr double kCaptureRotation = 10.0;
		/// A Global-mode result counts as clearly better than itself turned by 180° (about the volume's x, y
		/// or z axis) when what its similarity lacks to 1 is at most this part of what the turned pose's
		/// lacks; otherwise the shots cannot tell the result from a pose turned over, and a run warns.
		static constexpr double kTurnedOverShortfall = 0.75;
		/// Whether a finished run warns about its result (a similarity below kLowSimilarity, a Global-mode
		/// pose moved beyond the capture range or scoring about as well turned over); on by default. The front end turns it off for its levels and
		/// judges its own result.
		void setWarnOnLowSimilarity(bool on) { m_warnOnLowSimilarity = on; }

		/// Renders the DRR of a shot (−1: the focused one); null without projector or DRR.
		SharedImageSet* computeDrr(int frame);
		/// Renders with a temporary legacy iso matrix; with the flag, in the opposite output (line integrals
		/// for shots in intensities and vice versa). The iso matrix and the projector's settings are left as
		/// they were.
		SharedImageSet* computeDrr(int frame, const Eigen::Matrix4d& iso, bool flag);
		/// Slot 0 without "multipleDRRs", else the frame's slot (−1: the focused one; beyond the slots: the
		/// last); null without slots.
		SharedImageSet* drr(int frame) const;
		int numDRRs() const { return int(m_drrs.size()); }

		/// Installs (on) or clears the DRR masks following the stored "drrMask", then stores on.
		void setDrrZeroMask(bool on, int frame);
		void setLocalSimilarityImage(bool on);
		SharedImageSet* similarityImage() const { return m_similarityImage.get(); }
		void setWeightImages(const std::vector<SharedImage*>& weights);
		const std::vector<SharedImage*>& weightImages() const { return m_weights; }
		void setPosePenalty(const std::function<double(int, const double*)>& penalty) { m_posePenalty = penalty; }
		const std::function<double(int, const double*)>& posePenalty() const { return m_posePenalty; }

		SimilarityMeasureWrapper& similarityMeasure() { return *m_measures.front(); }
		/// The measure of an index (null when absent).
		SimilarityMeasureWrapper* similarityMeasure(int i) const;
		int numSimilarityMeasures() const { return int(m_measures.size()); }
		/// Copies measure 0's configuration into the others and announces a parameter change.
		void similarityMeasureChanged() const;
		void resetInternalSimilarityImage2();

		void reset();
		void resetOrigParams();
		/// The optimiser a run uses when none was set: public, so that a panel can hand the same one to its
		/// optimisation dialog.
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
		const std::optional<ConeBeamGeometry>& origPars() const { return m_origPars; }
		const std::vector<Eigen::Matrix4d>& relativeMatrices() const { return m_relativeMatrices; }
		SequentialMotion* seqMotion() const { return m_seqMotion.get(); }
		SharedImageSet* data() const { return m_shots; }
		SharedImageSet* volume() const { return m_volume; }
		GlConeBeamForward* projector() const { return m_projector; }

		Parameter<ParameterMode> p_parameterMode{"parameterMode", ParameterMode::Detector, this};
		Parameter<DRRMode> p_drrMode{"drrMode", DRRMode::Masked, this};
		Parameter<bool> p_useVolumeMatrix{"useVolumeMatrix", false, this};
		Parameter<bool> p_projMask{"projMask", false, this};
		Parameter<bool> p_drrMask{"drrMask", false, this};
		Parameter<bool> p_halfResolution{"halfResolution", false, this};
		Parameter<bool> p_singleFrame{"singleFrame", false, this};
		Parameter<bool> p_multipleDRRs{"multipleDRRs", false, this};

		/// Announces a DRR set just before it is destroyed.
		Signal<SharedImageSet*> signalDrrDeleted;
		Signal<> signalWeightsChanged;

	protected:
		explicit Gl2D3DRegistration(SharedImageSet* shots);
		/// Sizes and fills the DRR slots and binds them to the measures.
		void initDrr();

	private:
		void construct();
		bool legacy() const;
		int focused() const;
		/// −1 is the focused shot.
		int resolveFrame(int frame) const { return frame == -1 ? focused() : frame; }
		double shotSimilarity(int k);
		/// Whether the volume can be rendered at all (spacing positive and finite, world matrix finite);
		/// logs why not.
		bool volumeUsable() const;
		/// Evaluates the current geometry and tells whether every selected shot's similarity was computed
		/// (false without an error when a Cancel stopped it).
		bool startSimilarityComputable();
		/// The shots an evaluation renders (the selected ones, all without selection).
		int countedShots() const;
		/// evaluate() with one progress step per shot, for the evaluations outside the search.
		double evaluateReported(const char* text);
		void computeLegacy();
		/// Scores the geometry a finished run ended on and warns when the score is low or the pose moved
		/// beyond the capture range.
		void judgeResult();
		/// Warns when a Global-mode run moved the pose farther from its start than the capture range.
		void warnIfBeyondCaptureRange();
		/// Scores the Global-mode result turned by 180° about each axis of the volume and warns when some
		/// turned pose scores about as well (kTurnedOverShortfall); the geometry is put back exactly.
		void warnIfTurnedOverScoresAlike();
		void dropDrr(std::unique_ptr<SharedImageSet> drr);

		SharedImageSet* m_shots = nullptr;
		SharedImageSet* m_volume = nullptr;
		std::unique_ptr<GlConeBeamForward> m_ownedProjector;
		GlConeBeamForward* m_projector = nullptr;
		std::optional<ConeBeamGeometry> m_origPars;
		std::vector<std::unique_ptr<SimilarityMeasureWrapper>> m_measures;
		std::vector<std::unique_ptr<SharedImageSet>> m_drrs;
		std::unique_ptr<SharedImageSet> m_similarityImage;
		std::vector<SharedImage*> m_weights;
		std::vector<Eigen::Matrix4d> m_relativeMatrices;
		std::unique_ptr<SequentialMotion> m_seqMotion;
		std::function<double(int, const double*)> m_posePenalty;
		bool m_destroying = false;
		/// Set by an evaluation whose similarity of some shot could not be computed.
		bool m_similarityFailed = false;
		double m_resultSimilarity = std::numeric_limits<double>::quiet_NaN();
		bool m_warnOnLowSimilarity = true;
		/// The iso matrix a legacy Global-mode run started from (empty for other runs).
		std::optional<Eigen::Matrix4d> m_startIso;
		/// Set by an evaluation that a Cancel stopped between two shots.
		bool m_evaluationCancelled = false;
		/// The task that counts the shots of the evaluation under way (null: none counts them).
		Progress::Task* m_shotTask = nullptr;
	};
}
