/*
 * Fits a 14-parameter device model, and optionally the marker positions, to the observed marker
 * centres with Levenberg-Marquardt. optimizeDeviceParameters drives the run: it checks the
 * request, builds the observations, picks starting values, fits the placement alone, then fits
 * everything the mask leaves free, and finally stores the result. Both stages share the same
 * residual and Jacobian callbacks, which rebuild the model from the vector of unknowns. That
 * vector holds the free entries in mask-bit order, an order that deviceField, pack, unpack and the
 * six placement unknowns must all agree on.
 */
#include "ct/calibration/CalibrationObservations.h"
#include "ct/calibration/ConeBeamCalibration.h"

#include "host/core/Log.h"
#include "host/lib/LevenbergMarquardt.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>

#include <cmath>
#include <sstream>

namespace Ostrelan::CT
{
	// Everything the solver callbacks need besides the vector of unknowns. Values whose mask bit
	// is false are taken from deviceParameters and objectPoints, so those two act as the fixed
	// part of the model.
	struct ConeBeamCalibration::DeviceParametersOptimizationArguments
	{
		Vision::DeviceParameters deviceParameters;
		int imageWidth = 0;
		int imageHeight = 0;
		/// Frames × markers, 1 where the marker is observed in the frame.
		VisibilityMatrix visibility;
		/// Per frame the observed centres in ascending track order.
		ObservationLists imagePoints;
		std::vector<Eigen::Vector3d> objectPoints;
		/// 14 device-parameter bits, then three bits per marker.
		std::vector<bool> parameterMask;
	};

	namespace
	{
		const char* const kDeviceParameterFitCategory = ConeBeamCalibration::kCategory;
		// Marker bits start at this index, so changing the number of device parameters shifts
		// every marker bit in the masks callers pass in.
		constexpr int kDeviceParameterCount = 14;
		constexpr int kMaxIterations = 400;
		constexpr double kMinImprovement = 1e-6;
		constexpr double kMaxError = 1e-6;
		constexpr double kLambda = 0.01;
		// The same step serves every unknown, whether distance, angle or marker coordinate.
		constexpr double kDifferenceStep = 1e-4;

		// The device fields in mask-bit order. Bits 0 and 7 are distances: the model sees their absolute
		// value, so the optimiser may wander through negative values without flipping the geometry.
		double* deviceField(Vision::DeviceParameters& p, int bit)
		{
			switch (bit)
			{
				case 0: return &p.sourceDetDistance;
				case 1: return &p.angleTilt;
				case 2: return &p.angleRange;
				case 3: return &p.detOffsetX;
				case 4: return &p.detRotation;
				case 5: return &p.detShearX;
				case 6: return &p.detShearY;
				case 7: return &p.sourcePatDistance;
				// Bits 8 to 13 describe the placement. fitDevicePlacement frees exactly this range
				// and lists its six unknowns in this order, so the cases cannot be reordered on
				// their own.
				case 8: return &p.angleStart;
				case 9: return &p.reconOffsetX;
				case 10: return &p.reconOffsetY;
				case 11: return &p.reconOffsetZ;
				case 12: return &p.reconRotX;
				// Bit 13 and any value outside the range end up here, so callers must test against
				// kDeviceParameterCount first.
				default: return &p.reconRotY;
			}
		}

		bool isDistance(int bit) { return bit == 0 || bit == 7; }

		// Writes the free entries of x back into parameters and markers, in mask order.
		void unpack(const Eigen::VectorXd& x, const std::vector<bool>& mask, Vision::DeviceParameters& pars,
					std::vector<Eigen::Vector3d>& markers)
		{
			// v counts only the free entries, while bit runs over the whole mask; fixed entries
			// keep the value the caller passed in.
			Eigen::Index v = 0;
			for (size_t bit = 0; bit < mask.size(); ++bit)
			{
				if (!mask[bit])
					continue;
				const double value = x(v++);
				if (bit < size_t(kDeviceParameterCount))
					*deviceField(pars, int(bit)) = isDistance(int(bit)) ? std::abs(value) : value;
				else
				{
					// Three bits per marker follow the device bits. Bit 18 gives (18 - 14) / 3 = 1
					// and (18 - 14) % 3 = 1, which is the y coordinate of marker 1.
					const size_t k = (bit - kDeviceParameterCount) / 3, c = (bit - kDeviceParameterCount) % 3;
					markers[k](Eigen::Index(c)) = value;
				}
			}
		}

