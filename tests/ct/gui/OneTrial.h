#pragma once

// A search stand-in for the panels' runs: it evaluates one given point and returns it as the best, so a
// run leaves a known result behind.

#include "host/lib/Optimizer.h"

#include <algorithm>
#include <vector>

namespace Ostrelan::GuiTest
{
	class OneTrial : public Optimizer
	{
	public:
		using Optimizer::Optimizer;
		std::vector<double> point;
		double execute(double* x) override
		{
			const double value = evaluateCost(point.data());
			std::copy(point.begin(), point.end(), x);
			return value;
		}
	};
}
