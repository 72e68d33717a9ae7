#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

/// Simulated patient motion: one rigid matrix per frame, driven by one of six pose parameters that
/// follows a smooth ramp or a random jitter.
namespace Ostrelan::CT::Utils::Motion
{
	/// Fills `out` with one motion matrix per frame (M · E · M⁻¹) and, when given, `values` with the
	/// driven parameter per frame. Invalid settings are logged under "CT.Utils" and change nothing; all
	/// amplitudes zero change nothing either.
	void computeMotion(std::vector<Eigen::Matrix4d>& out, const Eigen::Matrix4d& M, int frames, int par,
					   const Eigen::Vector3i& pos, const Eigen::Vector3d& amp, const Eigen::Vector3d& ofs, bool jitter,
					   std::optional<uint64_t> seed, std::vector<double>* values);
	/// Zeroes the table (6 values per frame) and writes a smoothstep ramp a0 -> a1 -> a2 into parameter par.
	void ramp(int frames, int par, const Eigen::Vector3i& pos, const Eigen::Vector3d& amp, std::vector<double>& table);
	/// Zeroes the table and writes random jumps (probability amp[0] percent, magnitudes between amp[1]
	/// and amp[2]) into parameter par, one draw per frame.
	void jitter(int frames, int par, const Eigen::Vector3d& amp, const std::optional<uint64_t>& seed, std::vector<double>& table);
}
