/*
 * Converts raw 16-bit projections in place to scaled intensities or logarithmic line integrals,
 * then closes gaps, crops, halves, rotates and flips them. With a known bit depth or air value,
 * init fixes the scale and one pass per frame does everything. Otherwise a first pass only
 * measures, finishRun derives a common scale from all frames, and a second pass converts. The
 * first pass runs either through scheduleFrame, after init has created the pool, or inside
 * process, which must be called last in both cases and gathers the errors of each route in
 * m_failures.
 */
#include "ct/Legacy/ProjectionPreProcessing.h"

#include "ct/Legacy/LegacyFrameCorrection.h"
#include "ct/Legacy/ProjectionIntensityRecord.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/ThreadPool.h"
#include "host/core/Timer.h"
#include "host/lib/DataComponentBase.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/Mask.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kProjectionPreProcessingCategory = "CT.ProjectionPreProcessing";
		constexpr const char* kTaskText = "Projection are being preprocessed...";

		std::runtime_error frameError(int frame, const std::string& what)
		{
			return std::runtime_error("Frame " + std::to_string(frame) + ": " + what);
		}
	}

	ProjectionPreProcessing::ProjectionPreProcessing(SharedImageSet& set)
		: m_set(set)
	{
	}

	ProjectionPreProcessing::~ProjectionPreProcessing()
	{
		// The pool's destructor runs what is still queued, and those frames read the mask: end it first.
		m_pool.reset();
		freeOwnedMask();
	}

	// Deletes the mask only when it was built here from an image; a mask handed in as a pointer
	// belongs to the caller. Clearing both members makes repeated calls harmless.
	void ProjectionPreProcessing::freeOwnedMask()
	{
		if (m_maskOwned)
			delete m_mask;
		m_mask = nullptr;
		m_maskOwned = false;
	}

	// ---- calibration ----

	void ProjectionPreProcessing::setMask(TypedImage<uint8_t>* mask)
	{
		freeOwnedMask();
		// The mask is borrowed and has to outlive the frames still to be processed. Global gains
		// that already exist are not recomputed for it.
		m_mask = mask;
	}

	void ProjectionPreProcessing::setMask(const MemImage* image, int threshold)
	{
		if (!image)
			return;
		const auto* values = dynamic_cast<const TypedImage<uint16_t>*>(image);
		if (!values || values->channels() != 1)
		{
			LOG_ERROR(kProjectionPreProcessingCategory, "A defect mask is built from an unsigned 16-bit image with one channel only");
			return;
		}
		// The old mask goes only after the image has passed the checks, so a rejected image leaves
		// the previous mask in force.
		freeOwnedMask();
		auto mask = TypedImage<uint8_t>::create(values->width(), values->height(), 1, 1);
		const int64_t n = int64_t(std::min(mask->size(), values->size()));
		uint8_t* out = mask->pointer();
		const uint16_t* in = values->pointer();
#pragma omp parallel for
		// With a threshold of 100, a value of 99 is marked defective and 100 is not; a threshold
		// of 0 marks nothing.
		for (int64_t i = 0; i < n; ++i)
			out[i] = int(in[i]) < threshold ? 1 : 0;
		m_mask = mask.release();
		m_maskOwned = true;
	}

	void ProjectionPreProcessing::setOffsetMap(TypedImage<float>* offsetMap)
	{
		// Null keeps the map set earlier, so an offset map can be replaced here but not removed.
		if (offsetMap)
			m_offsetMap = offsetMap;
	}

	void ProjectionPreProcessing::setGainMaps(const std::vector<TypedImage<float>*>& gainMaps)
	{
		if (gainMaps.empty())
			return;
		// The list is a copy, so sorting it by mean in computeGlobalGain does not reach the
		// caller's vector. The maps themselves are borrowed.
		m_gainMaps = gainMaps;
		// Gains of earlier maps no longer apply; init computes them when no mask is there yet.
		m_globalGains.clear();
		if (m_mask)
			computeGlobalGain();
	}

	void ProjectionPreProcessing::computeGlobalGain()
	{
		if (!LegacyFrameCorrection::computeGlobalGains(m_gainMaps, m_mask, m_globalGains))
			LOG_ERROR(kProjectionPreProcessingCategory, "Gain maps and defect mask differ in size; no global gains computed");
	}

	int ProjectionPreProcessing::applyMask(MemImage* image, TypedImage<uint8_t>* mask)
	{
		return LegacyFrameCorrection::fillGaps(image, mask);
	}

	void ProjectionPreProcessing::options(bool& intensityMode, bool& downsample, int& rotation, int& flip) const
	{
		intensityMode = m_intensityMode;
		downsample = m_downsample;
		// Mirroring both axes equals a half turn, so it is reported as rotation 3 with no flip
		// left over.
		if (m_flipHorizontal && m_flipVertical)
		{
			rotation = 3;
			flip = 0;
			return;
		}
		// The quarter turns are coded 1 for 90 and 2 for 270 degrees; 90 wins when both are set,
		// as it does in finishFrame.
		rotation = m_rotate90 ? 1 : m_rotate270 ? 2 : 0;
		flip = m_flipHorizontal ? 1 : m_flipVertical ? 2 : 0;
	}

	// ---- conversion ----

	ProjectionIntensityRecord* ProjectionPreProcessing::metadata() const
	{
		// The first component that implements the interface is taken; callers have to handle null.
		for (DataComponentBase* component : m_set.components().all())
			if (auto* record = dynamic_cast<ProjectionIntensityRecord*>(component))
				return record;
		return nullptr;
	}

	// Derives the scale that processFrame hands to every frame, and records it in the metadata. It
	// has to run before any frame is written, and expects a range whose logarithm is finite and,
	// for line integrals, positive, which init and finishRun check. An air value of 4095 over a
	// minimum of 1 has a logarithmic range of about 8.318, so line integrals are scaled by about
	// 7879.
	void ProjectionPreProcessing::applyConversionParameters(double airValue, double minValue)
	{
		const double logRange = std::log(airValue / minValue);
		LOG_INFO(kProjectionPreProcessingCategory, "Relative scale of log values " << logRange);
		ProjectionIntensityRecord* meta = metadata();
		if (m_intensityMode)
		{
			if (!m_gainMaps.empty())
			{
				m_scaleFactor = 65535.0 / airValue;
				LOG_INFO(kProjectionPreProcessingCategory, "Floating-point scaling with factor " << m_scaleFactor);
			}
			else
			{
				// Any air value above the 16-bit range gives the factor 0; the bound keeps the conversion defined.
				const int air = airValue < 65536.0 ? int(airValue) : 65536;
				// Integer division rounds down so that scaled air still fits 16 bits: 4095 gives
				// 16 and 16 · 4095 = 65520, while 40000 gives 1.
				const int k = air > 0 ? 65535 / air : 1;
				m_scaleFactor = k;
				if (k > 1)
					LOG_INFO(kProjectionPreProcessingCategory, "Integer scaling with factor " << k);
			}
			m_maxTexVal = m_scaleFactor * airValue / 65535.0;
			// The air value in the frames' counts (the stored 16-bit value of air after the scaling), the unit
			// in which intensities are converted to line integrals; the texture reads it as m_maxTexVal.
			if (meta)
				meta->setI0((m_scaleIntensities ? m_scaleFactor : 1.0) * airValue);
			LOG_INFO(kProjectionPreProcessingCategory, "Maximum texture value " << m_maxTexVal);
		}
		else
			m_scaleFactor = 65535.0 / logRange;
		if (meta)
		{
			// Scale relative to the value before this object's first run, so that runs do not compound.
			if (!m_globalScalingBefore)
				m_globalScalingBefore = meta->globalScaling();
			meta->setGlobalScaling(*m_globalScalingBefore * 0.3 * logRange);
		}
	}

	// Starts a new run: clears the results of the last one and, if the range is known beforehand,
	// fixes the scale. Settings, mask and maps have to be in place before it, since scheduled
	// frames may start right afterwards.
	void ProjectionPreProcessing::init(int frames, bool usePool)
	{
		if (m_globalGains.empty())
			computeGlobalGain();
		const size_t n = size_t(std::max(frames, 0));
		// The vectors get their full length here because workers write their own slot without a
		// lock. A non-empty m_frameMin also tells process that init has already run.
		m_frameMin.resize(n, 0.0);
		m_frameMax.resize(n, 0.0);
		m_converted = false;
		m_failures.clear();
		m_scheduled.clear();
		if (ProjectionIntensityRecord* meta = metadata())
			meta->setI0(m_intensityMode ? 1.0 : 0.0);
		else
			LOG_ERROR(kProjectionPreProcessingCategory, "The projection set carries no cone-beam metadata");
		m_conversionPreset = m_inputDepth > 0 || m_airValueSetting > 0;
		if (m_conversionPreset)
		{
			m_minValue = std::max(m_minValue, 1.0);
			// An explicit air value wins over the bit depth; a depth of 12 alone gives 2^12 − 1 =
			// 4095.
			m_airValue = m_airValueSetting > 0 ? double(m_airValueSetting) : std::ldexp(1.0, m_inputDepth) - 1.0;
			// A range without a finite scale would turn every frame into zeros: such frames stay as they are.
			const double logRange = std::log(m_airValue / m_minValue);
			// Intensities need only a finite logarithm, but line integrals divide by it: air and
			// minimum both at 100 give ln 1 = 0 and are refused.
			m_presetUnusable = !std::isfinite(logRange) || (!m_intensityMode && !(logRange > 0));
			if (m_presetUnusable)
				LOG_ERROR(kProjectionPreProcessingCategory, "The conversion range " << m_minValue << " - " << m_airValue
															 << " gives no scale; no frame is converted");
			else
				applyConversionParameters(m_airValue, m_minValue);
		}
		else
			m_presetUnusable = false;
		if (usePool)
		{
			m_pool.reset();
			// hardware_concurrency may return 0 when the number is unknown, hence the lower bound
			// of one thread.
			m_pool = std::make_unique<Threading::ThreadPool>(std::max(1u, std::thread::hardware_concurrency()));
			LOG_INFO(kProjectionPreProcessingCategory, "Using " << m_pool->numThreads() << " threads for pre-processing.");
		}
	}

	// ---- frames ----

	void ProjectionPreProcessing::scheduleFrame(int frame)
	{
		if (!m_pool)
			return;
		// The stored outcome carries an exception from the worker to collectScheduledFrames. The
		// list has no lock, so frames have to be scheduled from one thread at a time.
		m_scheduled.emplace_back(frame, m_pool->enqueue([this, frame]() { processFrame(frame); }));
	}

	// Handles one frame from start to end and reports a problem by throwing. It runs on several
	// threads at once, each with a different frame; the size checks come before the pixels are
	// touched, so a frame refused there keeps its raw values.
	void ProjectionPreProcessing::processFrame(int frame)
	{
		SharedImage* image = nullptr;
		{
			// Only the lookup in the set is serialised; the pixel work below runs in parallel.
			std::lock_guard<std::mutex> lock(m_mutex);
			image = m_set.get(frame);
		}
		if (!image || frame < 0)
			throw frameError(frame, "not in the set");
		if (size_t(frame) >= m_frameMin.size())
			throw frameError(frame, "beyond the frame count given to init");
		if (m_conversionPreset && m_presetUnusable)
			throw frameError(frame, "the conversion range gives no scale");
		const std::shared_ptr<Mask> frameMask = m_set.mask(frame);
		auto* pixels = dynamic_cast<TypedImage<uint16_t>*>(image->mem());
		if (!pixels || pixels->channels() != 1)
			throw frameError(frame, "not an unsigned 16-bit image with one channel");

		// Without a preset both flags are false during the first pass, which therefore only
		// measures.
		const bool write = m_converted || m_conversionPreset;
		const bool crop = !m_cropping.isZero();
		// The four cropping entries are the columns cut at the low and high x end, then the rows
		// cut at the low and high y end. A width of 1000 with 10 and 20 keeps 970 columns, x = 10
		// to 979.
		const int keptWidth = pixels->width() - m_cropping[0] - m_cropping[1];
		const int keptHeight = pixels->height() - m_cropping[2] - m_cropping[3];
		if (crop && (m_cropping.minCoeff() < 0 || keptWidth < 1 || keptHeight < 1))
			throw frameError(frame, "the cropping leaves no pixels");
		// Halving comes after cropping, so the kept size is what has to be at least 2.
		if (m_downsample && ((crop ? keptWidth : pixels->width()) < 2 || (crop ? keptHeight : pixels->height()) < 2))
			throw frameError(frame, "too small to be halved");

		LegacyFrameCorrection::Inputs in;
		in.write = write;
		in.frameMask = frameMask.get();
		in.defectMask = m_mask;
		in.offsetMap = m_offsetMap;
		in.gainMaps.assign(m_gainMaps.begin(), m_gainMaps.end());
		in.globalGains = m_globalGains;
		in.inputDepth = m_inputDepth;
		in.intensityMode = m_intensityMode;
		in.scaleIntensities = m_scaleIntensities;
		in.scaleFactor = m_scaleFactor;
		in.intensityShift = m_intensityShift;
		in.airValue = m_airValue;
		in.waterPreCorrection = m_waterPreCorrection;
		if (crop && !write)
		{
			// The measuring pass leaves the frame whole; its range is taken over the part that is kept.
			in.statsX0 = m_cropping[0];
			in.statsX1 = m_cropping[0] + keptWidth;
			in.statsY0 = m_cropping[2];
			in.statsY1 = m_cropping[2] + keptHeight;
		}
		LegacyFrameCorrection::Range range;
		try
		{
			range = LegacyFrameCorrection::correctFrame(*pixels, in);
		}
		catch (const std::exception& e)
		{
			throw frameError(frame, e.what());
		}
		// The converting pass leaves the statistics alone, as they hold the measured range from
		// which the scale was derived.
		if (!m_converted)
		{
			m_frameMin[size_t(frame)] = range.min;
			m_frameMax[size_t(frame)] = range.max;
		}
		if (!write)
			return;
		image->setDirtyMem();
		finishFrame(frame, *image);
		if (m_conversionPreset && !m_converted && crop)
			image->mem()->getRangeDouble(m_frameMin[size_t(frame)], m_frameMax[size_t(frame)]);
	}

	// The order of steps matters: the mask has the size of the raw frame, so gaps are closed
	// before cropping, and the cropping counts raw pixels, so it comes before halving and turning.
	void ProjectionPreProcessing::finishFrame(int frame, SharedImage& image)
	{
		if (m_mask)
		{
			const int closed = applyMask(image.mem(), m_mask);
			if (frame == 0)
				LOG_INFO(kProjectionPreProcessingCategory, "Closed " << closed << " gaps");
			image.setDirtyMem();
		}
		// Puts the new image in place of the old one, or throws with the step's name when there is
		// none. Steps already done stay in effect then.
		auto replaceWith = [&](std::unique_ptr<MemImage> result, const char* step) {
			if (!result)
				throw frameError(frame, std::string(step) + " failed");
			image.assign(std::shared_ptr<MemImage>(std::move(result)));
		};
		if (!m_cropping.isZero())
		{
			const MemImage& m = *image.mem();
			replaceWith(ImageProcessing::createCropped(m,
							Eigen::Vector3i(m.width() - m_cropping[0] - m_cropping[1], m.height() - m_cropping[2] - m_cropping[3], -1),
							Eigen::Vector3i(m_cropping[0], m_cropping[2], -1)),
				"cropping");
		}
		if (m_downsample)
			replaceWith(ImageProcessing::createDownsampled(*image.mem(), Eigen::Vector3i(2, 2, 1), false, 1), "downsampling");
		if (m_rotate90 || m_rotate270)
		{
			const int flipAxis = m_flipHorizontal ? 0 : m_flipVertical ? 1 : -1;
			replaceWith(ImageProcessing::createRotated(*image.mem(), 2, m_rotate90 ? 90 : 270, flipAxis), "rotation");
		}
		else if (m_flipHorizontal || m_flipVertical)
		{
			// Both flips in a row give the half turn that options reports as rotation 3.
			if (m_flipHorizontal)
				ImageProcessing::computeFlipped(*image.mem(), 0);
			if (m_flipVertical)
				ImageProcessing::computeFlipped(*image.mem(), 1);
			image.setDirtyMem();
		}
	}

	// ---- the run ----

	void ProjectionPreProcessing::collectScheduledFrames()
	{
		for (auto& [frame, outcome] : m_scheduled)
		{
			try
			{
				// get rethrows what the worker threw, so the error ends up under its frame number.
				// The list is emptied afterwards because a future can be read only once.
				outcome.get();
			}
			catch (const std::exception& e)
			{
				m_failures.emplace(frame, e.what());
			}
		}
		m_scheduled.clear();
	}

	// Runs processFrame over all frames in parallel. The result tells only whether the pass was
	// cancelled; frame errors go to m_failures, where emplace keeps an earlier error of the same
	// frame.
	bool ProjectionPreProcessing::runPass(int frames, Progress* progress, bool checkCancel)
	{
		Progress::Task task(progress, frames, kTaskText);
		// One slot per frame lets the threads store errors without a lock; the shared m_failures
		// is filled only after the loop.
		std::vector<std::string> errors(static_cast<size_t>(frames));
		bool canceled = false;
		// No exception may leave the parallel loop: each frame's error is kept and reported afterwards.
#pragma omp parallel for schedule(static)
		for (int i = 0; i < frames; ++i)
		{
			if (omp_get_thread_num() == 0)
			{
				// The static schedule gives thread 0 the first block of frames, so its index times
				// the thread count estimates the overall progress: frame 10 of 100 on 4 threads
				// shows as 40.
				task.setCurrentStep(i * omp_get_num_threads());
				if (checkCancel)
					canceled = task.wasCanceled();
			}
			try
			{
				processFrame(i);
			}
			catch (const std::exception& e)
			{
				errors[size_t(i)] = e.what();
			}
		}
		for (int i = 0; i < frames; ++i)
			if (!errors[size_t(i)].empty())
				m_failures.emplace(i, errors[size_t(i)]);
		return !canceled;
	}

	bool ProjectionPreProcessing::process(Progress* progress)
	{
		const int n = m_set.size();
		if (n == 0)
			return true;
		if (!metadata())
		{
			LOG_ERROR(kProjectionPreProcessingCategory, "The projection set carries no cone-beam metadata");
			return false;
		}
		// All queued frames have to be finished before their errors and statistics are read.
		if (m_pool)
			m_pool->join();
		collectScheduledFrames();
		// A cancelled load drops its frames: measuring and converting them would only keep the Cancel waiting.
		if (progress && progress->wasCanceled())
			return false;
		// No statistics means that init was not called, so the first pass happens here, without a
		// pool. With a preset scale this pass already converts the frames.
		if (m_frameMin.empty())
		{
			init(n, false);
			Timer timer;
			if (!runPass(n, progress, true))
				return false;
			LOG_INFO(kProjectionPreProcessingCategory, "Computation time " << timer.getPassedMs() << " ms");
		}
		const bool ok = finishRun(n, progress);
		for (const auto& [frame, error] : m_failures)
			LOG_ERROR(kProjectionPreProcessingCategory, "Frame " << frame << " was not pre-processed: " << error);
		// A single failed frame makes the result false, although the other frames have been
		// converted.
		return ok && m_failures.empty();
	}

	// Combines the statistics of all frames into one range and, unless the scale was preset,
	// derives the scale from it and runs the converting pass. One scale for the whole set keeps
	// the frames comparable with each other.
	bool ProjectionPreProcessing::finishRun(int frames, Progress* progress)
	{
		// Frames that failed keep the statistics init gave them; they take no part in the range.
		int minFrame = -1, maxFrame = -1;
		for (int i = 0; i < frames && size_t(i) < m_frameMin.size(); ++i)
		{
			if (m_failures.count(i))
				continue;
			if (minFrame < 0 || m_frameMin[size_t(i)] < m_frameMin[size_t(minFrame)])
				minFrame = i;
			if (maxFrame < 0 || m_frameMax[size_t(i)] > m_frameMax[size_t(maxFrame)])
				maxFrame = i;
		}
		const double minimum = minFrame < 0 ? 1e10 : m_frameMin[size_t(minFrame)];
		const double maximum = maxFrame < 0 ? -1e10 : m_frameMax[size_t(maxFrame)];
		LOG_INFO(kProjectionPreProcessingCategory, "Value range of the projections over all frames: lowest " << minimum << " (frame " << minFrame + 1
																										 << "), highest " << maximum << " (frame " << maxFrame + 1 << ")");
		m_minValue = minimum;
		m_airValue = maximum;
		// Frames with a preset scale are converted by now; only the range was left to record.
		if (m_conversionPreset)
			return true;
		// Written as a negation so that NaN is refused too, as is the range 1e10 to −1e10 left
		// when no frame had a valid pixel.
		if (!(maximum > minimum))
		{
			LOG_ERROR(kProjectionPreProcessingCategory, "The frames hold no range of values to convert (" << minimum << " - " << maximum << "); nothing converted");
			return false;
		}
		m_intensityShift = 0.0;
		// Zero has no logarithm, so everything moves up by one: a range of 0 to 4095 becomes 1 to
		// 4096, and processFrame passes the same shift on for each frame.
		if (!m_intensityMode && minimum == 0.0)
		{
			m_airValue = maximum + 1.0;
			m_minValue = 1.0;
			m_intensityShift = 1.0;
			LOG_INFO(kProjectionPreProcessingCategory, "Warning: Zero intensity present, shifting values!");
		}
		const double floor = std::max(m_minValue, 1.0);
		// The lower bound of 1 can exceed the air value: a range of 0.2 to 0.9 gives ln 0.9, which
		// is negative, and is refused.
		if (!m_intensityMode && !(std::log(m_airValue / floor) > 0))
		{
			LOG_ERROR(kProjectionPreProcessingCategory, "The frames' range gives no logarithmic scale (" << floor << " - " << m_airValue << "); nothing converted");
			return false;
		}
		applyConversionParameters(m_airValue, floor);
		// Has to be set before the pass, because processFrame decides by this flag whether to
		// write; the scale has to be final by then as well.
		m_converted = true;
		Timer timer;
		// Cancel is not polled in this pass, and its result is ignored; failed frames show up in
		// m_failures.
		runPass(frames, progress, false);
		LOG_INFO(kProjectionPreProcessingCategory, "Processing time " << timer.getPassedMs() << " ms");
		return true;
	}

	// ---- settings ----

	void ProjectionPreProcessing::configure(const Properties* p)
	{
		if (!p)
			return;
		p->param("loadOrigVal", m_intensityMode);
		p->param("loadRotate", m_rotate270);
		// "loadRotate" and "loadRotateLeft" set the same 270 degree turn; the latter is read last
		// and decides when both are present.
		p->param("loadRotateLeft", m_rotate270);
		p->param("loadRotateRight", m_rotate90);
		p->param("loadFlipHorizontal", m_flipHorizontal);
		if (p->param("loadFlipVertical", m_flipVertical) && m_flipVertical && m_flipHorizontal)
			LOG_WARN("ProjectionPreProcessingAlgorithm",
				"This kind of configuration of the algorithm is known to fail: flipVertical = 1, flipHorizontal = 1");
		p->param("loadDownsample", m_downsample);
		p->param("loadCropping", m_cropping);
		p->param("airValue", m_airValueSetting);
		p->param("minValue", m_minValue);
	}

	void ProjectionPreProcessing::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("loadOrigVal", m_intensityMode);
		p->setParam("loadRotate", m_rotate270);
		// Both keys for the 270 degree turn are written with the same value, so they agree when
		// configure reads them back.
		p->setParam("loadRotateLeft", m_rotate270);
		p->setParam("loadRotateRight", m_rotate90);
		p->setParam("loadFlipHorizontal", m_flipHorizontal);
		p->setParam("loadFlipVertical", m_flipVertical);
		p->setParam("loadDownsample", m_downsample);
		// Cropping, air value and minimum are written only when they are in effect, so a missing
		// key stands for no cropping, no preset air value or a minimum of at most 1.
		if (!m_cropping.isZero())
			p->setParam("loadCropping", m_cropping);
		if (m_airValueSetting > 0)
			p->setParam("airValue", m_airValueSetting);
		if (m_minValue > 1)
			p->setParam("minValue", m_minValue);
	}
}