		// Inverse of unpack: it collects the free values in the same order and with the same
		// absolute value on the distances. The parameters come by value because deviceField needs
		// a modifiable object.
		Eigen::VectorXd pack(const std::vector<bool>& mask, Vision::DeviceParameters pars,
							 const std::vector<Eigen::Vector3d>& markers)
		{
			Eigen::VectorXd x(std::count(mask.begin(), mask.end(), true));
			Eigen::Index v = 0;
			for (size_t bit = 0; bit < mask.size(); ++bit)
			{
				if (!mask[bit])
					continue;
				if (bit < size_t(kDeviceParameterCount))
				{
					const double value = *deviceField(pars, int(bit));
					x(v++) = isDistance(int(bit)) ? std::abs(value) : value;
				}
				else
				{
					const size_t k = (bit - kDeviceParameterCount) / 3, c = (bit - kDeviceParameterCount) % 3;
					x(v++) = markers[k](Eigen::Index(c));
				}
			}
			return x;
		}

		// The cameras of the device model: per frame its pixel projection matrix decomposed, and the mean
		// intrinsic matrix of all frames.
		void computeCalibrationFromDeviceParameters(int frames, const Vision::DeviceParameters& pars, int width,
													int height, std::vector<Vision::Matrix3x4d>& P, Eigen::Matrix3d& K,
													std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t)
		{
			P.resize(size_t(frames));
			R.resize(size_t(frames));
			t.resize(size_t(frames));
			Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
			for (int i = 0; i < frames; ++i)
			{
				Vision::computeDeviceProjectionMatrices(i, pars, width, height, P[size_t(i)]);
				Eigen::Matrix3d Ki = Eigen::Matrix3d::Zero();
				ProjectiveGeometry::decomposeProjectionMatrix(P[size_t(i)], Ki, R[size_t(i)], t[size_t(i)], true);
				sum += Ki;
			}
			// Averaging gives one matrix for all frames, so errors computed from it can differ
			// from the solver's residuals, which use each frame's own projection matrix. With no
			// frames the identity avoids a division by zero.
			K = frames > 0 ? Eigen::Matrix3d(sum / frames) : Eigen::Matrix3d(Eigen::Matrix3d::Identity());
		}

		// Brings (reconRotX, reconRotY, angleStart) into the canonical range of the Euler conversion
		// without changing the rotation they describe.
		void normalizeDeviceAngles(Vision::DeviceParameters& pars)
		{
			// The angle order (reconRotX, reconRotY, angleStart) has to match the one in
			// moveCamerasIntoDevicePlacement, or the two would describe different rotations.
			const Eigen::Vector3d e =
				Pose::matToEuler(Pose::eulerToMat(Eigen::Vector3d(pars.reconRotX, pars.reconRotY, pars.angleStart)));
			pars.reconRotX = e(0);
			pars.reconRotY = e(1);
			pars.angleStart = e(2);
		}

		void logParameters(const Vision::DeviceParameters& p)
		{
			LOG_DEBUG(kDeviceParameterFitCategory, "SrcPatDist " << p.sourcePatDistance);
			LOG_DEBUG(kDeviceParameterFitCategory, "SrcDetDist " << p.sourceDetDistance);
			LOG_DEBUG(kDeviceParameterFitCategory, "Tilt " << p.angleTilt);
			LOG_DEBUG(kDeviceParameterFitCategory, "AngleRange " << p.angleRange);
			LOG_DEBUG(kDeviceParameterFitCategory, "DetOffsetX " << p.detOffsetX);
			LOG_DEBUG(kDeviceParameterFitCategory, "DetRotation " << p.detRotation);
			LOG_DEBUG(kDeviceParameterFitCategory, "DetShearX " << p.detShearX);
			LOG_DEBUG(kDeviceParameterFitCategory, "DetShearY " << p.detShearY);
			LOG_DEBUG(kDeviceParameterFitCategory, "AngleStart " << p.angleStart);
			LOG_DEBUG(kDeviceParameterFitCategory, "ReconOffsetX " << p.reconOffsetX);
			LOG_DEBUG(kDeviceParameterFitCategory, "ReconOffsetY " << p.reconOffsetY);
			LOG_DEBUG(kDeviceParameterFitCategory, "ReconOffsetZ " << p.reconOffsetZ);
			LOG_DEBUG(kDeviceParameterFitCategory, "ReconRotX " << p.reconRotX);
			LOG_DEBUG(kDeviceParameterFitCategory, "ReconRotY " << p.reconRotY);
		}
	}

