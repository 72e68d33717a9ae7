#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Ostrelan
{
	class MemImage;
	template <typename T>
	class TypedImage;

	/// Static functions of the legacy geometry: the device-parameter model of a circular C-arm run
	/// (parameters to per-frame matrices and back) and a few image and point utilities of the marker
	/// calibration. Matrices follow the OpenGL conventions (eye at the source looking along −z, x to the
	/// right and y upwards on the detector); lengths are millimetres, angles of the record degrees.
	class Vision
	{
	public:
		/// Circular C-arm parameters. The fields other than numFrames, detSizeX and detSizeY follow the
		/// legacy geometry's keys of the same names. Every field starts at zero.
		struct DeviceParameters
		{
			double sourcePatDistance = 0.0;
			double sourceDetDistance = 0.0;
			double angleTilt = 0.0;
			double angleRange = 0.0;
			int numFrames = 0;
			double detSizeX = 0.0;
			double detSizeY = 0.0;
			double detOffsetX = 0.0;
			double detRotation = 0.0;
			double detShearX = 0.0;
			double detShearY = 0.0;
			double reconSize = 0.0;
			double angleStart = 0.0;
			double reconOffsetX = 0.0;
			double reconOffsetY = 0.0;
			double reconOffsetZ = 0.0;
			double reconRotX = 0.0;
			double reconRotY = 0.0;
		};

		using Matrix3x4d = Eigen::Matrix<double, 3, 4>;

		Vision() = default;
		Vision(const Vision&) = default;
		Vision(Vision&&) = default;
		/// The class has no state: both assignments leave the object as it is.
		Vision& operator=(const Vision&) = default;
		Vision& operator=(Vision&&) = default;

		/// OpenGL projection and model-view of frame i of the run.
		static void computeDeviceOpenGLMatrices(int frame, const DeviceParameters& pars, Eigen::Matrix4d& projection,
												Eigen::Matrix4d& modelView);
		/// 3×4 pixel projection matrix of frame i for an image of width × height pixels.
		static void computeDeviceProjectionMatrices(int frame, const DeviceParameters& pars, int width, int height,
													Matrix3x4d& projection);

		/// Estimates the run's parameters from the OpenGL pairs of its frames (converted to pixel matrices
		/// and handed to extractDeviceParametersFromProjectionMatrices). The two lists must have the same
		/// length; otherwise nothing is written and false is returned.
		static bool extractDeviceParametersFromOpenGLMatrices(const std::vector<Eigen::Matrix4d>& projections,
															  const std::vector<Eigen::Matrix4d>& modelViews, int width,
															  int height, double pixelSize, DeviceParameters& pars,
															  Eigen::Vector3d* isoCenter = nullptr,
															  double* radius = nullptr,
															  Eigen::Matrix3d* rotation = nullptr);
		/// Estimates the run's parameters from its 3×4 pixel projection matrices. The fields angleStart,
		/// reconOffset* and reconRot* keep the caller's values; angleTilt and reconSize become 0 (a tilt
		/// shows as a vertical principal-point shift). The optional outputs receive the circle of the
		/// source positions: its centre, radius and the rotation into its frame (third row the normal).
		/// Needs at least three matrices, a positive image size and pixel size, and decomposable
		/// matrices whose sources span a circle; otherwise an error is logged, nothing is written and
		/// false is returned.
		static bool extractDeviceParametersFromProjectionMatrices(const std::vector<Matrix3x4d>& matrices, int width,
																  int height, double pixelSize, DeviceParameters& pars,
																  Eigen::Vector3d* isoCenter = nullptr,
																  double* radius = nullptr,
																  Eigen::Matrix3d* rotation = nullptr);

		/// Sobel-type gradient of slice 0, channel 0 of the input: magnitude (optionally scaled into [0, 1]
		/// over the interior; a constant magnitude then becomes 0) and, when given, the angle in radians.
		/// Border pixels are 0. Nothing happens unless magnitude matches the input's size, slices and
		/// channels and a given angle image has the input's width and height.
		static void computeGradientMagnitude(const MemImage* input, TypedImage<float>* magnitude, bool normalise,
											 TypedImage<float>* angle = nullptr);
		/// Sub-pixel edge positions along the gradient with non-maximum suppression (bilinear samples of
		/// the magnitude at ±1.2 pixels). The two-channel output holds (x, y) of each edge pixel, −1
		/// elsewhere; suppressed pixels get magnitude 0.
		static void computeSubpixelEdgeLocation(TypedImage<float>* magnitude, const TypedImage<float>* angle,
												TypedImage<float>* output);
		/// 8-connected components of the pixels equal to 1 of 8-bit unsigned, 16-bit unsigned or float
		/// images (`ConnectivityAnalysis::computeConnectedComponents` with minimumSize and maximumCount).
		/// Returns the number of labels, or −1 for another pixel type or a failure (labels untouched).
		static int findConnectedComponents(const MemImage* image, TypedImage<uint16_t>* labels, int maximumCount,
										   int minimumSize);
		/// Divides every column by its last-row entry, which becomes 1. A column whose last entry is 0
		/// (a point at infinity) is left as it is; the result is then false.
		static bool homogenizePoints(Eigen::MatrixXd& points);
		/// Hartley normalisation of a 3 × N homogeneous 2-D point set: centroid to the origin, mean
		/// distance √2. Needs at least one finite point, no zero homogeneous weight and points that are not
		/// all coincident; otherwise transform becomes the identity, normalised a copy of the points and
		/// the result is false.
		static bool normalise2Dpts(const Eigen::MatrixXd& points, Eigen::MatrixXd& normalised, Eigen::Matrix3d& transform);
		/// Min–max normalisation of the first width × height values into a float or double image of the
		/// same shape; a constant input gives zeros.
		static void normalizeImage(const MemImage* input, MemImage* output);
	};
}
