/*
 * Checks and prepares an ordered-subset least-squares solve and switches frame selections while it
 * runs. startOrderedSubsetSolve tests the problem, then the subset size, and only then has the
 * subsets made. Operators are steered through the selection of b, so the two guard classes save a
 * selection when built and put it back when destroyed.
 */
#include "ct/reconstruction/solvers/SolverSupport.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/operators/Status.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "ct/reconstruction/problems/ProblemShape.h"
#include "host/core/Log.h"
#include "host/core/Signal.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>

namespace Ostrelan::CT::detail
{
	bool noEnabledRegularisation(const OptimizationProblem& problem)
	{
		const auto& terms = problem.regTerms();
		// Disabled terms do not count, and an empty list of terms gives true.
		return std::none_of(terms.begin(), terms.end(), [](const OptimizationProblem::RegTerm& t) { return t.enabled; });
	}

	bool isOrderedSubsetLeastSquares(const OptimizationProblem& problem)
	{
		// The isotropic-TV shape is accepted on its own, without asking whether its term is
		// enabled.
		return (hasLinearGradient(problem) && noEnabledRegularisation(problem)) || isIsotropicTV(problem);
	}

	const LinearOperator* dataTermOperator(const OptimizationProblem& problem)
	{
		if (!problem.hasDataTerm())
			return nullptr;
		const LinearResidual* residual = problem.dataTerm().residual();
		return residual ? residual->A() : nullptr;
	}

	bool checkSubsetSize(int subsetSize, const std::string& category)
	{
		if (subsetSize >= 1)
			return true;
		LOG_ERROR(category, "Invalid subset size " << subsetSize << ": each subset needs at least one frame");
		return false;
	}

	Selection unionOf(const std::vector<Selection>& subsets)
	{
		// A frame shared by several subsets is set once: {0, 2} and {2, 5} give {0, 2, 5}.
		Selection all;
		for (const Selection& s : subsets)
			for (int i : s.selectedIndices())
				all.setSelected(i, true);
		return all;
	}

	int largestSize(const std::vector<Selection>& subsets)
	{
		int largest = 0;
		for (const Selection& s : subsets)
			largest = std::max(largest, s.size());
		return largest;
	}

	OrderedSubsetStart startOrderedSubsetSolve(const std::string& id, bool compatible, const OptimizationProblem& view, SharedImageSet* b,
		int subsetSize, const std::function<std::vector<Selection>(Status*)>& makeSubsets)
	{
		const std::string category = "CT.Solver." + id;
		// The status begins as InvalidInput, so both early returns below report a failure without
		// setting it.
		OrderedSubsetStart start{dataTermOperator(view), b, {}, {}, Status::InvalidInput};
		if (!compatible || !start.A || !b)
		{
			LOG_ERROR(category, "Problem not suitable for " << id << ".");
			return start;
		}
		if (!checkSubsetSize(subsetSize, category))
			return start;
		// makeSubsets overwrites the status. The union is formed even when it reports a failure,
		// so callers must test the status before using the subsets.
		start.subsets = makeSubsets(&start.status);
		start.used = unionOf(start.subsets);
		return start;
	}

	Status backprojectOnes(const LinearOperator& A, SharedImageSet& b, const Selection& frames, SharedImageSet& target)
	{
		ImageMath::Array<SharedImageSet>(&target).assign(ImageMath::Scalar<double>(0.0));
		// Must be built before the selection changes, because it saves the one it finds; it also
		// restores b if the operator throws.
		SelectionRestorer keep(b, true);
		b.setSelection(frames);
		return A.applyAdjoint(ImageMath::Scalar<double>(1.0).polyWrapper(), b, target, nullptr);
	}

	// m_previous is read through m_container, so m_container must stay declared first in the
	// class.
	SubsetWindowSelection::SubsetWindowSelection(const SparseSharedImageSet& window, SharedImageSet& b, const Selection& subset)
		: m_container(*window.container)
		, m_previous(m_container.selection())
	{
		{
			SignalBlocker block(m_container.signalSelectionChanged);
			m_container.setSelection(subset);
		}
		b.setSelection(subset);
		// Comes last, when the container and b both show the subset.
		updateSparseSharedImageSet(window);
	}

	SubsetWindowSelection::~SubsetWindowSelection() { m_container.setSelection(m_previous); }

	SelectionRestorer::SelectionRestorer(SharedImageSet& set, bool blockSignal)
		: m_set(set)
		, m_saved(set.selection())
		, m_blockSignal(blockSignal)
	{
	}

	// The set is held by reference and must outlive this object.
	SelectionRestorer::~SelectionRestorer()
	{
		if (m_blockSignal)
		{
			SignalBlocker block(m_set.signalSelectionChanged);
			m_set.setSelection(m_saved);
		}
		else
			m_set.setSelection(m_saved);
	}
}
