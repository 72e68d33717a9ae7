/*
 * Compares an estimated per-frame motion with a known one and decides by similarity gain which
 * frames count as moved. The constructor takes the truth from the iso matrices, so it has to run
 * before the estimation changes them. During the estimation setSimRatio records the gains, and
 * chooseFramesToUse turns them into motion tags and shorter frame lists. computeError then reads
 * the current iso matrices and those tags. The shots are reached through a pointer, so geometry
 * changes made elsewhere show up here too.
 */
#include "ct/data/SequentialMotion.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Log.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kSequentialMotionCategory = "CT.SequentialMotion";

		// Below this a pose parameter counts as no motion (rounding of the matrix decomposition).
		constexpr double kMotionEpsilon = 1e-7;

		// A share of two distances; 0 where there is nothing to share, so a log line or statistic never
		// shows "nan" or "inf" for frames without motion.
		double share(double part, double whole) { return whole == 0.0 ? 0.0 : part / whole; }
	}

	SequentialMotion::SequentialMotion(SharedImageSet& shots)
		: m_data(&shots)
	{
		// Tested before the first use of geometry(), which relies on this component.
		if (!shots.components().get<ConeBeamMetadata>())
			throw std::invalid_argument("SequentialMotion needs cone-beam shots that carry a ConeBeamMetadata");
		const ConeBeamGeometry& g = geometry();
		m_gtPars = g.m_framePars;

		const int n = frameCount();
		m_gtMotion.assign(size_t(6) * size_t(n), 0.0);
		bool anyMotion = false;
		for (int i = 0; i < n; ++i)
		{
			double p[6];
			Pose::matToEuler(g.m_framePars.isoMatrix(i), p);
			for (int k = 0; k < 6; ++k)
			{
				// With n = 100, parameter 2 of frame 5 goes to index 205.
				m_gtMotion[size_t(k) * size_t(n) + size_t(i)] = p[k];
				if (std::abs(p[k]) > kMotionEpsilon)
					anyMotion = true;
			}
		}
		// An empty list means no ground truth, so shots at rest are treated like shots whose
		// motion is unknown: computeError then averages the estimate itself and appends no
		// statistics.
		if (!anyMotion)
			m_gtMotion.clear();
	}

	void SequentialMotion::setGroundTruth(const std::vector<double>& motion)
	{
		m_gtMotion = motion;
		// A new list can have a wrong length again, so its warning becomes due again. m_gtPars
		// still holds the state from construction.
		m_warnedGroundTruth = false;
	}

	int SequentialMotion::frameCount() const { return m_data->size(); }

	// Looked up on each call and modifiable even from const methods, since the object holds only a
	// pointer to the shots.
	ConeBeamGeometry& SequentialMotion::geometry() const { return ConeBeamMetadata::get(*m_data).geometry(); }

	bool SequentialMotion::hasGroundTruth() const
	{
		if (m_gtMotion.empty())
			return false;
		// Measured against the current number of frames, so a list that fitted at construction can
		// stop fitting later.
		const size_t expected = size_t(6) * size_t(frameCount());
		if (m_gtMotion.size() == expected)
			return true;
		if (!m_warnedGroundTruth)
		{
			LOG_WARN(kSequentialMotionCategory, "The ground truth holds " << m_gtMotion.size() << " values, but " << frameCount()
														  << " frames need " << expected
														  << "; it is ignored as if there were none.");
			m_warnedGroundTruth = true;
		}
		return false;
	}

	std::vector<bool> SequentialMotion::analyzeGroundTruth(std::vector<bool>* moved, std::vector<double>* motionSum,
														   std::vector<double>* absSum) const
	{
		// Past this point n is at least 1, because a non-empty list cannot fit zero frames.
		// computeError can therefore read an empty result as "no ground truth".
		if (!hasGroundTruth())
			return {};
		const int n = frameCount();
		auto g = [&](int k, int i) { return m_gtMotion[size_t(k) * size_t(n) + size_t(i)]; };

		std::vector<bool> rel(size_t(n), false);
		if (moved)
			moved->assign(size_t(n), false);
		if (motionSum)
			motionSum->assign(size_t(n), 0.0);
		if (absSum)
			absSum->assign(size_t(n), 0.0);
		for (int i = 0; i < n; ++i)
		{
			// Frame 0 is compared with the last frame. If one parameter has the values 0, 2, 2,
			// the differences are 2, 2, 0: frames 0 and 1 have relative motion, while frames 1 and
			// 2 are moved. A single frame is its own predecessor and shows no relative motion.
			const int prev = i == 0 ? n - 1 : i - 1;
			double relSum = 0.0, abs = 0.0;
			bool isMoved = false;
			for (int k = 0; k < 6; ++k)
			{
				const double d = std::abs(g(k, i) - g(k, prev));
				if (d > 0.0)
					rel[size_t(i)] = true;
				if (std::abs(g(k, i)) > kMotionEpsilon)
					isMoved = true;
				relSum += d;
				abs += std::abs(g(k, i));
			}
			if (moved)
				(*moved)[size_t(i)] = isMoved;
			if (motionSum)
				(*motionSum)[size_t(i)] = relSum;
			if (absSum)
				(*absSum)[size_t(i)] = abs;
		}
		return rel;
	}

	bool SequentialMotion::setSimRatio(int frame, double a, double b, int mode)
	{
		const int n = frameCount();
		if (frame < 0 || frame >= n)
			return false;
		// simRatio() hands out the lists for writing and the frame count can grow, so the sizes
		// are checked on each call. Added entries are 0, which reads as no improvement.
		if (m_simRatio.size() < 3)
			m_simRatio.resize(3);
		for (auto& list : m_simRatio)
			if (list.size() < size_t(n))
				list.resize(size_t(n), 0.0);

		// Stays 0 when a is not positive, which avoids the division and does not pass a positive
		// threshold.
		double c = 0.0;
		if (a > 0.0)
		{
			c = b / a - 1.0;
			// For a = 0.8 and b = 0.84 the plain improvement is 0.05. The weight 0.34 · 2.2 =
			// 0.748 turns it into 0.0374, which is stored as 3.74 percent.
			if (mode != 0)
				c = (b - 0.5) * 2.2 * c;
		}
		m_simRatio[0][size_t(frame)] = 100.0 * c;
		m_simRatio[1][size_t(frame)] = a;
		m_simRatio[2][size_t(frame)] = b;
		return m_optThreshold <= 0.0 || c > m_optThreshold;
	}

	void SequentialMotion::chooseFramesToUse(std::vector<int>& frames, std::vector<Eigen::Matrix4d>& matrices)
	{
		// A NaN threshold takes part like a positive one.
		if (m_optThreshold <= 0.0)
			return;

		// Everything is checked before any tag or list changes.
		if (frames.size() != matrices.size())
		{
			LOG_ERROR(kSequentialMotionCategory, "Cannot choose frames: " << frames.size() << " frames but " << matrices.size()
														  << " matrices; nothing was changed.");
			return;
		}
		for (int frame : frames)
		{
			if (m_simRatio.empty() || frame < 0 || size_t(frame) >= m_simRatio[0].size())
			{
				LOG_ERROR(kSequentialMotionCategory, "Cannot choose frames: frame " << frame
																	<< " has no recorded similarity improvement; nothing was changed.");
				return;
			}
		}

		ConeBeamFramePars& pars = geometry().m_framePars;
		std::vector<int> keptFrames;
		std::vector<Eigen::Matrix4d> keptMatrices;
		for (size_t i = 0; i < frames.size(); ++i)
		{
			// Converts percent back to a fraction, the unit of the threshold. With a NaN threshold
			// the comparison below is false, so the listed frames are dropped and their tags
			// cleared.
			const double r = m_simRatio[0][size_t(frames[i])] * 0.01;
			const bool keep = r > m_optThreshold;
			pars.setMotionTag(frames[i], keep);
			if (keep)
			{
				keptFrames.push_back(frames[i]);
				keptMatrices.push_back(matrices[i]);
			}
		}
		// If no frame was dropped, the caller's lists stay untouched. Otherwise both are replaced
		// together, so entry i of one still belongs to entry i of the other.
		if (keptFrames.size() < frames.size())
		{
			frames = std::move(keptFrames);
			matrices = std::move(keptMatrices);
		}
	}

	double SequentialMotion::computeError(int par, bool absolute, bool noStatistics)
	{
		const bool single = par >= 0 && par <= 5;
		// The number of parameters summed per frame, used below as a divisor to get a mean per
		// parameter.
		const int h = single ? 1 : 6;
		const int n = frameCount();

		std::vector<bool> moved;
		std::vector<double> motionSum, absSum;
		const std::vector<bool> rel = analyzeGroundTruth(&moved, &motionSum, &absSum);
		const bool truth = !rel.empty();
		const ConeBeamGeometry& g = geometry();
		const ConeBeamFramePars& pars = g.m_framePars;
		const std::vector<double>* improvements = m_simRatio.empty() ? nullptr : &m_simRatio[0];

		int nTrue = 0, nMoved = 0, nFound = 0, falsePositives = 0;
		double E = 0.0, E_rel = 0.0, E_abs = 0.0, G = 0.0, G_rel = 0.0, G_abs = 0.0;
		int bestFound = -1, worstMissed = -1;
		double bestFoundSum = 0.0, worstMissedSum = 0.0;
		double minWith = 10000000.0, maxWithout = 0.0;

		for (int i = 0; i < n; ++i)
		{
			double e[6];
			Pose::matToEuler(pars.isoMatrix(i), e);
			if (truth)
			{
				// Turns the estimate into an error. Without ground truth this is skipped and e
				// remains the estimated motion.
				for (int k = 0; k < 6; ++k)
					e[k] -= m_gtMotion[size_t(k) * size_t(n) + size_t(i)];
				// The motion tag is the detection result; chooseFramesToUse sets it for the frames
				// it is given.
				const bool det = pars.hasMotion(i);
				// The list can be shorter than the frame count if frames were added after the last
				// setSimRatio.
				const bool hasImprovement = improvements && improvements->size() > size_t(i);
				const bool trueMotion = absolute ? moved[size_t(i)] : rel[size_t(i)];
				if (trueMotion)
				{
					++nTrue;
					if (det)
					{
						++nFound;
						// Frames are ranked by their relative motion sum even when absolute is
						// set. On equal sums the earlier frame stays.
						if (bestFound < 0 || bestFoundSum > motionSum[size_t(i)])
						{
							bestFound = i;
							bestFoundSum = motionSum[size_t(i)];
						}
					}
					else if (worstMissed < 0 || motionSum[size_t(i)] > worstMissedSum)
					{
						worstMissed = i;
						worstMissedSum = motionSum[size_t(i)];
					}
					if (hasImprovement)
						minWith = std::min(minWith, (*improvements)[size_t(i)]);
				}
				else
				{
					if (det)
						++falsePositives;
					if (hasImprovement)
						maxWithout = std::max(maxWithout, (*improvements)[size_t(i)]);
				}
				if (moved[size_t(i)])
					++nMoved;
			}

			double A = 0.0;
			if (single)
				A = std::abs(e[par]);
			else
				for (int k = 0; k < 6; ++k)
					A += std::abs(e[k]);
			E += A;
			if (truth)
			{
				// Covers all six parameters even if par selects one, which does no harm because G
				// is used only when all six are evaluated.
				const double B = absSum[size_t(i)];
				G += B;
				if (rel[size_t(i)])
				{
					E_rel += A;
					G_rel += B;
				}
				if (moved[size_t(i)])
				{
					E_abs += A;
					G_abs += B;
				}
			}
		}

		// No frames: nothing to average, and no error either.
		if (n > 0)
		{
			// With two frames whose six absolute errors add up to 6 and 18, E becomes 24 / (6 · 2)
			// = 2.
			E /= double(h) * n;
			G /= double(h) * n;
		}
		if (nTrue > 0)
		{
			E_rel /= double(h) * nTrue;
			G_rel /= double(h) * nTrue;
		}
		if (nMoved > 0)
		{
			E_abs /= double(h) * nMoved;
			G_abs /= double(h) * nMoved;
		}

		if (truth && !single)
		{
			if (improvements && !improvements->empty())
				LOG_INFO(kSequentialMotionCategory,
						 "Smallest similarity improvement with motion " << minWith << "%, largest without " << maxWithout << "%");
			if (absolute)
				LOG_INFO(kSequentialMotionCategory, "Found " << nFound << "/" << nMoved << " frames with absolute motion, " << falsePositives
											 << " false positives");
			else
				LOG_INFO(kSequentialMotionCategory, "Found " << nFound << "/" << nTrue << " frames with relative motion (" << nMoved << "/" << n
											 << " are moved from iso-center), " << falsePositives << " false positives");
			LOG_INFO(kSequentialMotionCategory, "Overall pose distance " << E << " per frame, " << E_rel << " per motion frame, " << E_abs
														 << " per moved frame");
			LOG_INFO(kSequentialMotionCategory, "Ground-truth distance " << G << " per frame, " << G_rel << " per motion frame, " << G_abs
														 << " per moved frame");
			// Relates the error to the motion that was there: E = 0.5 against G = 2 leaves 25%.
			// Values above 100% mean that the estimate is further from the truth than no
			// correction at all.
			LOG_INFO(kSequentialMotionCategory, std::setprecision(3) << "Remaining motion " << 100.0 * share(E, G) << "% per frame, "
													 << 100.0 * share(E_rel, G_rel) << "% per motion frame, "
													 << 100.0 * share(E_abs, G_abs) << "% per moved frame");
			// Logged frame numbers count from 1, while the indices here count from 0.
			if (bestFound >= 0)
				LOG_INFO(kSequentialMotionCategory, "Smallest found relative motion sum " << bestFoundSum << " in frame " << bestFound + 1);
			if (worstMissed >= 0)
				LOG_INFO(kSequentialMotionCategory, "Biggest missed relative motion sum " << worstMissedSum << " in frame " << worstMissed + 1);

			if (!noStatistics)
			{
				m_statistics.push_back(double(nTrue));
				m_statistics.push_back(double(nFound));
				m_statistics.push_back(double(falsePositives));
				m_statistics.push_back(maxWithout);
			}
			// Appended with noStatistics too. A full evaluation therefore adds five values and a
			// reduced one adds a single value, which a reader of the list has to know to tell the
			// entries apart.
			m_statistics.push_back(share(E, G));
		}
		return E;
	}

	void SequentialMotion::printLastFirstDiff(const double* values) const
	{
		const ConeBeamGeometry& g = geometry();
		const int n = frameCount();
		double computed[6];
		if (!values)
		{
			const Eigen::Matrix4d A = g.modelMatrix(0, n) * g.isoMatrix().inverse();
			const Eigen::Matrix4d D = g.m_framePars.detMatrix(0);
			// Expresses frame 0's detector matrix in the space that A maps from, then inverts it
			// before the pose parameters are taken.
			const Eigen::Matrix4d M = (A.inverse() * D * A).inverse();
			Pose::matToEuler(M, computed);
			values = computed;
		}

		const bool truth = hasGroundTruth();
		std::ostringstream text;
		text << "Last-first diff: ";
		double sum = 0.0;
		for (int k = 0; k < 6; ++k)
		{
			// The last frame's value of parameter k is at k · n + n - 1; for n = 100 and k = 1
			// that is 199. Ground truth implies at least one frame, so the index stays in range.
			const double d = truth ? values[k] - m_gtMotion[size_t(k) * size_t(n) + size_t(n - 1)] : values[k];
			sum += std::abs(d);
			text << d << " ";
		}
		if (truth)
			text << "(abs. mean " << sum / 6.0 << ")";
		LOG_INFO(kSequentialMotionCategory, text.str());
	}

	void SequentialMotion::clear()
	{
		// With a positive threshold, chooseFramesToUse rejects any listed frame after this until
		// setSimRatio has run again. The ground truth, the threshold and the motion tags in the
		// geometry remain.
		m_simRatio.clear();
		m_statistics.clear();
	}
}
