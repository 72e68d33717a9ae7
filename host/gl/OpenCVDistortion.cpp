#include "host/gl/OpenCVDistortion.h"

#include "host/core/Log.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <vector>

namespace Ostrelan::OpenCV
{
	std::unique_ptr<GlDenseDeformation> convertOpenCVDistortionToInverseDeformation(int width, int height,
		const std::array<double, 5>& coefficients, const Eigen::Matrix3d& K, bool centred)
	{
		constexpr const char* kCategory = "OpenCV";
		if (width <= 0 || height <= 0)
			return nullptr;
		for (double c : coefficients)
			if (!std::isfinite(c))
				return nullptr;
		if (!K.allFinite())
			return nullptr;

		cv::Mat cameraMatrix(3, 3, CV_64F), distCoeffs(5, 1, CV_64F);
		for (int r = 0; r < 3; ++r)
			for (int c = 0; c < 3; ++c)
				cameraMatrix.at<double>(r, c) = K(r, c);
		for (int i = 0; i < 5; ++i)
			distCoeffs.at<double>(i) = coefficients[size_t(i)];

		std::vector<cv::Point2d> pixels;
		pixels.reserve(size_t(width) * size_t(height));
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				pixels.emplace_back(x, y);
		std::vector<cv::Point2d> undistorted;
		try
		{
			// Not OpenCV's fixed five steps: iterate until the undistorted point distorts back onto the pixel,
			// so that a strongly bending lens is inverted as closely as a gentle one.
			const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-8);
			cv::undistortPoints(pixels, undistorted, cameraMatrix, distCoeffs, cv::noArray(), cameraMatrix, criteria);
		}
		catch (const cv::Exception& e)
		{
			LOG_ERROR(kCategory, "Lens model could not be inverted: " << e.what());
			return nullptr;
		}
		if (undistorted.size() != pixels.size())
			return nullptr;

		ImageDescriptor grid(PixelType::Float, width, height, 1, 3);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		if (!centred)
			toWorld.block<2, 1>(0, 3) = Eigen::Vector2d((width - 1) / 2.0, (height - 1) / 2.0);
		auto result = std::make_unique<GlDenseDeformation>(ImageDescriptorWorld(grid, toWorld));
		auto* field = static_cast<TypedImage<float>*>(result->displacementField().mem());
		for (size_t i = 0; i < pixels.size(); ++i)
		{
			const double ux = undistorted[i].x - pixels[i].x, uy = undistorted[i].y - pixels[i].y;
			if (!std::isfinite(ux) || !std::isfinite(uy))
				return nullptr;
			float* value = field->pointer() + 3 * i;
			value[0] = float(ux);
			value[1] = float(uy);
			value[2] = 0.0f;
		}
		result->displacementField().setDirtyMem();
		return result;
	}
}
