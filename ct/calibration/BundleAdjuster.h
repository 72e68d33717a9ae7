#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class Progress;
}

namespace Ostrelan::CT
{
	/// Sparse Levenberg–Marquardt bundle adjustment of a marker calibration: one focal length and
	/// principal point shared by all frames, one pose per frame and (optionally) the marker positions,
	/// fitted to the observed image points by least squares.
	///
	/// Camera model: Y = R_i·X_k + t_i, u = f·Y₀/Y₂ + c_x, v = a·f·Y₁/Y₂ + c_y with the fixed aspect ratio
	/// a; f = K(0,0), (c_x, c_y) = (K(0,2), K(1,2)); K(1,1) follows as a·f after every change of f, the
	/// skew and the bottom row of K are carried through untouched.
	///
	/// Parameters (n = 3 + 6F + 3P): f, c_x, c_y; per frame a rotation increment ω (left-multiplied,
	/// R ← Rot(ω)·R) and a translation increment; per point a position increment. The normal matrix
	/// is accumulated block by block from the per-observation Jacobians (never forming J), ordered once
	/// per init with symamd and factorised with a sparse LDLᵀ in every iteration; the damping scales the
	/// diagonal (A + μ·diag(A)) with Nielsen's update of μ.
	///
	/// Units are whatever the caller uses; all thresholds of optimize are absolute in those units.
	/// Messages go to "Base.LevenbergMarquardt".
	class BundleAdjuster
	{
	public:
		using Visibility = Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>;

		/// Outcomes of optimize.
		enum Result
		{
			Failed = -1,           ///< not initialised, inconsistent input, or the factorisation failed
			Done = 0,              ///< error threshold reached, iteration limit, or cancelled
			SmallGradient = 1,     ///< the gradient's largest entry fell below gradientThreshold
			SmallUpdate = 2,       ///< the step's norm fell below updateThreshold
			SmallChange = 3        ///< the error changed by less than changeThreshold
		};

		explicit BundleAdjuster(double aspectRatio);
		~BundleAdjuster();
		BundleAdjuster(const BundleAdjuster&) = delete;
		BundleAdjuster& operator=(const BundleAdjuster&) = delete;

		/// Sets up F frames and P points: the pattern of the normal matrix, its fill-reducing ordering
		/// and the symbolic factorisation. Non-positive counts leave the engine uninitialised.
		void init(int frames, int points);
		/// Drops everything init built (the verbosity stays).
		void release();

		/// Refines K, the rotations, the translations and (with optimizePoints) the points in place.
		/// observations[i] holds frame i's image points of the points it sees (visibility(i, k) ≠ 0), in
		/// increasing point order; visibility is F × P. The refined values are written back whatever the
		/// result, except for −1 on an uninitialised engine or input whose sizes do not fit (nothing
		/// changes then). progress (may be null) gets a task of maxIterations steps and may cancel.
		int optimize(Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t,
					 std::vector<Eigen::Vector3d>& X, const std::vector<std::vector<Eigen::Vector2d>>& observations,
					 const Visibility& visibility, int maxIterations, double errorThreshold, double changeThreshold,
					 double gradientThreshold, double updateThreshold, Progress* progress);

		bool isInitialized() const { return m_initialized; }
		int numParameters() const { return m_n; }
		int verbosity() const { return m_verbosity; }
		void setVerbosity(int verbosity) { m_verbosity = verbosity; }
		/// Whether the point positions are parameters; init sets it.
		bool optimizePoints() const { return m_optimizePoints; }
		void setOptimizePoints(bool optimize) { m_optimizePoints = optimize; }
		/// The fill-reducing ordering: entry c is the parameter at permuted position c.
		const std::vector<int>& ordering() const { return m_ordering; }

		/// The derivatives of one observation's projection (u, v) at the camera point Y = R·X + t, by the
		/// parameters above: (f, c_x, c_y), the pose increments (ω, δt) and, when asked, the point's
		/// position (zero otherwise). The adjustment and the covariance of its result use the same ones.
		struct ObservationJacobians
		{
			Eigen::Matrix<double, 2, 3> intrinsics;
			Eigen::Matrix<double, 2, 6> pose;
			Eigen::Matrix<double, 2, 3> point;

			ObservationJacobians(double focalLength, double aspectRatio, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
				const Eigen::Vector3d& X, bool withPoint);
		};

	private:
		using Matrix6d = Eigen::Matrix<double, 6, 6>;
		using Matrix63d = Eigen::Matrix<double, 6, 3>;
		using Matrix26d = Eigen::Matrix<double, 2, 6>;
		using Matrix23d = Eigen::Matrix<double, 2, 3>;

		void buildOrdering();
		void buildPattern();
		bool structurallyNonZero(int p, int q) const;
		double normalEntry(int p, int q) const;
		void fillDampedMatrix(double damping);
		/// Residuals at the current values; returns the error (sum of squares).
		double computeResiduals();
		void buildNormalEquations();
		void applyUpdate(const Eigen::VectorXd& step);
		void saveBackup();
		void restoreBackup();

		bool m_initialized = false;
		int m_verbosity = 0;
		int m_F = 0;
		int m_P = 0;
		int m_n = 0;
		bool m_optimizePoints = true;

		// Compressed-column pattern of the permuted upper triangle (rows ≤ column) and its values.
		std::vector<int> m_Ap;
		std::vector<int> m_Ai;
		std::vector<double> m_Ax;
		// LDLᵀ factor and work arrays.
		std::vector<int> m_Lp, m_parent, m_Lnz, m_flag, m_pattern, m_Li;
		std::vector<double> m_Lx, m_D, m_Y;
		std::vector<int> m_ordering;

		// Normal-matrix blocks.
		std::vector<Matrix6d> m_frameBlocks;
		std::vector<Eigen::Matrix3d> m_pointBlocks;
		std::vector<Matrix63d> m_framePointBlocks; // index k·F + i
		Eigen::Matrix3d m_intrinsicsBlock = Eigen::Matrix3d::Zero();
		std::vector<Matrix63d> m_frameIntrinsicsBlocks;
		std::vector<Eigen::Matrix3d> m_pointIntrinsicsBlocks;

		Eigen::VectorXd m_residuals;
		Eigen::Vector3d m_intrinsicsGradient = Eigen::Vector3d::Zero();
		Eigen::VectorXd m_frameGradient;
		Eigen::VectorXd m_pointGradient;
		Eigen::VectorXd m_step, m_solveBuffer, m_rhs, m_diagonal;

		double m_aspectRatio = 1.0;
		Eigen::Matrix3d m_K = Eigen::Matrix3d::Identity(), m_KBackup = Eigen::Matrix3d::Identity();
		std::vector<Eigen::Matrix3d> m_R, m_RBackup;
		std::vector<Eigen::Vector3d> m_t, m_tBackup;
		std::vector<Eigen::Vector3d> m_X, m_XBackup;
		std::vector<std::vector<Eigen::Vector2d>> m_observations;
		Visibility m_visibility;
		// Index into the frame's observation list of each visible (frame, point) pair, −1 otherwise.
		std::vector<int> m_observationIndex;
	};
}
