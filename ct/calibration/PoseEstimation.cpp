#include "ct/calibration/PoseEstimation.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/lib/Geometry.h"
#include "host/lib/LevenbergMarquardt.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kPoseEstimationCategory = ConeBeamCalibration::kCategory;

		// ∂R(ω)/∂ω_j of the closed form (θ > 0).
		Eigen::Matrix3d rotationDerivative(const Eigen::Vector3d& w, int j)
		{
			const double theta = w.norm();
			const double c = std::cos(theta), s = std::sin(theta);
			const double B = (1.0 - c) / (theta * theta), C = s / theta;
			const double dA = -s;
			const double dB = s / (theta * theta) - 2.0 * (1.0 - c) / (theta * theta * theta);
			const double dC = (c * theta - s) / (theta * theta);
			const double dTheta = w(j) / theta;
			const Eigen::Vector3d e = Eigen::Vector3d::Unit(j);
			return dTheta * (dA * Eigen::Matrix3d::Identity() + dB * w * w.transpose() + dC * ProjectiveGeometry::crossMatrix(w)) +
				   B * (e * w.transpose() + w * e.transpose()) + C * ProjectiveGeometry::crossMatrix(e);
		}

		// The frame's markers: those the visibility marks, in marker order.
		std::vector<Eigen::Vector3d> frameMarkers(const std::vector<Eigen::Vector3d>& points,
												  const ConeBeamCalibration::VisibilityMatrix& visibility, int frame)
		{
			std::vector<Eigen::Vector3d> X;
			for (Eigen::Index k = 0; k < visibility.cols(); ++k)
				if (visibility(frame, k) != 0)
					X.push_back(points[size_t(k)]);
			return X;
		}

		ProjectiveGeometry::Matrix3x4d cameraMatrix(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t)
		{
			ProjectiveGeometry::Matrix3x4d P;
			P.leftCols<3>() = K * R;
			P.col(3) = K * t;
			return P;
		}

		/// Why the observations, the visibility and the phantom's markers do not fit together (empty when
		/// they do).
		std::string poseInputProblem(const ConeBeamCalibration::ObservationLists& observations,
									 const ConeBeamCalibration::VisibilityMatrix& visibility,
									 const std::vector<Eigen::Vector3d>& phantomPoints)
		{
			const int n = int(observations.size());
			// Without markers there is nothing to pose from, and the visibility matrix has no columns to read.
			if (phantomPoints.empty())
				return "Pose estimation: the phantom has no markers";
			if (visibility.rows() != n || visibility.cols() != Eigen::Index(phantomPoints.size()))
				return "Pose estimation: the visibility matrix does not fit the frames and the phantom markers";
			for (int f = 0; f < n; ++f)
				if (Eigen::Index(observations[size_t(f)].size()) != (visibility.row(f).array() != 0).count())
					return "Pose estimation: the observations of frame " + std::to_string(f) + " do not match its visible markers";
			return {};
		}

		/// What every pass of the pose stage reads: the frames' observations and markers, how much to log,
		/// and the task that counts the frames.
		struct PoseFrames
		{
			const ConeBeamCalibration::ObservationLists& observations;
			const ConeBeamCalibration::VisibilityMatrix& visibility;
			const std::vector<Eigen::Vector3d>& phantomPoints;
			int verbosity;
			Progress::Task* task;

			int count() const { return int(observations.size()); }
			std::vector<Eigen::Vector3d> markers(int frame) const { return frameMarkers(phantomPoints, visibility, frame); }
			const std::vector<Eigen::Vector2d>& points(int frame) const { return observations[size_t(frame)]; }
			void step() const
			{
				if (task)
					task->incrementStep();
			}
		};

		/// Pass 1's outcome: the frames whose linear camera was accepted, and the sum and number of their
		/// intrinsic matrices.
		struct LinearEstimates
		{
			std::vector<bool> accepted;
			Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
			int count = 0;
		};

		/// Pass 1: a linear projection matrix per frame, decomposed into intrinsics and pose (R and t of the
		/// frame). Frames with five markers or fewer, a planar marker set, a failed estimate or a matrix
		/// that does not decompose are not accepted.
		LinearEstimates estimateLinearCameras(const PoseFrames& frames, const detail::PoseStageSettings& settings,
											  std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t)
		{
			const int n = frames.count();
			const int verbosity = frames.verbosity;
			LinearEstimates linear;
			linear.accepted.assign(size_t(n), false);
			std::unique_ptr<std::ofstream> kinit;
			if (verbosity >= 2)
				kinit = detail::openDiagnosticFile(settings.outputFolder, "Kinit.txt");
			for (int f = 0; f < n; ++f)
			{
				frames.step();
				const std::vector<Eigen::Vector3d> X = frames.markers(f);
				const auto& x = frames.points(f);
				if (X.size() <= 5)
				{
					if (verbosity >= 1)
						LOG_INFO(kPoseEstimationCategory, "Skipping frame " << f << " due to insufficient number of points");
					continue;
				}
				double planarity = 0.0;
				Geometry::fitPlane(X, nullptr, &planarity, false);
				if (planarity < 1.0)
				{
					if (verbosity >= 1)
						LOG_INFO(kPoseEstimationCategory, "Skipping frame " << f << " due to planar point configuration (planarity "
															  << planarity << ")");
					continue;
				}
				ProjectiveGeometry::Matrix3x4d P = ProjectiveGeometry::Matrix3x4d::Zero();
				const bool ok = ProjectiveGeometry::computeProjectionMatrix(X, x, P);
				linear.accepted[size_t(f)] = ok;
				if (verbosity >= 2)
					LOG_DEBUG(kPoseEstimationCategory, "Reprojection error for frame " << f << ": "
																		 << ProjectiveGeometry::computeReprojectionError(P, X, x));
				if (!ok)
				{
					if (verbosity >= 1)
						LOG_INFO(kPoseEstimationCategory, "Skipping frame " << f << " due to failure in pose estimation");
					continue;
				}
				// A matrix that does not decompose counts like a vanishing focal length: dropped silently.
				Eigen::Matrix3d Kf = Eigen::Matrix3d::Zero();
				ProjectiveGeometry::decomposeProjectionMatrix(P, Kf, R[size_t(f)], t[size_t(f)], true);
				if (!(Kf(0, 0) >= 1e-4))
				{
					linear.accepted[size_t(f)] = false;
					continue;
				}
				if (kinit)
				{
					for (int c = 0; c < 3; ++c)
						for (int r = 0; r < 3; ++r)
							*kinit << Kf(r, c) << ((r == 2 && c == 2) ? "" : " ");
					*kinit << "\n";
				}
				linear.sum += Kf;
				++linear.count;
			}
			return linear;
		}

		/// Pass 2: the shared intrinsic matrix, settings.initialK or the mean of the accepted frames' with
		/// one focal length (fy = aspectRatio·fx), no skew, optionally a centred principal point. False
		/// when there is neither.
		bool sharedIntrinsics(const LinearEstimates& linear, const detail::PoseStageSettings& settings, Eigen::Matrix3d& K)
		{
			if (settings.initialKSet)
			{
				K = settings.initialK;
				return true;
			}
			if (linear.count == 0)
				return false;
			const Eigen::Matrix3d mean = linear.sum / double(linear.count);
			const double a = settings.aspectRatio;
			const double focal = (mean(1, 1) / a + mean(0, 0)) * 0.5;
			K(0, 0) = focal;
			K(1, 1) = a * focal;
			K(0, 2) = mean(0, 2);
			K(1, 2) = mean(1, 2);
			if (settings.fixPrincipalPoint)
			{
				K(0, 2) = settings.imageWidth * 0.5;
				K(1, 2) = settings.imageHeight * 0.5;
			}
			return true;
		}

		/// The calibrated pose candidates of one frame (one or two) from its normalised observations,
		/// orthonormalised and refined; none when no candidate is found.
		int calibratedPoseCandidates(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x,
									 const Eigen::Matrix3d& K, const Eigen::Matrix3d& Kinv, Eigen::Matrix3d (&Rc)[2],
									 Eigen::Vector3d (&tc)[2])
		{
			std::vector<Eigen::Vector2d> normalized;
			normalized.reserve(x.size());
			for (const auto& p : x)
				normalized.push_back((Kinv * Eigen::Vector3d(p.x(), p.y(), 1.0)).head<2>());
			ProjectiveGeometry::Matrix3x4d candidates[2];
			bool two = false;
			if (!ProjectiveGeometry::computeProjectionMatrix(X, normalized, candidates[0], candidates[1], two))
				return 0;
			for (int c = 0; c < (two ? 2 : 1); ++c)
			{
				ProjectiveGeometry::Matrix3x4d& P = candidates[c];
				if (P.leftCols<3>().determinant() < 0.0)
					P = -P;
				const Eigen::Matrix3d B = P.leftCols<3>();
				Eigen::JacobiSVD<Eigen::Matrix3d> svd(B, Eigen::ComputeFullU | Eigen::ComputeFullV);
				const double sigma = svd.singularValues()(0);
				Rc[c] = svd.matrixU() * svd.matrixV().transpose();
				tc[c] = P.col(3) / sigma;
				detail::refinePose(X, x, K, Rc[c], tc[c]);
			}
			return two ? 2 : 1;
		}

		/// Of two candidates the one whose viewing axis lies closer to that of the last accepted pose
		/// (the first while there is none).
		int closerToLastPose(const Eigen::Matrix3d (&Rc)[2], int candidates, const Eigen::Matrix3d& lastR)
		{
			if (candidates < 2 || lastR == Eigen::Matrix3d::Identity())
				return 0;
			const Eigen::Vector3d e3 = Eigen::Vector3d::UnitZ();
			const Eigen::Vector3d lastAxis = lastR.inverse() * e3;
			const double d1 = lastAxis.dot(Rc[0].inverse() * e3);
			const double d2 = lastAxis.dot(Rc[1].inverse() * e3);
			return d2 > d1 ? 1 : 0;
		}

		/// Whether the camera K·[R | t] sees the phantom's origin in front of it.
		bool seesOriginInFront(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t)
		{
			const Eigen::Matrix3d W = K * R;
			Eigen::Vector3d view = W.determinant() * W.row(2).transpose();
			Eigen::Vector3d centre = -R.transpose() * t;
			if (view.squaredNorm() > 0.0)
				view.normalize();
			if (centre.squaredNorm() > 0.0)
				centre.normalize();
			return !((-centre).dot(view) < 0.0);
		}

		/// Pass 3: the calibrated pose of every frame whose linear camera was accepted (see
		/// calibratedPoseCandidates and closerToLastPose); poses that see the phantom's origin behind the
		/// camera are dropped. Returns which frames received a pose.
		std::vector<bool> estimateCalibratedPoses(const PoseFrames& frames, const std::vector<bool>& linear,
												  const detail::PoseStageSettings& settings, const Eigen::Matrix3d& K,
												  std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t)
		{
			const int n = frames.count();
			const int verbosity = frames.verbosity;
			const Eigen::Matrix3d Kinv = K.inverse();
			std::unique_ptr<std::ofstream> pout;
			if (verbosity >= 2)
				pout = detail::openDiagnosticFile(settings.outputFolder, "P_out.txt");
			std::vector<bool> posed(size_t(n), false);
			Eigen::Matrix3d lastR = Eigen::Matrix3d::Identity();
			for (int f = 0; f < n; ++f)
			{
				frames.step();
				if (!linear[size_t(f)])
					continue;
				Eigen::Matrix3d Rc[2];
				Eigen::Vector3d tc[2];
				const int candidates = calibratedPoseCandidates(frames.markers(f), frames.points(f), K, Kinv, Rc, tc);
				if (candidates == 0)
				{
					// No candidate at all: the frame is filled from a neighbour like a skipped one.
					if (verbosity >= 1)
						LOG_INFO(kPoseEstimationCategory, "Skipping frame " << f << " due to failure in pose estimation");
					continue;
				}
				const int chosen = closerToLastPose(Rc, candidates, lastR);
				const Eigen::Matrix3d& Rf = Rc[chosen];
				const Eigen::Vector3d& tf = tc[chosen];
				if (!seesOriginInFront(K, Rf, tf))
				{
					if (verbosity >= 1)
						LOG_INFO(kPoseEstimationCategory, "Points behind camera in frame " << f);
					continue;
				}
				R[size_t(f)] = Rf;
				t[size_t(f)] = tf;
				lastR = Rf;
				posed[size_t(f)] = true;
				if (pout)
					*pout << cameraMatrix(K, Rf, tf) << "\n";
			}
			return posed;
		}

		/// Pass 4: frames without a pose start from a neighbour's and refine it: forwards from the
		/// preceding frame, then backwards from the following one.
		void poseFramesFromNeighbours(const PoseFrames& frames, const Eigen::Matrix3d& K, std::vector<bool>& posed,
									  std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t)
		{
			const int n = frames.count();
			const int verbosity = frames.verbosity;
			auto fix = [&](int f, int from) {
				if (verbosity >= 1)
					LOG_INFO(kPoseEstimationCategory, "Fixing frame " << f);
				R[size_t(f)] = R[size_t(from)];
				t[size_t(f)] = t[size_t(from)];
				const std::vector<Eigen::Vector3d> X = frames.markers(f);
				const auto& x = frames.points(f);
				detail::refinePose(X, x, K, R[size_t(f)], t[size_t(f)]);
				if (verbosity >= 1)
					LOG_INFO(kPoseEstimationCategory, "Reprojection error after nonlinear refinement "
											<< f << ": "
											<< ProjectiveGeometry::computeReprojectionError(
												   cameraMatrix(K, R[size_t(f)], t[size_t(f)]), X, x));
				posed[size_t(f)] = true;
			};
			for (int f = 1; f < n; ++f)
				if (!posed[size_t(f)] && posed[size_t(f) - 1])
					fix(f, f - 1);
			for (int f = n - 2; f >= 0; --f)
				if (!posed[size_t(f)])
					fix(f, f + 1);
		}
	}

	namespace detail
	{
		std::unique_ptr<std::ofstream> openDiagnosticFile(const std::string& folder, const char* name)
		{
			auto file = std::make_unique<std::ofstream>((Filesystem::Path(folder) / Filesystem::Path(name)).string(),
														std::ios::trunc);
			if (!*file)
				return nullptr; // a diagnostic file that cannot be written is left out
			return file;
		}

		Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& omega)
		{
			const double theta = omega.norm();
			if (theta == 0.0)
				return Eigen::Matrix3d::Identity();
			return std::cos(theta) * Eigen::Matrix3d::Identity() +
				   ((1.0 - std::cos(theta)) / (theta * theta)) * omega * omega.transpose() +
				   (std::sin(theta) / theta) * ProjectiveGeometry::crossMatrix(omega);
		}

		void computeEpsRefinement(const Eigen::VectorXd& params, const ConeBeamCalibration::RefinementData& data,
								  Eigen::VectorXd& residuals)
		{
			const auto& [X, x, K] = data;
			if (X.empty())
				return;
			const Eigen::Matrix3d R = rotationFromVector(params.head<3>());
			const Eigen::Vector3d t = params.segment<3>(3);
			residuals.resize(2 * Eigen::Index(X.size()));
			for (size_t i = 0; i < X.size(); ++i)
			{
				const Eigen::Vector3d Y = R * X[i] + t;
				const double z = Y.z();
				residuals(2 * Eigen::Index(i)) = (K(0, 0) * Y.x() + K(0, 1) * Y.y() + K(0, 2) * Y.z()) / z - x[i].x();
				residuals(2 * Eigen::Index(i) + 1) = (K(1, 1) * Y.y() + K(1, 2) * Y.z()) / z - x[i].y();
			}
		}

		void computeJRefinement(const Eigen::VectorXd& params, const ConeBeamCalibration::RefinementData& data,
								Eigen::MatrixXd& J)
		{
			const auto& [X, x, K] = data;
			const Eigen::Vector3d w = params.head<3>();
			const Eigen::Matrix3d R = rotationFromVector(w);
			const Eigen::Vector3d t = params.segment<3>(3);
			const bool atIdentity = w.norm() == 0.0;
			Eigen::Matrix3d dR[3];
			if (!atIdentity)
				for (int j = 0; j < 3; ++j)
					dR[j] = rotationDerivative(w, j);
			J.resize(2 * Eigen::Index(X.size()), 6);
			for (size_t i = 0; i < X.size(); ++i)
			{
				const Eigen::Vector3d Y = R * X[i] + t;
				const double z = Y.z();
				const double u = K(0, 0) * Y.x() + K(0, 1) * Y.y() + K(0, 2) * Y.z();
				const double v = K(1, 1) * Y.y() + K(1, 2) * Y.z();
				// Derivatives of the two residuals with respect to Y, which are those with respect to t.
				const Eigen::RowVector3d du(K(0, 0) / z, K(0, 1) / z, K(0, 2) / z - u / (z * z));
				const Eigen::RowVector3d dv(0.0, K(1, 1) / z, K(1, 2) / z - v / (z * z));
				const Eigen::Index row = 2 * Eigen::Index(i);
				for (int j = 0; j < 3; ++j)
				{
					const Eigen::Vector3d dY = atIdentity ? Eigen::Vector3d(Eigen::Vector3d::Unit(j).cross(X[i]))
														  : Eigen::Vector3d(dR[j] * X[i]);
					J(row, j) = du.dot(dY);
					J(row + 1, j) = dv.dot(dY);
				}
				J.block<1, 3>(row, 3) = du;
				J.block<1, 3>(row + 1, 3) = dv;
			}
		}

		void refinePose(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x,
						const Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t)
		{
			if (X.size() != x.size() || X.size() < 3)
				return;
			LevenbergMarquardt lm;
			lm.init(6, 2 * int(X.size()));
			Eigen::VectorXd params(6);
			const Eigen::AngleAxisd start{Eigen::Quaterniond(R)};
			params.head<3>() = start.angle() == 0.0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(start.angle() * start.axis());
			params.tail<3>() = t;
			const ConeBeamCalibration::RefinementData data{X, x, K};
			lm.optimize(params, data, computeEpsRefinement, computeJRefinement, 20, 1e-6, 1e-6, nullptr, 0.01);
			const Eigen::Vector3d w = params.head<3>();
			const double angle = w.norm();
			R = angle == 0.0 ? Eigen::Matrix3d::Identity() : Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
			t = params.tail<3>();
		}

		bool estimateInitialPoses(const ConeBeamCalibration::ObservationLists& observations,
								  const ConeBeamCalibration::VisibilityMatrix& visibility,
								  const std::vector<Eigen::Vector3d>& phantomPoints, const PoseStageSettings& settings,
								  Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t,
								  Progress::Task* task)
		{
			const int verbosity = settings.verbosity;
			auto fail = [verbosity](const std::string& message) {
				if (verbosity >= 0)
					LOG_ERROR(kPoseEstimationCategory, message);
				return false;
			};
			if (const std::string problem = poseInputProblem(observations, visibility, phantomPoints); !problem.empty())
				return fail(problem);

			const PoseFrames frames{observations, visibility, phantomPoints, verbosity, task};
			const int n = frames.count();
			R.assign(size_t(n), Eigen::Matrix3d::Identity());
			t.assign(size_t(n), Eigen::Vector3d::Zero());
			K = Eigen::Matrix3d::Identity();
			const LinearEstimates linear = estimateLinearCameras(frames, settings, R, t);
			if (!sharedIntrinsics(linear, settings, K))
				return fail("Pose estimation failed: no frame gave a linear camera estimate");
			if (verbosity >= 1)
				LOG_INFO(kPoseEstimationCategory, "Initial pose K:\n " << K);
			std::vector<bool> posed = estimateCalibratedPoses(frames, linear.accepted, settings, K, R, t);
			if (std::find(posed.begin(), posed.end(), true) == posed.end())
				return fail("Pose estimation failed: no frame received a pose");
			poseFramesFromNeighbours(frames, K, posed, R, t);
			return true;
		}
	}

	void ConeBeamCalibration::refinePose(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x,
										 const Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t)
	{
		detail::refinePose(X, x, K, R, t);
	}

	void ConeBeamCalibration::computeEpsRefinement(const Eigen::VectorXd& params, const RefinementData& data,
												   Eigen::VectorXd& residuals)
	{
		detail::computeEpsRefinement(params, data, residuals);
	}

	void ConeBeamCalibration::computeJRefinement(const Eigen::VectorXd& params, const RefinementData& data,
												 Eigen::MatrixXd& J)
	{
		detail::computeJRefinement(params, data, J);
	}
}
