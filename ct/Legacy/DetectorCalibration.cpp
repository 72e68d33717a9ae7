/*
 * Loads a detector's dark, gain, mask and collimator maps from raw files and corrects images in
 * place with the dark and gain maps. `configure` feeds `load`, which starts from `reset`, reads
 * the maps and derives one level per gain map; only a complete load sets `m_calibrated`, on which
 * correcting, saving and writing the settings depend. Correction subtracts the offset and
 * multiplies by a factor that brings each pixel's gain response to the level of the whole map. The
 * lists of dark, white, collimator and sequence images are owned here and dropped by every
 * `reset`, hence by every `load`.
 */
#include "ct/Legacy/DetectorCalibration.h"

#include "ct/Legacy/DetectorCalibrationSteps.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <type_traits>
#include <numeric>

namespace Ostrelan::CT
{
	namespace
	{
		using DetectorCalibrationSteps::kCategory;
		using DetectorCalibrationSteps::joined;

		void warnWrongSize(const std::string& file)
		{
			LOG_WARN(kCategory, "Could not load calibration file " << file << " due to wrong size");
		}

		/// Reads an 8-bit map of width × height from the file; null when the file is missing or too short.
		/// The size is checked before anything is allocated.
		std::unique_ptr<TypedImage<unsigned char>> readByteMap(const std::string& file, int width, int height)
		{
			// A file longer than one byte per pixel is accepted; only a shorter one is turned
			// down.
			const Filesystem::File f(file);
			if (!f.exists() || f.size() < uint64_t(width) * uint64_t(height))
				return nullptr;
			auto map = TypedImage<unsigned char>::create(width, height);
			if (!map->load(file, 0))
				return nullptr;
			return map;
		}

		/// Reads a float map of width × height (floats or 16-bit values); null when that fails.
		std::unique_ptr<TypedImage<float>> readFloatMap(const std::string& file, int width, int height)
		{
			// Checking the file first keeps a huge size from the settings from allocating anything.
			const uint64_t pixels = uint64_t(width) * uint64_t(height);
			const Filesystem::File f(file);
			if (!f.exists())
				return nullptr;
			// Unlike the byte maps, the size must match exactly: 4 bytes per pixel for floats or 2
			// for 16-bit values, so 1000 × 1000 pixels need 4,000,000 or 2,000,000 bytes.
			const uint64_t size = f.size();
			if (size != pixels * 4 && size != pixels * 2)
			{
				warnWrongSize(file);
				return nullptr;
			}
			auto map = TypedImage<float>::create(width, height);
			if (!DetectorCalibration::loadFloatMap(*map, file.c_str()))
				return nullptr;
			return map;
		}

		/// The level of a gain map: its mean over the pixels that the mask calls good (all without a mask).
		float gainLevel(const TypedImage<float>& map, const TypedImage<unsigned char>* mask, size_t pixels, size_t defective)
		{
			// Dividing by the root of the count twice, once per term and once at the end, gives
			// the mean while keeping the running sum smaller. Four good pixels of 100 give e = 2,
			// a sum of 4 × 50 = 200 and a level of 100.
			const double e = std::sqrt(double(pixels - defective));
			double sum = 0.0;
			for (size_t j = 0; j < pixels; ++j)
				if (!mask || (*mask)[j] == 0)
					sum += double(map[j]) / e;
			return float(sum / e);
		}

		// Fills the list with clones, so the caller keeps its own images; null entries are
		// skipped. The list is emptied first, so the pointers must not refer to images it owns.
		void copyImages(std::vector<std::unique_ptr<MemImage>>& list, const std::vector<MemImage*>& images)
		{
			list.clear();
			for (const MemImage* image : images)
				if (image)
					list.push_back(image->clone());
		}

		// Same as `copyImages` but takes ownership instead of cloning.
		void takeImages(std::vector<std::unique_ptr<MemImage>>& list, std::vector<std::unique_ptr<MemImage>> images)
		{
			list.clear();
			for (auto& image : images)
				if (image)
					list.push_back(std::move(image));
		}

		/// The write-back of a corrected value into an unsigned integer pixel: clamped, then truncated.
		template <typename T>
		T clampedUnsigned(float r)
		{
			// Held as double because the maximum of a 32-bit pixel has no exact float
			// representation.
			constexpr double top = double(std::numeric_limits<T>::max());
			// Written as a negated comparison so that NaN also ends up as 0, not in the cast
			// below, where it would be undefined.
			if (!(r > 0.0f))
				return 0;
			if (double(r) >= top)
				return std::numeric_limits<T>::max();
			return static_cast<T>(r);
		}

