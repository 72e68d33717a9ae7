#pragma once

#include "ct/reconstruction/frontend/AlgorithmReconstructionDecorator.h"

#include "host/core/Parameter.h"
#include "host/lib/AlgorithmInputChecks.h"
#include "host/lib/Progress.h"
#include "host/lib/OptimizingAlgorithm.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class ExplicitMask;
	class GlFilterSet;
	class Properties;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Corrects beam hardening in a cone-beam projection set. The corrected projection is modelled as a
	/// weighted sum of monomials of the measured line integral p: the powers p^0 … p^(N−1) for a phantom of
	/// one material in air (single material), or p and powers of a bone projection b (dual material; b is
	/// the forward projection of the bone-weighted reconstruction). Every monomial is reconstructed on its
	/// own with the embedded filtered back-projection; since the reconstruction is linear, the weighted sum
	/// of these volumes is the reconstruction of the weighted sum of terms, so a host optimiser can search
	/// the weights on volumes without reconstructing again. Its cost (`evaluate`) is, single material, the
	/// squared deviation from the mean phantom value inside the phantom plus two penalties keeping the
	/// weights near sum 1 and the linear weight near 1; dual material, the total variation of the smoothed
	/// combination away from edges. The chosen polynomial is then applied to the full-resolution projections.
	///
	/// The embedded reconstruction works on a shared copy of the projection set (its images replaced term
	/// by term) on a 128 × 128 × 50 float grid of 1 mm voxels.
	///
	/// Settings: "debugOutput" (hand over every intermediate result), "mode" (SingleMaterial,
	/// DualMaterial), "dualMaterialLowerThreshold"/"dualMaterialUpperThreshold" (the bone ramp of the
	/// reconstruction values), "N" (model terms: 4 or 6 in single-material mode, 4 by default, its stated range
	/// 4 to 6 there; in dual-material mode it follows the mode's switches, its range that one count), "lambda" (single-material
	/// penalty weight), "useThirdOrder", "sliceRatio" (slices left out at each end for the edge statistics),
	/// "edgeThreshold", "ignoreMixedTerms", "outputFile" (coefficients text file: the coefficients each
	/// followed by a blank, a line end, then the normalisation factor 1/s without line end; a path that cannot
	/// be a regular file or lies in a missing folder is refused as it is configured, and a failed write fails
	/// the run before the projections are corrected), "inPlace",
	/// "downsample" (terms from a 2 × 2 × 2 binned copy).
	///
	/// Everything runs on the calling thread, which must hold the host's GL context.
	class BeamHardeningCompensation : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>, public AlgorithmInputChecks
	{
	public:
		enum Mode
		{
			SingleMaterial = 0,
			DualMaterial = 1
		};

		/// Catalogue id and menu path.
		static constexpr const char* kId = "BeamHardeningCompensation";
		static constexpr const char* kMenuPath = "CT;Beam Hardening Compensation";
		/// Log category of the run.
		static constexpr const char* kCategory = "CT.BeamHardeningCompensation";

		/// Borrows the projections; the embedded reconstruction reads a copy sharing their images.
		explicit BeamHardeningCompensation(SharedImageSet& projections);
		~BeamHardeningCompensation() override;

		/// Exactly one entry, a cone-beam X-ray projection set.
		static bool createCompatible(const DataList& data, Algorithm** algorithm);

		/// A count of terms below 1 is refused, and so is one other than 4 or 6 in single-material mode: the
		/// count (and a mode switched with it) stays, and the log says why.
		void configure(const Properties* properties) override;
		/// Also hides the "Optimizer" block.
		void configuration(Properties* properties) const override;

		/// The correction run: status 0 on success, 1 on any failure (logged; nothing written to the
		/// projections and no output left to take).
		void compute() override;
		/// The corrected float copy (not in place); with "debugOutput" first the masks, the term
		/// projections, the term reconstructions and the intermediate volumes.
		OwningDataList takeOutput() override;

		/// The cost of the weights x_0 … x_{n−1} over the term reconstructions of the last run; the gradient
		/// is not used. +infinity (with an error) before any run.
		double evaluate(int n, const double* x, double* grad) override;

		/// The reconstruction of one projection term: its frames take the place of the input's in the
		/// embedded reconstruction's set for the run and are put back afterwards. Null when the
		/// reconstruction does not succeed.
		std::unique_ptr<SharedImageSet> reconstructTerm(SharedImageSet& term);

		/// The term reconstructions of the last run (tests, controllers).
		const std::vector<std::unique_ptr<SharedImageSet>>& termReconstructions() const { return m_termReconstructions; }
		/// The number of terms the dual mode uses with the current switches.
		int dualMaterialTermCount() const;
		/// Whether single-material mode can apply a model of `n` terms.
		static bool singleMaterialTermCount(int n) { return n == 4 || n == 6; }

		/// Thresholds of the dual mode the wrong way round (the upper not above the lower one); they depend
		/// on each other, so they are judged once every setting is read, whatever the inputs.
		std::optional<Misfit> settingConflict() const override;

		Parameter<bool> p_debugOutput{"debugOutput", false, this};
		Parameter<Mode> p_mode{"mode", SingleMaterial, this};
		Parameter<float> p_dualMaterialLowerThreshold{"dualMaterialLowerThreshold", 0.35f, this};
		Parameter<float> p_dualMaterialUpperThreshold{"dualMaterialUpperThreshold", 0.45f, this};
		Parameter<int> p_N{"N", 4, this};
		Parameter<float> p_lambda{"lambda", 0.01f, this};
		Parameter<bool> p_useThirdOrder{"useThirdOrder", false, this};
		Parameter<float> p_sliceRatio{"sliceRatio", 0.2f, this};
		Parameter<float> p_edgeThreshold{"edgeThreshold", 0.1f, this};
		Parameter<bool> p_ignoreMixedTerms{"ignoreMixedTerms", true, this};
		Parameter<std::string> p_outputFile{"outputFile", "", this};
		Parameter<bool> p_inPlace{"inPlace", false, this};
		Parameter<bool> p_downsample{"downsample", false, this};

	protected:
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

	private:
		// Parameter handlers.
		void onModeChanged();
		/// States the range of "N" that the current mode takes.
		void stateTermCountRange();
		void onTermCountChanged();
		/// Every coefficient selected but the first.
		void applySelectionRule();

		// Steps of the run (BeamHardeningCompensationRun.cpp); each false return has logged its error or met a
		// cancel, which the inner operations (binning, erosions, reconstructions) see at their next step.
		bool checkSettings();
		std::unique_ptr<SharedImageSet> workingProjections();
		bool addTerm(SharedImageSet& term, const std::string& name, bool logProjection);
		bool singleMaterialTerms(SharedImageSet& projections);
		bool clusterBaseReconstruction();
		bool dualMaterialTerms(SharedImageSet& projections);
		bool edgeStatistics();
		/// Writes the base reconstruction back into the embedded reconstruction's volume, which the term
		/// reconstructions overwrote; false (logged) when it cannot be written.
		bool restoreBaseReconstruction();
		std::unique_ptr<SharedImageSet> createBoneProjection(float lower, float upper, SharedImageSet& volume, SharedImageSet& layout);
		bool optimizeCoefficients(std::vector<double>& x);
		bool finishCoefficients(std::vector<double>& x, double& normalization);
		/// Writes the coefficient file when one is named; false (logged) when it cannot be written.
		bool writeCoefficientFile(const std::string& text, double normalization);
		bool applyCorrection(const std::vector<double>& x);
		void setProgressStep(int step);
		/// The mean of the base reconstruction inside the mask (original values); false when it cannot be taken.
		bool maskedMean(ExplicitMask& mask, double& mean);

		SharedImageSet* m_input;
		std::vector<std::unique_ptr<SharedImageSet>> m_debugProjections;
		std::vector<std::unique_ptr<SharedImageSet>> m_termReconstructions;
		std::unique_ptr<SharedImageSet> m_outputProjections;
		std::unique_ptr<SharedImageSet> m_edgeImage;
		std::unique_ptr<SharedImageSet> m_combinedVolume;
		std::unique_ptr<SharedImageSet> m_tvImage;
		std::unique_ptr<ExplicitMask> m_nonEdgeMask;
		std::unique_ptr<ExplicitMask> m_edgeMask;
		std::unique_ptr<ExplicitMask> m_phantomMask;
		std::unique_ptr<ExplicitMask> m_airMask;
		std::unique_ptr<GlFilterSet> m_costFilter;
		double m_phantomValue = 0.0;
		double m_airValue = 0.0;
		SharedImageSet* m_baseReconstruction = nullptr;
		/// The bone projection of the dual run's working projections, until the correction is applied.
		std::unique_ptr<SharedImageSet> m_boneProjection;
		/// The task of the running compute, null between runs.
		Progress::Task* m_task = nullptr;
	};
}
