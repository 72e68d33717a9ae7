/*
 * Scales X-ray spectra by the layers the beam meets and expresses one material's attenuation
 * through two others. Everything starts from loadMuRho, which supplies a curve at the caller's
 * energies; a failed load is logged and ends the call before a result is computed. The two layer
 * functions share one transmission factor and edit the weights in place, so successive layers
 * multiply up.
 */
#include "ct/simulation/spectral/SpectralLayers.h"

#include "ct/simulation/spectral/SpectralData.h"

#include "host/core/Log.h"

#include <Eigen/Cholesky>

#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		/// exp(−μ·density·thickness), the exponent formed in single precision in this order.
		float transmission(float muRho, float density, float thickness)
		{
			return std::exp(((-muRho) * density) * thickness);
		}
	}

	void Spectral::applyPrefilter(const std::vector<float>& energies, const std::string& material, float thickness, float density,
								  std::vector<float>& spectrum)
	{
		std::vector<float> mu;
		if (!loadMuRho(material, energies, mu))
		{
			LOG_ERROR(kLogCategory, "Application of prefilter failed");
			return;
		}
		// The shorter vector bounds the loop, so weights beyond the loaded curve keep their value.
		for (size_t k = 0; k < spectrum.size() && k < mu.size(); ++k)
			spectrum[k] = transmission(mu[k], density, thickness) * spectrum[k];
	}

	void Spectral::applyDetector(const std::vector<float>& energies, const std::string& material, float thickness, float density,
								 bool energyWeighted, std::vector<float>& spectrum)
	{
		std::vector<float> mu;
		if (!loadMuRho(material, energies, mu))
		{
			LOG_ERROR(kLogCategory, "Application of detector failed");
			return;
		}
		for (size_t k = 0; k < spectrum.size() && k < mu.size(); ++k)
		{
			// A transmission of 0.3 leaves 0.7 absorbed; zero thickness gives transmission 1 and
			// clears the bin.
			const float absorbed = 1.0f - transmission(mu[k], density, thickness);
			const float weight = energyWeighted ? energies[k] : 1.0f;
			spectrum[k] = (absorbed * weight) * spectrum[k];
		}
	}

	Eigen::Matrix<float, 2, 1> Spectral::decomposeMuRho(const std::string& material, const std::string& basis1,
														const std::string& basis2, const std::vector<float>& energies,
														const std::vector<float>& weights)
	{
		std::vector<float> m, b1, b2;
		// In this order; the first failure stops the loading.
		if (!loadMuRho(material, energies, m) || !loadMuRho(basis1, energies, b1) || !loadMuRho(basis2, energies, b2))
		{
			LOG_ERROR(kLogCategory, "MuRho decomposition failed");
			return Eigen::Matrix<float, 2, 1>::Zero();
		}
		const Eigen::Index n = static_cast<Eigen::Index>(std::min(energies.size(), weights.size()));
		Eigen::Matrix<float, Eigen::Dynamic, 2> a(n, 2);
		Eigen::Matrix<float, Eigen::Dynamic, 1> y(n);
		for (Eigen::Index k = 0; k < n; ++k)
		{
			// Both sides of each equation carry the weight, so a squared residual counts with the
			// weight squared: a bin of weight 0.2 pulls four times as hard as one of 0.1.
			a(k, 0) = b1[k] * weights[k];
			a(k, 1) = b2[k] * weights[k];
			y(k) = m[k] * weights[k];
		}
		// The normal equations shrink n rows to a symmetric positive semidefinite 2×2 system, the
		// kind LDLT is meant for.
		const Eigen::Matrix<float, 2, 2> normal = a.transpose() * a;
		const Eigen::Matrix<float, 2, 1> rhs = a.transpose() * y;
		return normal.ldlt().solve(rhs);
	}
}
