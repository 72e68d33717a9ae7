/*
 * Stores recorded tracker poses and answers pose queries by sample index or by time. Samples come
 * in through setSamples or add, which refuse bad time stamps before they change anything, so the
 * time lookup can rely on a sorted, finite list. A query picks or blends raw matrices first, and
 * compose then puts registration and calibration around the result, so the stored samples stay
 * raw.
 */
#include "host/lib/TrackingSequence.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	TrackingSequence::TrackingSequence(std::vector<Eigen::Matrix4d> matrices, std::vector<double> timestamps)
	{
		setSamples(std::move(matrices), std::move(timestamps));
	}

	bool TrackingSequence::setSamples(std::vector<Eigen::Matrix4d> matrices, std::vector<double> timestamps)
	{
		if (!timestamps.empty())
		{
			if (timestamps.size() != matrices.size())
			{
				LOG_ERROR("TrackingSequence", "Got " << timestamps.size() << " time stamps for " << matrices.size()
													 << " tracking samples; the samples were not changed.");
				return false;
			}
			for (size_t i = 0; i < timestamps.size(); ++i)
				if (!std::isfinite(timestamps[i]) || (i > 0 && timestamps[i] < timestamps[i - 1]))
				{
					LOG_ERROR("TrackingSequence", "Tracking time stamps must be finite and non-decreasing (sample "
													  << i << "); the samples were not changed.");
					return false;
				}
		}
		// Both vectors change together and only after the checks, which keeps one stamp per matrix
		// or none at all.
		m_matrices = std::move(matrices);
		m_timestamps = std::move(timestamps);
		return true;
	}

	bool TrackingSequence::add(const Eigen::Matrix4d& matrix, double timestamp)
	{
		// Without time stamps the argument is ignored; this holds for an empty sequence too, so
		// one filled by add alone stays untimed.
		if (hasTimestamps() && (!std::isfinite(timestamp) || timestamp < m_timestamps.back()))
		{
			LOG_ERROR("TrackingSequence", "Tracking time stamp " << timestamp << " precedes the last one; sample not added.");
			return false;
		}
		m_matrices.push_back(matrix);
		if (hasTimestamps())
			m_timestamps.push_back(timestamp);
		return true;
	}

	Eigen::Matrix4d TrackingSequence::compose(const Eigen::Matrix4d& raw) const
	{
		return m_registration * raw * m_calibration;
	}

	Eigen::Matrix4d TrackingSequence::interpolate(int i, double fraction) const
	{
		const Eigen::Matrix4d& a = m_matrices[size_t(i)];
		if (fraction <= 0.0 || i + 1 >= size())
			return a;
		const Eigen::Matrix4d& b = m_matrices[size_t(i) + 1];
		if (fraction >= 1.0)
			return b;
		if (a(3, 3) == 0.0 || b(3, 3) == 0.0)
			return fraction < 0.5 ? a : b;
		// Rotation and translation are blended apart, since a plain mix of two rotation matrices
		// is in general no rotation.
		const Eigen::Quaterniond qa(Eigen::Matrix3d(a.topLeftCorner<3, 3>()));
		const Eigen::Quaterniond qb(Eigen::Matrix3d(b.topLeftCorner<3, 3>()));
		Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
		result.topLeftCorner<3, 3>() = qa.normalized().slerp(fraction, qb.normalized()).toRotationMatrix();
		result.topRightCorner<3, 1>() =
			(1.0 - fraction) * a.topRightCorner<3, 1>() + fraction * b.topRightCorner<3, 1>();
		return result;
	}

	Eigen::Matrix4d TrackingSequence::matrix(int sample) const
	{
		if (m_matrices.empty())
			return compose(Eigen::Matrix4d::Identity());
		return compose(m_matrices[size_t(std::clamp(sample, 0, size() - 1))]);
	}

	Eigen::Matrix4d TrackingSequence::matrix(double time) const
	{
		if (m_matrices.empty())
			return compose(Eigen::Matrix4d::Identity());
		const double t = time - m_temporalOffset;
		if (!std::isfinite(t))
			return compose(m_matrices.front());
		if (!hasTimestamps())
		{
			// With 4 samples, t = 2.25 blends samples 2 and 3 at fraction 0.25, and t = 9 is
			// clamped to index 3, the last sample.
			const double index = std::clamp(t, 0.0, double(size() - 1));
			const int i = int(std::floor(index));
			return compose(interpolate(i, index - i));
		}
		if (t <= m_timestamps.front())
			return compose(m_matrices.front());
		if (t >= m_timestamps.back())
			return compose(m_matrices.back());
		// First sample strictly after t; the bracket is [i, i + 1] with timestamps[i] <= t.
		const auto after = std::upper_bound(m_timestamps.begin(), m_timestamps.end(), t);
		// The two returns above leave t strictly inside the range, so i and i + 1 are valid. For
		// stamps 0, 10, 20 and t = 12, upper_bound finds index 2, giving i = 1 and fraction 0.2.
		const int i = int(after - m_timestamps.begin()) - 1;
		const double span = m_timestamps[size_t(i) + 1] - m_timestamps[size_t(i)];
		const double fraction = span > 0.0 ? (t - m_timestamps[size_t(i)]) / span : 0.0;
		return compose(interpolate(i, fraction));
	}
}
