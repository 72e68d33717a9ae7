#include "ct/calibration/BundleAdjuster.h"
#include "ct/calibration/CalibrationObservations.h"
#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/calibration/PoseEstimation.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Log.h"
#include "host/lib/Image.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace Ostrelan::CT
{
	namespace detail
	{
		ObservationFault buildObservations(const std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, int frames,
							   int markers, const PointMirroring& mirroring, ConeBeamCalibration::ObservationLists& lists,
							   ConeBeamCalibration::VisibilityMatrix& visibility, int& count, std::string& error)
		{
			lists.assign(size_t(std::max(frames, 0)), {});
			visibility = ConeBeamCalibration::VisibilityMatrix::Zero(std::max(frames, 0), std::max(markers, 0));
			count = 0;
			for (int f = 0; f < frames && f < int(points.size()); ++f)
			{
				for (const ConeBeamCalibration::PointInfo& point : points[size_t(f)])
				{
					const int k = point.trackId;
					if (k < 0 || k >= markers)
					{
						error = "Frame " + std::to_string(f) + " holds a point of track " + std::to_string(k) +
								", which is no marker of the phantom (" + std::to_string(markers) + " markers)";
						return ObservationFault::UnknownTrack;
					}
					if (visibility(f, k) != 0)
					{
						error = "Frame " + std::to_string(f) + " holds two points of track " + std::to_string(k);
						return ObservationFault::DuplicateTrack;
					}
					visibility(f, k) = 1;
					lists[size_t(f)].push_back(mirroring.apply(point.center));
					++count;
				}
			}
			return ObservationFault::None;
		}
	}

	namespace
	{
		const char* const kConeBeamCalibrationRunCategory = ConeBeamCalibration::kCategory;

		/// Warns about every track whose points lie off the calibrated cameras: its mean reprojection error
		/// exceeds 1 pixel and three times the median of all tracks' means. Such a track holds another
		/// marker's points for part of the scan (or is paired with the wrong marker), and the phantom its
		/// tracks describe is no rigid one.
		void reportTracksOffTheCameras(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R, const std::vector<Eigen::Vector3d>& t,
			const std::vector<Eigen::Vector3d>& X, const ConeBeamCalibration::ObservationLists& observations,
			const ConeBeamCalibration::VisibilityMatrix& visibility)
		{
			const Eigen::Index frames = visibility.rows(), markers = visibility.cols();
			std::vector<double> sum(static_cast<size_t>(markers), 0.0);
			std::vector<int> seen(static_cast<size_t>(markers), 0);
			for (Eigen::Index f = 0; f < frames && size_t(f) < R.size() && size_t(f) < observations.size(); ++f)
			{
				size_t j = 0;
				for (Eigen::Index k = 0; k < markers && size_t(k) < X.size(); ++k)
				{
					if (visibility(f, k) == 0 || j >= observations[size_t(f)].size())
						continue;
					const Eigen::Vector3d x = K * (R[size_t(f)] * X[size_t(k)] + t[size_t(f)]);
					sum[size_t(k)] += (x.head<2>() / x.z() - observations[size_t(f)][j++]).norm();
					++seen[size_t(k)];
				}
			}
			std::vector<double> mean;
			for (size_t k = 0; k < sum.size(); ++k)
				if (seen[k] > 0)
					mean.push_back(sum[k] / seen[k]);
			if (mean.empty())
				return;
			std::vector<double> sorted = mean;
			std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
			const double median = sorted[sorted.size() / 2];
			for (size_t k = 0; k < sum.size(); ++k)
			{
				if (seen[k] == 0)
					continue;
				const double error = sum[k] / seen[k];
				if (error > 1.0 && error > 3.0 * median)
					LOG_WARN(kConeBeamCalibrationRunCategory, "Track " << k << " does not fit the calibrated cameras: mean reprojection error "
																	   << error << " px against a median of " << median
																	   << " px over all tracks. Its points may belong to two markers, or the "
																		  "tracks do not describe one rigid phantom; the cameras are not to be trusted.");
			}
		}
	}

	namespace
	{
		/// Three standard deviations of every frame's source position (largest axis of its covariance
		/// ellipsoid) as the observations determine it: the covariance of the least-squares fit of the
		/// intrinsics, the poses and, with freeMarkers, the markers, scaled by the residuals' variance. Free
		/// markers leave a similarity of the whole scene open; it is fixed so that the markers move as little
		/// as possible, as the alignment with the phantom does. NaN for a frame whose pose the observations
		/// do not determine, and for every frame when there are no more residuals than unknowns.
		std::vector<double> sourceUncertainties(const Eigen::Matrix3d& K, double aspectRatio, const std::vector<Eigen::Matrix3d>& R,
			const std::vector<Eigen::Vector3d>& t, const std::vector<Eigen::Vector3d>& X,
			const ConeBeamCalibration::ObservationLists& observations, const ConeBeamCalibration::VisibilityMatrix& visibility,
			bool freeMarkers)
		{
			using Matrix6d = Eigen::Matrix<double, 6, 6>;
			const Eigen::Index frames = std::min<Eigen::Index>(visibility.rows(), Eigen::Index(std::min(R.size(), t.size())));
			const Eigen::Index markers = std::min<Eigen::Index>(visibility.cols(), Eigen::Index(X.size()));
			const double f = K(0, 0), a = aspectRatio;
			// Normal equations in pixels, with the parameters of the bundle adjustment: per frame a rotation
			// increment applied on the left and a translation increment; the shared part is (f, c_x, c_y)
			// followed by the markers' increments where they are free. The poses couple only through the
			// shared part.
			const Eigen::Index shared = 3 + (freeMarkers ? 3 * markers : 0);
			Eigen::MatrixXd sharedBlock = Eigen::MatrixXd::Zero(shared, shared);
			std::vector<Matrix6d> pose(size_t(frames), Matrix6d::Zero());
			std::vector<Eigen::MatrixXd> coupling(size_t(frames), Eigen::MatrixXd::Zero(6, shared));
			double squares = 0.0;
			long long residuals = 0;
			for (Eigen::Index i = 0; i < frames && size_t(i) < observations.size(); ++i)
			{
				size_t j = 0;
				for (Eigen::Index k = 0; k < markers; ++k)
				{
					if (visibility(i, k) == 0 || j >= observations[size_t(i)].size())
						continue;
					const BundleAdjuster::ObservationJacobians J(f, a, R[size_t(i)], t[size_t(i)], X[size_t(k)], freeMarkers);
					const auto& Jp = J.pose;
					const auto& Jk = J.intrinsics;
					const Eigen::Vector3d Y = R[size_t(i)] * X[size_t(k)] + t[size_t(i)];
					const Eigen::Vector2d r(f * Y.x() / Y.z() + K(0, 2), a * f * Y.y() / Y.z() + K(1, 2));
					squares += (r - observations[size_t(i)][j++]).squaredNorm();
					residuals += 2;
					// Only the non-zero blocks: the intrinsics and, for a free marker, its own three columns.
					sharedBlock.topLeftCorner<3, 3>() += Jk.transpose() * Jk;
					pose[size_t(i)] += Jp.transpose() * Jp;
					coupling[size_t(i)].leftCols<3>() += Jp.transpose() * Jk;
					if (freeMarkers)
					{
						const auto& Jx = J.point;
						const Eigen::Index c = 3 + 3 * k;
						sharedBlock.block<3, 3>(c, c) += Jx.transpose() * Jx;
						sharedBlock.block<3, 3>(0, c) += Jk.transpose() * Jx;
						sharedBlock.block<3, 3>(c, 0) += Jx.transpose() * Jk;
						coupling[size_t(i)].middleCols<3>(c) += Jp.transpose() * Jx;
					}
				}
			}
			const int gauge = freeMarkers ? 7 : 0;
			const long long unknowns = shared + 6 * (long long)frames - gauge;
			std::vector<double> uncertainty(size_t(frames), std::numeric_limits<double>::quiet_NaN());
			if (residuals <= unknowns)
				return uncertainty;
			const double variance = squares / double(residuals - unknowns);

			// Eliminate each frame's pose, invert what remains of the shared part, and take every pose's
			// covariance from its block of the inverse.
			std::vector<Matrix6d> inversePose(size_t(frames), Matrix6d::Zero());
			std::vector<bool> determined(size_t(frames), false);
			Eigen::MatrixXd reduced = sharedBlock;
			for (Eigen::Index i = 0; i < frames; ++i)
			{
				const Eigen::FullPivLU<Matrix6d> lu(pose[size_t(i)]);
				if (!lu.isInvertible())
					continue;
				determined[size_t(i)] = true;
				inversePose[size_t(i)] = lu.inverse();
				reduced -= coupling[size_t(i)].transpose() * inversePose[size_t(i)] * coupling[size_t(i)];
			}
			Eigen::MatrixXd gaugeBasis = Eigen::MatrixXd::Zero(shared, gauge);
			if (freeMarkers)
			{
				// A shift, a turn and a scaling of all markers (and with them the poses) change no
				// projection: the reduced matrix is singular along exactly these directions.
				for (Eigen::Index k = 0; k < markers; ++k)
				{
					auto rows = gaugeBasis.middleRows<3>(3 + 3 * k);
					rows.leftCols<3>() = Eigen::Matrix3d::Identity();
					rows.middleCols<3>(3) = -ProjectiveGeometry::crossMatrix(X[size_t(k)]);
					rows.col(6) = X[size_t(k)];
				}
				gaugeBasis = Eigen::HouseholderQR<Eigen::MatrixXd>(gaugeBasis).householderQ() * Eigen::MatrixXd::Identity(shared, gauge);
			}
			// With Q an orthonormal basis of the null space, (A + Q·Qᵀ)⁻¹ − Q·Qᵀ is the pseudo-inverse: the
			// covariance in which the markers move least.
			const Eigen::MatrixXd projector = gaugeBasis * gaugeBasis.transpose();
			const Eigen::FullPivLU<Eigen::MatrixXd> reducedLu(reduced + projector);
			if (!reducedLu.isInvertible())
				return uncertainty;
			const Eigen::MatrixXd reducedInverse = reducedLu.inverse() - projector;
			for (Eigen::Index i = 0; i < frames; ++i)
			{
				if (!determined[size_t(i)])
					continue;
				const Eigen::MatrixXd g = inversePose[size_t(i)] * coupling[size_t(i)];
				const Matrix6d covariance = variance * (inversePose[size_t(i)] + g * reducedInverse * g.transpose());
				// The source −Rᵀ·t moves by −Rᵀ·[t]×·ω − Rᵀ·δt under the pose increments.
				Eigen::Matrix<double, 3, 6> J;
				J.leftCols<3>() = -R[size_t(i)].transpose() * ProjectiveGeometry::crossMatrix(t[size_t(i)]);
				J.rightCols<3>() = -R[size_t(i)].transpose();
				const Eigen::Matrix3d source = J * covariance * J.transpose();
				const double largest = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(source, Eigen::EigenvaluesOnly).eigenvalues().maxCoeff();
				uncertainty[size_t(i)] = 3.0 * std::sqrt(std::max(0.0, largest));
			}
			return uncertainty;
		}

		/// The largest distance of a refined marker from its phantom position after the similarity that
		/// brings the refined markers closest to the phantom's.
		double largestMarkerShift(const std::vector<Eigen::Vector3d>& phantom, const std::vector<Eigen::Vector3d>& refined)
		{
			const size_t n = std::min(phantom.size(), refined.size());
			if (n < 4)
				return 0.0;
			Eigen::Matrix3Xd source(3, Eigen::Index(n)), target(3, Eigen::Index(n));
			for (size_t k = 0; k < n; ++k)
			{
				source.col(Eigen::Index(k)) = refined[k];
				target.col(Eigen::Index(k)) = phantom[k];
			}
			const Eigen::Matrix4d T = Eigen::umeyama(source, target, true);
			double largest = 0.0;
			for (size_t k = 0; k < n; ++k)
				largest = std::max(largest, ((T * refined[k].homogeneous()).head<3>() - phantom[k]).norm());
			return largest;
		}

		/// Warns when the observations leave the sources uncertain by more than kSourceTolerance (three
		/// standard deviations, in the phantom's unit), and when free markers moved from the phantom's
		/// positions by more than kMarkerTolerance: noise on the marker centres then went into the markers
		/// and the cameras, and a small reprojection error does not show it.
		constexpr double kSourceTolerance = 1.0;
		constexpr double kMarkerTolerance = 0.1;
		/// Beyond this share of a source's distance from the markers the uncertainty, with the markers held
		/// where they are, leaves the magnification of the scan undetermined: the run is a failure, not a
		/// result to warn about. Calibrations that hold, also with noisy centres, stay below a twentieth.
		constexpr double kUndeterminedShare = 0.1;

		/// Returns the reason the geometry is undetermined (empty when it is determined well enough to be
		/// a result, perhaps with a warning).
		std::string reportUncertainGeometry(const Eigen::Matrix3d& K, double aspectRatio, const std::vector<Eigen::Matrix3d>& R,
			const std::vector<Eigen::Vector3d>& t, const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector3d>& phantom,
			bool freeMarkers, const ConeBeamCalibration::ObservationLists& observations,
			const ConeBeamCalibration::VisibilityMatrix& visibility, int verbosity)
		{
			// The worst frame's figure (−1 when no frame's pose is determined).
			const auto worstOf = [](const std::vector<double>& uncertainty, int& frame) {
				double worst = 0.0;
				frame = -1;
				for (size_t i = 0; i < uncertainty.size(); ++i)
					if (std::isfinite(uncertainty[i]) && uncertainty[i] > worst)
					{
						worst = uncertainty[i];
						frame = int(i);
					}
				return worst;
			};
			const std::vector<double> uncertainty = sourceUncertainties(K, aspectRatio, R, t, X, observations, visibility, freeMarkers);
			// With free markers, the part that the noise leaves even with the markers where they are.
			const std::vector<double> heldUncertainty =
				freeMarkers ? sourceUncertainties(K, aspectRatio, R, t, X, observations, visibility, false) : uncertainty;
			int worstFrame = -1, heldFrame = -1;
			const double worst = worstOf(uncertainty, worstFrame);
			const double held = freeMarkers ? worstOf(heldUncertainty, heldFrame) : worst;
			if (verbosity >= 1)
				LOG_INFO(kConeBeamCalibrationRunCategory, "Largest uncertainty of a source position (3 sigma): " << worst);

			// The frame whose source is least determined relative to its distance from the markers.
			Eigen::Vector3d centre = Eigen::Vector3d::Zero();
			for (const Eigen::Vector3d& x : X)
				centre += x;
			centre /= double(std::max<size_t>(X.size(), 1));
			double share = 0.0, shareUncertainty = 0.0, shareDistance = 0.0;
			int shareFrame = -1;
			for (size_t i = 0; i < heldUncertainty.size() && i < R.size() && i < t.size(); ++i)
			{
				const double distance = (-R[i].transpose() * t[i] - centre).norm();
				if (!std::isfinite(heldUncertainty[i]) || !(distance > 0.0))
					continue;
				if (heldUncertainty[i] / distance > share)
				{
					share = heldUncertainty[i] / distance;
					shareUncertainty = heldUncertainty[i];
					shareDistance = distance;
					shareFrame = int(i);
				}
			}
			if (shareFrame >= 0 && share > kUndeterminedShare)
			{
				std::ostringstream why;
				why << "the marker points determine the source positions only to within " << shareUncertainty
					<< " mm (three standard deviations, frame " << shareFrame << ", with the markers held where they are), "
					<< "more than a tenth of the source's distance of " << shareDistance
					<< " mm from the markers: the noise on the marker centres is too large for this phantom and scan, and "
					   "the result would not even fix the scan's magnification";
				return why.str();
			}

			if (worstFrame >= 0 && worst > kSourceTolerance)
			{
				std::ostringstream heldPart;
				if (freeMarkers && heldFrame >= 0)
					heldPart << "; " << held << " mm with the markers held where they are";
				// The figure comes from the fit's own scatter, linearised about the result: the true error of
				// a source can exceed it, so it is stated as an estimate, not as a bound.
				LOG_WARN(kConeBeamCalibrationRunCategory, "The marker points determine the source positions only to within about "
															  << worst << " mm (an estimate: three standard deviations from the fit's scatter, frame "
															  << worstFrame << heldPart.str()
															  << "; the true error may be larger): the noise on the marker centres is too large "
																 "for this phantom and scan; the cameras are not to be trusted to better than that.");
			}
			if (!freeMarkers)
				return {};
			const double shift = largestMarkerShift(phantom, X);
			if (verbosity >= 1)
				LOG_INFO(kConeBeamCalibrationRunCategory, "Largest shift of a refined marker from the phantom: " << shift);
			if (!(shift <= kMarkerTolerance))
				LOG_WARN(kConeBeamCalibrationRunCategory, "The refined markers lie up to "
															  << shift << " mm from the phantom's positions (after the best similarity "
																		  "alignment): noise on the marker centres, or positions the phantom "
																		  "does not have, went into the markers and the cameras. Where the "
																		  "phantom is known that precisely, calibrate with the markers fixed.");
			return {};
		}
	}

	bool ConeBeamCalibration::observationsForRun(ObservationLists& observations, VisibilityMatrix& visibility, std::string& error)
	{
		sortPoints();
		const detail::PointMirroring mirroring{m_flipImagePointsX, m_flipImagePointsY, m_imageWidth, m_imageHeight};
		int count = 0;
		const detail::ObservationFault fault = detail::buildObservations(m_imagePoints, m_numFrames, int(m_phantomPoints.size()),
																		 mirroring, observations, visibility, count, error);
		if (fault == detail::ObservationFault::None)
			return true;
		if (m_verbosity >= 1 && fault == detail::ObservationFault::UnknownTrack)
			LOG_INFO(kConeBeamCalibrationRunCategory, "Number of tracks and object points do not match");
		return false;
	}

	void ConeBeamCalibration::writeObservationDiagnostics(const ObservationLists& observations) const
	{
		if (m_verbosity < 2)
			return;
		if (const auto x0 = detail::openDiagnosticFile(m_outputFolder, "X0.txt"))
			for (const Eigen::Vector3d& X : m_phantomPoints)
				*x0 << X.transpose() << "\n";
		if (const auto x = detail::openDiagnosticFile(m_outputFolder, "x.txt"))
			for (const auto& list : observations)
				for (const Eigen::Vector2d& p : list)
					*x << p.transpose() << "\n";
	}

	bool ConeBeamCalibration::estimateStartingCameras(const ObservationLists& observations, const VisibilityMatrix& visibility,
													  Progress::Task& task)
	{
		detail::PoseStageSettings settings;
		settings.initialK = m_initialK;
		settings.initialKSet = m_initialKSet;
		settings.aspectRatio = m_aspectRatio;
		settings.fixPrincipalPoint = m_fixPrincipalPoint;
		settings.imageWidth = m_imageWidth;
		settings.imageHeight = m_imageHeight;
		settings.verbosity = m_verbosity;
		settings.outputFolder = m_outputFolder;
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		if (!detail::estimateInitialPoses(observations, visibility, m_phantomPoints, settings, K, R, t, &task))
			return false;
		m_K = K;
		m_R = std::move(R);
		m_t = std::move(t);
		m_initialK = m_K;
		return true;
	}

	bool ConeBeamCalibration::adjustBundle(const ObservationLists& observations, const VisibilityMatrix& visibility,
										   Progress::Task& task, Progress* progress)
	{
		// The bundle adjustment works on image coordinates centred on the principal point and scaled so
		// that the focal length is 10: its damping and thresholds then mean the same for every detector.
		const double s = m_K(0, 0) / 10.0;
		if (!(std::isfinite(s) && s > 0.0) || !m_K.allFinite())
			return false;
		const Eigen::Vector2d c(m_K(0, 2), m_K(1, 2));
		ObservationLists scaled = observations;
		for (auto& list : scaled)
			for (Eigen::Vector2d& p : list)
				p = (p - c) / s;
		m_K(0, 2) -= c.x();
		m_K(1, 2) -= c.y();
		m_K /= s;
		task = Progress::Task();
		{
			BundleAdjuster adjuster(m_aspectRatio);
			adjuster.setVerbosity(m_verbosity);
			adjuster.init(m_numFrames, int(m_phantomPoints.size()));
			adjuster.setOptimizePoints(m_optimizePhantomPoints);
			adjuster.optimize(m_K, m_R, m_t, m_X, scaled, visibility, 200, 1e-10, 1e-10, 1e-10, 1e-10, progress);
		}
		m_K *= s;
		m_K(0, 2) += c.x();
		m_K(1, 2) += c.y();
		return true;
	}

	std::string ConeBeamCalibration::reportAdjustedCameras(const ObservationLists& observations, const VisibilityMatrix& visibility)
	{
		if (m_verbosity >= 1)
			LOG_INFO(kConeBeamCalibrationRunCategory, "K: " << m_K);
		const double e1 = ProjectiveGeometry::computeReprojectionError(m_K, m_R, m_t, m_X, observations, visibility);
		if (m_verbosity >= 0)
			LOG_INFO(kConeBeamCalibrationRunCategory, "Optimized reprojection error: " << e1);
		reportTracksOffTheCameras(m_K, m_R, m_t, m_X, observations, visibility);
		const std::string undetermined =
			reportUncertainGeometry(m_K, m_aspectRatio, m_R, m_t, m_X, m_phantomPoints, m_optimizePhantomPoints, observations, visibility, m_verbosity);
		m_intermediateReprojectionErrors.push_back(e1);
		m_meanReprojectionError = e1;
		return undetermined;
	}

	std::string ConeBeamCalibration::fitDeviceParametersAfterRun()
	{
		const int M = int(m_phantomPoints.size());
		auto deviceMask = [&]() {
			std::vector<bool> mask(size_t(3 * M + 14), false);
			const bool userMask = m_parameterMaskSet && m_parameterMask.size() == 14;
			for (size_t i = 0; i < 14; ++i)
				mask[i] = userMask ? bool(m_parameterMask[i]) : true;
			return mask;
		};
		if (m_optimizeDeviceParameters)
		{
			std::vector<bool> mask = deviceMask();
			if (m_optimizePhantomPoints && M > 0)
				for (size_t i = 14; i < mask.size(); ++i)
					mask[i] = true;
			if (!optimizeDeviceParameters(mask, true, true))
			{
				if (m_verbosity >= 0)
					LOG_INFO(kConeBeamCalibrationRunCategory, "Device parameter optimization failed");
				return "the device parameters could not be optimised";
			}
		}
		if (m_optimizePhantomPoints && m_alignResultWithPhantomPoints)
			alignResults();
		if (!m_optimizeDeviceParameters && m_computeCorrespondingDeviceParameters)
		{
			if (!optimizeDeviceParameters(deviceMask(), true, false))
			{
				if (m_verbosity >= 0)
					LOG_INFO(kConeBeamCalibrationRunCategory, "Device parameter fitting failed");
				return "no device parameters could be fitted to the calibration";
			}
		}
		return {};
	}

	bool ConeBeamCalibration::run(Progress* progress)
	{
		const int M = int(m_phantomPoints.size());
		const int n = m_numFrames;
		Progress::Task task(this->progress(), 2 * n, "Calibrating...");
		m_X.resize(size_t(M));

		auto fail = [&](const std::string& why) {
			LOG_ERROR(kConeBeamCalibrationRunCategory, "Calibration failed: " << why);
			return false;
		};
		// A cancel ends the run before anything reaches the projections; the bundle adjustment stops at it
		// with the values of its last accepted step, which are no result.
		auto cancelled = [&]() {
			const Progress* own = this->progress();
			if (!(own && own->wasCanceled()) && !(progress && progress->wasCanceled()))
				return false;
			LOG_INFO(kConeBeamCalibrationRunCategory, "Calibration cancelled; the projections' geometry is unchanged");
			return true;
		};

		// The result is the projections' geometry: without a place for it the run would be lost work.
		if (m_coneBeamData && !m_coneBeamData->components().get<ConeBeamMetadata>())
			return fail("the projections carry no cone-beam metadata to take the calibrated geometry");

		ObservationLists observations;
		VisibilityMatrix visibility;
		std::string error;
		if (!observationsForRun(observations, visibility, error))
			return fail(error);
		writeObservationDiagnostics(observations);

		if (!m_initialPosesSet)
		{
			if (!estimateStartingCameras(observations, visibility, task))
				return fail("no initial camera poses could be estimated from the tracks");
			if (cancelled())
				return false;
		}

		m_X = m_phantomPoints;
		const double e0 = ProjectiveGeometry::computeReprojectionError(m_K, m_R, m_t, m_X, observations, visibility);
		if (m_verbosity >= 0)
			LOG_INFO(kConeBeamCalibrationRunCategory, "Initial reprojection error: " << e0);
		m_intermediateReprojectionErrors.push_back(e0);

		if (!adjustBundle(observations, visibility, task, progress))
			return fail("the intrinsic matrix has no positive finite focal length");
		if (cancelled())
			return false;

		const std::string undetermined = reportAdjustedCameras(observations, visibility);
		// Nothing of an undetermined geometry reaches the projections.
		if (!undetermined.empty())
			return fail(undetermined);
		if (const std::string why = fitDeviceParametersAfterRun(); !why.empty())
			return fail(why);

		applyGeometry();
		return true;
	}

	void ConeBeamCalibration::alignResults()
	{
		const int N = int(m_phantomPoints.size());
		if (N == 0 || m_X.size() < size_t(N))
			return;
		// In double, like the points and the markers' fit above (GCC's bounds check also misread Eigen's
		// packet loads of single-precision 3-vectors in the fit).
		Eigen::Matrix3Xd source(3, N), target(3, N);
		for (int i = 0; i < N; ++i)
		{
			source.col(i) = m_phantomPoints[size_t(i)];
			target.col(i) = m_X[size_t(i)];
		}
		const Eigen::Matrix4d T = Eigen::umeyama(source, target, true);
		transformResults(T);

		if (m_verbosity >= 1)
		{
			LOG_INFO(kConeBeamCalibrationRunCategory, "Alignment scale: " << std::cbrt(T.topLeftCorner<3, 3>().determinant()));
			double error = 0.0;
			for (int i = 0; i < N; ++i)
				error += (m_X[size_t(i)] - m_phantomPoints[size_t(i)]).norm();
			LOG_INFO(kConeBeamCalibrationRunCategory, "Alignment error: " << (N > 0 ? error / N : 0.0));
		}
	}

	void ConeBeamCalibration::transformResults(const Eigen::Matrix4d& T)
	{
		const Eigen::Matrix4d inverse = T.inverse();
		for (Eigen::Vector3d& X : m_X)
			X = (inverse * X.homogeneous()).head<3>();

		if (!m_optimizeDeviceParameters)
		{
			for (size_t i = 0; i < m_R.size(); ++i)
			{
				ProjectiveGeometry::Matrix3x4d Rt;
				Rt.leftCols<3>() = m_R[i];
				Rt.col(3) = m_t[i];
				const ProjectiveGeometry::Matrix3x4d P = Rt * T;
				Eigen::Matrix3d discarded;
				ProjectiveGeometry::decomposeProjectionMatrix(P, discarded, m_R[i], m_t[i], true);
			}
			return;
		}

		// The device model holds the world through its iso transform: move that instead of the poses and
		// let the model give the matrices.
		Eigen::Matrix3d scaling, Q;
		Eigen::Affine3d(T).computeScalingRotation(&scaling, &Q);
		const double s = scaling(0, 0);
		const Eigen::Vector3d b = T.topRightCorner<3, 1>();
		Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
		A.topLeftCorner<3, 3>() = Q;
		A.topRightCorner<3, 1>() = b / s;

		Vision::DeviceParameters& pars = m_deviceParameters;
		Eigen::Matrix4d D = Pose::eulerToMat(Eigen::Vector3d(pars.reconOffsetX, pars.reconOffsetY, pars.reconOffsetZ) / s,
											 Eigen::Vector3d(pars.reconRotX, pars.reconRotY, pars.angleStart));
		D.topRightCorner<3, 1>() = D.topLeftCorner<3, 3>() * D.topRightCorner<3, 1>();
		const Eigen::Matrix4d moved = D * A;
		Eigen::Vector3d translation, angles;
		Pose::matToEuler(moved, translation, angles);
		const Eigen::Vector3d offset = moved.topLeftCorner<3, 3>().transpose() * translation;
		pars.reconOffsetX = offset.x();
		pars.reconOffsetY = offset.y();
		pars.reconOffsetZ = offset.z();
		pars.reconRotX = angles(0);
		pars.reconRotY = angles(1);
		pars.angleStart = angles(2);
		pars.sourcePatDistance /= s;
		pars.detOffsetX /= s;

		for (size_t i = 0; i < m_R.size(); ++i)
		{
			Vision::Matrix3x4d P;
			Vision::computeDeviceProjectionMatrices(int(i), pars, m_imageWidth, m_imageHeight, P);
			ProjectiveGeometry::decomposeProjectionMatrix(P, m_K, m_R[i], m_t[i], true);
		}

		if (m_verbosity >= 1)
		{
			// Measured against the observations as the run mirrored them, which the cameras were fitted to.
			sortPoints();
			const detail::PointMirroring mirroring{m_flipImagePointsX, m_flipImagePointsY, m_imageWidth, m_imageHeight};
			ObservationLists lists;
			VisibilityMatrix visibility;
			int count = 0;
			std::string error;
			if (detail::buildObservations(m_imagePoints, int(m_R.size()), int(m_X.size()), mirroring, lists, visibility,
										  count, error) != detail::ObservationFault::None)
			{
				LOG_ERROR(kConeBeamCalibrationRunCategory, "Reprojection error after the alignment not computed: " << error);
				return;
			}
			m_meanReprojectionError = ProjectiveGeometry::computeReprojectionError(m_K, m_R, m_t, m_X, lists, visibility);
			LOG_INFO(kConeBeamCalibrationRunCategory, "Optimized reprojection error (device parameters): " << m_meanReprojectionError);
			m_intermediateReprojectionErrors.push_back(m_meanReprojectionError);
		}
	}

	void ConeBeamCalibration::applyGeometry()
	{
		if (!m_coneBeamData || !m_coneBeamData->components().get<ConeBeamMetadata>())
			return;
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(*m_coneBeamData).geometry();
		const Image* current = m_coneBeamData->img(-1);
		if (current)
		{
			geometry.m_pars[ConeBeamGeometry::DetSizeX] = current->width() * m_pixelSize;
			geometry.m_pars[ConeBeamGeometry::DetSizeY] = current->height() * m_pixelSize;
		}
		geometry.m_useMatrices = true;
		// The stored matrices are the whole camera of each frame in the phantom's coordinates: an iso
		// transform left from the geometry the frames were acquired with would move every projection.
		geometry.setIsoMatrix(Eigen::Matrix4d::Identity());
		geometry.m_projMatrices.resize(m_R.size());
		geometry.m_modelViewMatrices.resize(m_R.size());
		for (size_t i = 0; i < m_R.size(); ++i)
		{
			const Image* frame = int(i) < m_coneBeamData->size() ? m_coneBeamData->img(int(i)) : current;
			const int width = frame ? frame->width() : m_imageWidth;
			const int height = frame ? frame->height() : m_imageHeight;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(
				m_K, m_R[i], m_t[i], width, height, 10.0, 10000.0, geometry.m_projMatrices[i],
				geometry.m_modelViewMatrices[i], false);
		}
	}
}
