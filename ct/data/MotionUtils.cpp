/*
 * Simulates motion in one pose parameter and turns it into a rigid matrix per frame. computeMotion
 * checks the settings, lets ramp or jitter fill a table of six values per frame, and converts each
 * row into a matrix. The parameter number counts from 1, so it drives column par - 1.
 */
#include "ct/data/MotionUtils.h"

#include "host/core/Log.h"
#include "host/core/RandomGenerator.h"
#include "host/lib/Pose.h"

#include <Eigen/LU>

#include <cmath>
#include <stdexcept>

namespace Ostrelan::CT::Utils::Motion
{
	namespace
	{
		const char* const kCategory = "CT.Utils";

		bool allNearZero(const Eigen::Vector3d& v) { return v.cwiseAbs().maxCoeff() <= 1e-12; }

		/// A write that refuses an index outside the table, with the standard out-of-range error.
		double& at(std::vector<double>& table, long long index)
		{
			if (index < 0 || size_t(index) >= table.size())
				throw std::out_of_range("invalid vector subscript");
			return table[size_t(index)];
		}
	}

	void ramp(int frames, int par, const Eigen::Vector3i& pos, const Eigen::Vector3d& amp, std::vector<double>& table)
	{
		std::fill(table.begin(), table.end(), 0.0);
		// Frame 2 with parameter 4 gives 6 * 2 + 4 - 1 = 15.
		auto index = [&](int k) { return 6LL * k + par - 1; };
		const int p0 = pos[0], p1 = pos[1], p2 = pos[2];
		for (int k = 0; k < p0; ++k)
			at(table, index(k)) = amp[0];
		// Equal positions leave this loop empty, so the division by p1 - p0 never sees zero. From
		// 10 to 20 with amplitudes 0 and 4, frame 15 has c = 0.5 and gets 2.
		for (int k = p0; k < p1; ++k)
		{
			const double c = double(k - p0) / double(p1 - p0);
			at(table, index(k)) = amp[0] + (3.0 - 2.0 * c) * c * c * (amp[1] - amp[0]);
		}
		for (int k = p1; k < p2; ++k)
		{
			const double c = double(k - p1) / double(p2 - p1);
			at(table, index(k)) = amp[1] + (3.0 - 2.0 * c) * c * c * (amp[2] - amp[1]);
		}
		for (int k = p2; k < frames; ++k)
			at(table, index(k)) = amp[2];
	}

	void jitter(int frames, int par, const Eigen::Vector3d& amp, const std::optional<uint64_t>& seed, std::vector<double>& table)
	{
		Random::Generator generator;
		if (seed)
			generator.reseed(*seed);
		std::fill(table.begin(), table.end(), 0.0);
		if (amp[0] <= 0.0)
			return;
		// With amp[0] = 25 a frame jumps when its draw is at most 0.25. Skipped frames use up a
		// draw too, so draws and frames stay in step.
		for (int k = 0; k < frames; ++k)
		{
			const double u = generator.getUniformReal(0.0, 1.0);
			if (u > amp[0] / 100.0)
				continue;
			const double sign = u > 0.5 ? 1.0 : -1.0;
			at(table, 6LL * k + par - 1) = (amp[1] + (amp[2] - amp[1]) * u) * sign;
		}
	}

	void computeMotion(std::vector<Eigen::Matrix4d>& out, const Eigen::Matrix4d& M, int frames, int par,
					   const Eigen::Vector3i& pos, const Eigen::Vector3d& amp, const Eigen::Vector3d& ofs, bool useJitter,
					   std::optional<uint64_t> seed, std::vector<double>* values)
	{
		const char* const invalid = "Motion parameters were not configured properly!";
		// The cast turns negative numbers into huge ones, so one comparison rejects both ends; 0
		// passes and is handled below.
		if (unsigned(par) > 6u)
		{
			LOG_ERROR(kCategory, invalid);
			return;
		}
		if (pos[2] > frames)
		{
			LOG_ERROR(kCategory, invalid);
			LOG_ERROR(kCategory, "The last position value the in motion parameters cannot be larger than the number of frames!");
			return;
		}
		if (!(pos[0] <= pos[1] && pos[1] <= pos[2]))
		{
			LOG_ERROR(kCategory, invalid);
			LOG_ERROR(kCategory, "The position values in the motion parameters should be consecutive or equal!");
			return;
		}
		// Comes before the test for parameter 0, so that parameter 0 with zero amplitudes returns
		// without an error.
		if (allNearZero(amp))
			return;
		if (par == 0 || frames < 0 || pos[0] < 0)
		{
			// Parameter 0 drives nothing; with a non-zero amplitude there is no parameter to write into.
			LOG_ERROR(kCategory, invalid);
			return;
		}
		std::vector<double> table(size_t(6) * size_t(frames), 0.0);
		if (useJitter)
			jitter(frames, par, amp, seed, table);
		else
			ramp(frames, par, pos, amp, table);
		if (values)
		{
			std::fill(values->begin(), values->end(), 0.0);
			values->resize(size_t(frames), 0.0);
		}
		out.assign(size_t(frames), Eigen::Matrix4d::Identity());
		// Only parameters 4 to 6 turn about the offset.
		const bool pivot = par >= 4 && !allNearZero(ofs);
		const Eigen::Matrix4d Minv = M.inverse();
		for (int k = 0; k < frames; ++k)
		{
			Eigen::Matrix4d E = Pose::eulerToMat(&table[size_t(6 * k)]);
			// This translation keeps ofs fixed, since R * ofs + ofs - R * ofs = ofs. The row's own
			// translation is zero here, so nothing is lost.
			if (pivot)
				E.block<3, 1>(0, 3) = ofs - E.block<3, 3>(0, 0) * ofs;
			// E acts in the coordinates that M maps from, so M must be invertible.
			out[size_t(k)] = M * E * Minv;
			if (values)
				(*values)[size_t(k)] = table[size_t(6 * k + par - 1)];
		}
	}
}
