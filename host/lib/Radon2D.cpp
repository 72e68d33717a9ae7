#include "host/lib/Radon2D.h"

#include "host/core/Log.h"
#include "host/lib/Algorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		/// Zero pixels around the frame: a sample anywhere in [−1, w] × [−1, h], even one rounded a little
		/// outside, reads its four neighbours without a bounds test.
		constexpr int kPad = 2;

		/// The frame in original intensities as floats, with kPad zero pixels on every side.
		struct PaddedFrame
		{
			std::vector<float> values;
			int width = 0; // of the frame, without the padding
			int height = 0;
			size_t stride = 0; // width + 2 · kPad

			explicit PaddedFrame(const MemImage& image)
			{
				const ImageDescriptor& d = image.descriptor();
				width = d.width;
				height = d.height;
				stride = size_t(width + 2 * kPad);
				values.assign(stride * size_t(height + 2 * kPad), 0.0f);
				for (int y = 0; y < height; ++y)
					for (int x = 0; x < width; ++x)
						values[size_t(y + kPad) * stride + size_t(x + kPad)] =
							float(d.storageToOriginal(image.valueDouble(size_t(y) * size_t(width) + size_t(x))));
			}
		};

		/// The range of integers k for which base + k · direction stays in [lo, hi] along one axis.
		/// Returns false when no k does.
		bool clipAxis(double base, double direction, double lo, double hi, double& kLo, double& kHi)
		{
			if (std::abs(direction) < 1e-12)
				return base >= lo && base <= hi;
			double a = (lo - base) / direction, b = (hi - base) / direction;
			if (a > b)
				std::swap(a, b);
			kLo = std::max(kLo, a);
			kHi = std::min(kHi, b);
			return true;
		}

		/// Σ_k f(base + k · direction) over the samples inside the frame's interpolated support.
		float lineSum(const PaddedFrame& frame, double bx, double by, double c, double s)
		{
			double kLo = -std::numeric_limits<double>::infinity(), kHi = std::numeric_limits<double>::infinity();
			if (!clipAxis(bx, c, -1.0, double(frame.width), kLo, kHi) || !clipAxis(by, s, -1.0, double(frame.height), kLo, kHi))
				return 0.0f;
			const long long first = (long long)std::ceil(kLo), last = (long long)std::floor(kHi);
			if (first > last)
				return 0.0f;
			// Start the walk at the first sample and take each later one as start + m · direction, so
			// that rounding does not accumulate along the line.
			const float x0 = float(bx + double(first) * c) + float(kPad), y0 = float(by + double(first) * s) + float(kPad);
			const float fc = float(c), fs = float(s);
			const float* values = frame.values.data();
			const size_t stride = frame.stride;
			const int count = int(last - first + 1);
			// Padded coordinates are positive (at least kPad − 1 less rounding), so truncation is the floor.
			// Two partial sums halve the chain of dependent additions. The body is written out (no helper
			// call) because the sanitised test build does not inline.
			float sums[2] = {0.0f, 0.0f};
			for (int m = 0; m < count; ++m)
			{
				const float x = x0 + float(m) * fc, y = y0 + float(m) * fs;
				const int ix = int(x), iy = int(y);
				const float ax = x - float(ix), ay = y - float(iy);
				const float* p = values + size_t(iy) * stride + size_t(ix);
				const float top = p[0] + ax * (p[1] - p[0]);
				const float bottom = p[stride] + ax * (p[stride + 1] - p[stride]);
				sums[m & 1] += top + ay * (bottom - top);
			}
			return sums[0] + sums[1];
		}

		/// Angles per progress step.
		constexpr long long kAnglesPerStep = 16;

		long long stepsOf(long long angles) { return (angles + kAnglesPerStep - 1) / kAnglesPerStep; }

		/// The sinogram of one frame, reporting a step to the task after every kAnglesPerStep angles; null
		/// when the task asks to cancel.
		std::unique_ptr<SharedImage> sinogramOf(const MemImage& image, double minAngle, double step, long long angles, Progress::Task& task)
		{
			const PaddedFrame frame(image);
			const double cx = 0.5 * frame.width, cy = 0.5 * frame.height;
			const int half = int(std::ceil(std::hypot(cx + 1.0, cy + 1.0)));
			const int offsets = 2 * half + 1;

			auto sinogram = TypedImage<float>::create(int(angles), offsets);
			float* out = sinogram->pointer();
			const size_t columns = size_t(angles);
			for (long long k0 = 0; k0 < angles; k0 += kAnglesPerStep)
			{
				const long long k1 = std::min(angles, k0 + kAnglesPerStep);
#pragma omp parallel for schedule(dynamic, 1)
				for (long long k = k0; k < k1; ++k)
				{
					const double theta = (minAngle + double(k) * step) * std::numbers::pi / 180.0;
					const double c = std::cos(theta), s = std::sin(theta);
					for (int r = 0; r < offsets; ++r)
					{
						const double o = double(r - half);
						out[size_t(r) * columns + size_t(k)] = lineSum(frame, cx - o * s, cy + o * c, c, s);
					}
				}
				task.incrementStep();
				if (task.wasCanceled())
					return nullptr;
			}
			// Column c at world x = minimum + c · step, row r at world y = r − half.
			sinogram->setSpacing(Eigen::Vector3d(step, 1.0, 1.0), false);
			auto result = std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(sinogram)));
			Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
			toWorld(0, 3) = minAngle + 0.5 * double(angles - 1) * step;
			result->setMatrixToWorld(toWorld);
			return result;
		}

		/// How many angles minimum + k · step lie below the maximum (see the class comment); −1 beyond
		/// Radon2D::kMaxAngles.
		long long angleCount(double minAngle, double maxAngle, double step)
		{
			const double span = (maxAngle - minAngle) / step - 1e-4;
			if (!(span > 0.0))
				return 1;
			if (span >= double(Radon2D::kMaxAngles))
				return -1;
			return (long long)std::ceil(span);
		}
	}

	std::unique_ptr<SharedImageSet> Radon2D::forward(const SharedImageSet& input, float minAngle, float maxAngle, float stepAngle)
	{
		m_status = Algorithm::InvalidInput;
		if (!(std::isfinite(stepAngle) && stepAngle > 0.0f) || !std::isfinite(minAngle) || !std::isfinite(maxAngle))
		{
			LOG_ERROR("Radon2D", "The angle step must be positive and the angles finite.");
			return nullptr;
		}
		if (input.empty())
		{
			LOG_ERROR("Radon2D", "The input set holds no image.");
			return nullptr;
		}
		const long long angles = angleCount(minAngle, maxAngle, stepAngle);
		if (angles < 0)
		{
			LOG_ERROR("Radon2D", "The range from " << minAngle << " to " << maxAngle << " by " << stepAngle << " holds more than "
													<< kMaxAngles << " angles.");
			return nullptr;
		}
		std::vector<const MemImage*> frames;
		for (int i = 0; i < input.size(); ++i)
		{
			const SharedImage* frame = input.get(i);
			const ImageDescriptor& d = frame->descriptor();
			const MemImage* mem = d.slices == 1 && d.channels == 1 && d.width > 0 && d.height > 0 ? frame->mem() : nullptr;
			if (!mem)
			{
				LOG_ERROR("Radon2D", "Frame " << i << " is not a single-channel 2-D image with pixels in memory.");
				return nullptr;
			}
			frames.push_back(mem);
		}
		auto output = std::make_unique<SharedImageSet>();
		Progress::Task task(m_progress, int(stepsOf(angles) * (long long)frames.size()), "Radon transform...");
		for (const MemImage* mem : frames)
		{
			std::unique_ptr<SharedImage> sinogram = sinogramOf(*mem, minAngle, stepAngle, angles, task);
			if (!sinogram)
			{
				m_status = Algorithm::Cancelled;
				return nullptr;
			}
			output->add(std::shared_ptr<SharedImage>(std::move(sinogram)));
		}
		m_status = Algorithm::Success;
		return output;
	}
}
