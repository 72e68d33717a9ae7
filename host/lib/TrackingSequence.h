#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	/// A recorded sequence of rigid poses (for example from an optical tracker), optionally time-stamped.
	///
	/// The pose handed out is registration · raw(t − temporal offset) · calibration: the calibration maps
	/// from the tracked object's own frame into the tracker marker's frame, the registration maps tracker
	/// space into the world. Between samples the raw pose is interpolated linearly in translation and by
	/// slerp in rotation; outside the recorded range the first or last sample holds. A sample whose element
	/// (3,3) is 0 marks a lost tracking reading; it is never blended with a neighbour, the nearer of the two
	/// samples is returned instead. The temporal offset is in the unit of the time stamps.
	class TrackingSequence
	{
	public:
		TrackingSequence() = default;
		/// Samples with optional time stamps (empty, or one per matrix and non-decreasing).
		explicit TrackingSequence(std::vector<Eigen::Matrix4d> matrices, std::vector<double> timestamps = {});
		TrackingSequence(const TrackingSequence&) = default;
		TrackingSequence& operator=(const TrackingSequence&) = default;

		/// Replaces the samples. Time stamps must be empty or one per matrix, non-decreasing and finite;
		/// otherwise an error is logged, false is returned and the sequence keeps its previous samples.
		bool setSamples(std::vector<Eigen::Matrix4d> matrices, std::vector<double> timestamps = {});
		/// Appends one sample (time stamped only if the sequence is; then it must not precede the last).
		bool add(const Eigen::Matrix4d& matrix, double timestamp = 0.0);

		int size() const { return int(m_matrices.size()); }
		bool hasTimestamps() const { return !m_timestamps.empty(); }
		const std::vector<double>& timestamps() const { return m_timestamps; }
		const std::vector<Eigen::Matrix4d>& rawMatrices() const { return m_matrices; }

		/// Pose of sample index sample (clamped into the recorded range); the identity composition
		/// registration · calibration for an empty sequence.
		Eigen::Matrix4d matrix(int sample) const;
		/// Pose at the given time (time stamps of the samples; without time stamps, the fractional sample
		/// index), shifted by the temporal offset.
		Eigen::Matrix4d matrix(double time) const;

		void setTemporalOffset(double offset) { m_temporalOffset = offset; }
		double temporalOffset() const { return m_temporalOffset; }

		const Eigen::Matrix4d& calibration() const { return m_calibration; }
		void setCalibration(const Eigen::Matrix4d& m) { m_calibration = m; }
		const Eigen::Matrix4d& registration() const { return m_registration; }
		void setRegistration(const Eigen::Matrix4d& m) { m_registration = m; }

	private:
		Eigen::Matrix4d compose(const Eigen::Matrix4d& raw) const;
		Eigen::Matrix4d interpolate(int i, double fraction) const;

		std::vector<Eigen::Matrix4d> m_matrices;
		std::vector<double> m_timestamps;
		double m_temporalOffset = 0.0;
		Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
		Eigen::Matrix4d m_registration = Eigen::Matrix4d::Identity();
	};
}
