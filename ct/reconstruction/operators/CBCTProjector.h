#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"
#include "host/core/Parameter.h"

#include <memory>

namespace Ostrelan
{
	class Progress;
}

namespace Ostrelan::CT::detail
{
	class GlWorkImages;
}

namespace Ostrelan::CT
{
	/// The cone-beam projector contract between a volume set (domain) and a cone-beam projection set
	/// (range): apply projects, applyAdjoint backprojects. It carries the four mask switches that both
	/// directions honour.
	class CBCTProjector : public LinearOperatorEvalInputExpr<0>
	{
	public:
		CBCTProjector(const SharedImageSet* domain, const SharedImageSet* range);
		CBCTProjector(const CBCTProjector& other);
		CBCTProjector(CBCTProjector&& other);
		~CBCTProjector() override;

		Parameter<bool> p_useMaskInputApply{"useMaskInputApply", true, this};
		Parameter<bool> p_useMaskOutputApply{"useMaskOutputApply", true, this};
		Parameter<bool> p_useMaskInputApplyAdjoint{"useMaskInputApplyAdjoint", true, this};
		Parameter<bool> p_useMaskOutputApplyAdjoint{"useMaskOutputApplyAdjoint", true, this};

		/// While it lives, the projections and backprojections of the projector report their draws on a
		/// progress, one step per draw (a batch of frames), and stop between draws (status Cancelled, the
		/// output then undefined) when that progress is cancelled. A reconstruction or a reprojection over
		/// hundreds of frames in one call thus moves its bar per draw instead of once. Results are otherwise unchanged; a copy of
		/// the projector does not report; a null projector makes it do nothing. An inner scope reports on
		/// its own progress while it lives and puts the outer scope's back when it ends (a solver's loop
		/// reports per iteration, its subset loop within that per subset). Keep it on the thread that
		/// applies.
		class ReportDraws
		{
		public:
			ReportDraws(const CBCTProjector* projector, Progress* progress);
			~ReportDraws();
			ReportDraws(const ReportDraws&) = delete;
			ReportDraws& operator=(const ReportDraws&) = delete;

		private:
			const CBCTProjector* m_projector;
			Progress* m_outer = nullptr;
		};

		/// What a backprojection multiplies each projection value by before adding it to a voxel.
		/// Adjoint: the detector pixels per mm^2 across the ray at the voxel, times the voxel's volume (the
		/// adjoint of the forward projection, which iterative solvers rely on). Distance: the filtered
		/// backprojection's distance weight, the pixels per mm^2 of a plane through the voxel parallel to the
		/// detector (the adjoint's factor without its 1 / cos of the ray's angle and without the voxel
		/// volume; 1 / (sample spacing at the isocentre)^2 on the central ray through the isocentre).
		/// Coverage: 1, so that a voxel sums its values over the frames that see it.
		enum class BackprojectionWeight
		{
			Adjoint,
			Distance,
			Coverage
		};

		/// While it lives, the backprojections of the projector weigh with the given weight instead of the
		/// adjoint's. Like ReportDraws: a copy of the projector keeps the adjoint weight, a null projector
		/// makes it do nothing; nest none and keep it on the thread that applies.
		class WeighBackprojection
		{
		public:
			WeighBackprojection(const CBCTProjector* projector, BackprojectionWeight weight);
			~WeighBackprojection();
			WeighBackprojection(const WeighBackprojection&) = delete;
			WeighBackprojection& operator=(const WeighBackprojection&) = delete;

		private:
			const CBCTProjector* m_projector;
		};

		/// While it lives, the projector keeps the GPU work images of its calls (the float copies of its
		/// outputs, partial sums and atlases) and later calls draw into them again instead of making new
		/// ones, for an iterative solve that calls it many times with the same shapes. The images are freed
		/// when the scope ends. Results are unchanged. Like ReportDraws: a copy of the projector keeps none,
		/// a null projector makes it do nothing; an inner scope leaves the outer one's images in place. Keep
		/// it on the thread that applies, with its GL context current until the scope ends.
		class KeepWorkImages
		{
		public:
			explicit KeepWorkImages(const CBCTProjector* projector);
			~KeepWorkImages();
			KeepWorkImages(const KeepWorkImages&) = delete;
			KeepWorkImages& operator=(const KeepWorkImages&) = delete;

		private:
			const CBCTProjector* m_projector = nullptr;
		};

	protected:
		/// The work images a KeepWorkImages scope keeps (null: none, each call makes its own).
		detail::GlWorkImages* workImages() const { return m_workImages.images.get(); }
		/// The progress the draws report on (null: none).
		Progress* drawProgress() const { return m_drawProgress.progress; }
		/// The weight of the backprojections (Adjoint unless a WeighBackprojection scope says otherwise).
		BackprojectionWeight backprojectionWeight() const { return m_weight.weight; }

	private:
		/// Not copied with the projector: reporting belongs to the scope that asked for it.
		struct DrawProgressSlot
		{
			Progress* progress = nullptr;
			DrawProgressSlot() = default;
			DrawProgressSlot(const DrawProgressSlot&) {}
			DrawProgressSlot& operator=(const DrawProgressSlot&) { return *this; }
		};
		mutable DrawProgressSlot m_drawProgress;
		struct WeightSlot
		{
			BackprojectionWeight weight = BackprojectionWeight::Adjoint;
			WeightSlot() = default;
			WeightSlot(const WeightSlot&) {}
			WeightSlot& operator=(const WeightSlot&) { return *this; }
		};
		mutable WeightSlot m_weight;
		/// Not copied: the images belong to the scope that keeps them.
		struct WorkImagesSlot
		{
			std::unique_ptr<detail::GlWorkImages> images;
			WorkImagesSlot();
			WorkImagesSlot(const WorkImagesSlot&);
			WorkImagesSlot& operator=(const WorkImagesSlot&);
			~WorkImagesSlot();
		};
		mutable WorkImagesSlot m_workImages;
	};
}
