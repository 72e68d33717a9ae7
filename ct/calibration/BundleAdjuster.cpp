/*
 * Refines the camera intrinsics, the frame poses and the marker positions by damped least squares
 * on the reprojection error. init has to run first: it fixes the parameter layout, picks a
 * fill-reducing order and analyses the factor's structure once, so that optimize only refills
 * numbers. An iteration gathers the normal equations in small dense blocks (unless the last step
 * was rejected), copies them with damping into the permuted sparse matrix, factorises, solves and
 * tries the step, rolling it back when the error does not fall. Parameter indices and permuted
 * positions are two numberings joined by m_ordering. Residuals, blocks and matrix values are
 * shared members, so the order of the calls matters.
 */
#include "ct/calibration/BundleAdjuster.h"

#include "host/core/Log.h"
#include "host/core/Timer.h"
#include "host/lib/Progress.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>

extern "C"
{
#include <colamd.h>
#include <ldl.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kBundleAdjusterCategory = "Base.LevenbergMarquardt";

		// Turns a rotation vector into a matrix: its direction is the axis, its length the angle
		// in radians.
		Eigen::Matrix3d rotationOf(const Eigen::Vector3d& omega)
		{
			const double angle = omega.norm();
			// A zero vector has no axis; dividing by its length would fill the matrix with NaN.
			if (angle == 0.0)
				return Eigen::Matrix3d::Identity();
			return Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix();
		}
	}

	BundleAdjuster::BundleAdjuster(double aspectRatio)
		: m_aspectRatio(aspectRatio)
	{
	}

	BundleAdjuster::~BundleAdjuster()
	{
		release();
	}

	void BundleAdjuster::release()
	{
		m_initialized = false;
		m_F = m_P = m_n = 0;
		// Swapping with an empty vector gives the memory back, which clear() would not do.
		for (auto* v : {&m_Ap, &m_Ai, &m_Lp, &m_parent, &m_Lnz, &m_flag, &m_pattern, &m_Li, &m_ordering,
						&m_observationIndex})
			std::vector<int>().swap(*v);
		for (auto* v : {&m_Ax, &m_Lx, &m_D, &m_Y})
			std::vector<double>().swap(*v);
		m_frameBlocks.clear();
		m_pointBlocks.clear();
		m_framePointBlocks.clear();
		m_frameIntrinsicsBlocks.clear();
		m_pointIntrinsicsBlocks.clear();
	}

	void BundleAdjuster::init(int frames, int points)
	{
		// Releasing before the check means that refused counts also leave the engine
		// uninitialised, not with its former sizes.
		release();
		if (frames <= 0 || points <= 0)
			return;
		m_F = frames;
		m_P = points;
		// For 2 frames and 4 points n = 3 + 12 + 12 = 27: intrinsics at 0 to 2, frames at 3 to 14,
		// points at 15 to 26.
		m_n = 3 + 6 * frames + 3 * points;
		buildOrdering();
		buildPattern();

		const int n = m_n;
		m_Lp.assign(size_t(n) + 1, 0);
		m_parent.assign(size_t(n), 0);
		m_Lnz.assign(size_t(n), 0);
		m_flag.assign(size_t(n), 0);
		m_pattern.assign(size_t(n), 0);
		m_D.assign(size_t(n), 0.0);
		m_Y.assign(size_t(n), 0.0);
		// The pattern is already permuted: no further permutation inside the factorisation.
		ldl_symbolic(n, m_Ap.data(), m_Ai.data(), m_Lp.data(), m_parent.data(), m_Lnz.data(), m_flag.data(), nullptr,
					 nullptr);
		// After the symbolic step the last entry of m_Lp is the number of entries in L below the
		// diagonal, which sizes the factor for every later ldl_numeric call. At least one element
		// keeps data() usable when that number is 0.
		m_Li.assign(size_t(std::max(1, m_Lp[size_t(n)])), 0);
		m_Lx.assign(size_t(std::max(1, m_Lp[size_t(n)])), 0.0);

		m_frameBlocks.assign(size_t(frames), Matrix6d::Zero());
		m_pointBlocks.assign(size_t(points), Eigen::Matrix3d::Zero());
		m_framePointBlocks.assign(size_t(frames) * size_t(points), Matrix63d::Zero());
		m_frameIntrinsicsBlocks.assign(size_t(frames), Matrix63d::Zero());
		m_pointIntrinsicsBlocks.assign(size_t(points), Eigen::Matrix3d::Zero());
		m_residuals = Eigen::VectorXd::Zero(2 * Eigen::Index(frames) * points);
		m_frameGradient = Eigen::VectorXd::Zero(6 * frames);
		m_pointGradient = Eigen::VectorXd::Zero(3 * points);
		m_rhs = Eigen::VectorXd::Zero(n);
		m_diagonal = Eigen::VectorXd::Zero(n);
		m_step = Eigen::VectorXd::Zero(n);
		m_solveBuffer = Eigen::VectorXd::Zero(n);
		// A caller that wants fixed points has to say so after init, since each successful init
		// switches them back on.
		m_optimizePoints = true;
		m_initialized = true;
	}

	// Takes parameter indices, not permuted positions. It has to describe the same structure as
	// the columns listed in buildOrdering and the blocks read by normalEntry: an entry missing
	// here would be dropped from the matrix without notice. Visibility plays no part, so one init
	// serves any visibility of the same size.
	bool BundleAdjuster::structurallyNonZero(int p, int q) const
	{
		const int firstPoint = 3 + 6 * m_F;
		if (p < 3 || q < 3)
			return true;
		const bool pFrame = p < firstPoint, qFrame = q < firstPoint;
		if (pFrame && qFrame)
			return (p - 3) / 6 == (q - 3) / 6;
		if (!pFrame && !qFrame)
			return (p - firstPoint) / 3 == (q - firstPoint) / 3;
		// A frame couples with every point, seen or not.
		return true;
	}

	void BundleAdjuster::buildOrdering()
	{
		const int n = m_n;
		const int firstPoint = 3 + 6 * m_F;
		// The strict lower triangle of the structure, column by column, rows increasing.
		std::vector<int> p(size_t(n) + 1, 0);
		std::vector<int> rows;
		for (int c = 0; c < n; ++c)
		{
			p[size_t(c)] = int(rows.size());
			if (c < 3)
			{
				for (int r = c + 1; r < n; ++r)
					rows.push_back(r);
			}
			else if (c < firstPoint)
			{
				// First row after this frame's own block: with c = 10, (10 - 3) / 6 = 1 gives 3 +
				// 6 + 6 = 15, so rows 11 to 14 follow. Other frames are skipped because no
				// observation involves two frames.
				const int frameEnd = 3 + 6 * ((c - 3) / 6) + 6;
				for (int r = c + 1; r < frameEnd; ++r)
					rows.push_back(r);
				for (int r = firstPoint; r < n; ++r)
					rows.push_back(r);
			}
			else
			{
				// With 2 frames firstPoint is 15; c = 19 lies in point 1, whose block ends before
				// 21, so only row 20 is stored.
				const int pointEnd = firstPoint + 3 * ((c - firstPoint) / 3) + 3;
				for (int r = c + 1; r < pointEnd; ++r)
					rows.push_back(r);
			}
		}
		p[size_t(n)] = int(rows.size());
		if (rows.empty())
			rows.push_back(0); // symamd reads the array even when nothing is stored

		std::vector<int> perm(size_t(n) + 1, 0);
		int stats[COLAMD_STATS] = {};
		const int ok = symamd(n, rows.data(), p.data(), perm.data(), nullptr, stats, &calloc, &free);
		m_ordering.resize(size_t(n));
		if (ok)
			std::copy(perm.begin(), perm.begin() + n, m_ordering.begin());
		else
		{
			if (m_verbosity >= 0)
				LOG_INFO(kBundleAdjusterCategory, "Minimum degree reordering failed");
			// The natural order still gives a correct solution; only the fill of the factor, and
			// so time and memory, may grow.
			std::iota(m_ordering.begin(), m_ordering.end(), 0);
		}
	}

	// Tests each pair of permuted positions on or above the diagonal, which costs about n²/2
	// checks but happens once per init. The diagonal entry is always kept, and fillDampedMatrix
	// relies on that to apply the damping.
	void BundleAdjuster::buildPattern()
	{
		const int n = m_n;
		m_Ap.assign(size_t(n) + 1, 0);
		m_Ai.clear();
		for (int c = 0; c < n; ++c)
		{
			m_Ap[size_t(c)] = int(m_Ai.size());
			const int p = m_ordering[size_t(c)];
			for (int r = 0; r <= c; ++r)
				if (structurallyNonZero(p, m_ordering[size_t(r)]))
					m_Ai.push_back(r);
		}
		m_Ap[size_t(n)] = int(m_Ai.size());
		m_Ax.assign(m_Ai.size(), 0.0);
	}

	// Reads one entry of the undamped normal matrix from the dense blocks, by parameter indices.
	// The matrix is symmetric, so only one of each pair of mirrored blocks is stored and the swap
	// leads both orders of p and q to it.
	double BundleAdjuster::normalEntry(int p, int q) const
	{
		const int firstPoint = 3 + 6 * m_F;
		if (p > q)
			std::swap(p, q); // p ≤ q: intrinsics before frames before points
		if (q < 3)
			return m_intrinsicsBlock(p, q);
		if (p < 3)
		{
			// These blocks have the pose parameters as rows and the intrinsics as columns, hence q
			// before p: p = 1, q = 10 reads row 1, column 1 of frame 1.
			if (q < firstPoint)
				return m_frameIntrinsicsBlocks[size_t((q - 3) / 6)]((q - 3) % 6, p);
			return m_pointIntrinsicsBlocks[size_t((q - firstPoint) / 3)]((q - firstPoint) % 3, p);
		}
		if (p < firstPoint && q < firstPoint)
		{
			const int i = (p - 3) / 6, j = (q - 3) / 6;
			return i == j ? m_frameBlocks[size_t(i)]((p - 3) % 6, (q - 3) % 6) : 0.0;
		}
		if (p < firstPoint)
		{
			const int i = (p - 3) / 6, k = (q - firstPoint) / 3;
			return m_framePointBlocks[size_t(k) * size_t(m_F) + size_t(i)]((p - 3) % 6, (q - firstPoint) % 3);
		}
		const int k = (p - firstPoint) / 3, l = (q - firstPoint) / 3;
		return k == l ? m_pointBlocks[size_t(k)]((p - firstPoint) % 3, (q - firstPoint) % 3) : 0.0;
	}

	void BundleAdjuster::fillDampedMatrix(double damping)
	{
		for (int c = 0; c < m_n; ++c)
		{
			const int p = m_ordering[size_t(c)];
			for (int e = m_Ap[size_t(c)]; e < m_Ap[size_t(c) + 1]; ++e)
			{
				const int r = m_Ai[size_t(e)];
				double value = normalEntry(m_ordering[size_t(r)], p);
				if (r == c)
				{
					// Kept undamped and by parameter index, because optimize needs it to predict
					// the gain of the step.
					m_diagonal(p) = value;
					// The floor keeps the pivot above zero for parameters without any data, such
					// as fixed points or points no frame sees. Their gradient is zero too, so
					// their step comes out as zero. Otherwise a value of 200 with damping 0.5
					// becomes 300.
					value = std::max(1e-15, (1.0 + damping) * value);
				}
				m_Ax[size_t(e)] = value;
			}
		}
	}

	BundleAdjuster::ObservationJacobians::ObservationJacobians(double f, double a, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
		const Eigen::Vector3d& X, bool withPoint)
	{
		const Eigen::Vector3d RX = R * X;
		const Eigen::Vector3d Y = RX + t;
		const double z = Y.z();
		// ∂(u, v)/∂Y.
		Eigen::Matrix<double, 2, 3> d;
		// With f = 1000, a = 1 and Y = (1, 2, 10) the rows are (100, 0, -10) and (0, 100, -20).
		d << f / z, 0.0, -f * Y.x() / (z * z), 0.0, a * f / z, -a * f * Y.y() / (z * z);
		intrinsics << Y.x() / z, 1.0, 0.0, a * Y.y() / z, 0.0, 1.0;
		// For a small ω, Rot(ω)·RX is about RX + ω × RX = RX - RX × ω, hence the minus sign. Only
		// RX is turned, not t, which matches the way applyUpdate changes the pose. Rotation comes
		// before translation in the columns, as in the step vector.
		pose.leftCols<3>() = d * (-ProjectiveGeometry::crossMatrix(RX));
		pose.rightCols<3>() = d;
		point = withPoint ? Eigen::Matrix<double, 2, 3>(d * R) : Eigen::Matrix<double, 2, 3>::Zero();
	}

	// Uses the current m_K, m_R, m_t and m_X, and overwrites m_residuals even when the step being
	// tried is rejected later.
	double BundleAdjuster::computeResiduals()
	{
		const double f = m_K(0, 0), cx = m_K(0, 2), cy = m_K(1, 2), a = m_aspectRatio;
		for (int i = 0; i < m_F; ++i)
			for (int k = 0; k < m_P; ++k)
			{
				// Two rows per pair, points running fastest: with 5 points, frame 2 and point 3
				// start at 2 · (10 + 3) = 26.
				const Eigen::Index e = 2 * (Eigen::Index(i) * m_P + k);
				const int j = m_observationIndex[size_t(i) * size_t(m_P) + size_t(k)];
				if (j < 0)
				{
					// Unseen pairs keep their rows, so they must be zero to add nothing to the
					// error.
					m_residuals(e) = m_residuals(e + 1) = 0.0;
					continue;
				}
				const Eigen::Vector3d Y = m_R[size_t(i)] * m_X[size_t(k)] + m_t[size_t(i)];
				const Eigen::Vector2d& obs = m_observations[size_t(i)][size_t(j)];
				m_residuals(e) = f * Y.x() / Y.z() + cx - obs.x();
				m_residuals(e + 1) = a * f * Y.y() / Y.z() + cy - obs.y();
			}
		return m_residuals.size() > 0 ? m_residuals.squaredNorm() : 0.0;
	}

	// Sums JᵀJ and Jᵀr over the visible observations. It needs m_residuals to belong to the
	// current parameters, so computeResiduals has to have run on them last.
	void BundleAdjuster::buildNormalEquations()
	{
		m_intrinsicsGradient.setZero();
		m_frameGradient.setZero();
		m_pointGradient.setZero();
		m_intrinsicsBlock.setZero();
		for (auto& b : m_frameBlocks)
			b.setZero();
		for (auto& b : m_pointBlocks)
			b.setZero();
		for (auto& b : m_frameIntrinsicsBlocks)
			b.setZero();
		for (auto& b : m_pointIntrinsicsBlocks)
			b.setZero();
		for (int i = 0; i < m_F; ++i)
			for (int k = 0; k < m_P; ++k)
			{
				// Here frames run fastest, while m_observationIndex and the residuals have points
				// running fastest.
				Matrix63d& framePoint = m_framePointBlocks[size_t(k) * size_t(m_F) + size_t(i)];
				if (m_observationIndex[size_t(i) * size_t(m_P) + size_t(k)] < 0)
				{
					// The other blocks were cleared above, but this one is only assigned per pair,
					// so an unseen pair must erase what an earlier build left.
					framePoint.setZero();
					continue;
				}
				const ObservationJacobians J(m_K(0, 0), m_aspectRatio, m_R[size_t(i)], m_t[size_t(i)], m_X[size_t(k)], m_optimizePoints);
				const Matrix23d& Jg = J.intrinsics;
				const Matrix26d& Jf = J.pose;
				const Matrix23d& Jp = J.point;
				const Eigen::Vector2d r = m_residuals.segment<2>(2 * (Eigen::Index(i) * m_P + k));
				m_intrinsicsBlock += Jg.transpose() * Jg;
				m_frameBlocks[size_t(i)] += Jf.transpose() * Jf;
				m_pointBlocks[size_t(k)] += Jp.transpose() * Jp;
				m_frameIntrinsicsBlocks[size_t(i)] += Jf.transpose() * Jg;
				m_pointIntrinsicsBlocks[size_t(k)] += Jp.transpose() * Jg;
				framePoint = Jf.transpose() * Jp;
				m_intrinsicsGradient += Jg.transpose() * r;
				m_frameGradient.segment<6>(6 * i) += Jf.transpose() * r;
				m_pointGradient.segment<3>(3 * k) += Jp.transpose() * r;
			}
		m_rhs.head<3>() = m_intrinsicsGradient;
		m_rhs.segment(3, 6 * m_F) = m_frameGradient;
		m_rhs.tail(3 * m_P) = m_pointGradient;
	}

	void BundleAdjuster::applyUpdate(const Eigen::VectorXd& step)
	{
		m_K(0, 0) += step(0);
		// Has to follow the change of f, from which it is derived.
		m_K(1, 1) = m_aspectRatio * m_K(0, 0);
		m_K(0, 2) += step(1);
		m_K(1, 2) += step(2);
		for (int i = 0; i < m_F; ++i)
		{
			m_t[size_t(i)] += step.segment<3>(6 + 6 * i);
			// The increment multiplies from the left, as the pose derivatives assume; from the
			// right it would turn about other axes.
			m_R[size_t(i)] = rotationOf(step.segment<3>(3 + 6 * i)) * m_R[size_t(i)];
		}
		if (m_optimizePoints)
			for (int k = 0; k < m_P; ++k)
				m_X[size_t(k)] += step.segment<3>(3 + 6 * m_F + 3 * k);
	}

	void BundleAdjuster::saveBackup()
	{
		m_KBackup = m_K;
		m_RBackup = m_R;
		m_tBackup = m_t;
		m_XBackup = m_X;
	}

	void BundleAdjuster::restoreBackup()
	{
		m_K = m_KBackup;
		m_R = m_RBackup;
		m_t = m_tBackup;
		m_X = m_XBackup;
	}

	int BundleAdjuster::optimize(Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t,
								 std::vector<Eigen::Vector3d>& X,
								 const std::vector<std::vector<Eigen::Vector2d>>& observations,
								 const Visibility& visibility, int maxIterations, double errorThreshold,
								 double changeThreshold, double gradientThreshold, double updateThreshold,
								 Progress* progress)
	{
		if (!m_initialized)
			return Failed;
		// Refuse input whose sizes do not fit the engine, before anything is read past a list.
		auto refuse = [](const char* what) {
			LOG_ERROR(kBundleAdjusterCategory, "Bundle adjustment refused: " << what);
			return int(Failed);
		};
		// All refusals return without copyBack, so the caller's values stay as they were.
		if (R.size() != size_t(m_F) || t.size() != size_t(m_F) || X.size() != size_t(m_P))
			return refuse("the numbers of rotations, translations or points do not match the initialised sizes");
		if (visibility.rows() != m_F || visibility.cols() != m_P)
			return refuse("the visibility matrix does not have one row per frame and one column per point");
		if (observations.size() != size_t(m_F))
			return refuse("the number of observation lists differs from the number of frames");
		m_observationIndex.assign(size_t(m_F) * size_t(m_P), -1);
		for (int i = 0; i < m_F; ++i)
		{
			int seen = 0;
			for (int k = 0; k < m_P; ++k)
				if (visibility(i, k) != 0)
					m_observationIndex[size_t(i) * size_t(m_P) + size_t(k)] = seen++;
			if (observations[size_t(i)].size() != size_t(seen))
				return refuse("an observation list's length differs from its frame's number of visible points");
		}

		m_K = K;
		m_R = R;
		m_t = t;
		m_X = X;
		m_observations = observations;
		m_visibility = visibility;
		// Later exits go through here, so the caller gets the last accepted state, also when the
		// factorisation fails.
		auto copyBack = [&](int result) {
			K = m_K;
			R = m_R;
			t = m_t;
			X = m_X;
			return result;
		};

		double error = computeResiduals();
		Progress::Task task(progress, maxIterations, "Computing Bundle Adjustment...");
		if (maxIterations < 1)
			return copyBack(Done);
		double nu = 2.0;
		double mu = 0.0;
		// Starts above the threshold so that a rejected first step is not taken for a small change
		// in error.
		double rememberedChange = changeThreshold + 1.0;
		bool rebuild = true;
		Timer timer;
		for (int count = 1;; ++count)
		{
			if (error <= errorThreshold)
				return copyBack(Done);
			timer.reset();
			// After a rejected step the parameters are back where they were, so the blocks still
			// hold and only the damping differs. m_residuals then belongs to the rejected trial,
			// and a rebuild would mix the two.
			if (rebuild)
			{
				buildNormalEquations();
				rebuild = false;
			}
			if (count == 1)
			{
				double largest = 0.0;
				for (int d = 0; d < 3; ++d)
					largest = std::max(largest, m_intrinsicsBlock(d, d));
				for (const auto& b : m_frameBlocks)
					largest = std::max(largest, b.diagonal().maxCoeff());
				for (const auto& b : m_pointBlocks)
					largest = std::max(largest, b.diagonal().maxCoeff());
				mu = 1e-3 * largest;
			}

			fillDampedMatrix(mu);
			const int columns = ldl_numeric(m_n, m_Ap.data(), m_Ai.data(), m_Ax.data(), m_Lp.data(), m_parent.data(),
											m_Lnz.data(), m_Li.data(), m_Lx.data(), m_D.data(), m_Y.data(),
											m_pattern.data(), m_flag.data(), nullptr, nullptr);
			// ldl_numeric returns n on success, otherwise the column at which it met a zero pivot.
			if (columns != m_n)
			{
				if (m_verbosity >= 0)
					LOG_INFO(kBundleAdjusterCategory, "LDL decomposition failed");
				return copyBack(Failed);
			}
			// The factor belongs to the permuted matrix, so the gradient is put in that order
			// first. The three solves then undo L, D and Lᵀ in turn, and the loop after them
			// returns to parameter order. Its minus sign makes the step go down the gradient.
			for (int c = 0; c < m_n; ++c)
				m_solveBuffer(c) = m_rhs(m_ordering[size_t(c)]);
			ldl_lsolve(m_n, m_solveBuffer.data(), m_Lp.data(), m_Li.data(), m_Lx.data());
			ldl_dsolve(m_n, m_solveBuffer.data(), m_D.data());
			ldl_ltsolve(m_n, m_solveBuffer.data(), m_Lp.data(), m_Li.data(), m_Lx.data());
			for (int c = 0; c < m_n; ++c)
				m_step(m_ordering[size_t(c)]) = -m_solveBuffer(c);

			// applyUpdate changes the parameters in place, so the copy must be taken before it.
			saveBackup();
			applyUpdate(m_step);
			double newError = computeResiduals();

			// The gain the linear model promises, ½·hᵀ(μ·D·h - g), with D the undamped diagonal.
			// It refers to half the sum of squares, so the real gain is halved as well before the
			// two are compared.
			double predicted = 0.0;
			for (int j = 0; j < m_n; ++j)
				predicted += m_step(j) * (mu * m_diagonal(j) * m_step(j) - m_rhs(j));
			predicted *= 0.5;
			const double rho = 0.5 * (error - newError) / predicted;
			double change;
			// A NaN ratio, for instance from a trial whose error is NaN, fails this test and is
			// rolled back.
			if (rho > 0.0)
			{
				const double s = 2.0 * rho - 1.0;
				// The better the model's prediction, the less damping: rho = 1 cuts mu to a third,
				// rho = 0.5 keeps it, and rho = 0.1 raises it by 1.512.
				mu *= std::max(1.0 / 3.0, 1.0 - s * s * s);
				nu = 2.0;
				change = error - newError;
				rebuild = true;
			}
			else
			{
				restoreBackup();
				// Damping grows faster with each rejection in a row: 2, 8, then 64 times the value
				// before the first.
				mu *= nu;
				nu *= 2.0;
				newError = error;
				// The change of the last accepted step stands in, since a rejected step says
				// nothing about convergence.
				change = rememberedChange;
			}

			if (m_verbosity >= 2)
				LOG_INFO(kBundleAdjusterCategory, "Iteration " << count << ": " << timer.getPassedMsAndReset() << " ms, " << newError);

			if (changeThreshold > change)
			{
				if (m_verbosity >= 1)
					LOG_INFO(kBundleAdjusterCategory, "Change in error below threshold");
				return copyBack(SmallChange);
			}
			// This gradient was taken before the current step; it is not recomputed at the new
			// parameters.
			if (gradientThreshold > (m_n > 0 ? m_rhs.cwiseAbs().maxCoeff() : 0.0))
			{
				if (m_verbosity >= 1)
					LOG_INFO(kBundleAdjusterCategory, "Gradient magnitude below threshold");
				return copyBack(SmallGradient);
			}
			// Also tested after a rejected step, so growing damping that shrinks the step can end
			// the loop here. The norm mixes radians, lengths and pixels.
			if (updateThreshold > m_step.norm())
			{
				if (m_verbosity >= 1)
					LOG_INFO(kBundleAdjusterCategory, "Update norm below threshold");
				return copyBack(SmallUpdate);
			}

			task.setCurrentStep(count);
			if (task.wasCanceled())
				return copyBack(Done);
			// Rejected trials count as iterations too.
			if (count >= maxIterations)
				return copyBack(Done);
			error = newError;
			rememberedChange = change;
		}
	}
}
