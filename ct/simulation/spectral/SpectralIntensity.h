#pragma once

#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT::Spectral
{
	/// Detected intensities of a polychromatic beam from per-material integrated densities: every pixel of
	/// the selected frames of intensities becomes
	///   I = Σ_j spectrum[j] · exp(min(0, −Σ_k μ/ρ_k(energies[j]) · ρℓ_k)),
	/// with ρℓ_k channel k of the pixel's integrated densities (material k of the list, 1 to 4 materials).
	/// Nothing is normalised: intensities come out in the unit of the weights.
	///
	/// integratedDensities holds one frame, serving every output frame, or at least as many frames as
	/// intensities, each with one channel per material and the size of the output frames; intensities has
	/// one channel. With one or two materials and more density pixels than a table of 1000 samples per
	/// material has entries, the sum is tabulated once and sampled on the GPU (linear interpolation
	/// between the samples that span the densities' range); otherwise it is accumulated energy by energy,
	/// on the GPU or the CPU. False, after an error under "CT.Spectral", for an empty or too long material
	/// list, a material without attenuation table, operands that do not fit, or a failure of the GPU or
	/// CPU evaluation; the output is left untouched by every refusal found before the first pixel is written.
	bool intDensityToIntensity(const std::vector<std::string>& materials, const std::vector<float>& energies, const std::vector<float>& spectrum,
							   const SharedImageSet& integratedDensities, SharedImageSet& intensities);
}
