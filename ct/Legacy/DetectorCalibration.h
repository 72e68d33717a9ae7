#pragma once

#include "host/core/Configurable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class MemImage;
	template <typename T>
	class TypedImage;
}

namespace Ostrelan::CT
{
	/// Per-pixel calibration of a flat-panel X-ray detector: an offset map (the mean dark frame), one gain
	/// map per dose level (mean white frame minus offset) with its level (the map's mean over the good
	/// pixels), a defect mask (0 good, 1 intensity outlier, 2 abnormal temporal behaviour), a collimator
	/// map (1 in the collimator's shadow) and the water pre-correction coefficients, which are only held.
	///
	/// Calibration folder: headerless little-endian raw maps of width × height values, index x + y · width:
	/// "offsetMean.raw" (float), "gainMean_NN.raw" (float, NN the number zero-padded to two digits,
	/// numbered by descending level), "mask.raw" and "collimator.raw" (bytes). A float map may also be
	/// stored as 16-bit unsigned values; the file size tells which.
	///
	/// Settings ("path", "maps", "width", "height", "depth", "darkFile", "gainFile", "maskFile",
	/// "waterPreCorrectCoeffs") are read and written by hand; `configure` loads the folder, `configuration`
	/// writes the keys only (the maps are written by an explicit `save`).
	///
	/// `calibrate` computes every map from dark, white (one set per dose level), collimator and switching
	/// (dark → X-rays on → off) frames. The defect mask comes from an intensity test on the mean dark and
	/// the mean white frame and from a temporal test of the frames after switching. Neither test sees a
	/// pixel whose gain changes by a few percent some frames after the X-rays came on: its mean stays
	/// inside the intensity bounds, and its response after switching deviates by about 0.05 from the
	/// typical one, below the temporal test's 0.1.
	class DetectorCalibration : public Configurable
	{
	public:
		DetectorCalibration();
		~DetectorCalibration() override;
		DetectorCalibration(const DetectorCalibration&) = delete;
		DetectorCalibration& operator=(const DetectorCalibration&) = delete;

		/// Reads the keys and loads the calibration folder they name (see `load`).
		void configure(const Properties* properties) override;
		/// Writes the keys while calibrated; nothing otherwise. The maps are not written (see `save`).
		void configuration(Properties* properties) const override;

		/// Resets and reads the folder: the defect mask, the collimator map and the offset map when their
		/// files fit, and gain maps 0 … maps − 1 (the last from "gainFile" when set). Calibrated exactly when
		/// every gain map was read; negative sizes or counts are refused with a warning.
		void load(const std::string& path, int width, int height, int maps);
		/// Writes the maps held into the existing folder, gain maps numbered by descending level. False,
		/// with a warning naming the file, when a write fails; false without a message when not calibrated.
		bool save(const std::string& path) const;
		/// Fills the map from a file of exactly its byte size (floats) or half of it (16-bit unsigned values).
		/// False for a missing file (no message) or a file of another size (warning).
		static bool loadFloatMap(TypedImage<float>& map, const char* file);

		/// Back to the state after construction; "darkFile", "gainFile", "maskFile" and the water
		/// pre-correction coefficients stay.
		void reset();

		/// Corrects one frame of the maps' size in place (8-, 16-, 32-bit unsigned or float pixels): the
		/// offset is subtracted (none: 0) and the result scaled by the gain maps around the pixel's value
		/// (none: unscaled). Integer results are clamped to the type's range and truncated. A frame of
		/// another size or pixel type stays unchanged, with a warning. Safe on distinct images concurrently.
		void applyCorrection(MemImage& image) const;

		/// Input frames of `calibrate`; each setter stores copies of the given images (null entries skipped).
		void setDarkImages(const std::vector<MemImage*>& images);
		void setFullSequence(const std::vector<MemImage*>& images);
		void setCollimatorImages(const std::vector<MemImage*>& images);
		/// Appends one dose level.
		void addWhiteImages(const std::vector<MemImage*>& images);
		/// The same, taking the images over instead of copying them (for acquisitions of a gigabyte and more).
		void setDarkImages(std::vector<std::unique_ptr<MemImage>> images);
		void setFullSequence(std::vector<std::unique_ptr<MemImage>> images);
		void setCollimatorImages(std::vector<std::unique_ptr<MemImage>> images);
		void addWhiteImages(std::vector<std::unique_ptr<MemImage>> images);

		/// Computes all maps from the input frames and ends calibrated. Does nothing without a dark frame or
		/// a white set; refuses, with an error and nothing changed, frames smaller than the first dark frame
		/// and empty white sets.
		void calibrate();
		/// Sets the mask to 1 where the image's value lies outside the band around the histogram's mode
		/// (four standard deviations, widened to where the counts fall below 20), 0 elsewhere. An image
		/// without a positive value flags nothing; a mask of another size is left unchanged with a warning.
		static void findIntensityOutliers(const TypedImage<float>& image, TypedImage<unsigned char>& mask);
		/// Resets the object and writes a synthetic acquisition with known defects into the folder
		/// ("darkfield", "whitefield/01", "full_sequence" of 400 frames of 992 × 672 16-bit values, and
		/// "mask_reference.raw"). False, with an error, when a folder or file cannot be written.
		bool writeSyntheticAcquisition(const std::string& folder);

		bool calibrated() const { return m_calibrated; }
		TypedImage<float>* offsetMap() const { return m_offsetMap.get(); }
		/// The gain maps in list order (borrowed).
		std::vector<TypedImage<float>*> gainMaps() const;
		const std::vector<float>& gainLevels() const { return m_gainLevels; }
		TypedImage<unsigned char>* defectMask() const { return m_defectMask.get(); }
		TypedImage<unsigned char>* collimatorMap() const { return m_collimatorMap.get(); }
		const std::vector<double>& waterPreCorrectCoeffs() const { return m_waterPreCorrectCoeffs; }
		int depth() const { return m_depth; }
		const std::string& path() const { return m_path; }

	private:
		using ImageList = std::vector<std::unique_ptr<MemImage>>;

		/// Corrects the first width × height pixels of the image; the pixel type must be supported.
		void correctPixels(MemImage& image) const;
		/// Empty when every input frame holds at least the pixels of the first dark frame and every white
		/// set holds a frame; otherwise the reason.
		std::string inputProblem() const;
		/// Flags pixels whose response in the window after the start frame deviates from the typical one.
		void temporalTest(int start);

		ImageList m_darkImages;
		ImageList m_fullSequence;
		std::vector<ImageList> m_whiteImageSets;
		ImageList m_collimatorImages;
		std::unique_ptr<TypedImage<float>> m_offsetMap;
		std::vector<std::unique_ptr<TypedImage<float>>> m_gainMaps;
		std::vector<float> m_gainLevels;
		std::vector<double> m_waterPreCorrectCoeffs;
		int m_depth = -1;
		std::unique_ptr<TypedImage<unsigned char>> m_defectMask;
		std::unique_ptr<TypedImage<unsigned char>> m_collimatorMap;
		bool m_calibrated = false;
		std::string m_path;
		std::string m_darkFile;
		std::string m_gainFile;
		std::string m_maskFile;
		/// Size of the maps: given to the last load, or of the first dark frame of the last calibration.
		int m_width = 0;
		int m_height = 0;
	};
}
