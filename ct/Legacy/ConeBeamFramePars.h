#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class TrackingSequence;
}

namespace Ostrelan::CT
{
	/// Per-frame part of the legacy parametric cone-beam geometry: the detector's own motion in each
	/// frame, a split rotation of the detector, and the patient (iso-centre) motion, kept as key frames
	/// whose matrix holds from one key up to the next. It also carries the motion tags, the motion-free
	/// blocks, the reference zone and the tracking sequences, and persists tags, detector parameters and
	/// key matrices in three text files of fixed names in the current working folder.
	///
	/// A detector parameter set is 6 values (Pose Euler form: 3 translations, 3 angles in degrees) per
	/// frame; in affine mode each frame carries 6 extra values, and the 12 values together form one affine
	/// parameter set (translation, angles, scale changes, shears). The frame count is the number of
	/// detector parameter sets.
	///
	/// Requests outside the stored lists never touch memory outside them: matrix queries answer the
	/// identity, and per-frame reads and writes of a frame that has no parameters leave everything as it
	/// is. Setters that grow a list refuse, with an error under "CT.ConeBeamFramePars", a negative frame or
	/// index and a frame at or beyond 2^20 (a corrupt index rather than a run), and change nothing then.
	class ConeBeamFramePars
	{
	public:
		ConeBeamFramePars();
		ConeBeamFramePars(const ConeBeamFramePars& other);
		/// Copies every member except the use-iso flag, which keeps the target's value. Tracking sequences
		/// are copied deeply; the target's own sequences are deleted.
		ConeBeamFramePars& operator=(const ConeBeamFramePars& other);
		~ConeBeamFramePars();

		// Detector motion

		/// Detector parameters for the given number of frames; new values 0, surplus dropped.
		void resize(int frames);
		/// On: every frame gets 6 extra values (existing ones kept, new ones 0). Off: the extras are dropped.
		void setAffineMode(bool on);
		bool affineMode() const;
		/// Index 0–5 sets a detector value (the list grows to the frame when needed), index 6–11 an extra
		/// value of a frame that has extras; anything else (negative frame or index, index above 11, a frame
		/// without extras) is ignored.
		void setDetPar(int frame, int index, double value);
		/// Writes min(n, 6) values, and with n ≥ 7 values 6 … min(n, 12)−1 into the frame's extras when it
		/// has them. Never grows the lists: a frame without parameters is left alone.
		void setDetPars(int frame, const double* values, int n);
		/// Mirror of setDetPars. For a frame without parameters, out is left untouched.
		void detPars(int frame, double* out, int n) const;
		/// Stores the Euler parameters of m for the frame (growing the list when needed); extras untouched.
		void setDetMatrix(int frame, const Eigen::Matrix4d& m);
		/// Detector motion of the frame; the identity for a frame without parameters.
		Eigen::Matrix4d detMatrix(int frame) const;
		/// Split rotation of the frame about the split centre; the identity for a frame without split angle.
		Eigen::Matrix4d detMatrix2(int frame) const;
		/// Lists the frames whose detector moved (any non-zero or NaN value) with their detector matrices,
		/// and sets exactly their motion tags (the tag list takes the frame count). Returns their number.
		int detMatrixAll(std::vector<int>& frames, std::vector<Eigen::Matrix4d>& mats);

		// Split rotation

		void setSplitAngle(int frame, double angle);
		/// The frame's split angle; 0 for a frame outside the list.
		double splitAngle(int frame) const;
		void setSplitCenter(const Eigen::Vector3d& center);

		// Key-frame iso matrices

