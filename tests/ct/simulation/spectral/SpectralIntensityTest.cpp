// Polychromatic intensities from integrated densities against the formula evaluated in double by a plain
// loop, with hand-made attenuation tables: the energy-by-energy path on the GPU and the CPU, the look-up
// path, the choice between them, and the refusals.

#include "ct/simulation/spectral/SpectralIntensity.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/simulation/spectral/FakeXRayRepository.h"

#include "host/core/Log.h"
#include "host/gl/ShaderSources.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// Tables on 10, 20, ... 100 keV; the energies below are grid points, so μ is the table value itself.
	const std::vector<std::string> kNames = {"A", "B", "C", "D"};
	const std::vector<std::vector<float>> kTables = {
		{3.0f, 1.5f, 0.9f, 0.6f, 0.45f, 0.4f, 0.35f, 0.3f, 0.28f, 0.25f},
		{8.0f, 4.0f, 2.0f, 1.0f, 0.7f, 0.5f, 0.4f, 0.35f, 0.3f, 0.27f},
		{1.0f, 0.8f, 0.6f, 0.5f, 0.4f, 0.35f, 0.3f, 0.25f, 0.2f, 0.15f},
		{0.5f, 0.45f, 0.4f, 0.35f, 0.3f, 0.25f, 0.2f, 0.15f, 0.1f, 0.05f}};
	const std::vector<float> kEnergies = {20.0f, 40.0f, 60.0f};
	const std::vector<float> kSpectrum = {0.5f, 1.0f, 0.25f};

	double muOf(int material, float energy)
	{
		return double(kTables[size_t(material)][size_t(std::lround(energy / 10.0f)) - 1]);
	}

	/// Σ_j w_j · exp(min(0, −Σ_k μ_k(E_j)·ρℓ_k)) in double, for n densities.
	double oracle(const double* densities, size_t n, const std::vector<float>& energies, const std::vector<float>& spectrum)
	{
		double sum = 0.0;
		for (size_t j = 0; j < spectrum.size(); ++j)
		{
			double e = 0.0;
			for (size_t k = 0; k < n; ++k)
				e -= muOf(int(k), energies[j]) * densities[k];
			sum += double(spectrum[j]) * std::exp(std::min(0.0, e));
		}
		return sum;
	}
	double oracle(const std::vector<double>& densities, const std::vector<float>& energies, const std::vector<float>& spectrum)
	{
		return oracle(densities.data(), densities.size(), energies, spectrum);
	}

	using ValueFn = std::function<double(int x, int y, int frame, int channel)>;

	/// A pseudo-random density in [−0.2, 1.5]: mostly attenuating, some negative.
	double scattered(int x, int y, int f, int c)
	{
		const double s = std::sin(12.9898 * x + 78.233 * y + 37.719 * f + 4.581 * c) * 43758.5453;
		return (s - std::floor(s)) * 1.7 - 0.2;
	}

	template <typename T>
	std::unique_ptr<SharedImageSet> makeSet(int w, int h, int frames, int channels, const ValueFn& value)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
		{
			auto image = std::make_unique<TypedImage<T>>(w, h, 1, channels);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int c = 0; c < channels; ++c)
						image->at(x, y, 0, c) = T(value(x, y, f, c));
			set->add(std::move(image));
		}
		return set;
	}

	template <typename T>
	T valueAt(const SharedImageSet& set, int frame, int x, int y, int c = 0)
	{
		return static_cast<const TypedImage<T>*>(set.mem(frame))->at(x, y, 0, c);
	}

	std::vector<double> densitiesAt(const SharedImageSet& set, int frame, int x, int y, int channels, bool isDouble)
	{
		std::vector<double> d(static_cast<size_t>(channels), 0.0);
		for (int c = 0; c < channels; ++c)
			d[size_t(c)] = isDouble ? valueAt<double>(set, frame, x, y, c) : double(valueAt<float>(set, frame, x, y, c));
		return d;
	}

	std::vector<std::string> materials(int n)
	{
		return std::vector<std::string>(kNames.begin(), kNames.begin() + n);
	}

	void expectRelative(double actual, double expected, double tolerance, const std::string& where)
	{
		EXPECT_NEAR(actual, expected, tolerance * std::abs(expected)) << where;
	}

	class SpectralIntensity : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			PluginTest::ensurePlugin();
			// Announced after the plug-in's repository, so it answers in its place.
			m_repository = std::make_unique<TestSupport::FakeXRayRepository>();
			for (size_t k = 0; k < kNames.size(); ++k)
				m_repository->setTable(kNames[k], 10.0f, 10.0f, 10, kTables[k]);
		}

		std::unique_ptr<TestSupport::FakeXRayRepository> m_repository;
	};

	std::vector<std::string> spectralTexts(const LogRecorder& log, int level)
	{
		std::vector<std::string> texts;
		for (const auto& r : log.records())
			if (r.category == "CT.Spectral" && r.level == level)
				texts.push_back(r.text);
		return texts;
	}

	/// The path a call took, from its debug line.
	std::string pathTaken(const LogRecorder& log)
	{
		for (const auto& t : spectralTexts(log, Log::DEBUG))
		{
			if (t.find("look-up") != std::string::npos)
				return "look-up";
			if (t.find("energy by energy") != std::string::npos)
				return "energy";
		}
		return "none";
	}
}

