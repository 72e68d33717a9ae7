#pragma once

#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT::Spectral::detail
{
	/// The energy-by-energy path of intDensityToIntensity on its own, for operands it has checked:
	/// intensities = 0, then for every entry j, intensities += spectrum[j] · exp(min(max(Σ_k −D_k·mu[k][j],
	/// lowest float), 0)). Benchmarks compare it with the table look-up on sets of any size.
	bool accumulatePerEnergy(const std::vector<std::vector<float>>& mu, const std::vector<float>& spectrum, const SharedImageSet& densities,
							 SharedImageSet& intensities);
}
