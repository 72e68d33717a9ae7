/*
 * Does the arithmetic behind an image's shape: sizes, value indices, and conversions between
 * pixels and millimetres and between stored and original values. Results are computed from the
 * public fields at each call, so a changed field takes effect at once. setSpacing and configure
 * check their input before writing, while setDimensions and the fields themselves accept any
 * number; the size functions therefore guard against negative shapes.
 */
#include "host/lib/ImageDescriptor.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <Eigen/Core>

#include <cmath>

namespace Ostrelan
{
	namespace
	{
		bool approxEqual(double a, double b)
		{
			// The tolerance is relative to the larger magnitude. Two zeros are equal thanks to <=,
			// and NaN equals nothing.
			return std::abs(a - b) <= 1e-6 * std::max(std::abs(a), std::abs(b));
		}
	}

	ImageDescriptor::ImageDescriptor() = default;

	ImageDescriptor::ImageDescriptor(PixelType type, int w, int h, int s, int c)
		: pixelType(type)
		, width(w)
		, height(h)
		, slices(s)
		, channels(c)
	{
	}

	ImageDescriptor::ImageDescriptor(PixelType type, const Eigen::Vector3i& dims, int c)
		: ImageDescriptor(type, dims.x(), dims.y(), dims.z(), c)
	{
	}

	Eigen::Vector3i ImageDescriptor::dimensions() const { return {width, height, slices}; }

	int ImageDescriptor::dimension() const
	{
		if (slices > 1)
			return 3;
		if (height > 1)
			return 2;
		return 1;
	}

	void ImageDescriptor::setDimensions(const Eigen::Vector3i& dims, bool keepExtent)
	{
		if (keepExtent)
		{
			// Must run before the new sizes are stored, as dimensions() still has to return the
			// old ones. 100 pixels of 1 mm reduced to 50 become 2 mm each; an axis that is empty
			// before or after keeps its spacing.
			for (int k = 0; k < 3; ++k)
				if (dims[k] > 0 && dimensions()[k] > 0)
					spacing[k] = spacing[k] * dimensions()[k] / dims[k];
		}
		width = dims.x();
		height = dims.y();
		slices = dims.z();
	}

	size_t ImageDescriptor::pixelCount() const
	{
		if (width <= 0 || height <= 0 || slices <= 0)
			return 0;
		// Widened before multiplying, because a product of ints overflows for large volumes.
		return size_t(width) * size_t(height) * size_t(slices);
	}

	size_t ImageDescriptor::size() const { return channels > 0 ? pixelCount() * size_t(channels) : 0; }

	size_t ImageDescriptor::typeSize() const { return pixelTypeSize(pixelType); }

	size_t ImageDescriptor::byteSize() const { return size() * typeSize(); }

	size_t ImageDescriptor::index(int x, int y, int z, int c) const
	{
		// With width 4, height 3 and 2 channels, (1, 2, 0, 1) gives 1 + 2 * (1 + 4 * 2) = 19.
		// Nothing is checked here, and a negative coordinate would wrap around; hasIndex is the
		// test for that.
		return size_t(c) + size_t(channels) * (size_t(x) + size_t(width) * (size_t(y) + size_t(height) * size_t(z)));
	}

	bool ImageDescriptor::hasIndex(int x, int y, int z, int c) const
	{
		return x >= 0 && x < width && y >= 0 && y < height && z >= 0 && z < slices && c >= 0 && c < channels;
	}

	Eigen::Vector4i ImageDescriptor::coord(size_t i) const
	{
		// Avoids a modulo by zero; the result then equals the coordinates of index 0.
		if (channels <= 0 || width <= 0 || height <= 0)
			return Eigen::Vector4i::Zero();
		// Peels off the factors of index() from the innermost outwards: 19 in the example there
		// gives c = 1 and p = 9, then x = 1, y = 2, z = 0.
		const size_t c = i % size_t(channels);
		size_t p = i / size_t(channels);
		const size_t x = p % size_t(width);
		p /= size_t(width);
		const size_t y = p % size_t(height);
		const size_t z = p / size_t(height);
		return {int(x), int(y), int(z), int(c)};
	}