		/// Updates the key of the frame (multiplying its matrix by m from the right when multiply is set,
		/// else replacing it; rel, when given, replaces its relative matrix), or appends a new key. A frame
		/// index that setIsoMatrix refuses is refused here too (logged, nothing changed).
		void addIsoMatrix(int frame, const Eigen::Matrix4d& m, bool multiply, const Eigen::Matrix4d* rel);
		/// Changes the iso matrix of this frame alone: every other frame keeps the matrix it had.
		void setIsoMatrix(int frame, const Eigen::Matrix4d& m);
		/// Removes the key of the frame, keeping the later steps relative to the key before it.
		void removeIsoMatrix(int frame);
		/// Key-frame iso matrix in force at the frame (identity before the first key or when not used).
		Eigen::Matrix4d isoMat(int frame) const;
		/// Copies the key matrices and key frames; returns the smaller of the two lengths.
		int isoMatrixAll(std::vector<Eigen::Matrix4d>& mats, std::vector<int>& frames) const;
		/// Block pairs in block mode, key matrices in key mode.
		int isoMatrixCount() const;
		/// Writes isoMatrixCount() parameter sets. In block mode a pair whose first frame is no key frame
		/// receives the parameters of the identity.
		void isoMatrixParsAll(double* out) const;
		/// Takes n / 6 parameter sets (each 6 values in Euler mode, 12 in affine mode). In block mode every
		/// key needs its relative matrix; without them nothing changes and an error is logged.
		void setIsoPars(int n, const double* pars);
		/// Empties the reference zone; with size > 0 it becomes frames first … first+size−1.
		void setIsoReferenceZone(int first, int size);
		void setUseIsoMatrix(bool use);
		bool useIsoMatrix() const;
		/// Empties the key frames, key and relative matrices, reference zone and block pairs.
		void clearIso();
		/// Zeroes detector, extra and split values, toggles the motion tags (emptied when there are any,
		/// otherwise every frame is tagged), and clears the iso keys. Tracking and time stamps stay.
		void clear();

		// Motion tags and blocks

		/// Sets or clears the frame's tag, growing the list when needed; a negative frame is ignored.
		void setMotionTag(int frame, bool moving);
		bool hasMotion(int frame) const;
		bool hasAnyMotion() const;
		std::vector<int> motionFrames() const;
		void resizeMotion(int count);
		void clearMotion();
		/// Splits the tagged frame sequence into motion-free runs, turns the kept runs (longer than
		/// minSize) into keys or block pairs and retags the frames outside kept runs. Returns the number of
		/// runs found.
		int defineBlocks(int minSize);

		// Tracking

		/// Puts the sequence (ownership taken; null empties the slot) into the slot, which starts at frame
		/// offset. A negative index is ignored and the sequence is then deleted, so it never leaks.
		void setTrackingSequence(TrackingSequence* sequence, int index, int offset);
		void setTrackingTimestamps(const std::vector<double>& stamps);
		/// Sets the slot's temporal offset and expresses its calibration relative to the mean pose of the
		/// first sequence. Nothing happens for an unusable slot or an empty first slot (an error is logged).
		void setTrackingDelayAndRegistration(double delay, const Eigen::Matrix4d& registration, int index);
		TrackingSequence* tracking(int index);
		const TrackingSequence* tracking(int index) const;
		int trackingCount() const;
		void clearTracking();

		/// Patient motion of the frame: the tracked pose applied after the key-frame iso matrix.
		Eigen::Matrix4d isoMatrix(int frame) const;

		// Files "MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt" in the working folder

		void save() const;
		void load();

	private:
		Eigen::Matrix4d computeMat(const double* pars, int i) const;
		void computePars(const Eigen::Matrix4d& m, double* pars, int i) const;

		int frameCount() const;
		bool hasDetPars(int frame) const;
		bool hasExtras(int frame) const;
		bool blockMode() const;
		void deleteTracking();

		std::vector<bool> m_motionTags;
		std::vector<double> m_splitAngles;
		Eigen::Vector3d m_splitCenter = Eigen::Vector3d::Zero();
		std::vector<double> m_detPars;
		std::vector<double> m_detAffinePars;
		std::vector<double> m_trackingTimestamps;
		std::vector<TrackingSequence*> m_tracking;
		std::vector<int> m_trackingOffsets;
		std::vector<int> m_isoFrames;
		std::vector<Eigen::Matrix4d> m_isoMatrices;
		std::vector<Eigen::Matrix4d> m_isoRelMatrices;
		std::vector<int> m_isoReferenceZone;
		std::vector<int> m_isoBlocks;
		bool m_useIsoMatrix = true;
	};
}
