#pragma once

#include "host/lib/Selection.h"

#include <functional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class LinearOperator;
	class OptimizationProblem;
	enum class Status : int;
}

namespace Ostrelan::CT::detail
{
	struct SparseSharedImageSet;
}

/// Small pieces shared by the solvers of the least-squares problems.
namespace Ostrelan::CT::detail
{
	/// Whether no regularisation term of the problem is enabled.
	bool noEnabledRegularisation(const OptimizationProblem& problem);

	/// The compatibility rule of SART and MLEM: a linear gradient without any enabled regularisation term,
	/// or the isotropic-TV shape (the TV part is left to the ASD-POCS handler).
	bool isOrderedSubsetLeastSquares(const OptimizationProblem& problem);

	/// The operator of the problem's data term; null without one.
	const LinearOperator* dataTermOperator(const OptimizationProblem& problem);

	/// True for a subset size of at least 1; otherwise logs "Invalid subset size <n>: each subset needs at
	/// least one frame" under category.
	bool checkSubsetSize(int subsetSize, const std::string& category);

	/// The frames that the subsets cover together, and the size of the largest subset.
	Selection unionOf(const std::vector<Selection>& subsets);
	int largestSize(const std::vector<Selection>& subsets);

	/// What an ordered-subset least-squares solve starts from: the operator, the measured set, its subsets,
	/// the frames they cover together and the status of the checks (Success to go on).
	struct OrderedSubsetStart
	{
		const LinearOperator* A = nullptr;
		SharedImageSet* b = nullptr;
		std::vector<Selection> subsets;
		Selection used;
		Status status;
	};
	/// The checks SART and MLEM start with: a compatible problem with an operator and measured projections
	/// (else "Problem not suitable for <id>." under "CT.Solver.<id>", InvalidInput), a subset size of at
	/// least 1, and subsets (made by makeSubsets, which reports its own failures).
	OrderedSubsetStart startOrderedSubsetSolve(const std::string& id, bool compatible, const OptimizationProblem& view, SharedImageSet* b,
		int subsetSize, const std::function<std::vector<Selection>(Status*)>& makeSubsets);

	/// target = Aᵀ1 over the given frames of b (b's selection is put back afterwards, signal blocked): the
	/// column sums of SART, the sensitivity of MLEM.
	Status backprojectOnes(const LinearOperator& A, SharedImageSet& b, const Selection& frames, SharedImageSet& target);

	/// One subset of an ordered-subset step: the window's container shows the subset (switched with its
	/// signal blocked, its previous selection put back when this goes out of scope), b selects it (left so;
	/// the iteration loop restores b) and the window's images are bound to its frames.
	class SubsetWindowSelection
	{
	public:
		SubsetWindowSelection(const SparseSharedImageSet& window, SharedImageSet& b, const Selection& subset);
		~SubsetWindowSelection();
		SubsetWindowSelection(const SubsetWindowSelection&) = delete;
		SubsetWindowSelection& operator=(const SubsetWindowSelection&) = delete;

	private:
		SharedImageSet& m_container;
		Selection m_previous;
	};

	/// Puts a set's selection back when it goes out of scope (with the selection signal blocked when asked),
	/// so that every way out of a solve restores it.
	class SelectionRestorer
	{
	public:
		SelectionRestorer(SharedImageSet& set, bool blockSignal);
		~SelectionRestorer();
		SelectionRestorer(const SelectionRestorer&) = delete;
		SelectionRestorer& operator=(const SelectionRestorer&) = delete;

		const Selection& saved() const { return m_saved; }

	private:
		SharedImageSet& m_set;
		Selection m_saved;
		bool m_blockSignal;
	};
}