	// Residual callback of the solver: predicted minus observed pixel position, x then y for each
	// observation, frame by frame and in ascending marker order within a frame. The vector must
	// arrive with room for two entries per observation.
	void ConeBeamCalibration::computeDeviceParametersEps(const Eigen::VectorXd& x,
														 const DeviceParametersOptimizationArguments& args,
														 Eigen::VectorXd& residuals)
	{
		// Working on copies leaves args unchanged, so every evaluation starts from the same fixed
		// values. The finite differences rely on that.
		Vision::DeviceParameters pars = args.deviceParameters;
		std::vector<Eigen::Vector3d> markers = args.objectPoints;
		unpack(x, args.parameterMask, pars, markers);

		Eigen::Index r = 0;
		const int frames = std::min<int>(pars.numFrames, int(args.visibility.rows()));
		for (int j = 0; j < frames; ++j)
		{
			Vision::Matrix3x4d P;
			Vision::computeDeviceProjectionMatrices(j, pars, args.imageWidth, args.imageHeight, P);
			size_t m = 0;
			const auto& observed = args.imagePoints[size_t(j)];
			// e runs over the markers and m over the observations of the frame. If markers 0, 2
			// and 5 are visible, they pair with observed[0], observed[1] and observed[2].
			for (Eigen::Index e = 0; e < args.visibility.cols() && m < observed.size(); ++e)
			{
				if (args.visibility(j, e) == 0)
					continue;
				const Eigen::Vector3d p = P * markers[size_t(e)].homogeneous();
				residuals(r++) = p.x() / p.z() - observed[m].x();
				residuals(r++) = p.y() / p.z() - observed[m].y();
				++m;
			}
		}
	}

	// Jacobian callback by central differences. Each free unknown costs two full residual
	// evaluations, so 14 device parameters and 24 free markers mean 86 columns and 172
	// evaluations. The matrix must already have its final size.
	void ConeBeamCalibration::computeDeviceParametersJ(const Eigen::VectorXd& x,
													   const DeviceParametersOptimizationArguments& args,
													   Eigen::MatrixXd& jacobian)
	{
		Eigen::VectorXd plus(jacobian.rows()), minus(jacobian.rows());
		for (Eigen::Index i = 0; i < x.size(); ++i)
		{
			Eigen::VectorXd xp = x;
			xp(i) += kDifferenceStep;
			Eigen::VectorXd xm = xp;
			// xm starts as x plus one step, so taking away two steps puts it one step below x.
			xm(i) -= 2.0 * kDifferenceStep;
			computeDeviceParametersEps(xp, args, plus);
			computeDeviceParametersEps(xm, args, minus);
			jacobian.col(i) = (plus - minus) / (2.0 * kDifferenceStep);
		}
	}

	bool ConeBeamCalibration::checkDeviceFitRequest(const std::vector<bool>& mask, bool initFromMatrices) const
	{
		const int L = int(m_X.size());
		const int n = int(m_R.size());
		// 24 markers, for example, need 14 + 3 · 24 = 86 bits. unpack indexes the markers from the
		// bit number, so a longer mask would run past the end of the list.
		if (mask.size() != size_t(kDeviceParameterCount + 3 * L))
		{
			LOG_ERROR(kDeviceParameterFitCategory, "Invalid paramMask");
			return false;
		}
		// Stored parameters are only a usable start when they describe as many frames as there are
		// cameras. A start from the matrices does not use them.
		if (!initFromMatrices && m_deviceParameters.numFrames != n)
		{
			LOG_ERROR(kDeviceParameterFitCategory, "Device parameters of " << m_deviceParameters.numFrames << " frames do not fit a calibration of "
														 << n << " frames");
			return false;
		}
		return true;
	}

