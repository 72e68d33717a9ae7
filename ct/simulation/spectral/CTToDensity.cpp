/*
 * Maps CT numbers to densities through a table of linear segments, once as a C++ function and once
 * as shader text. Both walk the same table in ascending order and take the first segment whose
 * upper bound lies above the value, which is why the constructor insists on strictly ascending
 * bounds.
 */
#include "ct/simulation/spectral/CTToDensity.h"

#include <sstream>
#include <stdexcept>

namespace Ostrelan::CT::Spectral
{
	namespace
	{
		const std::vector<float> kThresholds = {-1000.f, -98.f, 23.f, 101.f, 2001.f, 16384.f};
		const std::vector<float> kSlopes = {0.f, 0.0010297f, 0.000893f, 0.001169f, 0.000592f, 0.0005f};
		const std::vector<float> kOffsets = {0.f, 1.0309106f, 1.018f, 1.003f, 1.017f, 1.201f};
	}

	CTToDensity::CTToDensity(std::optional<std::vector<float>> thresholds, std::optional<std::vector<float>> slopes,
							 std::optional<std::vector<float>> offsets)
		: thresholds(thresholds ? *thresholds : kThresholds)
		, slopes(slopes ? *slopes : kSlopes)
		, offsets(offsets ? *offsets : kOffsets)
	{
		// The parameters hide the members of the same name, so this-> is needed to test the stored
		// tables.
		if (this->slopes.size() < this->thresholds.size() || this->offsets.size() < this->thresholds.size())
			throw std::invalid_argument("CTToDensity: slopes and offsets must cover every threshold");
		for (size_t i = 1; i < this->thresholds.size(); ++i)
			if (!(this->thresholds[i - 1] < this->thresholds[i]))
				throw std::invalid_argument("CTToDensity: thresholds must ascend strictly");
	}

	float CTToDensity::density(double x) const
	{
		// A value equal to a bound belongs to the next segment: −1000 skips the first one and
		// gives −1000 · 0.0010297 + 1.0309106 ≈ 0.0012.
		for (size_t i = 0; i < thresholds.size(); ++i)
			if (x < double(thresholds[i]))
				return float(x) * slopes[i] + offsets[i];
		return 0.f;
	}

	std::string CTToDensity::glslOperation(const std::string& v) const
	{
		std::ostringstream s;
		for (size_t i = 0; i < thresholds.size(); ++i)
			s << "(" << v << " < " << thresholds[i] << ") ? " << "(" << offsets[i] << " + " << slopes[i] << " * " << v << ") : ";
		s << "0.0";
		return s.str();
	}
}
