/*
 * Turns stored dark, white, collimator and switching frames into an offset map, gain maps with
 * levels, a defect mask and a collimator map. Means are summed in one shared double buffer and
 * copied to float images; a histogram test on them yields the mask, which then decides which
 * pixels enter the offset, the gains and the levels. These results stay in locals until they are
 * complete and are then moved into the members. Only after that can the temporal test run, because
 * it corrects frames with the new maps and adds its marks to the new mask. Loops over pixels run
 * in parallel only from a minimum image size upwards.
 */
#include "ct/Legacy/DetectorCalibration.h"

#include "ct/Legacy/DetectorCalibrationSteps.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/MathRound.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		using DetectorCalibrationSteps::kCategory;
		/// Largest number of frame steps that the temporal test looks at after switching.
		constexpr int kWindowSteps = 15;
		/// Deviation from the reference profile above which a pixel's temporal behaviour is abnormal.
		constexpr float kTemporalThreshold = 0.1f;
		// The bins span 0 to the image's largest finite value: a value v goes to bin round(v /
		// maximum · 499), so the maximum itself lands in bin 499.
		constexpr int kBins = 500;
		/// A bin with fewer values than this ends the band of typical values.
		constexpr int kSparseCount = 20;

		using ImageList = std::vector<std::unique_ptr<MemImage>>;

		/// The mean over the frames of every pixel j < n, in the accumulator.
		void meanOf(const ImageList& frames, std::vector<double>& accumulator, size_t n)
		{
			// The buffer still holds the sums of the previous mean, and `accumulate` only adds.
			std::fill(accumulator.begin(), accumulator.end(), 0.0);
			for (const auto& frame : frames)
				DetectorCalibrationSteps::accumulate(*frame, accumulator, n);
			// The list must not be empty; `calibrate` ensures this through its own checks and
			// `inputProblem`.
			const double count = double(frames.size());
#pragma omp parallel for schedule(static) if (n >= DetectorCalibrationSteps::kParallelPixels)
			for (int64_t j = 0; j < int64_t(n); ++j)
				accumulator[size_t(j)] /= count;
		}

		/// The accumulator's values as floats in the image.
		void copyInto(const std::vector<double>& accumulator, TypedImage<float>& image)
		{
			// The image must hold as many pixels as the accumulator has entries, since the loop
			// runs over the accumulator's size.
			float* values = image.pointer();
#pragma omp parallel for schedule(static) if (accumulator.size() >= DetectorCalibrationSteps::kParallelPixels)
			for (int64_t j = 0; j < int64_t(accumulator.size()); ++j)
				values[j] = float(accumulator[size_t(j)]);
		}

		// Mean of the first n pixels of each frame. Entry f belongs to frame f, so the indices
		// that `findSwitchingFrames` derives from the result are frame indices.
		std::vector<double> frameMeans(const ImageList& frames, size_t n)
		{
			std::vector<double> means(frames.size());
			// Each frame is summed in pixel order, so the means do not depend on the number of threads.
#pragma omp parallel for schedule(dynamic) if (n >= DetectorCalibrationSteps::kParallelPixels)
			for (int64_t f = 0; f < int64_t(frames.size()); ++f)
			{
				double sum = 0.0;
				const MemImage& frame = *frames[size_t(f)];
				dispatchPixelType(frame.type(), [&](auto tag) {
					// The cast is valid only because the dispatch picks the tag from this frame's
					// own pixel type.
					const auto* values = static_cast<const TypedImage<decltype(tag)>&>(frame).pointer();
					for (size_t j = 0; j < n; ++j)
						sum += double(values[j]);
				});
				means[size_t(f)] = sum / double(n);
			}
			return means;
		}

		/// 1 where the collimator frames' mean is below half its overall mean; null without frames.
		std::unique_ptr<TypedImage<unsigned char>> collimatorMapOf(const ImageList& frames, int width, int height)
		{
			if (frames.empty())
				return nullptr;
			const size_t n = size_t(width) * size_t(height);
			std::vector<float> q(n, 0.0f);
			for (size_t i = 0; i < frames.size(); ++i)
			{
				const MemImage& frame = *frames[i];
				// Running mean: the old mean counts i times, the new value once. Values 10, 20, 60
				// give 10, then 15, then (2 · 15 + 60) / 3 = 30.
				for (size_t j = 0; j < n; ++j)
					q[j] = float((double(i) * double(q[j]) + frame.valueDouble(j)) / double(i + 1));
			}
			double mean = 0.0;
			for (float v : q)
				mean += double(v);
			mean /= double(n);
			auto map = TypedImage<unsigned char>::create(width, height);
			// The comparison is strict: with an overall mean of 1000, a pixel at 499 is in shadow
			// and one at 500 is not.
			for (size_t j = 0; j < n; ++j)
				(*map)[j] = 0.5 * mean > double(q[j]) ? 1 : 0;
			return map;
		}

		size_t countNonZero(const TypedImage<unsigned char>& mask)
		{
			return size_t(std::count_if(mask.pointer(), mask.pointer() + mask.size(), [](unsigned char v) { return v != 0; }));
		}


		/// A NaN-safe ascending order (NaN last), so that sorting never depends on comparisons with NaN.
		bool ascending(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

		/// The band [lo, hi] of typical histogram bins around the mode.
		std::pair<int, int> typicalBins(const std::array<int64_t, kBins>& histogram, int64_t radius)
		{
			// Of several equally full bins, the lowest is the mode.
			const int mode = int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
			// These ends stay when the search would start outside the histogram or meets no sparse
			// bin, so the band is then open to that end.
			int lo = 0, hi = kBins - 1;
			// The search starts a full radius away from the mode and moves outwards, so sparse
			// bins closer to the mode do not cut the band. With mode 250 and radius 40 it starts
			// at bin 210; if bin 205 is the first with fewer than 20 values, lo is 205.
			if (mode - radius >= 0)
				for (int b = int(mode - radius); b >= 0; --b)
					if (histogram[size_t(b)] < kSparseCount)
					{
						lo = b;
						break;
					}
			if (mode + radius <= kBins - 1)
				for (int b = int(mode + radius); b <= kBins - 1; ++b)
					if (histogram[size_t(b)] < kSparseCount)
					{
						hi = b;
						break;
					}
			return {lo, hi};
		}
	}

	namespace DetectorCalibrationSteps
	{
		std::string joined(const std::string& folder, const std::string& name)
		{
			return (Filesystem::Path(folder) / Filesystem::Path(name)).string();
		}

		// The two digits are a minimum width: 3 gives "gainMean_03.raw", 100 gives
		// "gainMean_100.raw".
		std::string gainFileName(int number)
		{
			char digits[16];
			std::snprintf(digits, sizeof digits, "%02d", number);
			return std::string("gainMean_") + digits + ".raw";
		}

		// Finds the switching points relative to the darkest and brightest frame mean. For means
		// 100, 102, 300, 900, 1000, 110 the last dark frame is 1 (below 120), frame 2 is neither
		// dark nor bright, "on" is 3 (above 500) and "off" is 5 (below 500). An index that is not
		// found stays negative, which `calibrate` tests for.
		SwitchingFrames findSwitchingFrames(const std::vector<double>& frameMeans)
		{
			double minimum = std::numeric_limits<double>::infinity(), maximum = 0.0;
			for (double m : frameMeans)
			{
				minimum = std::min(minimum, m);
				maximum = std::max(maximum, m);
			}
			SwitchingFrames frames;
			for (size_t f = 0; f < frameMeans.size(); ++f)
			{
				const double m = frameMeans[f];
				if (frames.on < 0)
				{
					// A bright frame counts as "on" only after a dark one, so "on" is at least 1
					// and has a predecessor to subtract.
					if (m < 1.2 * minimum)
						frames.lastDark = int(f);
					else if (frames.lastDark >= 0 && m > 0.5 * maximum)
						frames.on = int(f);
				}
				else if (m < 0.5 * maximum)
				{
					frames.off = int(f);
					break;
				}
			}
			return frames;
		}

		// Typical response per frame step: the mean of the middle half of the pixels, so that
		// outliers on either side have no pull, then scaled to unit length over the steps. With 8
		// pixels, cut is 2 and the four middle values are averaged.
		std::vector<float> referenceProfile(const std::vector<std::vector<float>>& profiles)
		{
			std::vector<float> reference(profiles.size(), 0.0f);
#pragma omp parallel for schedule(dynamic) if ((profiles.empty() ? 0 : profiles[0].size()) >= kParallelPixels)
			for (int64_t t = 0; t < int64_t(profiles.size()); ++t)
			{
				// Sorting needs a copy, because the position in a profile is the pixel index that
				// `temporalTest` reads later.
				std::vector<float> sorted = profiles[size_t(t)];
				const size_t cut = sorted.size() / 4;
				// Only the middle half needs its order: it is summed in ascending order.
				const auto first = sorted.begin() + std::ptrdiff_t(cut), last = sorted.end() - std::ptrdiff_t(cut);
				// The first call moves the smallest quarter in front of the middle, the second
				// moves the largest quarter behind it. The sort then fixes the summation order, on
				// which the rounding of the float sum depends.
				std::nth_element(sorted.begin(), first, sorted.end(), ascending);
				std::nth_element(first, last, sorted.end(), ascending);
				std::sort(first, last, ascending);
				float sum = 0.0f;
				for (size_t i = cut; i < sorted.size() - cut; ++i)
					sum += sorted[i];
				reference[size_t(t)] = sum / float(sorted.size() - 2 * cut);
			}
			float squares = 0.0f;
			for (float r : reference)
				squares += r * r;
			// Steps (3, 4) have norm 5 and become (0.6, 0.8). If every step is 0 the division
			// gives NaN, which `temporalDeviation` skips.
			const float norm = std::sqrt(squares);
			for (float& r : reference)
				r /= norm;
			return reference;
		}

		// Largest difference between the magnitudes of two unit-length profiles, so neither a
		// pixel's overall sensitivity nor the sign of a step matters. Against (0.6, 0.8), a pixel
		// with (30, 40) deviates by 0, one with (40, 30) by 0.2. The pixel's profile is normalised
		// in place, so the caller must refill it for each pixel.
		float temporalDeviation(const std::vector<float>& reference, std::vector<float>& pixelProfile)
		{
			float squares = 0.0f;
			for (float q : pixelProfile)
				squares += q * q;
			const float norm = std::sqrt(squares);
			float deviation = 0.0f;
			for (size_t t = 0; t < pixelProfile.size(); ++t)
			{
				pixelProfile[t] /= norm;
				const float term = std::fabs(std::fabs(reference[t]) - std::fabs(pixelProfile[t]));
				if (!std::isnan(term) && term > deviation)
					deviation = term;
			}
			return deviation;
		}

		bool supportsCorrection(PixelType type)
		{
			return type == PixelType::UByte || type == PixelType::UShort || type == PixelType::UInt || type == PixelType::Float ||
				   type == PixelType::HFloat;
		}

		// Adds the frame's first n pixels to the sums without clearing them; the frame and the
		// accumulator must both hold at least n values.
		void accumulate(const MemImage& frame, std::vector<double>& accumulator, size_t n)
		{
			dispatchPixelType(frame.type(), [&](auto tag) {
				const auto* values = static_cast<const TypedImage<decltype(tag)>&>(frame).pointer();
				double* sums = accumulator.data();
#pragma omp parallel for schedule(static) if (n >= DetectorCalibrationSteps::kParallelPixels)
				for (int64_t j = 0; j < int64_t(n); ++j)
					sums[j] += double(values[j]);
			});
		}
	}

	void DetectorCalibration::findIntensityOutliers(const TypedImage<float>& image, TypedImage<unsigned char>& mask)
	{
		if (mask.width() != image.width() || mask.height() != image.height())
		{
			LOG_WARN(kCategory, "Outlier mask of " << mask.width() << " x " << mask.height() << " pixels does not fit an image of "
												   << image.width() << " x " << image.height() << " pixels");
			return;
		}
		const int width = image.width(), height = image.height();
		const size_t n = size_t(width) * size_t(height);
		const float* x = image.pointer();
		// Cleared before the early return below, so an image without a positive value leaves an
		// empty mask rather than old flags.
		mask.fill(0);
		double maximum = 0.0, sum = 0.0;
		for (size_t j = 0; j < n; ++j)
		{
			// An infinite pixel must not become the scale, or the finite values would all fall
			// into bin 0.
			if (std::isfinite(x[j]))
				maximum = std::max(maximum, double(x[j]));
			sum += double(x[j]);
		}
		// Without a positive value there is no scale for the histogram.
		if (!(maximum > 0.0))
			return;
		const double mean = sum / double(width) / double(height);
		double squares = 0.0;
		std::array<int64_t, kBins> histogram{};
		for (size_t j = 0; j < n; ++j)
		{
			squares += (double(x[j]) - mean) * (double(x[j]) - mean);
			// Values below 0 or not finite fall into the end bins.
			const int64_t bin = std::clamp<int64_t>(Math::round<int64_t>(double(x[j]) / maximum * (kBins - 1)), 0, kBins - 1);
			++histogram[size_t(bin)];
		}
		const double sd = std::sqrt(squares / double(n));
		// A radius beyond the histogram (a huge or infinite spread) acts like one of the histogram's width.
		const int64_t radius = std::clamp<int64_t>(Math::round<int64_t>(4.0 * sd / maximum * kBins), 1, kBins);
		// With a standard deviation of 10 and a maximum of 1000 the radius is 4 · 10 / 1000 · 500
		// = 20 bins. If the mode is bin 450 and bin 425 is the first sparse one from 430
		// downwards, the lower bound is 425 · 1000 / 499, about 851.7.
		const auto [lo, hi] = typicalBins(histogram, radius);
		const double lower = double(lo) * maximum / (kBins - 1);
		// A band reaching the last bin gets a bound just above the maximum (about 1002 for 1000),
		// so rounding cannot flag the brightest finite pixel.
		const double upper = double(hi == kBins - 1 ? kBins : hi) * maximum / (kBins - 1);
		unsigned char* flags = mask.pointer();
		for (size_t j = 0; j < n; ++j)
			if (double(x[j]) < lower || double(x[j]) > upper)
				flags[j] = 1;
	}

	std::string DetectorCalibration::inputProblem() const
	{
		// Needs at least one dark frame; `calibrate` checks that before calling.
		const size_t n = size_t(m_darkImages.front()->width()) * size_t(m_darkImages.front()->height());
		auto tooSmall = [n](const ImageList& frames) {
			return std::any_of(frames.begin(), frames.end(), [n](const auto& frame) { return frame->size() < n; });
		};
		if (tooSmall(m_darkImages) || tooSmall(m_fullSequence) || tooSmall(m_collimatorImages) ||
			std::any_of(m_whiteImageSets.begin(), m_whiteImageSets.end(), tooSmall))
			return "Calibration frames hold fewer pixels than the first dark frame";
		if (std::any_of(m_whiteImageSets.begin(), m_whiteImageSets.end(), [](const ImageList& set) { return set.empty(); }))
			return "A white-field set of the calibration holds no frame";
		return {};
	}

	void DetectorCalibration::calibrate()
	{
		if (m_darkImages.empty() || m_whiteImageSets.empty())
			return;
		// This check comes before any member is changed, so refused input leaves an earlier
		// calibration intact.
		if (const std::string problem = inputProblem(); !problem.empty())
		{
			LOG_ERROR(kCategory, problem << "; calibration not computed");
			return;
		}
		const int width = m_darkImages.front()->width(), height = m_darkImages.front()->height();
		const size_t n = size_t(width) * size_t(height);
		std::vector<double> accumulator(n, 0.0);

		DetectorCalibrationSteps::SwitchingFrames switching;
		if (!m_fullSequence.empty())
			switching = DetectorCalibrationSteps::findSwitchingFrames(frameMeans(m_fullSequence, n));
		m_collimatorMap = collimatorMapOf(m_collimatorImages, width, height);

		// Intensity tests on the mean dark frame and on the mean white frame of the middle dose level.
		auto offset = TypedImage<float>::create(width, height);
		meanOf(m_darkImages, accumulator, n);
		copyInto(accumulator, *offset);
		auto mask = TypedImage<unsigned char>::create(width, height);
		findIntensityOutliers(*offset, *mask);
		{
			auto white = TypedImage<float>::create(width, height);
			// The middle is taken by position in the order of adding: index 1 of two or three
			// sets, index 0 of a single one.
			meanOf(m_whiteImageSets[m_whiteImageSets.size() / 2], accumulator, n);
			copyInto(accumulator, *white);
			auto whiteOutliers = TypedImage<unsigned char>::create(width, height);
			findIntensityOutliers(*white, *whiteOutliers);
			// A pixel flagged in either test is defective.
			for (size_t j = 0; j < n; ++j)
				(*mask)[j] = std::max((*mask)[j], (*whiteOutliers)[j]);
		}
		const size_t defective = countNonZero(*mask);
		LOG_INFO(kCategory, defective << " defective pixels");

		// Offset: the mean dark frame at the good pixels.
		for (size_t j = 0; j < n; ++j)
			if ((*mask)[j] != 0)
				(*offset)[j] = 0.0f;

		std::vector<std::unique_ptr<TypedImage<float>>> gains;
		std::vector<float> levels;
		// Dividing by the root of the good-pixel count twice gives the mean. For gains 10, 20, 30,
		// 40, e is 2, the sum 50 and the level 25. The count must match the mask used in the loop
		// below.
		const double e = std::sqrt(double(n - defective));
		for (const ImageList& set : m_whiteImageSets)
		{
			auto gain = TypedImage<float>::create(width, height);
			meanOf(set, accumulator, n);
			double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum) if (n >= DetectorCalibrationSteps::kParallelPixels)
			for (int64_t j = 0; j < int64_t(n); ++j)
			{
				if ((*mask)[size_t(j)] != 0)
					continue;
				// Differences below 0.0001, negative ones included, become 1, so no tiny or
				// negative gain is stored; they also enter the level as 1.
				float g = float(accumulator[size_t(j)] - double((*offset)[size_t(j)]));
				if (g < 1e-4f)
					g = 1.0f;
				(*gain)[size_t(j)] = g;
				sum += double(g) / e;
			}
			// Level and map are appended together, so equal indices in both lists belong to the
			// same dose level.
			levels.push_back(float(sum / e));
			gains.push_back(std::move(gain));
		}

		// The members must be set before the temporal test, which reads the size and the mask from
		// them and corrects frames through `correctPixels`.
		m_offsetMap = std::move(offset);
		m_defectMask = std::move(mask);
		m_gainMaps = std::move(gains);
		m_gainLevels = std::move(levels);
		m_width = width;
		m_height = height;

		if (!m_fullSequence.empty())
		{
			// The test at "on" runs first; pixels it marks are left out of the test at "off".
			if (switching.on >= 0)
				temporalTest(switching.on);
			if (switching.off >= 0)
				temporalTest(switching.off);
			LOG_INFO(kCategory, countNonZero(*m_defectMask) << " defective pixels (incl. pixels with abnormal temporal behavior)");
		}
		m_calibrated = true;
	}

	// The start must be at least 1, as the first difference uses the frame before it. Marks are
	// added to the mask; pixels flagged earlier keep their value.
	void DetectorCalibration::temporalTest(int start)
	{
		const size_t n = size_t(m_width) * size_t(m_height);
		// The window shrinks near the end of the sequence: of 400 frames, start 10 gives 15 steps,
		// start 395 gives 4 and start 399 none, in which case nothing is marked.
		const int last = std::min(start + kWindowSteps, int(m_fullSequence.size()) - 1);
		const int steps = std::max(last - start, 0);
		unsigned char* mask = m_defectMask->pointer();

		// Profiles of frame differences, corrected with the maps of this calibration.
		std::vector<std::vector<float>> profiles(size_t(steps), std::vector<float>(n, 0.0f));
#pragma omp parallel for schedule(dynamic) if (n >= DetectorCalibrationSteps::kParallelPixels)
		for (int t = 0; t < steps; ++t)
		{
			// Correction works in place, so it needs clones: the stored sequence must stay raw,
			// and neighbouring steps, possibly on other threads, read the same frame.
			std::unique_ptr<MemImage> current = m_fullSequence[size_t(start + t)]->clone();
			std::unique_ptr<MemImage> previous = m_fullSequence[size_t(start + t - 1)]->clone();
			if (DetectorCalibrationSteps::supportsCorrection(current->type()))
			{
				correctPixels(*current);
				correctPixels(*previous);
			}
			else
				LOG_WARN(kCategory, "Data type of input image not supported.");
			std::vector<float>& profile = profiles[size_t(t)];
			for (size_t j = 0; j < n; ++j)
				if (mask[j] == 0)
					profile[j] = float(current->valueDouble(j)) - float(previous->valueDouble(j));
		}

		const std::vector<float> reference = DetectorCalibrationSteps::referenceProfile(profiles);
		std::ostringstream text;
		text << std::fixed << std::setprecision(4);
		for (float r : reference)
			text << r << ' ';
		LOG_INFO(kCategory, "Reference profile after X-rays are turned on/off: " << text.str());

		int64_t marked = 0;
#pragma omp parallel reduction(+ : marked) if (n >= DetectorCalibrationSteps::kParallelPixels)
		{
			// Each thread has its own buffer, because `temporalDeviation` overwrites it.
			std::vector<float> q(static_cast<size_t>(steps), 0.0f);
#pragma omp for schedule(static)
			for (int64_t j = 0; j < int64_t(n); ++j)
			{
				if (mask[j] != 0)
					continue;
				for (int t = 0; t < steps; ++t)
					q[size_t(t)] = profiles[size_t(t)][size_t(j)];
				if (DetectorCalibrationSteps::temporalDeviation(reference, q) > kTemporalThreshold)
				{
					mask[j] = 2;
					++marked;
				}
			}
		}
		LOG_INFO(kCategory, "Marked " << marked << " as defective due to abnormal temporal behavior");
	}
}
