// Attenuation tables and stored tube spectra: the plug-in's own data against published values, and
// the readers against small tables of known contents.

#include "ct/plugin/EmbeddedRepository.h"
#include "ct/simulation/spectral/SpectralData.h"
#include "tests/ct/simulation/spectral/FakeXRayRepository.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// One id per line, skipping blank lines and those starting with '#'. An unreadable file gives
	// an empty list, which the count check in the calling test turns into a failure instead of a
	// loop over nothing.
	std::vector<std::string> materialIds()
	{
		std::ifstream in(std::string(OSTRELAN_TEST_DATA_DIR) + "/../../tools/ostrelan-xraydata/materials.txt");
		std::vector<std::string> ids;
		for (std::string line; std::getline(in, line);)
			if (!line.empty() && line[0] != '#')
				ids.push_back(line);
		return ids;
	}

	// Each value doubles the one before, so an interpolated result reveals which neighbours were
	// used. With start 10 and step 1 the eleven entries cover 10 to 20 keV.
	const std::vector<float> kTable = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
}

TEST(SpectralData, AttenuationMatchesNistTables)
{
	// NIST XCOM / mass attenuation tables, total with coherent scattering, in mm²/g.
	const struct
	{
		const char* material;
		float energy;
		// 1 cm²/g is 100 mm²/g, so 80.96 here stands for 0.8096 cm²/g.
		float expected;
	} cases[] = {{"H2O", 20, 80.96f},  {"H2O", 60, 20.59f}, {"H2O", 100, 17.07f}, {"Al", 20, 344.1f},
				 {"Al", 60, 27.78f},   {"Al", 100, 17.04f}, {"Pb", 100, 554.9f}};
	for (const auto& c : cases)
	{
		std::vector<float> mu;
		ASSERT_TRUE(Spectral::loadMuRho(c.material, {c.energy}, mu)) << c.material;
		ASSERT_EQ(mu.size(), 1u);
		// The tolerance is one percent of the expected value, for example about 0.21 around 20.59.
		EXPECT_NEAR(mu[0], c.expected, 0.01f * c.expected) << c.material << " at " << c.energy << " keV";
	}
}

TEST(SpectralData, EveryMaterialAndSpectrumOfTheRepositoryLoads)
{
	const std::vector<std::string> ids = materialIds();
	ASSERT_EQ(ids.size(), 277u);
	const auto* repo = dynamic_cast<const CT::detail::EmbeddedRepository*>(Resource::findRepository("OstrelanCTXRayData"));
	// The cast gives null if another kind of repository answers to this name, such as a fake that
	// is still alive.
	ASSERT_NE(repo, nullptr);
	// 277 attenuation tables plus 23 spectra, one for each 10 kV from 30 to 250. Adding a material
	// means changing both counts.
	EXPECT_EQ(repo->names().size(), 300u);
	// Created before the loops so that the zero count at the end covers the loading of the tables
	// and the spectra alike.
	LogRecorder rec(3);
	for (const std::string& id : ids)
	{
		std::vector<float> mu;
		// The two energies lie far apart, so the order of the results also catches a table read
		// backwards or at the wrong offset.
		ASSERT_TRUE(Spectral::loadMuRho(id, {1.5f, 250.5f}, mu)) << id;
		EXPECT_GT(mu[0], mu[1]) << id;
		EXPECT_GT(mu[1], 0.0f) << id;
	}
	for (int kV = 30; kV <= 250; kV += 10)
	{
		std::vector<float> energies, spectrum;
		ASSERT_TRUE(Spectral::loadXRaySpectrum(1, float(kV), 7, energies, spectrum)) << kV;
		// With a step of 1 the bins lie at 1.5, 2.5 and so on up to kV - 0.5: 29 bins for 30 kV,
		// the last at 29.5.
		EXPECT_EQ(spectrum.size(), size_t(kV - 1));
		EXPECT_FLOAT_EQ(energies.back(), kV - 0.5f);
	}
	EXPECT_EQ(rec.count(), 0u);
}