		// Float pixels keep the result as it is, including negative values; integer pixels go
		// through the clamp, so 153.75 is stored as 153.
		template <typename T>
		T storedResult(float r)
		{
			if constexpr (std::is_same_v<T, float>)
				return r;
			else
				return clampedUnsigned<T>(r);
		}

		/// The gain factor of value d at one pixel: from the map at d, or interpolated between the maps
		/// just below and just above d.
		float gainFactor(float d, const std::vector<float>& g, const std::vector<float>& levels)
		{
			// Finds the nearest map value at or below d and the nearest at or above it, in any map
			// order. The strict comparisons keep the first of equal values, so when d equals a map
			// value both searches settle on the same index.
			int lower = -1, upper = -1;
			float lowerDistance = 0.0f, upperDistance = 0.0f;
			for (size_t k = 0; k < g.size(); ++k)
			{
				const float below = d - g[k];
				if (below >= 0.0f && (lower < 0 || below < lowerDistance))
				{
					lower = int(k);
					lowerDistance = below;
				}
				const float above = g[k] - d;
				if (above >= 0.0f && (upper < 0 || above < upperDistance))
				{
					upper = int(k);
					upperDistance = above;
				}
			}
			int single = -1;
			if (lower < 0)
				single = 0;
			else if (upper < 0)
				single = int(g.size()) - 1;
			else if (lower == upper)
				single = lower;
			// One map gives level / value: a value of 200 with a level of 190 yields 0.95. For
			// values under 1e-10 the level itself is returned, which avoids dividing by almost
			// nothing.
			if (single >= 0)
				return g[size_t(single)] < 1e-10f ? levels[size_t(single)] : levels[size_t(single)] / g[size_t(single)];
			const float l = g[size_t(lower)], m = g[size_t(upper)];
			const float levelLower = levels[size_t(lower)], levelUpper = levels[size_t(upper)];
			// Blends the two factors by the distance of d. With l = 100 (level 110), m = 200
			// (level 190) and d = 150, it is 0.5 × 190 / 200 + 0.5 × 110 / 100 = 1.025.
			if (m - l != 0.0f && m > 0.0f && l > 0.0f)
				return ((d - l) / (m - l)) * levelUpper / m + ((m - d) / (m - l)) * levelLower / l;
			// Interpolation needs both values positive; otherwise the positive one decides alone,
			// and with none the pixel keeps its value.
			if (m > 0.0f)
				return levelUpper / m;
			if (l > 0.0f)
				return levelLower / l;
			return 1.0f;
		}

	}

	DetectorCalibration::DetectorCalibration() = default;

	DetectorCalibration::~DetectorCalibration() { reset(); }

	// The file names must be read before `load`, which picks its files by them.
	void DetectorCalibration::configure(const Properties* properties)
	{
		if (!properties)
			return;
		std::string path;
		int maps = 0, width = 0, height = 0, depth = -1;
		properties->param("path", path);
		properties->param("maps", maps);
		properties->param("width", width);
		properties->param("height", height);
		properties->param("depth", depth);
		properties->param("darkFile", m_darkFile);
		properties->param("gainFile", m_gainFile);
		properties->param("maskFile", m_maskFile);
		properties->param("waterPreCorrectCoeffs", m_waterPreCorrectCoeffs);
		// A dark and a gain file named without a map count mean a single gain map; with 0 the loop
		// in `load` would never open the gain file.
		if (!m_darkFile.empty() && !m_gainFile.empty() && maps == 0)
			maps = 1;
		load(path, width, height, maps);
		// Assigned after `load`, because the `reset` inside it clears the path and sets the depth
		// to -1.
		m_path = path;
		m_depth = depth;
	}

	// Writes nothing while uncalibrated, so a failed load leaves no entries. The map count comes
	// from the levels, which exist only after a complete load.
	void DetectorCalibration::configuration(Properties* properties) const
	{
		if (!properties || !m_calibrated)
			return;
		properties->setParam("path", m_path);
		properties->setParam("maps", uint64_t(m_gainLevels.size()));
		properties->setParam("width", m_width);
		properties->setParam("height", m_height);
		properties->setParam("depth", m_depth);
		if (!m_darkFile.empty())
			properties->setParam("darkFile", m_darkFile);
		if (!m_gainFile.empty())
			properties->setParam("gainFile", m_gainFile);
		if (!m_maskFile.empty())
			properties->setParam("maskFile", m_maskFile);
		if (!m_waterPreCorrectCoeffs.empty())
			properties->setParam("waterPreCorrectCoeffs", m_waterPreCorrectCoeffs);
	}

