/*
 * Keeps an algorithm and the optimiser it holds in step: progress and settings given to the
 * algorithm are passed on to the optimiser, and without one only the algorithm's own part runs.
 */
#include "host/lib/OptimizingAlgorithm.h"

#include "host/core/Properties.h"
#include "host/lib/Optimizer.h"

namespace Ostrelan
{
	OptimizingAlgorithm::~OptimizingAlgorithm() = default;

	void OptimizingAlgorithm::setOptimizer(std::shared_ptr<Optimizer> optimizer)
	{
		m_optimizer = std::move(optimizer);
		if (m_optimizer)
			m_optimizer->setProgress(progress());
	}

	void OptimizingAlgorithm::setProgress(Progress* p)
	{
		Algorithm::setProgress(p);
		if (m_optimizer)
			m_optimizer->setProgress(p);
	}

	void OptimizingAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Algorithm::configure(properties);
		// Without an "Optimizer" block the optimiser is not called and keeps its present settings.
		if (m_optimizer)
			if (const Properties* block = properties->subProperties("Optimizer"))
				m_optimizer->configure(block);
	}

	void OptimizingAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		if (m_optimizer)
			m_optimizer->configuration(properties->subProperties("Optimizer", true));
	}
}
