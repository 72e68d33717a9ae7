#pragma once

#include <vector>

namespace Ostrelan::Tools
{
	/// Semi-empirical model of the unfiltered photon spectrum of a tungsten-anode X-ray tube
	/// (bremsstrahlung after Birch and Marshall, plus the tungsten K lines), see TubeSpectrumModel.cpp.
	class TubeSpectrumModel
	{
	public:
		/// Tube voltage in kV, anode angle in degrees (between the anode face and the central ray).
		TubeSpectrumModel(double kV, double anodeAngleDeg);

		/// Bremsstrahlung photons per keV per electron (4π) leaving the target at energy E (keV),
		/// after self-absorption in the target; 0 at and above the tube voltage.
		double bremsstrahlung(double energyKeV) const;

		/// A tungsten K line: its energy (keV) and the photons per electron leaving the target.
		struct Line
		{
			double energy = 0;
			double photons = 0;
		};
		/// The K lines (none below the K edge).
		std::vector<Line> kLines() const;

		/// Binned spectrum: value k = photons per electron between (k + 1)·dE and (k + 2)·dE keV, for
		/// every bin that ends at or below the tube voltage.
		std::vector<float> binned(double dE) const;

		/// Depth (mass thickness, g/cm²) at which an electron has slowed down to energy T (keV).
		double depth(double electronEnergyKeV) const;

	private:
		double selfAbsorption(double photonEnergyKeV, double electronEnergyKeV) const;

		double m_kV;
		double m_sinAngle;
		double m_c;
	};

	/// Gaunt factor of the bremsstrahlung cross-section: Born approximation with Elwert's correction.
	double gaunt(double photonEnergyKeV, double electronEnergyKeV);
}
