#pragma once

#include "host/lib/Selection.h"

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