// Two and four materials, on the GPU (float frames with GPU copies) and on the CPU (double frames): one
// density frame serves three intensity frames, of which the unselected one keeps its values.
TEST_F(SpectralIntensity, EnergyByEnergyMatchesTheFormula)
{
	struct Case
	{
		int materials;
		bool gpu;
	};
	for (const Case c : {Case{2, true}, Case{4, true}, Case{2, false}, Case{4, false}})
	{
		const std::string name = std::to_string(c.materials) + (c.gpu ? " materials, GPU" : " materials, CPU");
		const int w = 9, h = 7, frames = 3;
		std::unique_ptr<SharedImageSet> densities, intensities;
		if (c.gpu)
		{
			densities = makeSet<float>(w, h, 1, c.materials, scattered);
			intensities = makeSet<float>(w, h, frames, 1, [](int, int, int, int) { return 42.0; });
			for (int f = 0; f < frames; ++f)
				ASSERT_TRUE(intensities->get(f)->gl());
		}
		else
		{
			densities = makeSet<double>(w, h, 1, c.materials, scattered);
			intensities = makeSet<double>(w, h, frames, 1, [](int, int, int, int) { return 42.0; });
		}
		intensities->setSelection(Selection(std::vector<int>{0, 2}));
		const auto before = ImageMath::internal::assignGlCounts();
		ASSERT_TRUE(Spectral::intDensityToIntensity(materials(c.materials), kEnergies, kSpectrum, *densities, *intensities)) << name;
		const auto after = ImageMath::internal::assignGlCounts();
		if (c.gpu)
			EXPECT_GE(after.rendered - before.rendered, 2u * (kSpectrum.size() + 1)) << name;
		else
			EXPECT_EQ(after.rendered, before.rendered) << name;

		for (int f : {0, 2})
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const double expected = oracle(densitiesAt(*densities, 0, x, y, c.materials, !c.gpu), kEnergies, kSpectrum);
					const double actual = c.gpu ? double(valueAt<float>(*intensities, f, x, y)) : valueAt<double>(*intensities, f, x, y);
					expectRelative(actual, expected, 1e-5, name);
				}
		EXPECT_EQ(c.gpu ? double(valueAt<float>(*intensities, 1, 3, 3)) : valueAt<double>(*intensities, 1, 3, 3), 42.0) << name;
	}
}

// A single energy of weight 1 gives the transmission itself; a negative density contributes at most the
// weight, zero densities exactly the sum of the weights.
TEST_F(SpectralIntensity, MonochromaticAndClampedExponent)
{
	auto densities = makeSet<float>(3, 1, 1, 2, [](int x, int, int, int c) { return x == 0 ? 0.7 - 0.3 * c : (x == 1 ? -2.0 : 0.0); });
	auto intensities = makeSet<float>(3, 1, 1, 1, [](int, int, int, int) { return 0.0; });
	ASSERT_TRUE(Spectral::intDensityToIntensity(materials(2), {40.0f}, {1.0f}, *densities, *intensities));
	expectRelative(valueAt<float>(*intensities, 0, 0, 0), std::exp(-(0.6 * 0.7 + 1.0 * 0.4)) /* μ at 40 keV: 0.6 and 1.0 */, 1e-6, "attenuated");
	EXPECT_EQ(valueAt<float>(*intensities, 0, 1, 0), 1.0f);
	EXPECT_EQ(valueAt<float>(*intensities, 0, 2, 0), 1.0f);

	ASSERT_TRUE(Spectral::intDensityToIntensity(materials(2), kEnergies, kSpectrum, *densities, *intensities));
	EXPECT_EQ(valueAt<float>(*intensities, 0, 1, 0), 1.75f);
	EXPECT_EQ(valueAt<float>(*intensities, 0, 2, 0), 1.75f);
}

