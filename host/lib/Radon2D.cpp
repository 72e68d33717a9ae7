#include "host/lib/Radon2D.h"

#include "host/core/Log.h"
#include "host/lib/Algorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		constexpr double kPi = 3.14159265358979323846;

		/// The frame in original intensities, as doubles in pixel order.
		std::vector<double> originalValues(const MemImage& image)
		{
			const ImageDescriptor& d = image.descriptor();
			std::vector<double> values(image.size());
			for (size_t i = 0; i < values.size(); ++i)
				values[i] = d.storageToOriginal(image.valueDouble(i));
			return values;
		}

		struct Grid
		{
			const std::vector<double>& values;
			int width;
			int height;
			double sx;
			double sy;

			/// Bilinear value at image coordinates (mm), 0 outside.
			double at(double x, double y) const
			{
				const double px = x / sx + 0.5 * (width - 1);
				const double py = y / sy + 0.5 * (height - 1);
				const double fx = std::floor(px), fy = std::floor(py);
				const int x0 = int(fx), y0 = int(fy);
				const double ax = px - fx, ay = py - fy;
				double sum = 0.0;
				for (int j = 0; j < 2; ++j)
					for (int i = 0; i < 2; ++i)
					{
						const int xi = x0 + i, yj = y0 + j;
						if (xi < 0 || yj < 0 || xi >= width || yj >= height)
							continue;
						sum += (i ? ax : 1.0 - ax) * (j ? ay : 1.0 - ay) * values[size_t(yj) * size_t(width) + size_t(xi)];
					}
				return sum;
			}
		};

		std::vector<double> anglesOf(double minAngle, double maxAngle, double step)
		{
			std::vector<double> angles;
			for (long long k = 0;; ++k)
			{
				const double a = minAngle + double(k) * step;
				if (!(a < maxAngle - 1e-9 * step) || angles.size() > 1000000)
					break;
				angles.push_back(a);
			}
			if (angles.empty())
				angles.push_back(minAngle);
			return angles;
		}

		std::unique_ptr<SharedImage> sinogramOf(const MemImage& frame, const std::vector<double>& angles, double step)
		{
			const ImageDescriptor& d = frame.descriptor();
			const std::vector<double> values = originalValues(frame);
			const Grid grid{values, d.width, d.height, d.spacing.x(), d.spacing.y()};
			const double bin = std::min(d.spacing.x(), d.spacing.y());
			const double halfDiagonal = 0.5 * std::hypot(d.width * d.spacing.x(), d.height * d.spacing.y());
			const int half = int(std::ceil(halfDiagonal / bin));
			const int bins = 2 * half + 1;
			const int samples = 2 * (2 * half + 1);
			const double ds = bin * 0.5;

			auto sinogram = TypedImage<float>::create(bins, int(angles.size()));
			float* out = sinogram->pointer();
#pragma omp parallel for schedule(static)
			for (long long k = 0; k < (long long)angles.size(); ++k)
			{
				const double c = std::cos(angles[size_t(k)] * kPi / 180.0), s = std::sin(angles[size_t(k)] * kPi / 180.0);
				for (int j = 0; j < bins; ++j)
				{
					const double t = (j - half) * bin;
					double sum = 0.0;
					for (int m = 0; m < samples; ++m)
					{
						const double u = (m + 0.5) * ds - halfDiagonal - ds;
						sum += grid.at(t * c - u * s, t * s + u * c);
					}
					out[size_t(k) * size_t(bins) + size_t(j)] = float(sum * ds);
				}
			}
			sinogram->setSpacing(Eigen::Vector3d(bin, step, 1.0), true);
			return std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(sinogram)));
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
		const std::vector<double> angles = anglesOf(minAngle, maxAngle, stepAngle);
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < input.size(); ++i)
		{
			const SharedImage* frame = input.get(i);
			const ImageDescriptor& d = frame->descriptor();
			const MemImage* mem = d.slices == 1 && d.channels == 1 ? frame->mem() : nullptr;
			if (!mem)
			{
				LOG_ERROR("Radon2D", "Frame " << i << " is not a single-channel 2-D image with pixels in memory.");
				return nullptr;
			}
			output->add(std::shared_ptr<SharedImage>(sinogramOf(*mem, angles, stepAngle)));
		}
		m_status = Algorithm::Success;
		return output;
	}
}
