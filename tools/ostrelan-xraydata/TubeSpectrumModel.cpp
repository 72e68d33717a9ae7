// Tungsten-anode tube spectra from a semi-empirical model.
//
// Bremsstrahlung after Birch and Marshall (R. Birch, M. Marshall, "Computation of bremsstrahlung X-ray
// spectra and comparison with spectra measured with a Ge(Li) detector", Phys. Med. Biol. 24 (1979)
// 505-517): Kramers' thin-target law, electrons slowing down continuously in the target after the
// Thomson–Whiddington law, and the photons absorbed on their way out of the target.
//
//   Thomson–Whiddington:  T0² − T² = C·ρx            (T electron energy in keV, ρx depth in g/cm²)
//   Kramers:              photons per keV per electron emitted while the electron slows from T to
//                         T − dT: k·Z·dT / E for E < T, with k = 2.2e-6 /keV, which gives the classic
//                         conversion efficiency 1.1e-9·Z·V of the whole thick target.
//   Path out of the target: the depth ρx divided by sin θ, θ the anode angle between the anode face and
//                         the central ray.
//
//   Gaunt factor g(E, T): Kramers' law is the semiclassical limit (g = 1); the model uses the Born
//                         approximation g = (√3/π)·ln((β0 + β1)/(β0 − β1)) with Elwert's Coulomb
//                         correction (β0/β1)·(1 − exp(−2πZα/β0))/(1 − exp(−2πZα/β1)), β0 and β1 the
//                         electron velocities before and after the emission, which softens the spectrum
//                         towards the tube voltage and keeps it finite there.
//   Depth of production:  electrons in tungsten are scattered far off their initial direction (about
//                         half are backscattered), so photons arise nearer the surface than the straight
//                         Thomson–Whiddington path says; the depth is taken as f·(T0² − T²)/C, f = 0.5.
//   C:                    linear in the tube voltage, C = (0.0366·T0 + 1.74)·10⁵ keV² cm²/g.
//
//   N_b(E) = (k·Z / E) · ∫_E^T0 g(E, T) · exp(−μ_W(E)·f·(T0² − T²) / (C·sin θ)) dT   photons / keV / electron
//
// With these, one aluminium filtration fitted at 70 kV (2.58 mm first half-value layer) gives the first
// half-value layers of the IEC 61267 RQR qualities at 50 to 150 kV within a few per cent (see the tests).
//
// K lines: K-shell ionisations along the same path with Bethe's cross-section in Powell's form,
//   σ_K(T) = 6.51e-14 · n_K · b_K · ln U / (U · E_K²) cm²   (U = T/E_K, E_K in eV, n_K = 2, b_K = 0.9,
//   c_K = 1 so that the cross-section stays positive just above the edge),
// each ionisation giving a K photon with the fluorescence yield ω_K, shared among the lines by their
// radiative rates; the photons of a line are absorbed like the bremsstrahlung of its energy:
//   N_line = ω_K · rate_line · ∫_EK^T0 (N_A / A_W) · σ_K(T) · (2T / C) · exp(−μ_W(E_line)·f·(T0² − T²)/(C·sin θ)) dT
// (the lines KL2, KL3, KM2, KM3, KN2, KN3; the weaker K lines are left out). Lines excited by the
// bremsstrahlung photons themselves (fluorescence) are not modelled, so the lines are weak just above
// the K edge.
//
// Tungsten's attenuation (total with coherent scattering), K-edge and line energies, fluorescence
// yield, radiative rates and atomic weight come from xraylib. No filtration besides the target itself.

#include "tools/ostrelan-xraydata/TubeSpectrumModel.h"

