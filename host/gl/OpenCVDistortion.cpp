/*
 * Turns a lens model into a displacement field by undistorting every pixel of the grid and storing
 * how far each one moved. Blocks of rows are inverted in parallel into one shared array of
 * positions; after the loop a single thread checks the outcome, subtracts the pixel coordinates
 * and fills the field. A failure in one block makes the whole conversion return null.
 */
#include "host/gl/OpenCVDistortion.h"

#include "host/core/Log.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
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

		// Row blocks in parallel: OpenCV inverts point by point, and the simulation asks for a field per frame.
		constexpr int kRowsPerBlock = 16;
		// Rounds up so that a partial last block is kept: height 100 gives 115 / 16 = 7 blocks,
		// the last covering rows 96 to 99.
		const int blocks = (height + kRowsPerBlock - 1) / kRowsPerBlock;
		std::vector<cv::Point2d> undistorted(size_t(width) * size_t(height));
		std::atomic<bool> failed{false};
		std::string failure;
		std::mutex failureMutex;
#pragma omp parallel for schedule(dynamic)
		for (int block = 0; block < blocks; ++block)
		{
			// An OpenMP loop cannot be left with break, so the remaining blocks are skipped one by
			// one after a failure.
			if (failed.load())
				continue;
			const int y0 = block * kRowsPerBlock, y1 = std::min(height, y0 + kRowsPerBlock);
			std::vector<cv::Point2d> pixels;
			pixels.reserve(size_t(width) * size_t(y1 - y0));
			for (int y = y0; y < y1; ++y)
				for (int x = 0; x < width; ++x)
					pixels.emplace_back(x, y);
			std::vector<cv::Point2d> out;
			try
			{
				// Not OpenCV's fixed five steps: iterate until the undistorted point distorts back onto the
				// pixel, so that a strongly bending lens is inverted as closely as a gentle one.
				const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-8);
				// Passing the camera matrix again as the new projection returns pixel coordinates;
				// without it the points would come back normalised.
				cv::undistortPoints(pixels, out, cameraMatrix, distCoeffs, cv::noArray(), cameraMatrix, criteria);
			}
			catch (const cv::Exception& e)
			{
				// An exception must not leave the parallel region, so its text is kept for the log
				// after the loop. The lock is needed because several blocks can fail at once.
				const std::lock_guard<std::mutex> lock(failureMutex);
				failure = e.what();
				failed = true;
				continue;
			}
			if (out.size() != pixels.size())
			{
				failed = true;
				continue;
			}
			// Each block writes only its own rows of the shared array, so no lock is needed here.
			std::copy(out.begin(), out.end(), undistorted.begin() + std::ptrdiff_t(size_t(y0) * size_t(width)));
		}
		if (failed)
		{
			if (!failure.empty())
				LOG_ERROR(kCategory, "Lens model could not be inverted: " << failure);
			return nullptr;
		}

		ImageDescriptor grid(PixelType::Float, width, height, 1, 3);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		// Moves the origin from the centre pixel to pixel (0, 0): a width of 5 shifts x by 2.
		if (!centred)
			toWorld.block<2, 1>(0, 3) = Eigen::Vector2d((width - 1) / 2.0, (height - 1) / 2.0);
		auto result = std::make_unique<GlDenseDeformation>(ImageDescriptorWorld(grid, toWorld));
		auto* field = static_cast<TypedImage<float>*>(result->displacementField().mem());
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				const size_t i = size_t(y) * size_t(width) + size_t(x);
				const double ux = undistorted[i].x - x, uy = undistorted[i].y - y;
				if (!std::isfinite(ux) || !std::isfinite(uy))
					return nullptr;
				// Three interleaved floats per pixel; the third component stays zero because the
				// lens moves points only within the image plane.
				float* value = field->pointer() + 3 * i;
				value[0] = float(ux);
				value[1] = float(uy);
				value[2] = 0.0f;
			}
		result->displacementField().setDirtyMem();
		return result;
	}
}
