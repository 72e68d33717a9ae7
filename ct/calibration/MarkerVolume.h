#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class Image;
	class MemImage;
	template <typename T>
	class TypedImage;
}

/// Marker phantom volumes: spherical markers rasterised into a voxel image, each a ball of its intensity
/// with a soft edge, so that the volume projects like a scan of a real marker phantom.
namespace Ostrelan::CT::PhantomUtils
{
	/// One marker sphere.
	struct Marker
	{
		/// Centre in image coordinates of the target image (world units, origin at the image centre).
		Eigen::Vector3d position = Eigen::Vector3d::Zero();
		/// Radius in world units.
		double radius = 0.0;
		/// Intensity before the image's storage conversion (Hounsfield units for a CT image).
		int huValue = 0;
	};

	/// The markers rasterised into a new image with the descriptor of `shape` (size, channels, spacing,
	/// intensity mapping), for the pixel types of the typed variant (half float served as float); null for
	/// any other pixel type, without a message.
	std::unique_ptr<MemImage> createPhantom(const std::vector<Marker>& markers, const Image& shape);

	/// One variant per voxel type: every voxel within a marker's radius gets its stored value, a voxel
	/// between the radius and 1.2 times the radius a linearly falling share, voxels of several markers the
	/// sum. Integer voxels take each contribution truncated toward zero and saturate at the limits of their
	/// type, so that overlapping markers stay bright. A marker whose position or radius is not finite is
	/// skipped with a warning. An empty list logs "Empty marker list. Phantom creation aborted." and gives null.
	template <typename T>
	std::unique_ptr<TypedImage<T>> createPhantom(const std::vector<Marker>& markers, const Image& shape);

	extern template std::unique_ptr<TypedImage<int8_t>> createPhantom<int8_t>(const std::vector<Marker>&, const Image&);
	extern template std::unique_ptr<TypedImage<uint8_t>> createPhantom<uint8_t>(const std::vector<Marker>&, const Image&);
	extern template std::unique_ptr<TypedImage<int16_t>> createPhantom<int16_t>(const std::vector<Marker>&, const Image&);
	extern template std::unique_ptr<TypedImage<uint16_t>> createPhantom<uint16_t>(const std::vector<Marker>&, const Image&);
	extern template std::unique_ptr<TypedImage<int32_t>> createPhantom<int32_t>(const std::vector<Marker>&, const Image&);
	extern template std::unique_ptr<TypedImage<uint32_t>> createPhantom<uint32_t>(const std::vector<Marker>&, const Image&);
	extern template std::unique_ptr<TypedImage<float>> createPhantom<float>(const std::vector<Marker>&, const Image&);
	extern template std::unique_ptr<TypedImage<double>> createPhantom<double>(const std::vector<Marker>&, const Image&);
}
