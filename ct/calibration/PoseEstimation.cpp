#include "ct/calibration/PoseEstimation.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/lib/Geometry.h"
#include "host/lib/LevenbergMarquardt.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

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
			const int n = int(observations.size());
			// Without markers there is nothing to pose from, and the visibility matrix has no columns to read.
			if (phantomPoints.empty())
				return fail("Pose estimation: the phantom has no markers");
			if (visibility.rows() != n || visibility.cols() != Eigen::Index(phantomPoints.size()))
				return fail("Pose estimation: the visibility matrix does not fit the frames and the phantom markers");
			for (int f = 0; f < n; ++f)
				if (Eigen::Index(observations[size_t(f)].size()) != (visibility.row(f).array() != 0).count())
					return fail("Pose estimation: the observations of frame " + std::to_string(f) +
								" do not match its visible markers");

			// Pass 1: a linear estimate per frame.
			R.assign(size_t(n), Eigen::Matrix3d::Identity());
			t.assign(size_t(n), Eigen::Vector3d::Zero());
			K = Eigen::Matrix3d::Identity();
			std::unique_ptr<std::ofstream> kinit;
			if (verbosity >= 2)
				kinit = openDiagnosticFile(settings.outputFolder, "Kinit.txt");
			std::vector<bool> linear(size_t(n), false), posed(size_t(n), false);
			Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
			int count = 0;
			for (int f = 0; f < n; ++f)
			{
				if (task)
					task->incrementStep();
				const std::vector<Eigen::Vector3d> X = frameMarkers(phantomPoints, visibility, f);
				const auto& x = observations[size_t(f)];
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
				linear[size_t(f)] = ok;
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
					linear[size_t(f)] = false;
					continue;
				}
				if (kinit)
				{
					for (int c = 0; c < 3; ++c)
						for (int r = 0; r < 3; ++r)
							*kinit << Kf(r, c) << ((r == 2 && c == 2) ? "" : " ");
					*kinit << "\n";
				}
				sum += Kf;
				++count;
			}

			// Pass 2: the shared intrinsic matrix.
			if (settings.initialKSet)
				K = settings.initialK;
			else
			{
				if (count == 0)
					return fail("Pose estimation failed: no frame gave a linear camera estimate");
				const Eigen::Matrix3d mean = sum / double(count);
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
			}
			if (verbosity >= 1)
				LOG_INFO(kPoseEstimationCategory, "Initial pose K:\n " << K);
			const Eigen::Matrix3d Kinv = K.inverse();
			std::unique_ptr<std::ofstream> pout;
			if (verbosity >= 2)
				pout = openDiagnosticFile(settings.outputFolder, "P_out.txt");

			// Pass 3: calibrated estimate, refinement and orientation check.
			Eigen::Matrix3d lastR = Eigen::Matrix3d::Identity();
			for (int f = 0; f < n; ++f)
			{
				if (task)
					task->incrementStep();
				if (!linear[size_t(f)])
					continue;
				const std::vector<Eigen::Vector3d> X = frameMarkers(phantomPoints, visibility, f);
				const auto& x = observations[size_t(f)];
				std::vector<Eigen::Vector2d> normalized;
				normalized.reserve(x.size());
				for (const auto& p : x)
					normalized.push_back((Kinv * Eigen::Vector3d(p.x(), p.y(), 1.0)).head<2>());
				ProjectiveGeometry::Matrix3x4d candidates[2];
				bool two = false;
				if (!ProjectiveGeometry::computeProjectionMatrix(X, normalized, candidates[0], candidates[1], two))
				{
					// No candidate at all: the frame is filled from a neighbour like a skipped one.
					if (verbosity >= 1)
						LOG_INFO(kPoseEstimationCategory, "Skipping frame " << f << " due to failure in pose estimation");
					continue;
				}
				Eigen::Matrix3d Rc[2];
				Eigen::Vector3d tc[2];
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
					refinePose(X, x, K, Rc[c], tc[c]);
				}
				int chosen = 0;
				if (two && lastR != Eigen::Matrix3d::Identity())
				{
					const Eigen::Vector3d e3 = Eigen::Vector3d::UnitZ();
					const Eigen::Vector3d lastAxis = lastR.inverse() * e3;
					const double d1 = lastAxis.dot(Rc[0].inverse() * e3);
					const double d2 = lastAxis.dot(Rc[1].inverse() * e3);
					if (d2 > d1)
						chosen = 1;
				}
				const Eigen::Matrix3d& Rf = Rc[chosen];
				const Eigen::Vector3d& tf = tc[chosen];

				const Eigen::Matrix3d W = K * Rf;
				Eigen::Vector3d view = W.determinant() * W.row(2).transpose();
				Eigen::Vector3d centre = -Rf.transpose() * tf;
				if (view.squaredNorm() > 0.0)
					view.normalize();
				if (centre.squaredNorm() > 0.0)
					centre.normalize();
				if ((-centre).dot(view) < 0.0)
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
			bool anyPose = false;
			for (int f = 0; f < n; ++f)
				anyPose = anyPose || posed[size_t(f)];
			if (!anyPose)
				return fail("Pose estimation failed: no frame received a pose");

			// Pass 4: frames without a pose start from a neighbour's.
			auto fix = [&](int f, int from) {
				if (verbosity >= 1)
					LOG_INFO(kPoseEstimationCategory, "Fixing frame " << f);
				R[size_t(f)] = R[size_t(from)];
				t[size_t(f)] = t[size_t(from)];
				const std::vector<Eigen::Vector3d> X = frameMarkers(phantomPoints, visibility, f);
				const auto& x = observations[size_t(f)];
				refinePose(X, x, K, R[size_t(f)], t[size_t(f)]);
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
