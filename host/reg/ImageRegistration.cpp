/*
 * Registers two images by correlating their pixel values. After checking its inputs, compute
 * copies the moving frame into a float template, resamples the fixed frame on a larger grid in the
 * moving frame's plane, and lets OpenCV estimate the warp between the two, which it then turns
 * back into a matrix to world. The helpers pixel and sample handle the borders, while pixelToImage
 * centres each grid on the image origin, which the start offset and the final matrix both rely on.
 * Early returns set a status and keep the previously stored result.
 */
#include "host/reg/ImageRegistration.h"

#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <string>

namespace Ostrelan
{
	namespace
	{
		const char* const kImageRegistrationCategory = "Reg.ImageRegistration";

		/// Channel 0 of a CPU copy as original values.
		double pixel(const MemImage& mem, int x, int y)
		{
			const ImageDescriptor& d = mem.descriptor();
			// Coordinates outside the frame read the nearest edge pixel, so sample can ask for
			// neighbours beyond the border.
			x = std::clamp(x, 0, d.width - 1);
			y = std::clamp(y, 0, d.height - 1);
			// Channels are interleaved: with width 4 and 3 channels, pixel (1, 2) starts at value
			// (2 * 4 + 1) * 3 = 27.
			return d.storageToOriginal(mem.valueDouble((size_t(y) * size_t(d.width) + size_t(x)) * size_t(d.channels)));
		}

		/// Bilinear sample at pixel position (x, y), clamped to the border.
		double sample(const MemImage& mem, double x, double y)
		{
			// Converting a non-finite value to int below would be undefined.
			if (!std::isfinite(x) || !std::isfinite(y))
				return 0.0;
			const double fx = std::floor(x), fy = std::floor(y);
			// Limiting the floor before the cast keeps far-away positions within int range. The
			// border result is unchanged: x = -0.25 gives ix = -1 and ax = 0.75, and columns -1
			// and 0 both read column 0.
			const int ix = int(std::clamp(fx, -2.0, double(mem.descriptor().width))), iy = int(std::clamp(fy, -2.0, double(mem.descriptor().height)));
			const double ax = std::clamp(x - fx, 0.0, 1.0), ay = std::clamp(y - fy, 0.0, 1.0);
			return (1 - ay) * ((1 - ax) * pixel(mem, ix, iy) + ax * pixel(mem, ix + 1, iy)) +
				   ay * ((1 - ax) * pixel(mem, ix, iy + 1) + ax * pixel(mem, ix + 1, iy + 1));
		}