	bool ImageDescriptor::setSpacing(const Eigen::Vector3d& s, bool metric)
	{
		// All axes are tested before the first write, so a refusal also leaves isMetric as it was.
		for (int k = 0; k < 3; ++k)
			if (!std::isfinite(s[k]) || s[k] <= 0.0)
				return false;
		spacing = s;
		isMetric = metric;
		return true;
	}

	bool ImageDescriptor::setSpacing(double sx, double sy, double sz, bool metric)
	{
		return setSpacing(Eigen::Vector3d(sx, sy, sz), metric);
	}

	Eigen::Vector3d ImageDescriptor::extent() const { return dimensions().cast<double>().cwiseProduct(spacing); }

	Eigen::Vector3d ImageDescriptor::pixelToImage(const Eigen::Vector3d& pixel) const
	{
		// For width 4 the centre is 1.5, so pixel 0 at 2 mm spacing lies at -3 mm.
		const Eigen::Vector3d centre = (dimensions().cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
		return (pixel - centre).cwiseProduct(spacing);
	}

	Eigen::Vector3d ImageDescriptor::imageToPixel(const Eigen::Vector3d& image) const
	{
		const Eigen::Vector3d centre = (dimensions().cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
		return image.cwiseQuotient(spacing) + centre;
	}

	// Needs a non-zero scale. With shift 10 and scale 2, original 5 is stored as 30, and 30 / 2 -
	// 10 gives 5 again.
	double ImageDescriptor::storageToOriginal(double v) const { return v / scale - shift; }

	double ImageDescriptor::originalToStorage(double o) const { return (o + shift) * scale; }

	bool ImageDescriptor::isApprox(const ImageDescriptor& other, Comparison) const
	{
		// Shift, scale and the metric flag are not compared, so two matching images may still map
		// the same stored value to different originals.
		if (pixelType != other.pixelType || dimensions() != other.dimensions() || channels != other.channels)
			return false;
		for (int k = 0; k < 3; ++k)
			if (!approxEqual(spacing[k], other.spacing[k]))
				return false;
		return true;
	}

	bool ImageDescriptor::operator==(const ImageDescriptor& other) const
	{
		// Exact comparison of the floating-point fields, unlike isApprox.
		return pixelType == other.pixelType && dimensions() == other.dimensions() && channels == other.channels &&
			   spacing == other.spacing && isMetric == other.isMetric && shift == other.shift && scale == other.scale;
	}

	bool ImageDescriptor::isValid() const
	{
		return isValidPixelType(int(pixelType)) && width >= 0 && height >= 0 && slices >= 0 && channels >= 0;
	}

	bool ImageDescriptor::configure(const Properties* p)
	{
		if (!p)
			return false;
		// Works on a copy, so that a rejected property set leaves this descriptor unchanged.
		ImageDescriptor d = *this;
		int type = int(d.pixelType);
		p->param("type", type);
		d.pixelType = PixelType(type);
		p->param("width", d.width);
		p->param("height", d.height);
		p->param("slices", d.slices);
		p->param("channels", d.channels);
		p->param("spacing", d.spacing);
		p->param("shift", d.shift);
		p->param("scale", d.scale);
		p->param("metric", d.isMetric);
		const bool spacingOk = d.spacing.allFinite() && (d.spacing.array() > 0.0).all();
		const bool mappingOk = std::isfinite(d.shift) && std::isfinite(d.scale) && d.scale != 0.0;
		// Stricter than isValid, which accepts zero channels; a width, height or slice count of 0
		// still passes.
		if (!d.isValid() || d.channels < 1 || !spacingOk || !mappingOk)
		{
			LOG_WARN("Ostrelan.ImageDescriptor", "Ignoring an invalid image descriptor (type " << type << ", " << d.width
																							  << " x " << d.height << " x " << d.slices << ", "
																							  << d.channels << " channels)");
			return false;
		}
		*this = d;
		return true;
	}

	void ImageDescriptor::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("type", int(pixelType));
		p->setParam("width", width);
		p->setParam("height", height);
		p->setParam("slices", slices);
		p->setParam("spacing", Eigen::Vector3d(spacing));
		p->setParam("channels", channels);
		p->setParam("shift", shift);
		p->setParam("scale", scale);
		p->setParam("metric", isMetric);
	}
}
