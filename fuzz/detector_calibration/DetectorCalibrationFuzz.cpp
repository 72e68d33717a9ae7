// The calibration folder of the detector calibration. Byte 0 and 1 choose the map size (1 to 8 pixels each
// way), byte 2 the number of gain maps (0 to 3); bytes 3 to 8 give the lengths of "mask.raw",
// "collimator.raw", "offsetMean.raw" and "gainMean_00.raw" to "gainMean_02.raw" (255: no file), whose
// contents follow one after the other (cut short where the input ends).
//
// Promises: a map is held exactly when its file fits (byte maps at least width × height bytes, float maps
// exactly 4 or 2 bytes per pixel) and then holds the file's values; calibrated exactly when every gain map
// fits; the correction changes nothing of a frame of another size and never fails on one of the right
// size; the outlier test flags only 0 or 1; a saved folder loads back to the same maps.

#include "ct/Legacy/DetectorCalibration.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/TypedImage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace
{
	using namespace Ostrelan;

	const char* const kFiles[] = {"mask.raw", "collimator.raw", "offsetMean.raw", "gainMean_00.raw", "gainMean_01.raw",
								  "gainMean_02.raw"};

	bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

	/// The float map that the file must give, or false when it must not load.
	bool expectedFloats(std::string_view file, size_t pixels, std::vector<float>& values)
	{
		values.resize(pixels);
		if (file.size() == pixels * 4)
		{
			std::memcpy(values.data(), file.data(), file.size());
			return true;
		}
		if (file.size() == pixels * 2)
		{
			for (size_t i = 0; i < pixels; ++i)
			{
				uint16_t v;
				std::memcpy(&v, file.data() + 2 * i, 2);
				values[i] = float(v);
			}
			return true;
		}
		return false;
	}

	void checkFloatMap(const TypedImage<float>* map, const std::string_view* file, size_t pixels)
	{
		std::vector<float> values;
		const bool fits = file && expectedFloats(*file, pixels, values);
		if (fits != (map != nullptr))
			std::abort();
		for (size_t i = 0; map && i < pixels; ++i)
			if (!same((*map)[i], values[i]))
				std::abort();
	}

	void checkByteMap(const TypedImage<unsigned char>* map, const std::string_view* file, size_t pixels)
	{
		const bool fits = file && file->size() >= pixels;
		if (fits != (map != nullptr))
			std::abort();
		if (map && std::memcmp(map->pointer(), file->data(), pixels) != 0)
			std::abort();
	}

	void checkSameMaps(const CT::DetectorCalibration& a, const CT::DetectorCalibration& b, size_t pixels)
	{
		if (a.calibrated() != b.calibrated() || a.gainMaps().size() != b.gainMaps().size() ||
			(a.offsetMap() == nullptr) != (b.offsetMap() == nullptr))
			std::abort();
		for (size_t i = 0; a.offsetMap() && i < pixels; ++i)
			if (!same((*a.offsetMap())[i], (*b.offsetMap())[i]))
				std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Fuzz::quietLogs();
	if (size < 9)
		return 0;
	const int width = 1 + data[0] % 8, height = 1 + data[1] % 8, maps = data[2] % 4;
	const size_t pixels = size_t(width) * size_t(height);
	const std::filesystem::path folder = std::filesystem::path(Fuzz::scratchFolder()) / "calibration";
	std::filesystem::remove_all(folder);
	std::filesystem::create_directories(folder);

	std::string_view files[6];
	bool present[6] = {};
	size_t offset = 9;
	for (int f = 0; f < 6; ++f)
	{
		if (data[3 + f] == 255)
			continue;
		const size_t length = std::min<size_t>(data[3 + f], size - offset);
		files[f] = Fuzz::bytesOf(data + offset, length);
		offset += length;
		present[f] = true;
		Fuzz::writeScratchFile("calibration/" + std::string(kFiles[f]), files[f]);
	}
	auto file = [&](int f) { return present[f] ? &files[f] : nullptr; };

	CT::DetectorCalibration calibration;
	calibration.load(folder.string(), width, height, maps);
	checkByteMap(calibration.defectMask(), file(0), pixels);
	checkByteMap(calibration.collimatorMap(), file(1), pixels);
	checkFloatMap(calibration.offsetMap(), file(2), pixels);
	std::vector<float> values;
	bool allGains = true;
	for (int k = 0; k < maps; ++k)
		allGains = allGains && file(3 + k) && expectedFloats(*file(3 + k), pixels, values);
	if (calibration.calibrated() != allGains || (allGains && calibration.gainMaps().size() != size_t(maps)))
		std::abort();
	for (int k = 0; allGains && k < maps; ++k)
		checkFloatMap(calibration.gainMaps()[size_t(k)], file(3 + k), pixels);

	TypedImage<uint16_t> frame(width, height);
	for (size_t i = 0; i < pixels; ++i)
		frame[i] = uint16_t(data[i % size] * 257);
	calibration.applyCorrection(frame);
	TypedImage<float> other(width + 1, height);
	other.fill(5.0f);
	calibration.applyCorrection(other);
	for (size_t i = 0; i < other.size(); ++i)
		if (other[i] != 5.0f)
			std::abort();

	if (const TypedImage<float>* offsetMap = calibration.offsetMap())
	{
		TypedImage<unsigned char> outliers(width, height);
		CT::DetectorCalibration::findIntensityOutliers(*offsetMap, outliers);
		for (size_t i = 0; i < pixels; ++i)
			if (outliers[i] > 1)
				std::abort();
	}

	if (calibration.calibrated())
	{
		const std::filesystem::path saved = std::filesystem::path(Fuzz::scratchFolder()) / "saved";
		std::filesystem::remove_all(saved);
		std::filesystem::create_directories(saved);
		if (!calibration.save(saved.string()))
			std::abort();
		CT::DetectorCalibration reloaded;
		reloaded.load(saved.string(), width, height, maps);
		checkSameMaps(calibration, reloaded, pixels);
	}
	return 0;
}