	bool ConeBeamCalibration::startingDeviceParameters(const std::vector<bool>& mask, bool initFromMatrices,
													   Vision::DeviceParameters& pars)
	{
		// The stored parameters are taken over whole, including their placement, and the resets
		// further down do not apply to them.
		if (!initFromMatrices)
		{
			pars = m_deviceParameters;
			return true;
		}
		const int n = int(m_R.size());
		std::vector<Vision::Matrix3x4d> P(static_cast<size_t>(n));
		for (int i = 0; i < n; ++i)
		{
			// Composes K·[R | t] for each frame, the form from which the extraction recovers the
			// circular trajectory.
			P[size_t(i)].leftCols<3>() = m_K * m_R[size_t(i)];
			P[size_t(i)].col(3) = m_K * m_t[size_t(i)];
		}
		// The binding refers to the member itself, so the extraction writes its circle estimate
		// there, and that estimate stays even if a later stage fails.
		auto& [centre, radius, rotation] = m_initialCircleEstimate;
		if (!Vision::extractDeviceParametersFromProjectionMatrices(P, m_imageWidth, m_imageHeight, m_pixelSize, pars, &centre,
																   &radius, &rotation))
		{
			LOG_ERROR(kDeviceParameterFitCategory, "Device parameter fit: no circular trajectory fits the calibrated cameras");
			return false;
		}
		pars.reconSize = 180.0;
		// In a start from the matrices, a detector offset or rotation that is not free is held at
		// zero, not at the extracted value. The distances, tilt, angle range and shears keep what
		// was extracted.
		if (!mask[3])
			pars.detOffsetX = 0.0;
		if (!mask[4])
			pars.detRotation = 0.0;
		// The placement starts at zero and is left for the rigid stage to find.
		pars.angleStart = 0.0;
		pars.reconOffsetX = pars.reconOffsetY = pars.reconOffsetZ = 0.0;
		pars.reconRotX = pars.reconRotY = 0.0;
		return true;
	}

	// Compares the model's cameras with the observations at the current m_X, so m_X has to match
	// the parameters passed in. With updateMatrices set, the references below bind to m_K, m_R and
	// m_t, and computing the error overwrites the calibration.
	double ConeBeamCalibration::deviceReprojectionError(const Vision::DeviceParameters& pars,
														const DeviceParametersOptimizationArguments& args, bool updateMatrices)
	{
		std::vector<Vision::Matrix3x4d> P;
		Eigen::Matrix3d Kl;
		std::vector<Eigen::Matrix3d> Rl;
		std::vector<Eigen::Vector3d> tl;
		Eigen::Matrix3d& K = updateMatrices ? m_K : Kl;
		std::vector<Eigen::Matrix3d>& R = updateMatrices ? m_R : Rl;
		std::vector<Eigen::Vector3d>& t = updateMatrices ? m_t : tl;
		computeCalibrationFromDeviceParameters(int(m_R.size()), pars, m_imageWidth, m_imageHeight, P, K, R, t);
		return ProjectiveGeometry::computeReprojectionError(K, R, t, m_X, args.imagePoints, args.visibility);
	}

	// Fits the six placement values with the markers and the other device parameters held still,
	// which brings the model near the observations before the full stage. On failure pars is left
	// unchanged.
	bool ConeBeamCalibration::fitDevicePlacement(const DeviceParametersOptimizationArguments& args, int observations,
												 Vision::DeviceParameters& pars)
	{
		DeviceParametersOptimizationArguments rigid = args;
		rigid.parameterMask.assign(args.parameterMask.size(), false);
		// The caller's mask is not consulted here: a placement bit cleared there holds the value
		// only during the full stage.
		for (int bit = 8; bit < kDeviceParameterCount; ++bit)
			rigid.parameterMask[size_t(bit)] = true;
		Eigen::VectorXd x(6);
		// The order must follow mask bits 8 to 13, since unpack reads the vector that way.
		x << pars.angleStart, pars.reconOffsetX, pars.reconOffsetY, pars.reconOffsetZ, pars.reconRotX, pars.reconRotY;
		LevenbergMarquardt lm;
		lm.init(6, 2 * observations);
		const int result = lm.optimize(x, rigid, computeDeviceParametersEps, computeDeviceParametersJ, kMaxIterations,
									   kMinImprovement, kMaxError, nullptr, kLambda);
		if (result < 0)
			return false;
		// Reaching the iteration limit still counts as success, and the values found so far are
		// used.
		if (result == LevenbergMarquardt::MaxIterations && m_verbosity > 0)
			LOG_INFO(kDeviceParameterFitCategory, "Maximum number of iterations reached");
		pars.angleStart = x(0);
		pars.reconOffsetX = x(1);
		pars.reconOffsetY = x(2);
		pars.reconOffsetZ = x(3);
		pars.reconRotX = x(4);
		pars.reconRotY = x(5);
		normalizeDeviceAngles(pars);
		const double e1 = deviceReprojectionError(pars, args, false);
		if (m_verbosity > 0)
			LOG_INFO(kDeviceParameterFitCategory, "Device parameters reprojection error after rigid alignment" << e1);
		m_intermediateReprojectionErrors.push_back(e1);
		return true;
	}

