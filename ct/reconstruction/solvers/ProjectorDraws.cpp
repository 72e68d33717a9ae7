#include "ct/reconstruction/solvers/ProjectorDraws.h"

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/operators/LinearOperatorAdjointWrapper.h"
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"

#include <algorithm>

namespace Ostrelan::CT::detail
{
	namespace
	{
		void collectProjectors(const LinearOperator* op, std::vector<const CBCTProjector*>& found)
		{
			if (!op)
				return;
			if (const auto* projector = dynamic_cast<const CBCTProjector*>(op))
				found.push_back(projector);
			else if (const auto* node = dynamic_cast<const LinearOperatorTreeNode*>(op))
			{
				collectProjectors(&node->first(), found);
				collectProjectors(&node->second(), found);
			}
			else if (const auto* adjoint = dynamic_cast<const LinearOperatorAdjointWrapper*>(op))
				collectProjectors(&adjoint->wrapped(), found);
		}
	}

	std::vector<const CBCTProjector*> projectorsIn(const LinearOperator* op)
	{
		std::vector<const CBCTProjector*> found;
		collectProjectors(op, found);
		return found;
	}

	/// Maps the k-th task opened on it (one per projector call) into the k-th share of the outer task's
	/// part, never backwards, and sees the Cancel of the outer task's progress.
	class DrawsWithin::Shares : public Progress
	{
	public:
		Shares(Progress::Task& outer, double begin, double end, int calls)
			: m_outer(outer)
			, m_begin(begin)
			, m_end(end)
			, m_calls(std::max(calls, 1))
		{
		}

		bool wasCanceled(const Task* task) const override { return Progress::wasCanceled(task) || m_outer.wasCanceled(); }

		void onTaskAdded(Task*) override { ++m_opened; }
		void onTaskUpdated(const Task* task) override
		{
			if (!task)
				return;
			// An outer task of unknown length counts the draws.
			if (m_outer.numSteps() <= 0)
				m_outer.incrementStep();
			else
				report(task->fraction());
		}
		void onTaskRemoved(Task* task) override
		{
			if (task && task->numSteps() > 0 && task->currentStep() >= task->numSteps() && m_outer.numSteps() > 0)
				report(1.0);
		}

	private:
		void report(double callFraction)
		{
			const int share = std::clamp(m_opened - 1, 0, m_calls - 1);
			const double position = m_begin + (m_end - m_begin) * (share + std::clamp(callFraction, 0.0, 1.0)) / m_calls;
			if (position <= m_shown)
				return;
			m_shown = position;
			m_outer.setFraction(position);
		}

		Progress::Task& m_outer;
		double m_begin;
		double m_end;
		int m_calls;
		int m_opened = 0;
		double m_shown = -1.0;
	};

	DrawsWithin::DrawsWithin(const LinearOperator* op, Progress::Task& task, double begin, double end, int calls)
		: m_shares(std::make_unique<Shares>(task, begin, end, calls))
	{
		for (const CBCTProjector* projector : projectorsIn(op))
			m_reporting.push_back(std::make_unique<CBCTProjector::ReportDraws>(projector, m_shares.get()));
	}

	DrawsWithin::~DrawsWithin()
	{
		// The inner scopes of a projector end first, so that each puts back what it found.
		while (!m_reporting.empty())
			m_reporting.pop_back();
	}

	Progress& DrawsWithin::progress() const { return *m_shares; }

	Status beforeIterations(const LinearOperator* op, Progress* progress, const std::string& text, const std::function<Status()>& work)
	{
		if (!progress)
			return work();
		// Of unknown length, so that a bar that refines the enclosing task's position by its nested tasks (the
		// command line's) does not run to its end here and then start again with the iterations.
		Progress::Task task(progress, 0, text);
		task.displayUpdates = true;
		Status status = Status::Success;
		{
			const DrawsWithin draws(op, task, 0.0, 1.0, 1);
			status = work();
		}
		return status == Status::Success && task.wasCanceled() ? Status::Cancelled : status;
	}
}