	void DetectorCalibration::load(const std::string& path, int width, int height, int maps)
	{
		// Done before the check, so a refused call also discards the previous calibration.
		reset();
		if (width < 0 || height < 0 || maps < 0)
		{
			LOG_WARN(kCategory, "Refusing calibration of width " << width << ", height " << height << " with " << maps
																<< " gain maps: negative values");
			return;
		}
		m_width = width;
		m_height = height;
		const size_t pixels = size_t(width) * size_t(height);

		// A file named in the settings takes precedence over the default name in the folder. Mask,
		// collimator and offset maps are optional: a null result does not fail the load. The mask
		// comes first because the gain levels leave out its non-zero pixels.
		m_defectMask = readByteMap(m_maskFile.empty() ? joined(path, "mask.raw") : m_maskFile, width, height);
		size_t defective = 0;
		if (m_defectMask)
			defective = size_t(std::count_if(m_defectMask->pointer(), m_defectMask->pointer() + pixels,
											 [](unsigned char v) { return v != 0; }));
		m_collimatorMap = readByteMap(joined(path, "collimator.raw"), width, height);
		m_offsetMap = readFloatMap(m_darkFile.empty() ? joined(path, "offsetMean.raw") : m_darkFile, width, height);

		bool allRead = true;
		for (int i = 0; i < maps; ++i)
		{
			// The named gain file stands in for the last map only: with maps = 3, indices 0 and 1
			// come from the folder and 2 from that file.
			const bool fromGainFile = !m_gainFile.empty() && i == maps - 1;
			auto map = readFloatMap(fromGainFile ? m_gainFile : joined(path, DetectorCalibrationSteps::gainFileName(i)), width, height);
			// Every map is tried, so that each unusable file is reported.
			allRead = allRead && map;
			if (allRead)
				m_gainMaps.push_back(std::move(map));
		}
		// One unusable gain map rejects them all, and `m_calibrated` stays false, so
		// `applyCorrection` leaves images alone.
		if (!allRead)
		{
			m_gainMaps.clear();
			return;
		}
		// Sized beforehand so that each thread writes only its own element.
		m_gainLevels.resize(m_gainMaps.size());
#pragma omp parallel for schedule(static)
		for (int k = 0; k < int(m_gainMaps.size()); ++k)
			m_gainLevels[size_t(k)] = gainLevel(*m_gainMaps[size_t(k)], m_defectMask.get(), pixels, defective);
		m_calibrated = true;
	}