TEST(SpectralData, InterpolatesLinearlyOnTheTableGrid)
{
	// The fake answers in place of the plug-in's repository until the end of the test, so only
	// tables set here can be found.
	TestSupport::FakeXRayRepository repo;
	repo.setTable("x", 10, 1, 11, kTable);
	// Filled beforehand to show that results replace old contents and are not appended.
	std::vector<float> mu = {99, 99, 99, 99, 99};
	// The energies are unsorted and include both ends of the table; 20 is the last grid point,
	// with no neighbour above it, and must still load.
	ASSERT_TRUE(Spectral::loadMuRho("x", {10, 20, 12.5f, 19.75f, 15}, mu));
	ASSERT_EQ(mu.size(), 5u);
	EXPECT_FLOAT_EQ(mu[0], 1);
	EXPECT_FLOAT_EQ(mu[1], 1024);
	// 12.5 lies midway between the entries at 12 and 13: (4 + 8) / 2 = 6.
	EXPECT_FLOAT_EQ(mu[2], 6);
	// 19.75 is three quarters of the way from 19 to 20, which gives 896.
	EXPECT_FLOAT_EQ(mu[3], 0.25f * 512 + 0.75f * 1024);
	EXPECT_FLOAT_EQ(mu[4], 32);

	// No energies: true, and an empty result.
	EXPECT_TRUE(Spectral::loadMuRho("x", {}, mu));
	EXPECT_TRUE(mu.empty());
}

TEST(SpectralData, EnergyOutsideTheTableFails)
{
	TestSupport::FakeXRayRepository repo;
	repo.setTable("x", 10, 1, 11, kTable);
	std::vector<float> mu;
	LogRecorder rec(0);
	EXPECT_FALSE(Spectral::loadMuRho("x", {11, 25, 12}, mu));
	EXPECT_TRUE(rec.contains(4, "CT.Spectral",
							 "Mass attenuation coeffiecients are available for the energy range: [10.000000, 20.000000]. "
							 "Requested energy 25.000000 is out of range"));
	// The entries before the offending energy are filled; the size is the request's.
	ASSERT_EQ(mu.size(), 3u);
	EXPECT_FLOAT_EQ(mu[0], 2);
	// The bounds are strict: a thousandth of a keV outside either end is refused, not clamped.
	for (float e : {9.999f, 20.001f})
		EXPECT_FALSE(Spectral::loadMuRho("x", {e}, mu)) << e;
	// Cleared because the failures above logged the same words, which would satisfy the next
	// check.
	rec.clear();
	// NaN is neither below nor above the range, so a test written as two "outside" comparisons
	// would let it through.
	EXPECT_FALSE(Spectral::loadMuRho("x", {std::numeric_limits<float>::quiet_NaN()}, mu));
	EXPECT_TRUE(rec.contains("is out of range"));

	// N = 0: the range is empty, so every energy is out of it; no energies still succeed.
	repo.setTable("empty", 10, 1, 0, {});
	EXPECT_FALSE(Spectral::loadMuRho("empty", {10}, mu));
	EXPECT_TRUE(Spectral::loadMuRho("empty", {}, mu));
}

TEST(SpectralData, MissingOrDamagedTablesFailWithTheirMessage)
{
	TestSupport::FakeXRayRepository repo;
	repo.setTable("Al", 10, 1, 11, kTable);
	// Eight bytes are fewer than the 12-byte header of start, step and count.
	repo.set("MuRho_short.bin", std::string(8, '\0'));
	repo.setTable("truncated", 10, 1, 11, {1, 2, 3}); // promises 11 values, holds 3
	// The sign of the count must be checked, since a negative count converted to an unsigned size
	// becomes huge.
	repo.setTable("negative", 10, 1, -1, {1, 2});
	repo.setTable("flat", 10, 0, 2, {1, 2}); // no energy step
	std::vector<float> mu;
	LogRecorder rec(0);
	// The id is used as given: no case folding.
	EXPECT_FALSE(Spectral::loadMuRho("al", {10}, mu));
	// A table that is not found has its own message, distinct from the one for a table that is
	// found but unusable.
	EXPECT_TRUE(rec.contains(4, "CT.Spectral", "Could not load mass attenuation of al"));
	for (const char* id : {"short", "truncated", "negative", "flat"})
	{
		rec.clear();
		EXPECT_FALSE(Spectral::loadMuRho(id, {10}, mu)) << id;
		EXPECT_TRUE(rec.contains(4, "CT.Spectral", std::string("File MuRho_") + id + ".bin does not contain any data")) << id;
	}
}

