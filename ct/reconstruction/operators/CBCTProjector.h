#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"
#include "host/core/Parameter.h"

namespace Ostrelan
{
	class Progress;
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

		/// While it lives, the backprojections of the projector report their draws on a progress, one
		/// step per batch of frames, and stop between batches (status Cancelled, the output then
		/// undefined) when that progress is cancelled. A reconstruction over hundreds of frames in one
		/// call thus moves its bar per batch instead of once. Results are otherwise unchanged; a copy of
		/// the projector does not report; a null projector makes it do nothing. Nest none and keep it on
		/// the thread that applies.
		class ReportDraws
		{
		public:
			ReportDraws(const CBCTProjector* projector, Progress* progress);
			~ReportDraws();
			ReportDraws(const ReportDraws&) = delete;
			ReportDraws& operator=(const ReportDraws&) = delete;

		private:
			const CBCTProjector* m_projector;
		};

	protected:
		/// The progress the draws report on (null: none).
		Progress* drawProgress() const { return m_drawProgress.progress; }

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
	};
}
