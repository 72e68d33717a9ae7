#pragma once

#include "ct/reconstruction/fdk/FDKExpressions.h"
#include "ct/reconstruction/fdk/LRUCacheMixin.h"
#include "ct/reconstruction/operators/ConvolutionFilter.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/Signal.h"
#include "host/lib/Progress.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImage;
}

namespace Ostrelan::CT
{
	class CBCTProjector;
	class GlFourierFilter1D;
	class LinearResidual;

	/// Filtered backprojection for circular cone-beam scans (Feldkamp, Davis and Kress, "Practical cone-beam
	/// algorithm", 1984), with Parker short-scan and Wang offset-detector redundancy weights:
	///     x = Σ_subsets (π / N) · Aᵀ h ∗ (τ · P · W · cos · b),   then   x ← x · N / Aᵀ(P · W)  where that is not 0,
	/// b the measured projections (N selected frames), cos the ray cosine, P and W the redundancy weights that
	/// "additionalWeights" selects, h the ramp kernel for the detector spacing at the isocentre τ, A the
	/// cone-beam projector (its adjoint backprojects). The normalisation by the backprojected weights makes the
	/// result independent of the projector's backprojection scale and of the scanned arc.
	///
	/// Keys: "subsetSize" (frames per backprojected subset, 100; below 1: one pass over the whole set through
	/// the filter cache), "filterCacheMaxCost" (cache entries in the whole-set mode; 0 empties the cache after
	/// every use), "additionalWeights" (None, Parker, Wang, Parker+Wang), "normalize" (true), the ramp filter's
	/// "Filter" block ("Kernel mode", "Alpha"), and the Solver's keys. Needs the GL context on the calling
	/// thread: weights exist only on the GPU, and a solve without one fails rather than leave them out.
	///
	/// Without redundancy weights ("additionalWeights" None) Aᵀ(1) is the number of selected frames that see
	/// each voxel, counted from the geometry after the passes (no backprojection), for a flat detector and
	/// sets without masks or deformations. Otherwise the weights are backprojected; they do not depend on
	/// the projections' values, so they are kept with the solver (one volume) and reused while the selected
	/// frames, their geometry, the volume grid, "additionalWeights" and the projector's settings stay the
	/// same, and not kept at all for sets with masks, deformations or detector properties of their own.
	///
	/// The filter runs along the frames' rows and the weights read the fan angle along them, so both need
	/// rows across the rotation axis's projection. Frames turned a quarter turn (the axis along their rows,
	/// as the pre-processing's turns leave them) are reconstructed from a copy turned back, their geometry
	/// following; such frames with masks or deformations are refused (InvalidInput), as those would have
	/// to turn too. A detector rotated by less than 45° is taken as it is.
	///
	/// During a solve the volume's images live on the GPU alone; their CPU copies come back, up to date, at
	/// its end.
	class FDK : public Solver, public SignalReceiver
	{
	public:
		/// Frames of a subset filtered between two looks at the Cancel: a few, so that the look comes about as
		/// often as between two backprojection batches.
		static constexpr int kFramesFilteredBetweenPolls = 4;

		using AdditionalWeights = FDKAdditionalWeights;

		explicit FDK(OptimizationProblem& problem);
		~FDK() override;

		/// A squared-L2 problem without regularisation terms whose operator is a cone-beam projector.
		static bool isCompatible(const OptimizationProblem& problem);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		float defaultInitValue() const override { return 0.f; }

		GlFourierFilter1D& rampFilter() { return *m_rampFilter; }
		LRUCacheMixin<ConvolutionFilter>& filterCache() { return *m_filterCache; }

		Parameter<int> subsetSize{"subsetSize", 100, this};
		Parameter<int> filterCacheMaxCost{"filterCacheMaxCost", 0, this};
		Parameter<AdditionalWeights> additionalWeights{"additionalWeights", AdditionalWeights::None, this};
		Parameter<bool> normalize{"normalize", true, this};

		/// The turned-back copy while a solve of turned frames runs, else the measured projections.
		SharedImageSet* projectionsRead() const override;

	private:
		Status solveImpl(Progress* progress) override;
		/// Makes the turned-back copy of turned frames before the solve's start event, so that only the copy,
		/// which the passes read, is uploaded to the GPU; finishSolve lets it go.
		void prepareSolve() override;
		void finishSolve() override;
		/// The detector sample spacings at the rotation centre (horizontal, vertical); zero when unknown.
		Eigen::Vector2d isocentreSpacing(const SharedImageSet& projections) const;
		Status subsetPasses(SharedImageSet& projections, LRUCacheMixin<ConvolutionFilter>& cache, SharedImageSet& volume, const FDKWeightLeaves& leaves, double tau,
			double scale, Progress* progress);
		Status wholeSetPass(SharedImageSet& projections, LRUCacheMixin<ConvolutionFilter>& cache, SharedImageSet& volume, const FDKWeightLeaves& leaves, double tau,
			double scale, Progress* progress);
		/// Filters the subset's frames (b and P selected to the subset) into P a few frames at a time,
		/// looking at the task's Cancel before each few; b and P are left selected to the subset.
		Status filterInChunks(LRUCacheMixin<ConvolutionFilter>& cache, const ImageMath::ExprBase& weighting, SharedImageSet& b, SharedImageSet& P, const std::vector<int>& subset,
			const Progress::Task& task);
		void applyCacheSize();
		/// The backprojected weights of the normalisation, kept from the last solve while the key (geometry,
		/// frame selection, volume grid, weights and projector settings) stays the same; null on failure or
		/// cancel (status Cancelled; nothing is kept then).
		const SharedImageSet* normalisationWeights(const CBCTProjector& projector, const SharedImageSet& projections,
			const SharedImageSet& volume, const FDKWeightLeaves& leaves, Progress* progress, Status& status);

		LinearResidual* m_residual = nullptr;
		std::unique_ptr<GlFourierFilter1D> m_rampFilter;
		std::unique_ptr<LRUCacheMixin<ConvolutionFilter>> m_filterCache;
		std::unique_ptr<SharedImage> m_kernelImage;
		std::unique_ptr<SharedImageSet> m_weights;
		std::vector<double> m_weightsKey;
		std::unique_ptr<Properties> m_weightsProjector;
		/// The projections turned back for the current solve (null: none turned) and why they could not be.
		std::unique_ptr<SharedImageSet> m_inOrder;
		std::string m_turnProblem;
	};
}
