#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class GlImageMetric;
	class OptimizerNL;
}

namespace Ostrelan::CT
{
	/// The pieces the searches that score a whole reconstruction per evaluation share (the auto-focus motion
	/// compensation, the geometry self-calibration): the sharpness measure with its settings, the default
	/// optimiser and the attribute text that hides a setting.
	namespace SharpnessSearch
	{
		/// The sharpness settings of a search.
		struct Settings
		{
			double minIntensity = 0.0;
			double maxIntensity = 1.0;
			double border = 0.0;
			bool thresholds = false;
		};

		/// The settings an algorithm holds in its parameters "sharpnessMinIntensity", "sharpnessMaxIntensity",
		/// "sharpnessBorder" and "enableThresholds".
		template <class Algorithm>
		Settings settingsOf(const Algorithm& algorithm)
		{
			return {algorithm.p_sharpnessMinIntensity.value(), algorithm.p_sharpnessMaxIntensity.value(),
				algorithm.p_sharpnessBorder.value(), algorithm.p_enableThresholds.value()};
		}

		/// A sharpness measure with the settings.
		std::unique_ptr<GlImageMetric> makeMetric(const Settings& settings);
		/// Puts the settings in force on the measure (nothing without one).
		void apply(GlImageMetric* metric, const Settings& settings);

		/// BOBYQA over `dimension` parameters with the given names (none: unnamed): tolerance 0.01, no
		/// evaluation cap, the first step given, maximising (the caller sets the direction of its score),
		/// progress reported, its own messages every `logInterval` evaluations (0: none) at level 2.
		std::shared_ptr<OptimizerNL> makeOptimizer(int dimension, double initialStep, int logInterval,
			const std::vector<std::string>& names = {});

		/// The attribute text that hides a setting or shows it.
		const char* hiddenAttribute(bool hidden);
	}
}
