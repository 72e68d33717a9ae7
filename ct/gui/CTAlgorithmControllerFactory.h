#pragma once

#include "host/lib/AlgorithmControllerFactory.h"

namespace Ostrelan::CT
{
	/// The plug-in's controller factory: the panel of each of the plug-in's algorithm classes, found by a
	/// fixed, ordered list of dynamic type tests (a row of a derived class stands before the row of its
	/// base). The first row whose class the algorithm is of, or derives from, makes the panel: a panel of
	/// the plug-in's own, the host's generic parameter panel or the host's file panel, with the row's
	/// arguments. Any other algorithm, and a null one, gets no panel. It holds no state.
	class CTAlgorithmControllerFactory : public AlgorithmControllerFactory
	{
	public:
		/// Named "CT", as the plug-in's algorithm factory; not listed.
		CTAlgorithmControllerFactory();
		~CTAlgorithmControllerFactory() override;

		/// A new panel on the algorithm (borrowed), owned by the caller; null when no row takes it. An
		/// exception of a panel's constructor reaches the caller; the panel's memory is freed.
		AlgorithmController* createController(Algorithm* algorithm) const override;
	};
}