// An integer image stores every running sum rounded half away from zero: 2.5 → 3, −2.5 → −3, and two
// bins of 1.25 give 1 after the first and round(1 + 1.25) = 2 after the second.
TEST_F(SpectralIntensity, IntegerIntensitiesRoundEachRunningSum)
{
	auto densities = makeSet<short>(2, 2, 1, 1, [](int, int, int, int) { return 0.0; });
	auto intensities = makeSet<short>(2, 2, 1, 1, [](int, int, int, int) { return 7.0; });
	struct Case
	{
		std::vector<float> energies, spectrum;
		short expected;
	};
	for (const Case& c : {Case{{20.0f}, {2.5f}, 3}, Case{{20.0f}, {-2.5f}, -3}, Case{{20.0f, 40.0f}, {1.25f, 1.25f}, 2}})
	{
		ASSERT_TRUE(Spectral::intDensityToIntensity(materials(1), c.energies, c.spectrum, *densities, *intensities));
		EXPECT_EQ(valueAt<short>(*intensities, 0, 1, 1), c.expected) << c.spectrum[0];
	}
}

// An empty spectrum clears the output on either path.
TEST_F(SpectralIntensity, EmptySpectrumGivesZeros)
{
	for (int w : {10, 1001})
	{
		auto densities = makeSet<float>(w, 1, 1, 1, scattered);
		auto intensities = makeSet<float>(w, 1, 1, 1, [](int, int, int, int) { return 5.0; });
		ASSERT_TRUE(Spectral::intDensityToIntensity(materials(1), {}, {}, *densities, *intensities)) << w;
		for (int x = 0; x < w; ++x)
			ASSERT_EQ(valueAt<float>(*intensities, 0, x, 0), 0.0f) << w << " pixels, pixel " << x;
	}
}

// Refusals: each logs one error, and none touches the output.
TEST_F(SpectralIntensity, RefusalsLeaveTheOutputUntouched)
{
	struct Case
	{
		std::string name;
		std::vector<std::string> materials;
		int densityChannels;
		bool doubleOutput;
		int densityWidth;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"five materials", {"A", "B", "C", "D", "Missing"}, 4, false, 4, "Polychromatic simulation only supports up to four materials"},
		{"no table", {"A", "Missing"}, 2, false, 4, "Could not load material properties. Polychromatic simulation failed"},
		{"no material", {}, 1, false, 4, "at least one material"},
		{"channels", {"A", "B"}, 3, false, 4, "3 channels for 2 materials"},
		{"size", {"A"}, 1, false, 5, "differ in size"},
		{"pixel type on the CPU", {"A"}, 1, true, 4, "cannot be evaluated on the CPU"},
	};
	for (const Case& c : cases)
	{
		auto densities = makeSet<float>(c.densityWidth, 3, 1, c.densityChannels, scattered);
		std::unique_ptr<SharedImageSet> intensities = c.doubleOutput ? makeSet<double>(4, 3, 2, 1, [](int, int, int, int) { return 9.0; })
																	 : makeSet<float>(4, 3, 2, 1, [](int, int, int, int) { return 9.0; });
		LogRecorder log;
		EXPECT_FALSE(Spectral::intDensityToIntensity(c.materials, kEnergies, kSpectrum, *densities, *intensities)) << c.name;
		const auto errors = spectralTexts(log, Log::ERROR);
		EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [&](const std::string& t) { return t.find(c.message) != std::string::npos; }), 1)
			<< c.name;
		// Only the missing table itself is reported besides: with five materials nothing is loaded at all.
		EXPECT_EQ(errors.size(), c.name == "no table" ? 2u : 1u) << c.name;
		for (int f = 0; f < 2; ++f)
			EXPECT_EQ(c.doubleOutput ? valueAt<double>(*intensities, f, 2, 1) : double(valueAt<float>(*intensities, f, 2, 1)), 9.0) << c.name;
	}
}