	// Carries on after a failed write, so the remaining maps are still written, and returns false
	// at the end.
	bool DetectorCalibration::save(const std::string& path) const
	{
		if (!m_calibrated)
			return false;
		bool ok = true;
		auto write = [&](const MemImage* map, const std::string& name) {
			if (!map)
				return;
			const std::string file = joined(path, name);
			if (!map->save(file))
			{
				LOG_WARN(kCategory, "Could not write calibration file " << file);
				ok = false;
			}
		};
		write(m_offsetMap.get(), "offsetMean.raw");
		write(m_defectMask.get(), "mask.raw");
		write(m_collimatorMap.get(), "collimator.raw");
		// Gain files are numbered by falling level, the brightest map first, whatever order the
		// maps were loaded in; equal levels keep their order. Only indices are sorted, so the
		// members stay untouched.
		std::vector<size_t> order(m_gainMaps.size());
		std::iota(order.begin(), order.end(), size_t(0));
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m_gainLevels[a] > m_gainLevels[b]; });
		for (size_t j = 0; j < order.size(); ++j)
			write(m_gainMaps[order[j]].get(), DetectorCalibrationSteps::gainFileName(int(j)));
		return ok;
	}

	bool DetectorCalibration::loadFloatMap(TypedImage<float>& map, const char* file)
	{
		std::ifstream in(Platform::widen(file), std::ios::binary);
		if (!in.is_open() || !in.good())
			return false;
		in.seekg(0, std::ios::end);
		const auto length = static_cast<uint64_t>(in.tellg());
		in.seekg(0, std::ios::beg);
		const uint64_t bytes = map.byteSize();
		if (length == bytes)
			return bool(in.read(static_cast<char*>(map.data()), std::streamsize(length)));
		// Half the expected bytes means 16-bit values: they are read into a temporary image of the
		// same size and widened to float.
		if (2 * length == bytes)
		{
			ImageDescriptor descriptor = map.descriptor();
			descriptor.pixelType = PixelType::UShort;
			TypedImage<uint16_t> values(descriptor);
			if (!in.read(static_cast<char*>(values.data()), std::streamsize(length)))
				return false;
			std::transform(values.pointer(), values.pointer() + values.size(), map.pointer(), [](uint16_t v) { return float(v); });
			return true;
		}
		warnWrongSize(file);
		return false;
	}

	// The dark, gain and mask file names and the water coefficients survive, since `load` calls
	// this after `configure` has filled them in.
	void DetectorCalibration::reset()
	{
		m_calibrated = false;
		m_depth = -1;
		m_path.clear();
		m_offsetMap.reset();
		m_defectMask.reset();
		m_collimatorMap.reset();
		m_gainMaps.clear();
		m_gainLevels.clear();
		m_darkImages.clear();
		m_fullSequence.clear();
		m_whiteImageSets.clear();
		m_collimatorImages.clear();
		m_width = 0;
		m_height = 0;
	}

	void DetectorCalibration::applyCorrection(MemImage& image) const
	{
		if (!m_calibrated)
			return;
		if (!DetectorCalibrationSteps::supportsCorrection(image.type()))
		{
			LOG_WARN(kCategory, "Data type of input image not supported.");
			return;
		}
		if (image.width() != m_width || image.height() != m_height)
		{
			LOG_WARN(kCategory, "Image of " << image.width() << " x " << image.height() << " pixels does not match the calibration of "
											<< m_width << " x " << m_height << " pixels; left unchanged");
			return;
		}
		// Type and size have been checked by now; `correctPixels` relies on both for its cast and
		// its pixel count.
		correctPixels(image);
	}

	void DetectorCalibration::correctPixels(MemImage& image) const
	{
		const int64_t pixels = int64_t(m_width) * int64_t(m_height);
		dispatchPixelType(image.type(), [&](auto tag) {
			using T = decltype(tag);
			// For other pixel types the body is not compiled, and the image stays as it is.
			if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
						  std::is_same_v<T, float>)
			{
				// On the caller's thread: callers correct several frames at once, one per thread.
				T* values = static_cast<TypedImage<T>&>(image).pointer();
				// Scratch buffer for one pixel's value in each gain map, allocated once per call
				// instead of per pixel.
				std::vector<float> g(m_gainMaps.size());
				for (int64_t i = 0; i < pixels; ++i)
				{
					// Without an offset map nothing is subtracted, and without gain maps the
					// offset-corrected value is stored directly.
					const float offset = m_offsetMap ? (*m_offsetMap)[size_t(i)] : 0.0f;
					const float d = float(values[i]) - offset;
					float r = d;
					if (!g.empty())
					{
						for (size_t k = 0; k < g.size(); ++k)
							g[k] = (*m_gainMaps[k])[size_t(i)];
						r = gainFactor(d, g, m_gainLevels) * d;
					}
					values[i] = storedResult<T>(r);
				}
			}
		});
	}

	// The pointers stay owned by the calibration and become invalid with the next `load` or
	// `reset`.
	std::vector<TypedImage<float>*> DetectorCalibration::gainMaps() const
	{
		std::vector<TypedImage<float>*> maps;
		for (const auto& map : m_gainMaps)
			maps.push_back(map.get());
		return maps;
	}

	void DetectorCalibration::setDarkImages(const std::vector<MemImage*>& images) { copyImages(m_darkImages, images); }

	void DetectorCalibration::setFullSequence(const std::vector<MemImage*>& images) { copyImages(m_fullSequence, images); }

	void DetectorCalibration::setCollimatorImages(const std::vector<MemImage*>& images) { copyImages(m_collimatorImages, images); }

	// Each call appends a new set, even if no image is left in it, and earlier sets are kept; the
	// other setters replace their list.
	void DetectorCalibration::addWhiteImages(const std::vector<MemImage*>& images)
	{
		m_whiteImageSets.emplace_back();
		copyImages(m_whiteImageSets.back(), images);
	}

	void DetectorCalibration::setDarkImages(std::vector<std::unique_ptr<MemImage>> images) { takeImages(m_darkImages, std::move(images)); }

	void DetectorCalibration::setFullSequence(std::vector<std::unique_ptr<MemImage>> images)
	{
		takeImages(m_fullSequence, std::move(images));
	}

	void DetectorCalibration::setCollimatorImages(std::vector<std::unique_ptr<MemImage>> images)
	{
		takeImages(m_collimatorImages, std::move(images));
	}

	void DetectorCalibration::addWhiteImages(std::vector<std::unique_ptr<MemImage>> images)
	{
		m_whiteImageSets.emplace_back();
		takeImages(m_whiteImageSets.back(), std::move(images));
	}
}
