#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan::CT::Spectral
{
	/// Hardens a spectrum by a filter plate: bin k is multiplied by exp(−μ/ρ(E_k)·density·thickness)
	/// (density in g/mm³, thickness in mm). When the material cannot be loaded the spectrum is left as it
	/// is, after "Application of prefilter failed".
	void applyPrefilter(const std::vector<float>& energies, const std::string& material, float thickness, float density,
						std::vector<float>& spectrum);

	/// Weights a spectrum by the fraction a detector layer absorbs, 1 − exp(−μ/ρ(E_k)·density·thickness),
	/// and by the bin energy when energyWeighted (an energy-integrating detector). When the material
	/// cannot be loaded the spectrum is left as it is, after "Application of detector failed".
	void applyDetector(const std::vector<float>& energies, const std::string& material, float thickness, float density,
					   bool energyWeighted, std::vector<float>& spectrum);

	/// Coefficients (c1, c2) such that c1·μ/ρ(basis1) + c2·μ/ρ(basis2) best matches μ/ρ(material) in the
	/// least-squares sense with the weights per energy. (0, 0) after "MuRho decomposition failed" when a
	/// material cannot be loaded.
	Eigen::Matrix<float, 2, 1> decomposeMuRho(const std::string& material, const std::string& basis1, const std::string& basis2,
											  const std::vector<float>& energies, const std::vector<float>& weights);
}