// The look-up path: every pixel within 1e-3 of the formula, the pixels at both ends of the table axes
// (texel centres) within 1e-5. A constant channel (no second material anywhere, or a single density
// value) maps to one table line and still gives the formula.
TEST_F(SpectralIntensity, LookUpMatchesTheFormula)
{
	struct Case
	{
		std::string name;
		int materials, width, height;
		ValueFn value;
	};
	// Pixels 0 and 1 hold the smallest and the largest density of every channel.
	auto spread = [](int x, int y, int f, int c) { return y == 0 && x < 2 ? (x == 0 ? -0.25 : 1.6) : scattered(x, y, f, c); };
	const std::vector<Case> cases = {
		{"one material", 1, 44, 25, spread},
		{"one constant material", 1, 44, 25, [](int, int, int, int) { return 0.8; }},
		{"two materials", 2, 1024, 1000, spread},
		{"second material absent", 2, 1024, 1000, [&](int x, int y, int f, int c) { return c == 1 ? 0.0 : spread(x, y, f, c); }},
	};
	for (const Case& c : cases)
	{
		auto densities = makeSet<float>(c.width, c.height, 1, c.materials, c.value);
		auto intensities = makeSet<float>(c.width, c.height, 1, 1, [](int, int, int, int) { return 0.0; });
		LogRecorder log;
		ASSERT_TRUE(Spectral::intDensityToIntensity(materials(c.materials), kEnergies, kSpectrum, *densities, *intensities)) << c.name;
		ASSERT_EQ(pathTaken(log), "look-up") << c.name;
		const float* in = static_cast<const TypedImage<float>*>(densities->mem(0))->pointer();
		const float* out = static_cast<const TypedImage<float>*>(intensities->mem(0))->pointer();
		double worst = 0.0;
		for (int p = 0; p < c.width * c.height; ++p)
		{
			double d[2] = {0.0, 0.0};
			for (int k = 0; k < c.materials; ++k)
				d[k] = in[p * c.materials + k];
			const double expected = oracle(d, size_t(c.materials), kEnergies, kSpectrum);
			const double error = std::abs(out[p] - expected) / expected;
			worst = std::max(worst, error);
			if (p < 2)
			{
				EXPECT_LT(error, 1e-5) << c.name << ", pixel " << p;
			}
		}
		EXPECT_LT(worst, 1e-3) << c.name;
	}
}

// The table is used only when it has fewer entries than the densities have pixels (width · height of the
// first image times the number of images), and never for three materials.
TEST_F(SpectralIntensity, PathChoiceFollowsThePixelCount)
{
	struct Case
	{
		int materials, width, height, frames;
		std::string path;
	};
	const std::vector<Case> cases = {
		{1, 1000, 1, 1, "energy"}, {1, 1001, 1, 1, "look-up"},  {1, 500, 1, 2, "energy"},         {1, 143, 1, 7, "look-up"},
		{2, 1000, 1000, 1, "energy"}, {2, 9901, 101, 1, "look-up"}, {3, 2000, 1000, 1, "energy"},
	};
	for (const Case& c : cases)
	{
		const std::string name = std::to_string(c.materials) + " materials, " + std::to_string(c.width) + " x " + std::to_string(c.height) +
								 " x " + std::to_string(c.frames);
		auto densities = makeSet<float>(c.width, c.height, c.frames, c.materials, [](int, int, int, int) { return 0.5; });
		auto intensities = makeSet<float>(c.width, c.height, c.frames, 1, [](int, int, int, int) { return 0.0; });
		for (int f = 0; f < c.frames; ++f)
			intensities->get(f)->gl();
		LogRecorder log;
		ASSERT_TRUE(Spectral::intDensityToIntensity(materials(c.materials), {40.0f}, {1.0f}, *densities, *intensities)) << name;
		EXPECT_EQ(pathTaken(log), c.path) << name;
		expectRelative(valueAt<float>(*intensities, c.frames - 1, c.width - 1, c.height - 1), oracle(std::vector<double>(size_t(c.materials), 0.5), {40.0f}, {1.0f}),
					   1e-5, name);
	}
}

// A look-up shader that does not build: the program's error is logged under "CT.Spectral" and the call
// returns false with the output untouched; nothing escapes to the caller.
TEST_F(SpectralIntensity, FailingLookUpProgramIsReportedNotThrown)
{
	const std::string shader = "OstrelanCT/SpectralXRaySimulationLookUp.frag";
	GL::ShaderSources::registerSource(shader, "this is not GLSL");
	auto densities = makeSet<float>(1001, 1, 1, 1, scattered);
	auto intensities = makeSet<float>(1001, 1, 1, 1, [](int, int, int, int) { return 3.0; });
	LogRecorder log;
	bool result = true;
	EXPECT_NO_THROW(result = Spectral::intDensityToIntensity(materials(1), kEnergies, kSpectrum, *densities, *intensities));
	GL::ShaderSources::unregisterSource(shader);
	EXPECT_FALSE(result);
	EXPECT_EQ(pathTaken(log), "look-up");
	EXPECT_EQ(spectralTexts(log, Log::ERROR).size(), 1u);
	for (int x : {0, 500, 1000})
		EXPECT_EQ(valueAt<float>(*intensities, 0, x, 0), 3.0f);
}