#include <xraylib.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace Ostrelan::Tools
{
	namespace
	{
		constexpr int kTungsten = 74;
		constexpr double kKramers = 2.2e-6;		  // per keV
		constexpr double kElectronRest = 510.99895; // keV
		constexpr double kAvogadro = 6.02214076e23;
		constexpr double kProductionDepth = 0.5; // photons arise at half the Thomson–Whiddington depth

		double xrl(double value, xrl_error* error, const char* what)
		{
			if (error)
			{
				std::string message = std::string(what) + ": " + (error->message ? error->message : "xraylib error");
				xrl_error_free(error);
				throw std::runtime_error(message);
			}
			return value;
		}

		double tungstenMu(double energyKeV) // cm²/g
		{
			xrl_error* e = nullptr;
			const double v = CS_Total(kTungsten, energyKeV, &e);
			return xrl(v, e, "CS_Total");
		}

		double kEdge()
		{
			xrl_error* e = nullptr;
			const double v = EdgeEnergy(kTungsten, K_SHELL, &e);
			return xrl(v, e, "EdgeEnergy");
		}

		/// Composite Simpson rule with an even number of intervals.
		template <class F>
		double simpson(F f, double a, double b, int intervals = 64)
		{
			if (b <= a)
				return 0.0;
			const double h = (b - a) / intervals;
			double sum = f(a) + f(b);
			for (int i = 1; i < intervals; ++i)
				sum += f(a + i * h) * (i % 2 ? 4.0 : 2.0);
			return sum * h / 3.0;
		}
	}

	double gaunt(double photonEnergy, double electronEnergy)
	{
		const double a = 2.0 * std::numbers::pi * kTungsten / 137.035999;
		if (photonEnergy > electronEnergy)
			return 0.0;
		auto beta = [](double t) {
			const double gamma = 1.0 + t / kElectronRest;
			return std::sqrt(1.0 - 1.0 / (gamma * gamma));
		};
		const double b0 = beta(electronEnergy);
		const double b1 = beta(electronEnergy - photonEnergy);
		if (b1 < 1e-9) // the limit at the short-wavelength end, where both factors meet finitely
			return std::sqrt(3.0) / std::numbers::pi * 2.0 * (1.0 - std::exp(-a / b0));
		const double born = std::sqrt(3.0) / std::numbers::pi * std::log((b0 + b1) / (b0 - b1));
		const double elwert = b0 / b1 * (1.0 - std::exp(-a / b0)) / (1.0 - std::exp(-a / b1));
		return born * elwert;
	}

	TubeSpectrumModel::TubeSpectrumModel(double kV, double anodeAngleDeg)
		: m_kV(kV)
		, m_sinAngle(std::sin(anodeAngleDeg * std::numbers::pi / 180.0))
		, m_c((0.0366 * kV + 1.74) * 1e5)
	{
		if (!(kV > 1.0) || !(m_sinAngle > 0.0))
			throw std::invalid_argument("tube voltage must exceed 1 kV and the anode angle must be positive");
	}

	double TubeSpectrumModel::depth(double t) const
	{
		return kProductionDepth * (m_kV * m_kV - t * t) / m_c;
	}

	double TubeSpectrumModel::selfAbsorption(double photonEnergy, double electronEnergy) const
	{
		return std::exp(-tungstenMu(photonEnergy) * depth(electronEnergy) / m_sinAngle);
	}

	double TubeSpectrumModel::bremsstrahlung(double energy) const
	{
		if (energy <= 0.0 || energy >= m_kV)
			return 0.0;
		const double mu = tungstenMu(energy);
		const double path = m_c * m_sinAngle / kProductionDepth;
		const double t0Sq = m_kV * m_kV;
		const double integral =
			simpson([&](double t) { return gaunt(energy, t) * std::exp(-mu * (t0Sq - t * t) / path); }, energy, m_kV);
		return kKramers * kTungsten / energy * integral;
	}

	std::vector<TubeSpectrumModel::Line> TubeSpectrumModel::kLines() const
	{
		const double edge = kEdge();
		if (m_kV <= edge)
			return {};
		xrl_error* e = nullptr;
		const double atomsPerGram = kAvogadro / xrl(AtomicWeight(kTungsten, &e), e, "AtomicWeight");
		const double yield = xrl(FluorYield(kTungsten, K_SHELL, &e), e, "FluorYield");
		const double edgeEv = edge * 1000.0;
		auto sigma = [&](double t) {
			const double u = t / edge;
			return 6.51e-14 * 2.0 * 0.9 * std::log(u) / (u * edgeEv * edgeEv);
		};
		std::vector<Line> lines;
		for (int line : {KL2_LINE, KL3_LINE, KM2_LINE, KM3_LINE, KN2_LINE, KN3_LINE})
		{
			Line l;
			l.energy = xrl(LineEnergy(kTungsten, line, &e), e, "LineEnergy");
			const double rate = xrl(RadRate(kTungsten, line, &e), e, "RadRate");
			const double ionisations = simpson(
				[&](double t) { return atomsPerGram * sigma(t) * 2.0 * t / m_c * selfAbsorption(l.energy, t); }, edge, m_kV);
			l.photons = yield * rate * ionisations;
			lines.push_back(l);
		}
		return lines;
	}

	std::vector<float> TubeSpectrumModel::binned(double dE) const
	{
		const int bins = std::max(0, static_cast<int>(std::floor(m_kV / dE + 1e-9)) - 1);
		std::vector<float> out(bins, 0.0f);
		constexpr int kSamples = 8;
		for (int k = 0; k < bins; ++k)
		{
			double sum = 0.0;
			for (int s = 0; s < kSamples; ++s)
				sum += bremsstrahlung((k + 1 + (s + 0.5) / kSamples) * dE);
			out[k] = static_cast<float>(sum * dE / kSamples);
		}
		for (const Line& l : kLines())
		{
			const int k = static_cast<int>(std::floor(l.energy / dE)) - 1;
			if (k >= 0 && k < bins)
				out[k] += static_cast<float>(l.photons);
		}
		return out;
	}
}
