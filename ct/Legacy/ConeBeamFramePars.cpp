/*
 * Holds the per-frame corrections of a cone-beam run: detector motion parameters, split rotation
 * angles, motion tags, iso matrices stored at key frames, and tracking sequences that the object
 * owns. isoMatrix() joins the tracking pose of a frame with the key matrix in force there. For
 * optimisation, defineBlocks() turns the motion tags into blocks of still frames,
 * isoMatrixParsAll() hands out one parameter set per block or key, and setIsoPars() writes changed
 * sets back and adapts the keys in between. The lists have independent lengths, so the accessors
 * check the one they read. Call resize() before load(), which reads tags and detector parameters
 * just for frames that already exist.
 */
#include "ct/Legacy/ConeBeamFramePars.h"

#include "ct/Legacy/MatrixText.h"

#include "host/core/Log.h"
#include "host/core/TemporaryFile.h"
#include "host/lib/Pose.h"
#include "host/lib/TrackingSequence.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConeBeamFrameParsCategory = "CT.ConeBeamFramePars";
		// The names are relative, so save() and load() work in the current directory of the
		// process, and two objects saved there share the same files.
		const char* const kMotionTagsFile = "MotionDetected.txt";
		const char* const kDetParsFile = "MotionDetPars.txt";
		const char* const kIsoMatricesFile = "IsoMatrices.txt";

		using MatrixText::readNumber;
		using MatrixText::writeNumber;

		// Frame lists grow on request; beyond this many frames a request is taken for a corrupt index
		// (a run of this length would already need gigabytes of projections).
		constexpr int kConeBeamFrameParsMaxFrames = 1 << 20;

		// True for a frame index that a list may grow to; reports any other index.
		bool acceptFrame(int frame, const char* operation)
		{
			// The last index accepted is 1048575. Callers return at once on false, before they
			// have touched a list.
			if (frame >= 0 && frame < kConeBeamFrameParsMaxFrames)
				return true;
			LOG_ERROR(kConeBeamFrameParsCategory, operation << ": the frame index " << frame << " is outside 0 .. " << kConeBeamFrameParsMaxFrames - 1
										   << "; nothing was changed.");
			return false;
		}

		Eigen::Vector3d vec3(const double* p) { return Eigen::Vector3d(p[0], p[1], p[2]); }

		void put3(double* p, const Eigen::Vector3d& v)
		{
			p[0] = v.x();
			p[1] = v.y();
			p[2] = v.z();
		}
	}

	ConeBeamFramePars::ConeBeamFramePars() = default;

	ConeBeamFramePars::ConeBeamFramePars(const ConeBeamFramePars& other) { *this = other; }

	ConeBeamFramePars& ConeBeamFramePars::operator=(const ConeBeamFramePars& other)
	{
		if (this == &other)
			return *this;
		m_motionTags = other.m_motionTags;
		m_splitAngles = other.m_splitAngles;
		m_splitCenter = other.m_splitCenter;
		m_detPars = other.m_detPars;
		m_detAffinePars = other.m_detAffinePars;
		m_trackingTimestamps = other.m_trackingTimestamps;
		m_trackingOffsets = other.m_trackingOffsets;
		m_isoFrames = other.m_isoFrames;
		m_isoMatrices = other.m_isoMatrices;
		m_isoRelMatrices = other.m_isoRelMatrices;
		m_isoReferenceZone = other.m_isoReferenceZone;
		m_isoBlocks = other.m_isoBlocks;

		// Copy first, then release ours, so that a failed allocation leaves this object intact.
		std::vector<TrackingSequence*> copies(other.m_tracking.size(), nullptr);
		// The sequences are owned raw pointers, so they are cloned; sharing them would make both
		// destructors delete the same object. Empty slots stay null to keep the slot numbers.
		try
		{
			for (size_t i = 0; i < other.m_tracking.size(); ++i)
				if (other.m_tracking[i])
					copies[i] = new TrackingSequence(*other.m_tracking[i]);
		}
		catch (...)
		{
			for (TrackingSequence* s : copies)
				delete s;
			throw;
		}
		deleteTracking();
		m_tracking = std::move(copies);
		return *this;
	}

	ConeBeamFramePars::~ConeBeamFramePars() { deleteTracking(); }

	// Leaves the offsets and time stamps alone; clearTracking() drops those as well.
	void ConeBeamFramePars::deleteTracking()
	{
		for (TrackingSequence* s : m_tracking)
			delete s;
		m_tracking.clear();
	}

	// m_detPars is sized in multiples of six throughout, so the division leaves no remainder.
	int ConeBeamFramePars::frameCount() const { return int(m_detPars.size() / 6); }

	bool ConeBeamFramePars::hasDetPars(int frame) const { return frame >= 0 && frame < frameCount(); }

	// The extra six values have a list of their own, which may be shorter than the frame list when
	// frames were added after setAffineMode(true). Code that touches the extras therefore asks
	// here and not affineMode().
	bool ConeBeamFramePars::hasExtras(int frame) const
	{
		return frame >= 0 && size_t(frame) < m_detAffinePars.size() / 6;
	}

	// Needs both blocks and relative matrices: the keys between two block starts are rebuilt from
	// the relative steps.
	bool ConeBeamFramePars::blockMode() const { return !m_isoBlocks.empty() && !m_isoRelMatrices.empty(); }

	// Reads set i of a packed parameter array. The stride depends on the mode: set 2 starts at
	// pars[24] in affine mode and at pars[12] otherwise.
	Eigen::Matrix4d ConeBeamFramePars::computeMat(const double* pars, int i) const
	{
		if (affineMode())
		{
			const double* p = pars + 12 * size_t(i);
			return Pose::affineToMat(vec3(p), vec3(p + 3), vec3(p + 6), vec3(p + 9), false);
		}
		return Pose::eulerToMat(pars + 6 * size_t(i));
	}

	// The inverse of computeMat() with the same strides, so pars must have room for 12 values per
	// set in affine mode and 6 otherwise.
	void ConeBeamFramePars::computePars(const Eigen::Matrix4d& m, double* pars, int i) const
	{
		if (affineMode())
		{
			// A singular matrix has no affine parameters; the zero set (the identity) stands in for it.
			Eigen::Vector3d a = Eigen::Vector3d::Zero(), b = a, c = a, d = a;
			Pose::matToAffine(m, a, b, c, d, false);
			double* p = pars + 12 * size_t(i);
			put3(p, a);
			put3(p + 3, b);
			put3(p + 6, c);
			put3(p + 9, d);
			return;
		}
		Pose::matToEuler(m, pars + 6 * size_t(i));
	}

	// ---- Detector motion ----

	void ConeBeamFramePars::resize(int frames)
	{
		if (frames > kConeBeamFrameParsMaxFrames)
		{
			LOG_ERROR(kConeBeamFrameParsCategory, "resize: " << frames << " frames are more than " << kConeBeamFrameParsMaxFrames << "; nothing was changed.");
			return;
		}
		// New frames start with zeros, which detMatrixAll() counts as still; a negative count
		// empties the list. Shrinking discards the values of the frames cut off.
		m_detPars.resize(6 * size_t(std::max(frames, 0)), 0.0);
	}

	// The mode has no flag of its own: it is on while the extras list is non-empty. Switching it
	// on therefore takes effect only when frames exist, and calling it again after adding frames
	// extends the extras with zeros and keeps the earlier ones. Switching it off discards them.
	void ConeBeamFramePars::setAffineMode(bool on)
	{
		if (on)
			m_detAffinePars.resize(m_detPars.size(), 0.0);
		else
			m_detAffinePars.clear();
	}

	bool ConeBeamFramePars::affineMode() const { return !m_detAffinePars.empty(); }

	// Indices 0 to 5 go to the basic list, which grows to reach the frame. Indices 6 to 11 go to
	// the extras and never make them grow: index 8 of frame 3 lands in m_detAffinePars[20], or is
	// dropped without a message if that frame has no extras. Indices from 12 on are dropped as
	// well.
	void ConeBeamFramePars::setDetPar(int frame, int index, double value)
	{
		if (!acceptFrame(frame, "setDetPar"))
			return;
		if (index < 0)
		{
			LOG_ERROR(kConeBeamFrameParsCategory, "setDetPar: the parameter index " << index << " is negative; nothing was changed.");
			return;
		}
		if (index < 6)
		{
			if (frame >= frameCount())
				resize(frame + 1);
			m_detPars[6 * size_t(frame) + size_t(index)] = value;
		}
		else if (index < 12 && hasExtras(frame))
			m_detAffinePars[6 * size_t(frame) + size_t(index - 6)] = value;
	}

	// Unlike setDetPar() this never adds frames; an unknown frame or a null pointer is ignored.
	// With n below 6 the remaining values keep what they held.
	void ConeBeamFramePars::setDetPars(int frame, const double* values, int n)
	{
		if (!hasDetPars(frame) || !values)
			return;
		const size_t base = 6 * size_t(frame);
		for (int k = 0; k < std::min(n, 6); ++k)
			m_detPars[base + size_t(k)] = values[k];
		if (n >= 7 && hasExtras(frame))
			for (int k = 6; k < std::min(n, 12); ++k)
				m_detAffinePars[base + size_t(k - 6)] = values[k];
	}

	// When the frame is unknown, out is left untouched, and values 6 to 11 are written only if the
	// frame has extras, so callers should initialise the buffer.
	void ConeBeamFramePars::detPars(int frame, double* out, int n) const
	{
		if (!hasDetPars(frame) || !out)
			return;
		const size_t base = 6 * size_t(frame);
		for (int k = 0; k < std::min(n, 6); ++k)
			out[k] = m_detPars[base + size_t(k)];
		if (n >= 7 && hasExtras(frame))
			for (int k = 6; k < std::min(n, 12); ++k)
				out[k] = m_detAffinePars[base + size_t(k - 6)];
	}

	void ConeBeamFramePars::setDetMatrix(int frame, const Eigen::Matrix4d& m)
	{
		if (!acceptFrame(frame, "setDetMatrix"))
			return;
		if (frame >= frameCount())
			resize(frame + 1);
		// The pointer is taken after resize(), which may move the list to new memory.
		Pose::matToEuler(m, &m_detPars[6 * size_t(frame)]);
	}

	// Frames without parameters give the identity. Whether the six-value or the twelve-value form
	// is used is decided per frame by hasExtras().
	Eigen::Matrix4d ConeBeamFramePars::detMatrix(int frame) const
	{
		if (!hasDetPars(frame))
			return Eigen::Matrix4d::Identity();
		const double* p = &m_detPars[6 * size_t(frame)];
		if (!hasExtras(frame))
			return Pose::eulerToMat(p);
		const double* e = &m_detAffinePars[6 * size_t(frame)];
		return Pose::affineToMat(vec3(p), vec3(p + 3), vec3(e), vec3(e + 3), false);
	}

	Eigen::Matrix4d ConeBeamFramePars::detMatrix2(int frame) const
	{
		// Frames past the end of the list count as not rotated, in line with the 0 that
		// splitAngle() returns for them.
		if (frame < 0 || size_t(frame) >= m_splitAngles.size())
			return Eigen::Matrix4d::Identity();
		const Eigen::Matrix4d E =
			Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(m_splitAngles[size_t(frame)], 0.0, 0.0));
		return Pose::translation(-m_splitCenter) * E * Pose::translation(m_splitCenter);
	}

	// Rebuilds the tags from the parameters and returns the moving frames with their matrices, at
	// equal positions in both lists. Tags set earlier through setMotionTag() or load() are
	// overwritten, and tags beyond the last frame are cut off.
	int ConeBeamFramePars::detMatrixAll(std::vector<int>& frames, std::vector<Eigen::Matrix4d>& mats)
	{
		const int n = frameCount();
		m_motionTags.resize(size_t(n), false);
		frames.clear();
		mats.clear();
		for (int f = 0; f < n; ++f)
		{
			// Exact zero test: a NaN compares unequal and so counts as motion.
			bool still = true;
			for (int k = 0; k < 6; ++k)
				still = still && m_detPars[6 * size_t(f) + size_t(k)] == 0.0;
			if (hasExtras(f))
				for (int k = 0; k < 6; ++k)
					still = still && m_detAffinePars[6 * size_t(f) + size_t(k)] == 0.0;
			m_motionTags[size_t(f)] = !still;
			if (!still)
			{
				frames.push_back(f);
				mats.push_back(detMatrix(f));
			}
		}
		return int(frames.size());
	}

	// ---- Split rotation ----

	void ConeBeamFramePars::setSplitAngle(int frame, double angle)
	{
		if (!acceptFrame(frame, "setSplitAngle"))
			return;
		// The gap up to a new frame is filled with 0, which means no rotation.
		if (size_t(frame) >= m_splitAngles.size())
			m_splitAngles.resize(size_t(frame) + 1, 0.0);
		m_splitAngles[size_t(frame)] = angle;
	}

	double ConeBeamFramePars::splitAngle(int frame) const
	{
		if (frame < 0 || size_t(frame) >= m_splitAngles.size())
			return 0.0;
		return m_splitAngles[size_t(frame)];
	}

	void ConeBeamFramePars::setSplitCenter(const Eigen::Vector3d& center) { m_splitCenter = center; }

	// ---- Key-frame iso matrices ----

	void ConeBeamFramePars::addIsoMatrix(int frame, const Eigen::Matrix4d& m, bool multiply, const Eigen::Matrix4d* rel)
	{
		if (!acceptFrame(frame, "addIsoMatrix"))
			return;
		auto it = std::find(m_isoFrames.begin(), m_isoFrames.end(), frame);
		if (it != m_isoFrames.end())
		{
			const size_t i = size_t(it - m_isoFrames.begin());
			if (i < m_isoMatrices.size())
				m_isoMatrices[i] = multiply ? Eigen::Matrix4d(m_isoMatrices[i] * m) : m;
			if (rel && i < m_isoRelMatrices.size())
				m_isoRelMatrices[i] = *rel;
			return;
		}
		m_isoFrames.push_back(frame);
		m_isoMatrices.push_back(m);
		if (rel)
			m_isoRelMatrices.push_back(*rel);
	}

	// Changes the matrix of this one frame, although a key normally holds until the next one: the
	// following frame gets a key with the matrix that was in force before. With keys 0:A and 10:B,
	// setting M at 5 gives 0:A, 5:M, 6:A, 10:B. The keys have to be in ascending order for this.
	void ConeBeamFramePars::setIsoMatrix(int frame, const Eigen::Matrix4d& m)
	{
		// The key after the frame is frame + 1, which must stay a valid index too.
		if (!acceptFrame(frame, "setIsoMatrix"))
			return;
		int c = -1, d = -1;
		for (size_t i = 0; i < m_isoFrames.size(); ++i)
		{
			if (m_isoFrames[i] == frame)
				c = int(i);
			if (m_isoFrames[i] == frame + 1)
				d = int(i);
		}
		// The next frame already has its own key, so the change cannot spread beyond this frame.
		if (c >= 0 && d >= 0)
		{
			m_isoMatrices[size_t(c)] = m;
			return;
		}
		if (c >= 0)
		{
			// The next frame keeps the matrix this key held so far.
			const Eigen::Matrix4d previous = m_isoMatrices[size_t(c)];
			m_isoMatrices[size_t(c)] = m;
			m_isoFrames.insert(m_isoFrames.begin() + c + 1, frame + 1);
			m_isoMatrices.insert(m_isoMatrices.begin() + c + 1, previous);
			return;
		}
		// The key at frame + 1 already ends the range, so one insertion in front of it is enough.
		if (d >= 0)
		{
			m_isoFrames.insert(m_isoFrames.begin() + d, frame);
			m_isoMatrices.insert(m_isoMatrices.begin() + d, m);
			return;
		}
		Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
		size_t k = 0;
		// Finds the insertion point and, on the way, the matrix valid at this frame; before the
		// first key that is the identity.
		while (k < m_isoFrames.size() && m_isoFrames[k] <= frame)
		{
			previous = m_isoMatrices[k];
			++k;
		}
		m_isoFrames.insert(m_isoFrames.begin() + long(k), {frame, frame + 1});
		m_isoMatrices.insert(m_isoMatrices.begin() + long(k), {m, previous});
	}

	// Later keys are corrected so that their steps relative to one another, and the step onto the
	// removed key, survive. With plain shifts of 2, 5 and 9, removing the middle key gives X = -3
	// and turns 9 into 6: the step of 4 now starts from 2.
	void ConeBeamFramePars::removeIsoMatrix(int frame)
	{
		auto it = std::find(m_isoFrames.begin(), m_isoFrames.end(), frame);
		if (it == m_isoFrames.end())
			return;
		const size_t i = size_t(it - m_isoFrames.begin());
		// Computed before the erase below, while index i still refers to the removed key. Without
		// a predecessor, the identity takes its place.
		const Eigen::Matrix4d X =
			i == 0 ? Eigen::Matrix4d(m_isoMatrices[0].inverse()) : Eigen::Matrix4d(m_isoMatrices[i].inverse() * m_isoMatrices[i - 1]);
		for (size_t j = i + 1; j < m_isoMatrices.size(); ++j)
			m_isoMatrices[j] = m_isoMatrices[j] * X;
		m_isoFrames.erase(it);
		m_isoMatrices.erase(m_isoMatrices.begin() + long(i));
	}

	// Returns the matrix of the highest key not above the frame: with keys 0 and 10, frame 9 uses
	// key 0 and frame 10 uses key 10. The whole list is scanned because addIsoMatrix() does not
	// sort it. Before the first key, or with the iso matrices switched off, the result is the
	// identity.
	Eigen::Matrix4d ConeBeamFramePars::isoMat(int frame) const
	{
		const size_t n = std::min(m_isoFrames.size(), m_isoMatrices.size());
		int best = -1;
		for (size_t i = 0; i < n; ++i)
		{
			const int key = m_isoFrames[i];
			if (key >= 0 && key <= frame && (best < 0 || key > m_isoFrames[size_t(best)]))
				best = int(i);
		}
		if (best >= 0 && m_useIsoMatrix)
			return m_isoMatrices[size_t(best)];
		return Eigen::Matrix4d::Identity();
	}

	int ConeBeamFramePars::isoMatrixAll(std::vector<Eigen::Matrix4d>& mats, std::vector<int>& frames) const
	{
		mats = m_isoMatrices;
		frames = m_isoFrames;
		return int(std::min(mats.size(), frames.size()));
	}

	// The number of parameter sets that isoMatrixParsAll() writes, so callers can size the buffer
	// from it: 6 values per set, 12 in affine mode.
	int ConeBeamFramePars::isoMatrixCount() const
	{
		return blockMode() ? int(m_isoBlocks.size() / 2) : int(m_isoMatrices.size());
	}

	void ConeBeamFramePars::isoMatrixParsAll(double* out) const
	{
		if (!out)
			return;
		if (!blockMode())
		{
			for (size_t i = 0; i < m_isoMatrices.size(); ++i)
				computePars(m_isoMatrices[i], out, int(i));
			return;
		}
		for (size_t p = 0; p < m_isoBlocks.size() / 2; ++p)
		{
			// A block whose first frame is not a key is reported as the identity, so the sets stay
			// aligned with the blocks.
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			auto it = std::find(m_isoFrames.begin(), m_isoFrames.end(), m_isoBlocks[2 * p]);
			const size_t j = size_t(it - m_isoFrames.begin());
			if (it != m_isoFrames.end() && j < m_isoMatrices.size())
				m = m_isoMatrices[j];
			computePars(m, out, int(p));
		}
	}

	// Without blocks, set i simply replaces key matrix i, and surplus sets are ignored. In block
	// mode a set gives the matrix at the first frame of its block, the anchor; keys between
	// anchors are rebuilt from the relative matrices, with the leftover difference spread over
	// them.
	void ConeBeamFramePars::setIsoPars(int n, const double* pars)
	{
		if (!pars || n < 6)
			return;
		const size_t sets = size_t(n / 6);
		const size_t keys = m_isoMatrices.size();
		if (!blockMode())
		{
			for (size_t i = 0; i < std::min(sets, keys); ++i)
				m_isoMatrices[i] = computeMat(pars, int(i));
			return;
		}
		// The loop below indexes all three lists by key, so they must be long enough before
		// anything is changed.
		if (m_isoRelMatrices.size() < keys || m_isoFrames.size() < keys)
		{
			LOG_ERROR(kConeBeamFrameParsCategory, "Cannot set the block parameters: " << m_isoRelMatrices.size()
																	 << " relative matrices for " << keys << " key frames.");
			return;
		}

		const size_t blocks = std::min(sets, m_isoBlocks.size() / 2);
		const bool zoneSet = m_isoReferenceZone.size() >= 2;
		Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
		std::vector<Eigen::Matrix4d> steps;
		size_t set = 0, pair = 0;
		for (size_t i = 0; i < keys; ++i)
		{
			steps.push_back(m_isoRelMatrices[i]);
			// T is the matrix that the relative steps alone predict for this key, counted from the
			// last anchor.
			T = m_isoRelMatrices[i] * T;
			const bool startsZone = zoneSet && m_isoFrames[i] == m_isoReferenceZone[0];
			// Just one block is waited for at a time. Block starts must therefore occur among the
			// keys in the order of m_isoBlocks, or the later blocks are not reached.
			const bool startsBlock = pair < blocks && m_isoFrames[i] == m_isoBlocks[2 * pair];
			if (startsZone || startsBlock)
			{
				Eigen::Matrix4d M;
				// The reference zone takes no parameter set: its key keeps its present matrix and
				// so holds the rest in place. It is read here before the end of the loop body
				// assigns this entry.
				if (startsZone)
					M = m_isoMatrices[i];
				else
				{
					M = computeMat(pars, int(set));
					++set;
					++pair;
				}
				// The number of keys strictly between the two anchors. With anchors at keys 0 and
				// 3, steps holds the relative matrices 1 to 3 and w is 2.
				const size_t w = steps.size() - 1;
				if (w > 0)
				{
					// Spread the remaining difference over the keys between the previous anchor and this one.
					const Eigen::Matrix4d X = T.inverse() * M;
					const std::vector<Eigen::Matrix4d> D = Pose::distributeMotion2(steps, X);
					// Starts from the previous anchor, at index i - w - 1. Ahead of the first
					// anchor there is none, and the chain starts at the identity.
					Eigen::Matrix4d R = i > w ? m_isoMatrices[i - w - 1] : Eigen::Matrix4d::Identity();
					for (size_t k = 0; k < w && k < D.size(); ++k)
					{
						R = D[k] * R;
						// Overwrites the provisional values stored when these keys were passed.
						m_isoMatrices[i - w + k] = R;
					}
				}
				// Prediction restarts at the anchor, so errors of earlier steps are not carried
				// on.
				T = M;
				steps.clear();
			}
			// Exact at an anchor and provisional elsewhere. Keys after the last anchor keep this
			// value and so follow it by their relative steps.
			m_isoMatrices[i] = T;
		}
	}

	void ConeBeamFramePars::setIsoReferenceZone(int first, int size)
	{
		// Written as a subtraction because first + size could overflow an int.
		if (size > 0 && (first < 0 || size > kConeBeamFrameParsMaxFrames || first > kConeBeamFrameParsMaxFrames - size))
		{
			LOG_ERROR(kConeBeamFrameParsCategory, "setIsoReferenceZone: frames " << first << " and " << size << " more are outside 0 .. "
																<< kConeBeamFrameParsMaxFrames - 1 << "; nothing was changed.");
			return;
		}
		m_isoReferenceZone.clear();
		// Stored as first and last frame, both included: (10, 5) becomes {10, 14}. A size of 0 or
		// less removes the zone.
		if (size > 0)
			m_isoReferenceZone = {first, first + size - 1};
	}

	void ConeBeamFramePars::setUseIsoMatrix(bool use) { m_useIsoMatrix = use; }

	bool ConeBeamFramePars::useIsoMatrix() const { return m_useIsoMatrix; }

	void ConeBeamFramePars::clearIso()
	{
		m_isoFrames.clear();
		m_isoMatrices.clear();
		m_isoRelMatrices.clear();
		m_isoReferenceZone.clear();
		m_isoBlocks.clear();
	}

	// Resets values but keeps the frame count and affine mode; tracking sequences and the split
	// centre are not touched. The key matrices, blocks and reference zone are removed entirely.
	void ConeBeamFramePars::clear()
	{
		std::fill(m_detPars.begin(), m_detPars.end(), 0.0);
		std::fill(m_detAffinePars.begin(), m_detAffinePars.end(), 0.0);
		std::fill(m_splitAngles.begin(), m_splitAngles.end(), 0.0);
		// Kept toggling behaviour: callers use a second clear() to mark every frame for re-evaluation.
		if (!m_motionTags.empty())
			m_motionTags.clear();
		else
		{
			m_motionTags.assign(size_t(frameCount()), true);
			if (!m_motionTags.empty())
				LOG_INFO(kConeBeamFrameParsCategory, "Marked all frames.");
		}
		clearIso();
	}

	// ---- Motion tags and blocks ----

	void ConeBeamFramePars::setMotionTag(int frame, bool moving)
	{
		if (!acceptFrame(frame, "setMotionTag"))
			return;
		if (size_t(frame) >= m_motionTags.size())
			m_motionTags.resize(size_t(frame) + 1, false);
		m_motionTags[size_t(frame)] = moving;
	}

	bool ConeBeamFramePars::hasMotion(int frame) const
	{
		return frame >= 0 && size_t(frame) < m_motionTags.size() && m_motionTags[size_t(frame)];
	}

	bool ConeBeamFramePars::hasAnyMotion() const
	{
		return std::find(m_motionTags.begin(), m_motionTags.end(), true) != m_motionTags.end();
	}

	std::vector<int> ConeBeamFramePars::motionFrames() const
	{
		std::vector<int> frames;
		for (size_t i = 0; i < m_motionTags.size(); ++i)
			if (m_motionTags[i])
				frames.push_back(int(i));
		return frames;
	}

	void ConeBeamFramePars::resizeMotion(int count)
	{
		if (count > kConeBeamFrameParsMaxFrames)
		{
			LOG_ERROR(kConeBeamFrameParsCategory, "resizeMotion: " << count << " frames are more than " << kConeBeamFrameParsMaxFrames << "; nothing was changed.");
			return;
		}
		m_motionTags.resize(size_t(std::max(count, 0)), false);
	}

	void ConeBeamFramePars::clearMotion() { m_motionTags.clear(); }

	// A tag on frame i stands for motion between i - 1 and i. Tags 0 0 0 1 0 0 thus give the runs
	// 0 to 2 and 3 to 5. Runs longer than minSize, except the longest, become blocks if iso
	// matrices exist, or else new identity keys. The tags are then rewritten, and the result
	// counts all runs, short ones included.
	int ConeBeamFramePars::defineBlocks(int minSize)
	{
		// Read before the blocks are cleared, because the count depends on them. It also stays
		// fixed while keys are added below, so all runs are handled the same way.
		const int k = isoMatrixCount();
		if (k > 0)
			m_isoBlocks.clear();

		// Runs of frames without motion between neighbours; a run after a tagged frame starts at it.
		struct Run
		{
			int start;
			int size;
		};
		std::vector<Run> runs;
		const int n = int(m_motionTags.size());
		bool open = false;
		int s = 0, z = 0, sMax = 0, zMax = 0;
		// One step past the end closes a run that reaches the last frame. The tag of frame 0 is
		// not examined, as no frame precedes it.
		for (int i = 0; i <= n; ++i)
		{
			if (i == n || (i > 0 && m_motionTags[size_t(i)]))
			{
				if (open)
				{
					runs.push_back({s, z});
					// The strict comparison lets the earliest of equally long runs win.
					if (z > zMax)
					{
						sMax = s;
						zMax = z;
					}
					open = false;
				}
			}
			else if (open)
				++z;
			else
			{
				open = true;
				// Opening at i means that frame i - 1 was tagged. It moved relative to its
				// predecessor but not to frame i, so the run includes it and starts with size 2.
				s = i == 0 ? 0 : i - 1;
				z = i == 0 ? 1 : 2;
			}
		}

		LOG_INFO(kConeBeamFrameParsCategory, "All blocks without motion > " << minSize << ":");
		int total = 0;
		for (const Run& run : runs)
		{
			if (run.size <= minSize)
				continue;
			LOG_INFO(kConeBeamFrameParsCategory, run.start << " - " << run.start + run.size - 1 << ", size " << run.size);
			total += run.size;
			// The longest run serves as the reference and so gets neither block nor key.
			if (run.start == sMax)
				continue;
			if (k > 0)
			{
				m_isoBlocks.push_back(run.start);
				m_isoBlocks.push_back(run.start + run.size - 1);
			}
			else
				addIsoMatrix(run.start, Eigen::Matrix4d::Identity(), false, nullptr);
		}
		LOG_INFO(kConeBeamFrameParsCategory, "Largest block without motion starting at " << sMax << ", size " << zMax);
		if (!runs.empty() && runs.front().start != sMax)
			setIsoReferenceZone(sMax, zMax);
		LOG_INFO(kConeBeamFrameParsCategory, n - total << " of " << n << " are not in blocks.");

		size_t r = 0;
		for (int j = 0; j < n; ++j)
		{
			// One step is enough: runs do not overlap and hold at least one frame, while j
			// advances by one.
			if (r + 1 < runs.size() && j >= runs[r].start + runs[r].size)
				++r;
			// The list is not empty here, since frame 0 always opens a run when n > 0.
			const Run& run = runs[r];
			// Frames between runs and frames in runs of at most minSize end up tagged. In the
			// example above, minSize 2 clears all six tags and minSize 3 sets them all.
			const bool kept = j >= run.start && j < run.start + run.size && run.size > minSize;
			m_motionTags[size_t(j)] = !kept;
		}
		return int(runs.size());
	}

	// ---- Tracking ----

	void ConeBeamFramePars::setTrackingSequence(TrackingSequence* sequence, int index, int offset)
	{
		if (index < 0 || index >= kConeBeamFrameParsMaxFrames)
		{
			LOG_ERROR(kConeBeamFrameParsCategory, "setTrackingSequence: the slot " << index << " is outside 0 .. " << kConeBeamFrameParsMaxFrames - 1
																  << "; the sequence was discarded.");
			delete sequence;
			return;
		}
		if (size_t(index) >= m_tracking.size())
			m_tracking.resize(size_t(index) + 1, nullptr);
		if (size_t(index) >= m_trackingOffsets.size())
			m_trackingOffsets.resize(size_t(index) + 1, 0);
		// Setting the same pointer again, for instance with a new offset, must not delete it.
		if (m_tracking[size_t(index)] != sequence)
			delete m_tracking[size_t(index)];
		m_tracking[size_t(index)] = sequence;
		m_trackingOffsets[size_t(index)] = offset;
		// Empty slots at the end are dropped, so trackingCount() ends at the last sequence; empty
		// slots in the middle remain.
		while (!m_tracking.empty() && !m_tracking.back())
			m_tracking.pop_back();
	}

	void ConeBeamFramePars::setTrackingTimestamps(const std::vector<double>& stamps) { m_trackingTimestamps = stamps; }

	void ConeBeamFramePars::setTrackingDelayAndRegistration(double delay, const Eigen::Matrix4d& registration, int index)
	{
		if (index < 0 || size_t(index) >= m_tracking.size() || !m_tracking[size_t(index)])
			return;
		TrackingSequence* first = m_tracking[0];
		if (!first)
		{
			LOG_ERROR(kConeBeamFrameParsCategory, "Cannot register tracking sequence " << index << ": the first tracking slot is empty.");
			return;
		}
		TrackingSequence* sequence = m_tracking[size_t(index)];
		// Both matrices are reset before any sample is read. For index 0 this is the sequence
		// averaged below, and its old settings would otherwise enter the mean.
		sequence->setTemporalOffset(delay);
		sequence->setCalibration(Eigen::Matrix4d::Identity());
		sequence->setRegistration(Eigen::Matrix4d::Identity());
		const bool timeMode = !m_trackingTimestamps.empty() && sequence->hasTimestamps();

		// For another index, the first sequence is read with identity settings as well and gets
		// its own back at the end.
		const Eigen::Matrix4d savedRegistration = first->registration();
		const Eigen::Matrix4d savedCalibration = first->calibration();
		if (index != 0)
		{
			first->setRegistration(Eigen::Matrix4d::Identity());
			first->setCalibration(Eigen::Matrix4d::Identity());
		}

		// Mean pose of the first sequence. Samples without a time stamp of their own (time mode with a
		// short stamp list) and lost readings (element (3,3) zero) take no part.
		Eigen::Vector3d meanTranslation = Eigen::Vector3d::Zero();
		std::vector<Eigen::Quaterniond> rotations;
		for (int k = 0; k < first->size(); ++k)
		{
			if (timeMode && size_t(k) >= m_trackingTimestamps.size())
				break;
			const Eigen::Matrix4d pose = timeMode ? first->matrix(m_trackingTimestamps[size_t(k)]) : first->matrix(k);
			if (pose(3, 3) == 0.0)
				continue;
			meanTranslation += pose.block<3, 1>(0, 3);
			// Rotations are gathered as unit quaternions because an element-wise mean of rotation
			// matrices is in general no rotation.
			rotations.emplace_back(Eigen::Matrix3d(pose.block<3, 3>(0, 0)));
			rotations.back().normalize();
		}
		Eigen::Matrix4d mean = Eigen::Matrix4d::Identity();
		if (rotations.empty())
			LOG_WARN(kConeBeamFrameParsCategory, "No usable sample in the first tracking sequence: its mean pose is taken as the identity.");
		else
		{
			// Divided by the samples actually used, not by the length of the sequence.
			mean.block<3, 1>(0, 3) = meanTranslation / double(rotations.size());
			mean.block<3, 3>(0, 0) = Pose::computeQuaternionAverage(rotations).toRotationMatrix();
		}

		sequence->setCalibration(mean.inverse() * registration);
		bool identity = true;
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 4; ++c)
			{
				const double x = registration(r, c);
				// The tolerance absorbs rounding: a diagonal element of 1 + 5e-13 still passes, an
				// off-diagonal 1e-9 does not. NaN fails both comparisons and counts as not
				// identity.
				identity = identity && (r == c ? std::abs(x - 1.0) <= 1e-12 * std::min(std::abs(x), 1.0)
											   : std::abs(x) <= 1e-12);
			}
		// For an identity, the registration set at the start already fits.
		if (!identity)
			sequence->setRegistration(registration.inverse());

		// With index 0 the new values belong to this very sequence, so nothing may be put back.
		if (index != 0)
		{
			first->setRegistration(savedRegistration);
			first->setCalibration(savedCalibration);
		}
	}

	TrackingSequence* ConeBeamFramePars::tracking(int index)
	{
		return index >= 0 && size_t(index) < m_tracking.size() ? m_tracking[size_t(index)] : nullptr;
	}

	const TrackingSequence* ConeBeamFramePars::tracking(int index) const
	{
		return index >= 0 && size_t(index) < m_tracking.size() ? m_tracking[size_t(index)] : nullptr;
	}

	int ConeBeamFramePars::trackingCount() const { return int(m_tracking.size()); }

	void ConeBeamFramePars::clearTracking()
	{
		deleteTracking();
		m_trackingOffsets.clear();
		m_trackingTimestamps.clear();
	}

	// The tracking pose, or the identity without one, multiplied by the key matrix in force.
	// Inside the reference zone the key matrix is left out, provided no blocks are defined.
	Eigen::Matrix4d ConeBeamFramePars::isoMatrix(int frame) const
	{
		if (frame < 0)
			return Eigen::Matrix4d::Identity();
		Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
		if (!m_tracking.empty())
		{
			size_t i = 0;
			// Selects the last slot that starts at or before the frame, which requires ascending
			// offsets. With offsets 0 and 100, frame 99 is sample 99 of slot 0 and frame 120 is
			// sample 20 of slot 1.
			while (i + 1 < m_trackingOffsets.size() && m_trackingOffsets[i + 1] <= frame)
				++i;
			if (i < m_tracking.size() && m_tracking[i])
			{
				const TrackingSequence& sequence = *m_tracking[i];
				const int offset = i < m_trackingOffsets.size() ? m_trackingOffsets[i] : 0;
				// Time stamps are indexed by the frame of the whole run, without the offset; a
				// frame beyond the stamp list falls back to the sample number.
				if (sequence.hasTimestamps() && size_t(frame) < m_trackingTimestamps.size())
					T = sequence.matrix(m_trackingTimestamps[size_t(frame)]);
				else
					T = sequence.matrix(frame - offset);
			}
		}
		const bool inZone = m_isoReferenceZone.size() >= 2 && m_isoBlocks.empty() && m_isoReferenceZone[0] <= frame &&
							frame <= m_isoReferenceZone[1];
		return inZone ? T : Eigen::Matrix4d(T * isoMat(frame));
	}

	// ---- Files ----

	void ConeBeamFramePars::save() const
	{
		if (!m_motionTags.empty())
		{
			const std::string problem = Filesystem::writeWholeFile(kMotionTagsFile, [this](std::ostream& out) {
				for (bool tag : m_motionTags)
					out << (tag ? 1 : 0) << '\n';
				return true;
			});
			if (problem.empty())
				LOG_INFO(kConeBeamFrameParsCategory, "Saved motion detected frame numbers.");
			else
				LOG_ERROR(kConeBeamFrameParsCategory, "Could not write " << kMotionTagsFile << ": " << problem);
		}
		if (!m_detPars.empty())
		{
			const std::string problem = Filesystem::writeWholeFile(kDetParsFile, [this](std::ostream& out) {
				for (size_t i = 0; i < m_detPars.size(); ++i)
				{
					writeNumber(out, m_detPars[i]);
					// The sixth value ends the line, which puts one frame on each line.
					out << (i % 6 == 5 ? '\n' : ' ');
				}
				return true;
			});
			if (problem.empty())
				LOG_INFO(kConeBeamFrameParsCategory, "Saved detector motion parameters.");
			else
				LOG_ERROR(kConeBeamFrameParsCategory, "Could not write " << kDetParsFile << ": " << problem);
		}
		if (!m_isoMatrices.empty())
		{
			const std::string problem = Filesystem::writeWholeFile(kIsoMatricesFile, [this](std::ostream& out) {
				const size_t keys = std::min(m_isoFrames.size(), m_isoMatrices.size());
				for (size_t i = 0; i < keys; ++i)
				{
					out << m_isoFrames[i] << ' ';
					// Column-major order, as the matrices are stored.
					for (int k = 0; k < 16; ++k)
					{
						// The row runs fastest: k = 5 is element (1,1), and k = 12 to 15 are the
						// last column.
						writeNumber(out, m_isoMatrices[i](k % 4, k / 4));
						out << ' ';
					}
					out << '\n';
				}
				return true;
			});
			if (problem.empty())
				LOG_INFO(kConeBeamFrameParsCategory, "Saved " << m_isoMatrices.size() << " iso matrices.");
			else
				LOG_ERROR(kConeBeamFrameParsCategory, "Could not write " << kIsoMatricesFile << ": " << problem);
		}
	}

	void ConeBeamFramePars::load()
	{
		const int n = frameCount();
		if (n > 0)
		{
			std::ifstream tags(kMotionTagsFile);
			if (tags)
			{
				m_motionTags.resize(size_t(n), false);
				for (int f = 0; f < n; ++f)
				{
					int value = 0;
					const bool read = bool(tags >> value);
					// Once a read fails, the stream stays failed, so a short file leaves the
					// remaining frames untagged. Numbers other than 1 also count as no motion.
					m_motionTags[size_t(f)] = read && value == 1;
				}
				LOG_INFO(kConeBeamFrameParsCategory, "Loaded motion detected frame numbers.");
			}
			std::ifstream pars(kDetParsFile);
			if (pars)
			{
				for (size_t i = 0; i < m_detPars.size(); ++i)
				{
					double value = 0.0;
					// A short or unreadable file stops here, and the remaining parameters keep
					// their present values.
					if (!readNumber(pars, value))
						break;
					m_detPars[i] = value;
				}
				LOG_INFO(kConeBeamFrameParsCategory, "Loaded detector motion parameters.");
			}
		}

		std::ifstream iso(kIsoMatricesFile);
		// Without the file, the keys already in memory are kept.
		if (!iso)
			return;
		m_isoFrames.clear();
		m_isoMatrices.clear();
		while (true)
		{
			int frame = 0;
			if (!(iso >> frame))
				break;
			// An entry cut short (fewer than 16 values) is dropped with everything after it.
			Eigen::Matrix4d m;
			bool complete = true;
			for (int k = 0; k < 16 && complete; ++k)
				complete = readNumber(iso, m(k % 4, k / 4));
			if (!complete)
				break;
			m_isoFrames.push_back(frame);
			m_isoMatrices.push_back(m);
		}
		LOG_INFO(kConeBeamFrameParsCategory, "Loaded " << m_isoMatrices.size() << " iso matrices.");
		m_isoRelMatrices.clear();
		// Each step leads from the previous key to this one, the first from the identity.
		// Multiplying them up from the left gives the key matrices again, which is how
		// setIsoPars() uses them.
		for (size_t i = 0; i < m_isoMatrices.size(); ++i)
			m_isoRelMatrices.push_back(i == 0 ? m_isoMatrices[0] : Eigen::Matrix4d(m_isoMatrices[i] * m_isoMatrices[i - 1].inverse()));
	}
}