	// The residuals take fixed values from args while the result is written into pars and X, so
	// both must start out equal to args.deviceParameters and args.objectPoints. On failure neither
	// is modified.
	bool ConeBeamCalibration::fitAllDeviceParameters(const DeviceParametersOptimizationArguments& args, int observations,
													 Vision::DeviceParameters& pars, std::vector<Eigen::Vector3d>& X)
	{
		const int F = int(std::count(args.parameterMask.begin(), args.parameterMask.end(), true));
		Eigen::VectorXd x = pack(args.parameterMask, pars, X);
		LevenbergMarquardt lm;
		// Every observation gives two equations, so 50 frames with 24 visible markers give 2400
		// residuals for F unknowns.
		lm.init(F, 2 * observations);
		const int result = lm.optimize(x, args, computeDeviceParametersEps, computeDeviceParametersJ, kMaxIterations,
									   kMinImprovement, kMaxError, nullptr, kLambda);
		if (result < 0)
			return false;
		if (result == LevenbergMarquardt::MaxIterations && m_verbosity > 0)
			LOG_INFO(kDeviceParameterFitCategory, "Maximum number of iterations reached");
		unpack(x, args.parameterMask, pars, X);
		normalizeDeviceAngles(pars);
		return true;
	}

	void ConeBeamCalibration::moveCamerasIntoDevicePlacement(Vision::DeviceParameters& pars)
	{
		// Move cameras and markers by the iso transform of the model, so that the transform becomes the
		// identity and every projection K·[R | t]·X stays as it was.
		Eigen::Matrix4d T = Pose::eulerToMat(Eigen::Vector3d(pars.reconOffsetX, pars.reconOffsetY, pars.reconOffsetZ),
											 Eigen::Vector3d(pars.reconRotX, pars.reconRotY, pars.angleStart));
		const Eigen::Matrix3d RT = T.topLeftCorner<3, 3>();
		// The model's offset o acts before the rotation: a marker moves to RT·(X + o) = RT·X +
		// RT·o. With a quarter turn about z and o = (10, 0, 0), the origin moves to (0, 10, 0).
		const Eigen::Vector3d tT = RT * T.topRightCorner<3, 1>();
		T.topRightCorner<3, 1>() = tT;
		const Eigen::Matrix4d inverse = T.inverse();
		for (size_t i = 0; i < m_R.size(); ++i)
		{
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.topLeftCorner<3, 3>() = m_R[i];
			pose.topRightCorner<3, 1>() = m_t[i];
			// The markers are multiplied by T and the poses by its inverse, so the two cancel in
			// every projection. Changing only one of them would break the calibration.
			const Eigen::Matrix4d moved = pose * inverse;
			m_R[i] = moved.topLeftCorner<3, 3>();
			m_t[i] = moved.topRightCorner<3, 1>();
		}
		for (Eigen::Vector3d& marker : m_X)
			marker = RT * marker + tT;
		// The placement now sits in the cameras and markers; keeping it in the parameters as well
		// would count it twice.
		pars.angleStart = 0.0;
		pars.reconOffsetX = pars.reconOffsetY = pars.reconOffsetZ = 0.0;
		pars.reconRotX = pars.reconRotY = 0.0;
	}

