/*
 * Builds and configures the sharpness measure and the optimizer for searches in which a higher
 * score is better. The caller supplies the dimension, first step and cost function.
 */
#include "ct/reconstruction/decorators/autofocus/SharpnessSearch.h"

#include "host/gl/GlImageMetric.h"
#include "host/lib/OptimizerNL.h"

namespace Ostrelan::CT::SharpnessSearch
{
	namespace
	{
		constexpr int kBobyqa = 34;
	}

	std::unique_ptr<GlImageMetric> makeMetric(const Settings& settings)
	{
		// The settings go through `apply`, so a new measure and one updated later receive the same
		// four values. A setting added to `Settings` needs its line only there.
		auto metric = std::make_unique<GlImageMetric>(GlImageMetric::Sharpness);
		apply(metric.get(), settings);
		return metric;
	}

	void apply(GlImageMetric* metric, const Settings& settings)
	{
		if (!metric)
			return;
		metric->setSharpnessMinIntensity(settings.minIntensity);
		metric->setSharpnessMaxIntensity(settings.maxIntensity);
		metric->setSharpnessBorder(settings.border);
		metric->setThresholdsEnabled(settings.thresholds);
	}

	std::shared_ptr<OptimizerNL> makeOptimizer(int dimension, double initialStep, int logInterval, const std::vector<std::string>& names)
	{
		auto optimizer = std::make_shared<OptimizerNL>(dimension, kBobyqa, nullptr, names);
		optimizer->setInitialStep(initialStep);
		optimizer->setTolerance(0.01);
		optimizer->setMaxEvaluations(0);
		optimizer->setLogging(logInterval, 2);
		optimizer->setMinimize(false);
		optimizer->setReportProgress(true);
		return optimizer;
	}

	const char* hiddenAttribute(bool hidden) { return hidden ? "hidden: true" : "hidden: false"; }
}
