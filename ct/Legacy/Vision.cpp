/*
 * Models a circular C-arm run in both directions, from a record of distances, angles and shears to
 * per-frame matrices and back, and adds the image and point helpers used for marker calibration.
 * Forward, the OpenGL pair of a frame is built first and then converted to a pixel matrix.
 * Backward, OpenGL pairs are converted the same way, a circle is fitted to the source positions,
 * and a second pass in that circle's frame averages the parameters. For edges, the gradient
 * magnitude and angle have to be computed before the sub-pixel step, which refines and thins them.
 * The functions share no state; results go through reference or pointer arguments.
 */
#include "ct/Legacy/Vision.h"

#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/lib/ConnectivityAnalysis.h"
#include "host/lib/Geometry.h"
#include "host/lib/MemImage.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace Ostrelan
{
	namespace
	{
		const char* const kCategory = "CT.Vision";

		// Azimuth in degrees in [0, 360).
		double azimuth(const Eigen::Vector3d& c)
		{
			// atan2 yields −180 to 180 and fmod keeps the sign, so negative angles are lifted by
			// one turn: (0, −1) gives −90 and then 270.
			double a = std::fmod(Pose::degrees(std::atan2(c.y(), c.x())), 360.0);
			return a < 0.0 ? a + 360.0 : a;
		}

		// Samples outside the image take the value of the nearest border pixel. At x = w − 1 both
		// columns coincide and the fraction is 0, so no read passes the last column; rows work
		// alike.
		double bilinear(const TypedImage<float>& image, double x, double y)
		{
			const int w = image.width(), h = image.height();
			x = std::clamp(x, 0.0, double(w - 1));
			y = std::clamp(y, 0.0, double(h - 1));
			const int x0 = std::min(int(std::floor(x)), w - 1), y0 = std::min(int(std::floor(y)), h - 1);
			const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
			const double fx = x - x0, fy = y - y0;
			const double top = (1.0 - fx) * image.at(x0, y0) + fx * image.at(x1, y0);
			const double bottom = (1.0 - fx) * image.at(x0, y1) + fx * image.at(x1, y1);
			return (1.0 - fy) * top + fy * bottom;
		}
	}

	// ---- Device parameters ----

	void Vision::computeDeviceOpenGLMatrices(int frame, const DeviceParameters& pars, Eigen::Matrix4d& projection,
											 Eigen::Matrix4d& modelView)
	{
		const double sdd = pars.sourceDetDistance, spd = pars.sourcePatDistance;
		// A reconstruction size of 0 means unset and is replaced by a quarter of the
		// source-detector distance. The size only places the near and far planes.
		const double cube = pars.reconSize == 0.0 ? sdd * 0.25 : pars.reconSize;
		// Near and far enclose the sphere around the cube, whose radius is half the space
		// diagonal. With a source distance of 800 and a cube of 300 the radius is 259.8, so n =
		// 540.2 and f = 1059.8. The source has to lie outside that sphere for n to be positive.
		const double n = spd - std::sqrt(3.0) / 2.0 * cube;
		const double f = spd + std::sqrt(3.0) / 2.0 * cube;
		const double tilt = std::tan(Pose::radians(pars.angleTilt));
		// The tilt is expressed as a vertical shift of the detector window instead of a rotation
		// of the detector, so it adds to the vertical shear.
		const double vc = tilt * sdd + pars.detShearY;
		// The detector edges are scaled from the detector distance to the near plane. The factor n
		// cancels in the x and y rows of the projection: 2n / (right − left) equals 2 · sdd /
		// detSizeX.
		const double left = (pars.detShearX - pars.detSizeX / 2.0) * n / sdd;
		const double right = (pars.detShearX + pars.detSizeX / 2.0) * n / sdd;
		const double bottom = (vc - pars.detSizeY / 2.0) * n / sdd;
		const double top = (vc + pars.detSizeY / 2.0) * n / sdd;

		projection.setZero();
		projection(0, 0) = 2.0 * n / (right - left);
		projection(0, 2) = (right + left) / (right - left);
		projection(1, 1) = 2.0 * n / (top - bottom);
		projection(1, 2) = (top + bottom) / (top - bottom);
		projection(2, 2) = -(f + n) / (f - n);
		projection(2, 3) = -2.0 * f * n / (f - n);
		projection(3, 2) = -1.0;

		// Dividing by numFrames − 1 puts the last frame exactly at the end of the range: 101
		// frames over 200° are 2° apart. A single frame stays at angle 0 and avoids a division by
		// zero.
		const double frameAngle = pars.numFrames > 1 ? frame * pars.angleRange / (pars.numFrames - 1) : 0.0;
		const Eigen::Matrix4d E = Pose::eulerToMat(Eigen::Vector3d(pars.reconOffsetX, pars.reconOffsetY, pars.reconOffsetZ),
												   Eigen::Vector3d(pars.reconRotX, pars.reconRotY, pars.angleStart));
		// The volume is translated by its offset first and rotated afterwards: [R | R·t].
		Eigen::Matrix4d placement = E;
		placement.block<3, 1>(0, 3) = E.block<3, 3>(0, 0) * E.block<3, 1>(0, 3);

		const Eigen::Vector3d z(0.0, 0.0, 1.0);
		// Read from right to left: place the volume, turn it by the frame angle, stand the
		// rotation axis z upright in the eye's y direction, shift, roll about the viewing axis,
		// and move it in front of the source. The lift tilt · spd balances the window shift tilt ·
		// sdd: at 5°, 800 and 1200 mm, a lift of about 70 mm projects to about 105 mm, so without
		// shear, offset or roll the rotation centre stays in the image centre.
		modelView = Pose::translation(0.0, 0.0, -spd) * Pose::rotation(z, Pose::radians(pars.detRotation)) *
					Pose::translation(pars.detOffsetX, tilt * spd, 0.0) * Pose::rotation(Eigen::Vector3d(-1.0, 0.0, 0.0), std::numbers::pi / 2.0) *
					Pose::rotation(z, std::numbers::pi) * Pose::rotation(z, Pose::radians(frameAngle)) * placement;
	}

	void Vision::computeDeviceProjectionMatrices(int frame, const DeviceParameters& pars, int width, int height,
												 Matrix3x4d& projection)
	{
		Eigen::Matrix4d P, MV;
		computeDeviceOpenGLMatrices(frame, pars, P, MV);
		ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(P * MV, width, height, projection);
	}

	bool Vision::extractDeviceParametersFromOpenGLMatrices(const std::vector<Eigen::Matrix4d>& projections,
														   const std::vector<Eigen::Matrix4d>& modelViews, int width,
														   int height, double pixelSize, DeviceParameters& pars,
														   Eigen::Vector3d* isoCenter, double* radius,
														   Eigen::Matrix3d* rotation)
	{
		// Checked first because the loop below indexes both lists by the length of one.
		if (projections.size() != modelViews.size())
		{
			LOG_ERROR(kCategory, "Cannot estimate device parameters: " << projections.size() << " projection and "
																	   << modelViews.size() << " model-view matrices.");
			return false;
		}
		std::vector<Matrix3x4d> matrices(modelViews.size());
		for (size_t i = 0; i < modelViews.size(); ++i)
			ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(projections[i] * modelViews[i], width,
																			  height, matrices[i]);
		return extractDeviceParametersFromProjectionMatrices(matrices, width, height, pixelSize, pars, isoCenter, radius,
															 rotation);
	}

	bool Vision::extractDeviceParametersFromProjectionMatrices(const std::vector<Matrix3x4d>& matrices, int width,
															   int height, double pixelSize, DeviceParameters& pars,
															   Eigen::Vector3d* isoCenter, double* radius,
															   Eigen::Matrix3d* rotation)
	{
		const size_t N = matrices.size();
		// Fewer than three source positions do not determine a circle.
		if (N < 3)
		{
			LOG_ERROR(kCategory, "Cannot estimate device parameters from " << N
																		  << " projection matrices: at least 3 are needed.");
			return false;
		}
		// The negated comparison also refuses a NaN pixel size, which a plain test for zero or
		// less would let through.
		if (width <= 0 || height <= 0 || !(pixelSize > 0.0) || !std::isfinite(pixelSize))
		{
			LOG_ERROR(kCategory, "Cannot estimate device parameters for an image of " << width << " x " << height
																					 << " pixels of size " << pixelSize << ".");
			return false;
		}

		// First pass: source positions and the mean principal point.
		std::vector<Eigen::Vector3d> sources(N);
		std::vector<Eigen::Matrix3d> rotations(N);
		double uSum = 0.0, vSum = 0.0;
		for (size_t i = 0; i < N; ++i)
		{
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			if (!ProjectiveGeometry::decomposeProjectionMatrix(matrices[i], K, R, t, true))
			{
				LOG_ERROR(kCategory, "Cannot estimate device parameters: projection matrix " << i << " cannot be decomposed.");
				return false;
			}
			// The source is the point that the pose maps to the camera origin, the solution of R·x
			// + t = 0.
			sources[i] = -R.transpose() * t;
			rotations[i] = R;
			const Eigen::Vector3d m1 = matrices[i].block<1, 3>(0, 0).transpose();
			const Eigen::Vector3d m2 = matrices[i].block<1, 3>(1, 0).transpose();
			const Eigen::Vector3d m3 = matrices[i].block<1, 3>(2, 0).transpose();
			// The principal point is read from the matrix rows; dividing by the squared norm of
			// the third makes it independent of the matrix scale. The added 0.5 matches it to the
			// width / 2 used below: in an image 512 wide, 255.5 becomes 256, which is no shear.
			uSum += m1.dot(m3) / m3.squaredNorm() + 0.5;
			vSum += m2.dot(m3) / m3.squaredNorm() + 0.5;
		}
		const double uMean = uSum / double(N), vMean = vSum / double(N);

		Eigen::Vector3d C;
		double r = 0.0;
		Eigen::Matrix3d Q;
		if (Geometry::fitCircle3D(sources, C, r, Q, nullptr, false) != 0)
		{
			LOG_ERROR(kCategory, "Cannot estimate device parameters: the source positions do not lie on a circle.");
			return false;
		}

		// Turn the circle frame over when most detectors' row direction points against its normal.
		size_t against = 0;
		// A fitted circle leaves the sign of its normal open, so the frames vote on it. A tie
		// keeps the fitted frame: with 4 frames, 3 must be against to turn it.
		for (size_t i = 0; i < N; ++i)
			if (rotations[i].row(1).dot(Q.row(2)) < 0.0)
				++against;
		if (against > N / 2)
		{
			// Negating two rows together keeps the determinant, so Q does not become a reflection.
			// It also reverses the sense in which azimuths are counted, and with it the sign of
			// the angle range.
			Q.row(1) *= -1.0;
			Q.row(2) *= -1.0;
		}

		// Second pass in the circle's frame.
		Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
		// T maps a point x to Q·(x − C): the circle's centre becomes the origin and its normal the
		// z axis. Multiplying the matrices by the inverse of T leaves the projected pixels
		// unchanged.
		T.block<3, 3>(0, 0) = Q;
		T.block<3, 1>(0, 3) = -Q * C;
		const Eigen::Matrix4d Tinv = T.inverse();
		std::vector<Matrix3x4d> local(N);
		std::vector<Eigen::Vector3d> localSources(N);
		Eigen::Matrix3d Ksum = Eigen::Matrix3d::Zero();
		double depthSum = 0.0;
		for (size_t i = 0; i < N; ++i)
		{
			local[i] = matrices[i] * Tinv;
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			if (!ProjectiveGeometry::decomposeProjectionMatrix(local[i], K, R, t, true))
			{
				LOG_ERROR(kCategory, "Cannot estimate device parameters: projection matrix " << i << " cannot be decomposed.");
				return false;
			}
			localSources[i] = -R.transpose() * t;
			Ksum += K;
			// The translation is the circle centre seen from the camera, so its z is the distance
			// from source to centre along the principal ray.
			depthSum += t.z();
		}
		const Eigen::Matrix3d Kmean = Ksum / double(N);

		double range = 0.0;
		for (size_t i = 1; i < N; ++i)
		{
			// Steps are wrapped to the shorter way round, so crossing 0° does no harm: from 350 to
			// 10 the raw step of −340 becomes +20. The frames must be in acquisition order and
			// less than 180° apart. The sum keeps its sign and may exceed a full turn.
			double step = azimuth(localSources[i]) - azimuth(localSources[i - 1]);
			if (step > 180.0)
				step -= 360.0;
			else if (step < -180.0)
				step += 360.0;
			range += step;
		}

		double offsetSum = 0.0, rotationSum = 0.0;
		for (size_t i = 0; i < N; ++i)
		{
			const Eigen::Matrix3d M = local[i].leftCols<3>();
			// The determinant changes sign together with the matrix, so the product points the
			// same way whichever overall sign the matrix has.
			const Eigen::Vector3d axis = M.determinant() * M.row(2).transpose();
			// This is the direction in space that changes only the vertical pixel coordinate, the
			// detector's column direction.
			const Eigen::Vector3d column = M.inverse() * Eigen::Vector3d(0.0, 1.0, 0.0);
			// The offset lies across the rotation axis (the circle's normal, z here), not along the
			// detector's possibly rotated rows: only the column direction's component along the axis
			// counts, so that a detector rotation does not shrink the offset by its cosine.
			Eigen::Vector3d w = axis.cross(Eigen::Vector3d(0.0, 0.0, column.z()));
			if (w.norm() > 0.0)
				w.normalize();
			// As w is perpendicular to both the principal ray and the z axis, this is the signed
			// distance between those two lines. A cross product of zero length stays zero and adds
			// nothing to the sum, though the frame still counts in the mean.
			offsetSum += w.dot(localSources[i]);

			Eigen::Vector3d y = column;
			if (y.norm() > 0.0)
				y.normalize();
			// A column direction and its opposite describe the same detector line, so it is folded
			// upwards, which limits theta to 0 to 90°.
			if (y.z() < 0.0)
				y = -y;
			const double theta = std::atan2(std::sqrt(y.x() * y.x() + y.y() * y.y()), y.z());
			Eigen::Vector3d a = axis;
			if (a.norm() > 0.0)
				a.normalize();
			// The sign is the one whose rotation of the axis about the principal ray matches the column
			// direction better; a fixed threshold cannot tell the two apart for angles of a few degrees.
			const Eigen::Vector3d plus = Eigen::AngleAxisd(theta, a) * Eigen::Vector3d(0.0, 0.0, 1.0);
			const Eigen::Vector3d minus = Eigen::AngleAxisd(-theta, a) * Eigen::Vector3d(0.0, 0.0, 1.0);
			rotationSum += std::abs(y.dot(plus)) >= std::abs(y.dot(minus)) ? Pose::degrees(theta) : -Pose::degrees(theta);
		}

		// Outputs are written only from here on, after the last step that can fail, so a refusal
		// leaves the caller's values untouched. Keep any new check above this line.
		if (isoCenter)
			*isoCenter = C;
		if (radius)
			*radius = r;
		if (rotation)
			*rotation = Q;
		pars.numFrames = int(N);
		pars.detSizeX = width * pixelSize;
		pars.detSizeY = height * pixelSize;
		pars.reconSize = 0.0;
		pars.sourcePatDistance = depthSum / double(N);
		pars.angleRange = range;
		// The focal length in pixels times the pixel size is the source-detector distance.
		pars.sourceDetDistance = Kmean(0, 0) * pixelSize;
		// The window moves opposite to the principal point horizontally: a mean of 266 in 512
		// pixels of 0.3 mm gives −(266 − 256) · 0.3 = −3 mm. The vertical sign differs because
		// pixel rows count downwards while the detector's y points up.
		pars.detShearX = -(uMean - width / 2.0) * pixelSize;
		pars.detShearY = (vMean - height / 2.0) * pixelSize;
		pars.angleTilt = 0.0;
		pars.detOffsetX = offsetSum / double(N);
		pars.detRotation = rotationSum / double(N);
		return true;
	}

	// ---- Image utilities ----

	void Vision::computeGradientMagnitude(const MemImage* input, TypedImage<float>* magnitude, bool normalise,
										  TypedImage<float>* angle)
	{
		if (!input || !magnitude || magnitude->dimensions() != input->dimensions() ||
			magnitude->channels() != input->channels())
			return;
		if (angle && (angle->width() != input->width() || angle->height() != input->height()))
			return;
		const int w = input->width(), h = input->height();
		const size_t plane = size_t(w) * size_t(h);
		// The loops below skip the border, which therefore keeps this zero. The clearing happens
		// before the input is read, so magnitude must be a different image from the input.
		std::fill(magnitude->pointer(), magnitude->pointer() + plane, 0.0f);
		if (angle)
			std::fill(angle->pointer(), angle->pointer() + std::min(plane, angle->size()), 0.0f);

		// Columns x−1, x, x+1 (outer index) by rows y−1, y, y+1 (inner index); the vertical gradient uses
		// the same weights with the roles of rows and columns exchanged.
		static const float kernel[9] = {-0.25f, -0.5f, -0.25f, 0.0f, 0.0f, 0.0f, 0.25f, 0.5f, 0.25f};
		// The weights are not scaled to a unit slope: a ramp rising by 1 per pixel gives a
		// gradient of 2. Rows can run in parallel because each pixel writes only its own results
		// and reads only the input.
		auto gradient = [&](auto value) {
#pragma omp parallel for schedule(static)
			for (int y = 1; y < h - 1; ++y)
				for (int x = 1; x < w - 1; ++x)
				{
					float gx = 0.0f, gy = 0.0f;
					for (int a = 0; a < 3; ++a)
						for (int b = 0; b < 3; ++b)
						{
							gx += kernel[3 * a + b] * value(x + a - 1, y + b - 1);
							gy += kernel[3 * a + b] * value(x + b - 1, y + a - 1);
						}
					magnitude->at(x, y) = std::sqrt(gx * gx + gy * gy);
					if (angle)
						angle->at(x, y) = std::atan2(gy, gx);
				}
		};
		// Single-channel float input (the marker extraction's) is read directly; every other type through
		// the generic accessors. Both give the same float values.
		if (const auto* floats = input->channels() == 1 ? dynamic_cast<const TypedImage<float>*>(input) : nullptr)
		{
			const float* p = floats->pointer();
			gradient([p, w](int x, int y) { return p[size_t(y) * size_t(w) + size_t(x)]; });
		}
		else
			gradient([input](int x, int y) { return float(input->valueDouble(input->index(x, y))); });

		// Without interior pixels there is no range to scale by; lo and hi would keep their start
		// values.
		if (!normalise || w <= 2 || h <= 2)
			return;
		float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
		for (int y = 1; y < h - 1; ++y)
			for (int x = 1; x < w - 1; ++x)
			{
				lo = std::min(lo, magnitude->at(x, y));
				hi = std::max(hi, magnitude->at(x, y));
			}
		const float span = hi - lo;
		for (int y = 1; y < h - 1; ++y)
			for (int x = 1; x < w - 1; ++x)
				magnitude->at(x, y) = span > 0.0f ? (magnitude->at(x, y) - lo) / span : 0.0f;
	}

	void Vision::computeSubpixelEdgeLocation(TypedImage<float>* magnitude, const TypedImage<float>* angle,
											 TypedImage<float>* output)
	{
		if (!magnitude || !angle || !output)
			return;
		const int w = magnitude->width(), h = magnitude->height();
		if (angle->width() != w || angle->height() != h || output->width() != w || output->height() != h ||
			output->channels() != 2)
			return;
		output->fill(-1.0f);
		// With a margin of two pixels, samples 1.2 away and their bilinear neighbours stay inside
		// the image. The ring just inside the border is not visited, so it keeps its magnitude
		// while its output stays −1.
		for (int y = 2; y <= h - 3; ++y)
			for (int x = 2; x <= w - 3; ++x)
			{
				const double f = magnitude->at(x, y);
				const double theta = angle->at(x, y);
				const double c = std::cos(theta), s = std::sin(theta);
				const double o = bilinear(*magnitude, x - 1.2 * c, y - 1.2 * s);
				const double t = bilinear(*magnitude, x + 1.2 * c, y + 1.2 * s);
				if (f > o && f > t)
				{
					// Vertex of the parabola through (−1.2, o), (0, f), (1.2, t); a < 0 since f is a strict maximum.
					const double a = ((t + o) / 2.0 - f) / 1.44;
					// With o = 1, f = 4 and t = 3, a is −1.389 and b is 0.833, so d is 0.3 pixels
					// towards t. As f exceeds both samples, d stays within ±0.6.
					const double b = (t - f - 1.44 * a) / 1.2;
					const double d = -b / (2.0 * a);
					output->at(x, y, 0, 0) = float(x + c * d);
					output->at(x, y, 0, 1) = float(y + s * d);
				}
				else
					magnitude->at(x, y) = 0.0f;
			}
	}

	int Vision::findConnectedComponents(const MemImage* image, TypedImage<uint16_t>* labels, int maximumCount,
									   int minimumSize)
	{
		if (!image || !labels)
			return -1;
		// The host labels the pixels equal to 1 with 8-connectivity.
		switch (image->type())
		{
			case PixelType::UByte:
				// The host call takes the minimum size before the maximum count, the reverse of
				// this function's parameters.
				if (auto* typed = dynamic_cast<const TypedImage<uint8_t>*>(image))
					return ConnectivityAnalysis::computeConnectedComponents(*typed, *labels, 8, minimumSize, maximumCount,
																			uint8_t(1));
				return -1;
			case PixelType::UShort:
				if (auto* typed = dynamic_cast<const TypedImage<uint16_t>*>(image))
					return ConnectivityAnalysis::computeConnectedComponents(*typed, *labels, 8, minimumSize, maximumCount,
																			uint16_t(1));
				return -1;
			case PixelType::Float:
			case PixelType::HFloat:
				// Both float formats are accepted only if the image really stores float elements;
				// otherwise the cast gives null and the result is −1.
				if (auto* typed = dynamic_cast<const TypedImage<float>*>(image))
					return ConnectivityAnalysis::computeConnectedComponents(*typed, *labels, 8, minimumSize, maximumCount, 1.0f);
				return -1;
			default:
				return -1;
		}
	}

	bool Vision::homogenizePoints(Eigen::MatrixXd& points)
	{
		const Eigen::Index last = points.rows() - 1;
		// A matrix without rows has nothing to divide and counts as success.
		if (last < 0)
			return true;
		bool all = true;
		for (Eigen::Index c = 0; c < points.cols(); ++c)
		{
			const double weight = points(last, c);
			if (weight == 0.0)
			{
				// The remaining columns are still processed, so a false result can come with a
				// partly changed matrix.
				all = false;
				continue;
			}
			for (Eigen::Index r = 0; r < last; ++r)
				points(r, c) /= weight;
			points(last, c) = 1.0;
		}
		return all;
	}

	bool Vision::normalise2Dpts(const Eigen::MatrixXd& points, Eigen::MatrixXd& normalised, Eigen::Matrix3d& transform)
	{
		// A refusal leaves the identity and the points as they came.
		transform.setIdentity();
		normalised = points;
		if (points.rows() != 3 || points.cols() == 0)
			return logAndRefuse(false, kCategory, "Cannot normalise the 2-D points: a non-empty set of 3-row homogeneous points is needed.");
		Eigen::MatrixXd copy = points;
		if (!homogenizePoints(copy))
			return logAndRefuse(false, kCategory, "Cannot normalise the 2-D points: a point has homogeneous weight 0.");
		const double cx = copy.row(0).mean(), cy = copy.row(1).mean();
		copy.row(0).array() -= cx;
		copy.row(1).array() -= cy;
		const double meanDistance = copy.topRows<2>().colwise().norm().mean();
		// Written as a negated comparison so that a NaN distance is refused too; the bound keeps
		// the scale below from dividing by zero.
		if (!(meanDistance > 1e-300) || !std::isfinite(meanDistance))
			return logAndRefuse(false, kCategory, "Cannot normalise the 2-D points: the points coincide or are not finite.");
		const double k = std::sqrt(2.0) / meanDistance;
		// The matrix subtracts the centroid and then scales. For the points (0, 0) and (2, 0) the
		// centroid is (1, 0), the mean distance 1 and k = √2, so they land at −√2 and +√2 on the x
		// axis.
		transform << k, 0.0, -k * cx, 0.0, k, -k * cy, 0.0, 0.0, 1.0;
		// The transform is applied to the points as given, not to the divided copy, so each keeps
		// its own homogeneous weight.
		normalised = transform * points.topRows<3>();
		return true;
	}

	void Vision::normalizeImage(const MemImage* input, MemImage* output)
	{
		if (!input || !output || output->dimensions() != input->dimensions() || output->channels() != input->channels())
			return;
		auto* floats = dynamic_cast<TypedImage<float>*>(output);
		auto* doubles = dynamic_cast<TypedImage<double>*>(output);
		// Any output that is neither float nor double is left unchanged, since fractions between 0
		// and 1 need a floating-point type.
		if (!floats && !doubles)
			return;
		double lo = 0.0, hi = 0.0;
		input->getRangeDouble(lo, hi);
		const size_t plane = size_t(input->width()) * size_t(input->height());
		// A range below 1e-12 counts as constant, which avoids dividing by almost nothing.
		// Otherwise a value of 150 in a range from 100 to 300 becomes 0.25.
		const bool constant = std::abs(hi - lo) < 1e-12;
		for (size_t i = 0; i < plane; ++i)
		{
			const double v = constant ? 0.0 : (input->valueDouble(i) - lo) / (hi - lo);
			if (floats)
				(*floats)[i] = float(v);
			else
				(*doubles)[i] = v;
		}
	}
}
