#include "ct/calibration/MarkerVolume.h"

#include "host/core/Log.h"
#include "host/lib/Image.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace Ostrelan::CT::PhantomUtils
{
	namespace
	{
		constexpr const char* kCategory = "CT.Calibration.PhantomUtils";

		/// The share of a marker's value at distance d from its centre: 1 up to the radius, falling
		/// linearly to 0 at the outer radius; an undefined ratio (radius 0) counts as full.
		double weight(double d, double radius, double outerRadius)
		{
			const double w = (d - outerRadius) / (radius - outerRadius);
			if (std::isnan(w) || w > 1.0)
				return 1.0;
			return std::max(w, 0.0);
		}

		/// Adds a contribution to a voxel. Integer voxels take it truncated toward zero and saturate at the
		/// limits of their type: wrapping would turn the overlap of two bright markers dark.
		template <typename T>
		void addContribution(T& voxel, double contribution)
		{
			if constexpr (std::is_integral_v<T>)
			{
				if (std::isnan(contribution))
					return;
				const double sum = double(voxel) + std::trunc(contribution);
				voxel = T(std::clamp(sum, double(std::numeric_limits<T>::lowest()), double(std::numeric_limits<T>::max())));
			}
			else if constexpr (std::is_same_v<T, float>)
				voxel += float(contribution);
			else
				voxel += contribution;
		}

		/// The image's voxel range [lo, hi] of one axis that a search box around centre voxel c with half-width
		/// n covers; empty (lo > hi) when it misses the image.
		void axisRange(double c, double n, int size, int& lo, int& hi)
		{
			const double first = std::max(c - n, 0.0), last = std::min(c + n, double(size) - 1.0);
			if (!(first <= last))
			{
				lo = 1;
				hi = 0;
				return;
			}
			lo = int(first);
			hi = int(last);
		}

		template <typename T>
		void addMarker(TypedImage<T>& image, const Marker& marker)
		{
			const double v = image.originalToStorage(double(marker.huValue));
			const Eigen::Vector3d s = image.spacing();
			const double outer = 1.2 * marker.radius;
			// Centre voxel truncated toward zero; the search box reaches one voxel beyond the outer radius.
			const Eigen::Vector3d centre = image.imageToPixel(marker.position).unaryExpr([](double x) { return std::trunc(x); });
			int lo[3], hi[3];
			for (int a = 0; a < 3; ++a)
				axisRange(centre[a], std::ceil(outer / s[a]) + 1.0, image.dimensions()[a], lo[a], hi[a]);
			for (int z = lo[2]; z <= hi[2]; ++z)
				for (int y = lo[1]; y <= hi[1]; ++y)
					for (int x = lo[0]; x <= hi[0]; ++x)
					{
						const Eigen::Vector3d p = image.pixelToImage(Eigen::Vector3d(x, y, z));
						const double w = weight((p - marker.position).norm(), marker.radius, outer);
						addContribution(image.at(x, y, z, 0), w * v);
					}
		}

		template <typename T>
		ImageDescriptor descriptorFor(const Image& shape)
		{
			ImageDescriptor d = shape.descriptor();
			// A half-float shape keeps its code: its CPU copy is float.
			if (!(std::is_same_v<T, float> && d.pixelType == PixelType::HFloat))
				d.pixelType = pixelTypeOf<T>();
			return d;
		}
	}

	template <typename T>
	std::unique_ptr<TypedImage<T>> createPhantom(const std::vector<Marker>& markers, const Image& shape)
	{
		if (markers.empty())
		{
			LOG_ERROR(kCategory, "Empty marker list. Phantom creation aborted.");
			return nullptr;
		}
		std::unique_ptr<TypedImage<T>> image = TypedImage<T>::create(descriptorFor<T>(shape));
		image->fill(T(0));
		for (size_t i = 0; i < markers.size(); ++i)
		{
			const Marker& marker = markers[i];
			if (!marker.position.allFinite() || !std::isfinite(marker.radius))
			{
				LOG_WARN(kCategory, "Marker " << i << " has no finite position or radius and is left out.");
				continue;
			}
			addMarker(*image, marker);
		}
		return image;
	}

	std::unique_ptr<MemImage> createPhantom(const std::vector<Marker>& markers, const Image& shape)
	{
		std::unique_ptr<MemImage> result;
		if (!isValidPixelType(int(shape.type())))
			return result;
		dispatchPixelType(shape.type(), [&](auto tag) { result = createPhantom<decltype(tag)>(markers, shape); });
		return result;
	}

	template std::unique_ptr<TypedImage<int8_t>> createPhantom<int8_t>(const std::vector<Marker>&, const Image&);
	template std::unique_ptr<TypedImage<uint8_t>> createPhantom<uint8_t>(const std::vector<Marker>&, const Image&);
	template std::unique_ptr<TypedImage<int16_t>> createPhantom<int16_t>(const std::vector<Marker>&, const Image&);
	template std::unique_ptr<TypedImage<uint16_t>> createPhantom<uint16_t>(const std::vector<Marker>&, const Image&);
	template std::unique_ptr<TypedImage<int32_t>> createPhantom<int32_t>(const std::vector<Marker>&, const Image&);
	template std::unique_ptr<TypedImage<uint32_t>> createPhantom<uint32_t>(const std::vector<Marker>&, const Image&);
	template std::unique_ptr<TypedImage<float>> createPhantom<float>(const std::vector<Marker>&, const Image&);
	template std::unique_ptr<TypedImage<double>> createPhantom<double>(const std::vector<Marker>&, const Image&);
}
