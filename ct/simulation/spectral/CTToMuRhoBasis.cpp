/*
 * Interpolates the weights of two basis materials from a table indexed by CT number, once in C++
 * and once as shader text. The constructor checks the table shape, and both evaluations rely on
 * it: they read the first and last row without a test and divide by the gap between neighbouring
 * thresholds, which strict ascent keeps above zero.
 */
#include "ct/simulation/spectral/CTToMuRhoBasis.h"

#include <sstream>
#include <stdexcept>

namespace Ostrelan::CT::Spectral
{
	namespace
	{
		const std::vector<float> kThresholds = {-900.f, -300.f, -50.f, 0.f, 1200.f, 2000.f, 3071.f};
		const std::vector<std::vector<float>> kWeights = {{0.885f, 0.018f}, {0.98f, 0.012f}, {1.089f, -0.096f}, {1.f, 0.f},
														  {-0.052f, 1.146f}, {-0.052f, 1.146f}, {-4.232f, 5.832f}};
	}

	CTToMuRhoBasis::CTToMuRhoBasis(std::optional<std::vector<float>> thresholds, std::optional<std::vector<std::vector<float>>> weights)
		: thresholds(thresholds ? *thresholds : kThresholds)
		, weights(weights ? *weights : kWeights)
	{
		if (this->thresholds.empty() || this->weights.size() != this->thresholds.size())
			throw std::invalid_argument("CTToMuRhoBasis: one weight row per threshold, at least one row");
		for (size_t i = 0; i < this->weights.size(); ++i)
		{
			if (this->weights[i].size() < 2)
				throw std::invalid_argument("CTToMuRhoBasis: every weight row needs two values");
			if (i > 0 && !(this->thresholds[i - 1] < this->thresholds[i]))
				throw std::invalid_argument("CTToMuRhoBasis: thresholds must ascend strictly");
		}
	}

	float CTToMuRhoBasis::weight(double x, int selector) const
	{
		const size_t column = selector != 0 ? 0 : 1;
		if (x <= double(thresholds[0]))
			return weights[0][column];
		for (size_t i = 1; i < thresholds.size(); ++i)
			if (x < double(thresholds[i]))
			{
				// With the default table a value of 600 lies between 0 and 1200, so t = 0.5.
				// Column 0 gives 0.5 · 1 + 0.5 · (−0.052) = 0.474 and column 1 gives 0.5 · 0 + 0.5
				// · 1.146 = 0.573.
				const float t = (float(x) - thresholds[i - 1]) / (thresholds[i] - thresholds[i - 1]);
				return (1.f - t) * weights[i - 1][column] + t * weights[i][column];
			}
		return weights.back()[column];
	}

	std::string CTToMuRhoBasis::glslOperation(const std::string& a, const std::string& b) const
	{
		std::ostringstream s;
		// The text tests with < where weight() uses <=. The result agrees, because a value equal
		// to the first threshold falls into the next segment with a blend factor of 0 and so gets
		// the first row as well.
		s << "(" << a << " < " << thresholds[0] << ") ? " << "(" << b << " != 0" << " ? " << weights[0][0] << " : " << weights[0][1]
		  << ") : ";
		for (size_t i = 1; i < thresholds.size(); ++i)
		{
			std::ostringstream t;
			t << "(" << a << " - " << thresholds[i - 1] << ") / (" << thresholds[i] << " - " << thresholds[i - 1] << ")";
			const std::string tt = t.str();
			s << "(" << a << " < " << thresholds[i] << ") ? " << "(" << b << " != 0" << " ? " << " (1 - " << tt << ") * "
			  << weights[i - 1][0] << " + " << tt << " * " << weights[i][0] << " : " << " (1 - " << tt << ") * " << weights[i - 1][1]
			  << " + " << tt << " * " << weights[i][1] << ") : ";
		}
		s << "(" << b << " != 0" << ") ? " << weights.back()[0] << " : " << weights.back()[1];
		return s.str();
	}
}
