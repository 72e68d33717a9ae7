// The tube model against published beam qualities and the line structure of tungsten spectra.

#include "tools/ostrelan-xraydata/TubeSpectrumModel.h"

#include <gtest/gtest.h>
#include <xraylib.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

using namespace Ostrelan::Tools;

namespace
{
	constexpr double kAlDensity = 2.699; // g/cm³

	double muAl(double e) { return CS_Total(13, e, nullptr); }		   // cm²/g
	/// Mass energy-absorption coefficient of dry air (cm²/g), summed over its NIST composition. (Asked by
	/// name, the library first parses the name as a formula and does not free what that attempt made.)
	double muEnAir(double e)
	{
		static const std::vector<std::pair<int, double>> air = [] {
			std::vector<std::pair<int, double>> parts;
			compoundDataNIST* c = GetCompoundDataNISTByName("Air, Dry (near sea level)", nullptr);
			for (int i = 0; c && i < c->nElements; ++i)
				parts.emplace_back(c->Elements[i], c->massFractions[i]);
			FreeCompoundDataNIST(c);
			return parts;
		}();
		double mu = 0.0;
		for (const auto& [z, fraction] : air)
			mu += fraction * CS_Energy(z, e, nullptr);
		return mu;
	}

	/// Air kerma (arbitrary unit) of a binned spectrum behind t mm of aluminium.
	double kerma(const std::vector<float>& spectrum, double tMm)
	{
		double k = 0;
		for (size_t i = 0; i < spectrum.size(); ++i)
		{
			const double e = i + 1.5;
			k += spectrum[i] * e * muEnAir(e) * std::exp(-muAl(e) * kAlDensity * tMm * 0.1);
		}
		return k;
	}

	double bisect(const std::function<double(double)>& f, double lo, double hi)
	{
		for (int i = 0; i < 60; ++i)
		{
			const double mid = 0.5 * (lo + hi);
			(f(mid) > 0 ? hi : lo) = mid;
		}
		return 0.5 * (lo + hi);
	}

	/// First half-value layer (mm Al) of a spectrum already filtered by filtrationMm of aluminium.
	double hvl(const std::vector<float>& spectrum, double filtrationMm)
	{
		const double k0 = kerma(spectrum, filtrationMm);
		return bisect([&](double t) { return 0.5 * k0 - kerma(spectrum, filtrationMm + t); }, 0.0, 40.0);
	}
}

TEST(TubeSpectrumModel, HalfValueLayersFollowTheRqrQualities)
{
	// One aluminium filtration, fitted at 70 kV, gives the other qualities' half-value layers.
	const std::vector<float> s70 = TubeSpectrumModel(70, 7).binned(1);
	const double filtration = bisect([&](double f) { return hvl(s70, f) - 2.58; }, 0.0, 30.0);
	ASSERT_NEAR(hvl(s70, filtration), 2.58, 0.01);
	const struct
	{
		double kV;
		double hvl;
	} qualities[] = {{50, 1.78}, {100, 3.97}, {120, 5.00}, {150, 6.57}};
	for (const auto& q : qualities)
	{
		const double got = hvl(TubeSpectrumModel(q.kV, 7).binned(1), filtration);
		EXPECT_NEAR(got, q.hvl, 0.1 * q.hvl) << q.kV << " kV, filtration " << filtration << " mm";
	}
}

TEST(TubeSpectrumModel, NoPhotonsAboveTheTubeVoltage)
{
	const TubeSpectrumModel model(80, 7);
	EXPECT_EQ(model.bremsstrahlung(80.0), 0.0);
	EXPECT_EQ(model.bremsstrahlung(95.0), 0.0);
	EXPECT_GT(model.bremsstrahlung(79.5), 0.0);
	// Bin k covers (k + 1) … (k + 2) keV, so the last bin ends at the tube voltage.
	EXPECT_EQ(model.binned(1).size(), 79u);
	EXPECT_EQ(TubeSpectrumModel(150, 7).binned(1).size(), 149u);
	EXPECT_EQ(TubeSpectrumModel(80, 7).binned(0.5).size(), 159u);
}

TEST(TubeSpectrumModel, KLinesAppearAboveTheKEdgeOnly)
{
	// The K lines add photons to the bins of Kα2 (57.98 keV), Kα1 (59.32 keV) and Kβ1 (67.24 keV) at
	// 80 kV; at 60 kV, below tungsten's K edge (69.5 keV), every bin holds bremsstrahlung only.
	auto excess = [](double kV, int bin) {
		const TubeSpectrumModel model(kV, 7);
		double brems = 0;
		constexpr int kSamples = 8;
		for (int s = 0; s < kSamples; ++s)
			brems += model.bremsstrahlung(bin + 1 + (s + 0.5) / kSamples) / kSamples;
		return model.binned(1)[bin] / brems - 1.0;
	};
	for (int bin : {56, 58, 65})
	{
		EXPECT_GT(excess(80, bin), 0.005) << bin;
		EXPECT_NEAR(excess(60, bin < 58 ? bin : 56), 0.0, 1e-5) << bin;
	}
	const auto lines = TubeSpectrumModel(80, 7).kLines();
	ASSERT_FALSE(lines.empty());
	bool ka1 = false, ka2 = false, kb1 = false;
	for (const auto& l : lines)
	{
		ka2 |= std::abs(l.energy - 58.0) < 0.1 && l.photons > 0;
		ka1 |= std::abs(l.energy - 59.3) < 0.1 && l.photons > 0;
		kb1 |= std::abs(l.energy - 67.2) < 0.1 && l.photons > 0;
	}
	EXPECT_TRUE(ka1 && ka2 && kb1);
	EXPECT_TRUE(TubeSpectrumModel(60, 7).kLines().empty());
}
