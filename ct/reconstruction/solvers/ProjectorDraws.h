#pragma once

#include "ct/reconstruction/operators/CBCTProjector.h"
#include "ct/reconstruction/operators/Status.h"
#include "host/lib/Progress.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	class LinearOperator;
}

/// How the solvers' projections and backprojections move a bar and stop at a Cancel. One call of the
/// projector over a subset or over every frame can take many seconds; between two of its draws it reports
/// and looks at the Cancel, so a run stops within a draw instead of at the end of its step.
namespace Ostrelan::CT::detail
{
	/// The cone-beam projectors an operator applies: the operator itself, or the leaves of a sum or a
	/// product and of adjoints (a Hessian AᵀA holds copies of A, which report only when told so themselves).
	std::vector<const CBCTProjector*> projectorsIn(const LinearOperator* op);

	/// While it lives, the cone-beam projectors of an operator report their draws as the part [begin, end]
	/// of a task (its fraction) and stop between two draws once the task's progress is cancelled (the call
	/// then returns Cancelled). The part is split into `calls` equal shares, one for each projector call in
	/// turn (a step that projects and then backprojects makes two), so that the task only ever moves
	/// forwards; a call beyond those moves within the last share. A task without steps (of unknown length)
	/// counts the draws instead. The projectors' own tasks are shown to no one else. Scopes nest: an inner
	/// one reports on its own part until it ends. Keep it on the thread that applies.
	class DrawsWithin
	{
	public:
		DrawsWithin(const LinearOperator* op, Progress::Task& task, double begin, double end, int calls);
		~DrawsWithin();
		DrawsWithin(const DrawsWithin&) = delete;
		DrawsWithin& operator=(const DrawsWithin&) = delete;

		/// The progress the projectors' calls report on (their draws, their Cancel).
		Progress& progress() const;

	private:
		class Shares;
		std::unique_ptr<Shares> m_shares;
		std::vector<std::unique_ptr<CBCTProjector::ReportDraws>> m_reporting;
	};

	/// Projector calls per step of the iterative solvers: a projection and a backprojection.
	inline constexpr int kProjectorCallsPerStep = 2;

	/// Runs work that a solver does before its iterations (column sums, a first residual) under a task of its
	/// own on the progress, named `text`, that counts the draws of the operator's projector calls; a Cancel
	/// stops them between two. Returns the work's status (Cancelled when a Cancel stopped it, or came while
	/// it ran). Without a progress the work runs as it is.
	Status beforeIterations(const LinearOperator* op, Progress* progress, const std::string& text, const std::function<Status()>& work);
}
