// Pre-filter, detector and basis decomposition against Beer–Lambert references and mixtures of known
// weights.

#include "ct/simulation/spectral/SpectralLayers.h"
#include "tests/ct/simulation/spectral/FakeXRayRepository.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	const std::vector<float> kEnergies = {30, 60, 100};

	/// Texts of the "CT.Spectral" records in the order they were logged.
	std::vector<std::string> spectralMessages(const LogRecorder& rec)
	{
		std::vector<std::string> texts;
		for (const auto& r : rec.records())
			if (r.category == "CT.Spectral")
				texts.push_back(r.text);
		return texts;
	}
}

TEST(SpectralLayers, PrefilterAttenuatesByBeerLambert)
{
	std::vector<float> spectrum = {1, 2, 3};
	Spectral::applyPrefilter(kEnergies, "Al", 0.0f, 0.0027f, spectrum);
	EXPECT_EQ(spectrum, (std::vector<float>{1, 2, 3}));

	// 2 mm aluminium at 60 keV: exp(−27.78 mm²/g · 0.0027 g/mm³ · 2 mm) = 0.8607 (NIST μ/ρ).
	Spectral::applyPrefilter(kEnergies, "Al", 2.0f, 0.0027f, spectrum);
	EXPECT_NEAR(spectrum[1] / 2.0f, 0.8607f, 0.01f * 0.8607f);
	EXPECT_LT(spectrum[0] / 1.0f, spectrum[1] / 2.0f); // lower energies are hardened away first
	EXPECT_LT(spectrum[1] / 2.0f, spectrum[2] / 3.0f);
}

TEST(SpectralLayers, DetectorAbsorbsAndWeightsByEnergy)
{
	std::vector<float> spectrum = {1, 2, 3};
	Spectral::applyDetector(kEnergies, "Cesium_Iodide", 0.0f, 0.00451f, false, spectrum);
	EXPECT_EQ(spectrum, (std::vector<float>{0, 0, 0}));

	// A layer thick enough to absorb everything: counting leaves the spectrum, integrating weights by E.
	spectrum = {1, 2, 3};
	Spectral::applyDetector(kEnergies, "Cesium_Iodide", 1e4f, 0.00451f, false, spectrum);
	EXPECT_EQ(spectrum, (std::vector<float>{1, 2, 3}));
	Spectral::applyDetector(kEnergies, "Cesium_Iodide", 1e4f, 0.00451f, true, spectrum);
	EXPECT_EQ(spectrum, (std::vector<float>{30, 120, 300}));

	// A thin layer absorbs 1 − exp(−μ ρ t) of the photons.
	spectrum = {1, 1, 1};
	Spectral::applyDetector(kEnergies, "Al", 2.0f, 0.0027f, false, spectrum);
	EXPECT_NEAR(spectrum[1], 1.0f - 0.8607f, 0.01f * (1.0f - 0.8607f));
}

TEST(SpectralLayers, LayerOfUnknownMaterialOrRangeLeavesTheSpectrum)
{
	const struct
	{
		std::string material;
		std::vector<float> energies;
		std::string firstMessage;
	} cases[] = {{"Unobtainium", kEnergies, "Could not load mass attenuation of Unobtainium"},
				 {"Al", {30, 600, 100}, "Requested energy 600.000000 is out of range"}};
	for (const auto& c : cases)
	{
		for (bool detector : {false, true})
		{
			LogRecorder rec(0);
			std::vector<float> spectrum = {1, 2, 3};
			if (detector)
				Spectral::applyDetector(c.energies, c.material, 1.0f, 0.001f, true, spectrum);
			else
				Spectral::applyPrefilter(c.energies, c.material, 1.0f, 0.001f, spectrum);
			EXPECT_EQ(spectrum, (std::vector<float>{1, 2, 3}));
			const auto texts = spectralMessages(rec);
			ASSERT_EQ(texts.size(), 2u);
			EXPECT_NE(texts[0].find(c.firstMessage), std::string::npos) << texts[0];
			EXPECT_EQ(texts[1], detector ? "Application of detector failed" : "Application of prefilter failed");
		}
	}
}

TEST(SpectralLayers, DecompositionRecoversKnownMixtures)
{
	std::vector<float> energies, weights;
	for (float e = 20; e <= 120; e += 1)
	{
		energies.push_back(e);
		weights.push_back(std::exp(-(e - 60) * (e - 60) / 800.0f));
	}
	// A basis material decomposes onto itself.
	Eigen::Vector2f c = Spectral::decomposeMuRho("H2O", "H2O", "Al", energies, weights);
	EXPECT_NEAR(c[0], 1.0f, 1e-5f);
	EXPECT_NEAR(c[1], 0.0f, 1e-5f);
	c = Spectral::decomposeMuRho("Al", "H2O", "Al", energies, weights);
	EXPECT_NEAR(c[0], 0.0f, 1e-5f);
	EXPECT_NEAR(c[1], 1.0f, 1e-5f);

	// A material whose curve is 0.3·water + 0.7·aluminium, with curves of known form.
	TestSupport::FakeXRayRepository repo;
	auto water = [](float e) { return 3000.0f / (e * e * e) * 100.0f + 15.0f; };
	auto aluminium = [](float e) { return 40000.0f / (e * e * e) * 100.0f + 14.0f; };
	repo.setTableOf("H2O", water);
	repo.setTableOf("Al", aluminium);
	repo.setTableOf("Mix", [&](float e) { return 0.3f * water(e) + 0.7f * aluminium(e); });
	c = Spectral::decomposeMuRho("Mix", "H2O", "Al", energies, weights);
	EXPECT_NEAR(c[0], 0.3f, 1e-3f);
	EXPECT_NEAR(c[1], 0.7f, 1e-3f);
}

TEST(SpectralLayers, DegenerateDecompositionsGiveZero)
{
	// Singular systems (no energies, zero weights) give the zero vector without an error.
	LogRecorder rec(0);
	EXPECT_EQ(Spectral::decomposeMuRho("Al", "H2O", "Al", {}, {}), Eigen::Vector2f::Zero());
	EXPECT_EQ(Spectral::decomposeMuRho("Al", "H2O", "Al", kEnergies, {0, 0, 0}), Eigen::Vector2f::Zero());
	EXPECT_EQ(rec.count("CT.Spectral"), 0u);

	// A missing basis: (0, 0) after the loader's message and "MuRho decomposition failed".
	EXPECT_EQ(Spectral::decomposeMuRho("Al", "H2O", "Unobtainium", kEnergies, {1, 1, 1}), Eigen::Vector2f::Zero());
	EXPECT_EQ(spectralMessages(rec),
			  (std::vector<std::string>{"Could not load mass attenuation of Unobtainium", "MuRho decomposition failed"}));
	// The first failure stops the loading: the bases are not looked at.
	rec.clear();
	Spectral::decomposeMuRho("Nothing", "Neither", "Al", kEnergies, {1, 1, 1});
	EXPECT_EQ(spectralMessages(rec),
			  (std::vector<std::string>{"Could not load mass attenuation of Nothing", "MuRho decomposition failed"}));
}