		/// Pixel → image coordinates of a 2-D grid of the given size and spacing (4 × 4, z kept).
		Eigen::Matrix4d pixelToImage(int w, int h, const Eigen::Vector3d& spacing)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 0) = spacing.x();
			m(1, 1) = spacing.y();
			// Puts the origin at the grid's centre: width 4 and spacing 0.5 give -0.75, so the
			// pixel centres lie at -0.75, -0.25, 0.25 and 0.75.
			m(0, 3) = -0.5 * (w - 1) * spacing.x();
			m(1, 3) = -0.5 * (h - 1) * spacing.y();
			return m;
		}
	}

	ImageRegistration::ImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, int transformationModel, bool writeBack)
		: m_fixed(fixed)
		, m_moving(moving)
		, m_model(transformationModel)
		, m_writeBack(writeBack)
	{
	}

	ImageRegistration::~ImageRegistration() = default;

	void ImageRegistration::compute()
	{
		setStatus(Running);
		if (!m_fixed || !m_moving || m_fixed->empty() || m_moving->empty())
			return setStatus(logAndRefuse(InvalidInput, kImageRegistrationCategory, "Fixed and moving images are needed."));
		if (m_model != 0)
			return setStatus(logAndRefuse(InvalidInput, kImageRegistrationCategory, "Unknown transformation model " + std::to_string(m_model) + "."));
		if (m_parametric.similarityMeasure() != 2)
			return setStatus(
				logAndRefuse(InvalidInput, kImageRegistrationCategory, "Unsupported similarity measure " + std::to_string(m_parametric.similarityMeasure()) + "."));
		SharedImage* fixed = m_fixed->get(0);
		SharedImage* moving = m_moving->get(0);
		if (fixed->dimension() != 2 || moving->dimension() != 2)
			return setStatus(logAndRefuse(InvalidInput, kImageRegistrationCategory, "Only 2-D images are registered."));
		if (!fixed->syncMem() || !moving->syncMem() || !fixed->mem() || !moving->mem())
			return setStatus(logAndRefuse(InvalidInput, kImageRegistrationCategory, "The images have no CPU copy."));
		const MemImage& fixedMem = *fixed->mem();
		const MemImage& movingMem = *moving->mem();

		const int w = moving->descriptor().width, h = moving->descriptor().height;
		const Eigen::Vector3d spacing = moving->spacing();
		const Eigen::Matrix4d movingToWorld = moving->matrixToWorld();

		// The template: the moving image's values as float.
		cv::Mat templ(h, w, CV_32F);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				templ.at<float>(y, x) = float(pixel(movingMem, x, y));

		// The window: the fixed image on the moving grid, twice as large, about the same centre.
		const int ww = 2 * w, wh = 2 * h;
		// Both grids are centred on the same image origin, so the moving frame's own matrix also
		// places the larger window.
		const Eigen::Matrix4d windowPixelToWorld = movingToWorld * pixelToImage(ww, wh, spacing);
		const Eigen::Matrix4d windowToFixedPixel = fixed->worldToPixelMatrix() * windowPixelToWorld;
		cv::Mat window(wh, ww, CV_32F);
		for (int y = 0; y < wh; ++y)
			for (int x = 0; x < ww; ++x)
			{
				const Eigen::Vector4d p = windowToFixedPixel * Eigen::Vector4d(x, y, 0, 1);
				// The z component of p is dropped, so a window point off the fixed plane takes the
				// value at its in-plane pixel position.
				window.at<float>(y, x) = float(sample(fixedMem, p.x(), p.y()));
			}

		// Warp: template pixel → window pixel; the start puts the template in the window's middle.
		const double offsetX = 0.5 * (ww - 1) - 0.5 * (w - 1), offsetY = 0.5 * (wh - 1) - 0.5 * (h - 1);
		cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
		// For w = 100 the window is 200 wide and the offset is 99.5 - 49.5 = 50 pixels.
		warp.at<float>(0, 2) = float(offsetX);
		warp.at<float>(1, 2) = float(offsetY);
		const int motion = m_parametric.affine() ? cv::MOTION_AFFINE : cv::MOTION_TRANSLATION;
		// Iteration stops at whichever limit is met first; a count of zero or less is raised to
		// one.
		const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, std::max(1, m_parametric.iterations()),
										m_parametric.tolerance());
		double rho = 0.0;
		try
		{
			// The warp is both the starting guess and the output. No mask is given, and a Gaussian
			// filter size of 1 leaves the images unsmoothed.
			rho = cv::findTransformECC(templ, window, warp, motion, criteria, cv::noArray(), 1);
		}
		catch (const cv::Exception& e)
		{
			Log::log(Log::DEBUG, kImageRegistrationCategory, std::string("The correlation maximisation failed: ") + e.what(), "", -1);
			return setStatus(Error);
		}

		// Lifts the 2 × 3 warp to 4 × 4: its third column becomes the translation column, and z
		// passes through unchanged.
		Eigen::Matrix4d W = Eigen::Matrix4d::Identity();
		for (int r = 0; r < 2; ++r)
		{
			W(r, 0) = warp.at<float>(r, 0);
			W(r, 1) = warp.at<float>(r, 1);
			W(r, 3) = warp.at<float>(r, 2);
		}
		// Read from right to left: moving image coordinates to template pixel, to window pixel, to
		// world. With the starting warp the two centrings cancel and this equals the frame's
		// current matrix.
		const Eigen::Matrix4d result = windowPixelToWorld * W * pixelToImage(w, h, spacing).inverse();
		if (!result.allFinite() || !std::isfinite(rho))
		{
			Log::log(Log::DEBUG, kImageRegistrationCategory, "The correlation maximisation gave no finite motion.", "", -1);
			return setStatus(Error);
		}
		// Members and the frame's matrix change only after the finite check, so a failed run
		// leaves them alone.
		m_result = result;
		m_correlation = rho;
		if (m_writeBack)
			moving->setMatrixToWorld(result);
		setStatus(Success);
	}
}