	// Runs the whole fit and returns false when the request, the observations, the starting values
	// or either solver stage fails. updateMatrices decides whether the model's cameras replace
	// m_K, m_R and m_t.
	bool ConeBeamCalibration::optimizeDeviceParameters(const std::vector<bool>& mask, bool initFromMatrices,
													   bool updateMatrices)
	{
		if (!checkDeviceFitRequest(mask, initFromMatrices))
			return false;
		DeviceParametersOptimizationArguments args;
		args.imageWidth = m_imageWidth;
		args.imageHeight = m_imageHeight;
		args.parameterMask = mask;
		args.objectPoints = m_X;

		// The observations as the run mirrored them, so that they agree with the cameras it estimated.
		sortPoints();
		const detail::PointMirroring mirroring{m_flipImagePointsX, m_flipImagePointsY, m_imageWidth, m_imageHeight};
		// J is filled with the number of observations and sets the residual count of both stages.
		int J = 0;
		std::string error;
		const detail::ObservationFault fault = detail::buildObservations(m_imagePoints, int(m_R.size()), int(m_X.size()), mirroring,
																		 args.imagePoints, args.visibility, J, error);
		if (fault != detail::ObservationFault::None)
		{
			if (fault == detail::ObservationFault::UnknownTrack && m_verbosity >= 0)
				LOG_INFO(kDeviceParameterFitCategory, "Number of tracks and object points do not match");
			LOG_ERROR(kDeviceParameterFitCategory, "Device parameter fit: " << error);
			return false;
		}

		// pars refers into args, so what the rigid stage writes to it is also what the full
		// stage's residuals see as fixed values.
		Vision::DeviceParameters& pars = args.deviceParameters;
		if (!startingDeviceParameters(mask, initFromMatrices, pars))
			return false;
		// A positive fixed distance wins over both the starting value and the caller's mask. It
		// has to be applied after the start is chosen, which would otherwise overwrite it.
		if (m_deviceParametersFixedSourcePatientDistance > 0.0)
		{
			pars.sourcePatDistance = m_deviceParametersFixedSourcePatientDistance;
			args.parameterMask[7] = false;
		}
		if (m_verbosity > 0)
		{
			LOG_DEBUG(kDeviceParameterFitCategory, "Before new matrix computation");
			logParameters(pars);
		}
		const double e0 = deviceReprojectionError(pars, args, false);
		if (m_verbosity > 0)
			LOG_INFO(kDeviceParameterFitCategory, "Device parameters initial reprojection error:" << e0);
		// A complete run appends three errors: initial, after the rigid stage and final. A run
		// that stops in between leaves the ones already appended.
		m_intermediateReprojectionErrors.push_back(e0);

		// Rigid stage: only the iso transform and the start angle move.
		if (!fitDevicePlacement(args, J, pars))
			return false;
		if (m_verbosity > 1)
		{
			LOG_DEBUG(kDeviceParameterFitCategory, "Before optimizing all parameters");
			logParameters(pars);
		}
		// Full stage: every free parameter and marker coordinate.
		std::vector<Eigen::Vector3d> X = m_X;
		if (!fitAllDeviceParameters(args, J, pars, X))
			return false;
		if (m_verbosity > 1)
		{
			LOG_DEBUG(kDeviceParameterFitCategory, "After optimizing all parameters");
			logParameters(pars);
			LOG_DEBUG(kDeviceParameterFitCategory, "detSizeX (fixed) " << pars.detSizeX);
			LOG_DEBUG(kDeviceParameterFitCategory, "detSizeY (fixed) " << pars.detSizeY);
		}

		// Nothing of the calibration changes before both stages succeeded.
		m_X = X;
		// m_X has to be assigned first, because this error is computed with the member and not
		// with the local copy.
		const double eF = deviceReprojectionError(pars, args, updateMatrices);
		if (m_verbosity > 0)
			LOG_INFO(kDeviceParameterFitCategory, "Device parameters final reprojection error" << eF);
		m_intermediateReprojectionErrors.push_back(eF);
		// Follows the error computation because it resets the placement in pars; the parameters
		// stored afterwards then have zero placement.
		if (m_alignMatricesToDeviceParameters)
			moveCamerasIntoDevicePlacement(pars);
		m_deviceParameters = pars;
		return true;
	}
}