TEST(SpectralData, TrimmedNumberTexts)
{
	const struct
	{
		float value;
		// These texts become part of the spectrum names. Zeros may be trimmed only after the
		// decimal point: 100 and 120 keep theirs, and 0 must not become empty.
		const char* text;
	} cases[] = {{100, "100"}, {7, "7"}, {0.5f, "0.5"}, {7.25f, "7.25"}, {0, "0"}, {1, "1"}, {120, "120"}};
	for (const auto& c : cases)
		EXPECT_EQ(toTrimmedString(c.value), c.text) << c.value;
}

TEST(SpectralData, StoredSpectraAreReadByTheirTrimmedName)
{
	// The plug-in's own data: the default request names "Spectrum_kV120_anodeAngle7_dE1.bin".
	std::vector<float> energies, spectrum;
	ASSERT_TRUE(Spectral::loadXRaySpectrum(1, 120, 7, energies, spectrum));
	const auto stored = Resource::query("OstrelanCTXRayData", "Spectrum_kV120_anodeAngle7_dE1.bin");
	ASSERT_TRUE(stored.has_value());
	// A stored spectrum is bare 4-byte floats without a header, so its size alone fixes the number
	// of bins.
	ASSERT_EQ(spectrum.size() * 4, stored->size());
	EXPECT_EQ(std::memcmp(spectrum.data(), stored->data(), stored->size()), 0);

	// Another step is not stored: a warning, false, outputs untouched.
	LogRecorder rec(0);
	// Marker values that show whether a failed load has written to its outputs.
	std::vector<float> e2 = {1}, s2 = {2};
	EXPECT_FALSE(Spectral::loadXRaySpectrum(0.5f, 120, 7, e2, s2));
	EXPECT_TRUE(rec.contains(3, "CT.Spectral", "Spectrum with tube voltage = 120 kV and anode angle = 7degree not available in repository"));
	EXPECT_EQ(e2, std::vector<float>{1});
	EXPECT_EQ(s2, std::vector<float>{2});
}

TEST(SpectralData, SpectrumBinsLieAtOneAndAHalfSteps)
{
	TestSupport::FakeXRayRepository repo;
	std::vector<float> values(149);
	for (size_t k = 0; k < values.size(); ++k)
		values[k] = float(k) * 0.25f;
	// 149 floats and three stray bytes make 599 bytes; 599 / 4 rounds down to 149 bins.
	repo.set("Spectrum_kV150_anodeAngle7_dE1.bin", std::string(reinterpret_cast<const char*>(values.data()), 149 * 4) + "xyz");
	repo.set("Spectrum_kV90_anodeAngle12_dE0.5.bin", std::string(reinterpret_cast<const char*>(values.data()), 8));
	std::vector<float> energies, spectrum;
	ASSERT_TRUE(Spectral::loadXRaySpectrum(1, 150, 7, energies, spectrum));
	ASSERT_EQ(energies.size(), 149u); // three trailing bytes are ignored
	EXPECT_FLOAT_EQ(energies.front(), 1.5f);
	// Bin k lies at (k + 1.5) times the step, so the last one, k = 148, is at 149.5.
	EXPECT_FLOAT_EQ(energies.back(), 149.5f);
	EXPECT_EQ(spectrum, values);
	ASSERT_TRUE(Spectral::loadXRaySpectrum(0.5f, 90, 12, energies, spectrum));
	// The offset scales with the step: 1.5 * 0.5 = 0.75 and 2.5 * 0.5 = 1.25. The vectors must
	// also shrink from the 149 entries of the previous load.
	EXPECT_EQ(energies, (std::vector<float>{0.75f, 1.25f}));

	// 0 to 3 bytes: empty vectors and true.
	for (size_t size : {0u, 3u})
	{
		// Setting the same name again replaces the entry. Three bytes do not fill one float, so
		// they count as no bins, not as damage.
		repo.set("Spectrum_kV150_anodeAngle7_dE1.bin", std::string(size, '\x01'));
		ASSERT_TRUE(Spectral::loadXRaySpectrum(1, 150, 7, energies, spectrum)) << size;
		EXPECT_TRUE(energies.empty());
		EXPECT_TRUE(spectrum.empty());
	}
}
