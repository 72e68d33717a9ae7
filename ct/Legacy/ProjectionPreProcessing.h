#pragma once

#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class MemImage;
	class Progress;
	class SharedImage;
	class SharedImageSet;
	template <typename T>
	class TypedImage;
	namespace Threading
	{
		class ThreadPool;
	}
}

namespace Ostrelan::CT
{
	class ProjectionIntensityRecord;

	/// Threaded pre-processing of raw 16-bit detector frames while a loader reads them into a cone-beam
	/// set: offset and gain correction, conversion to logarithmic line integrals or to intensities filling
	/// the 16-bit range, gap filling, then cropping, halving, turning and flipping. Each frame is one task
	/// on a worker pool. When neither a bit depth nor an air value is known, the frames are first only
	/// measured and converted in a second, parallel pass with the range found in the data.
	///
	/// Calling order of a loader: construct on a cone-beam set; optionally `configure`; set the options;
	/// hand over the defect mask, then offset map, gain maps, water pre-correction and input depth;
	/// `init(n, true)`; insert each frame while holding `mutex()` and `scheduleFrame(k)` after frame k is
	/// in; `process` after the last one. Without a loader: set up, fill the set, call `process` alone.
	///
	/// Turns: `setRotateLeft` sets the 90° turn (clockwise, key "loadRotateRight"); `setRotateRight` sets
	/// the 270° turn (key "loadRotateLeft", and the older "loadRotate"). The keys name the turn as seen
	/// from the other side of the detector, hence the crossing.
	///
	/// A frame that cannot be processed (not unsigned 16-bit, calibration of another size, degenerate gain
	/// levels, a crop box outside it) keeps its values; `process` logs each such frame with its error and
	/// returns false.
	class ProjectionPreProcessing : public Configurable
	{
	public:
		explicit ProjectionPreProcessing(SharedImageSet& set);
		~ProjectionPreProcessing() override;

		ProjectionPreProcessing(const ProjectionPreProcessing&) = delete;
		ProjectionPreProcessing& operator=(const ProjectionPreProcessing&) = delete;

		/// Keep intensities instead of logarithms (key "loadOrigVal").
		void setOrigVal(bool value) { m_intensityMode = value; }
		/// The 90° turn (key "loadRotateRight").
		void setRotateLeft(bool value) { m_rotate90 = value; }
		/// The 270° turn (keys "loadRotateLeft" and "loadRotate").
		void setRotateRight(bool value) { m_rotate270 = value; }
		void setFlipHorizontal(bool value) { m_flipHorizontal = value; }
		void setFlipVertical(bool value) { m_flipVertical = value; }
		/// Halve width and height (mean of 2 × 2 blocks).
		void setDownSample(bool value) { m_downsample = value; }
		/// Whether intensity mode applies the scale factor.
		void setScaleIntensities(bool value) { m_scaleIntensities = value; }
		/// Detector bit depth; 0 or less: unknown.
		void setInputDepth(int depth) { m_inputDepth = depth; }
		/// Intensity of unattenuated rays; 0 or less: unknown.
		void setAirValue(int value) { m_airValueSetting = value; }
		/// Pixels removed left, right, top and bottom.
		void setCropping(const Eigen::Vector4i& cropping) { m_cropping = cropping; }
		void setWaterPreCorrectCoeffs(std::vector<double> coefficients) { m_waterPreCorrection = std::move(coefficients); }

		const std::vector<TypedImage<float>*>& gainMaps() const { return m_gainMaps; }
		TypedImage<float>* offsetMap() const { return m_offsetMap; }
		TypedImage<uint8_t>* mask() const { return m_mask; }
		/// Held by the loader while it inserts a frame and by the workers while they look one up.
		std::mutex* mutex() { return &m_mutex; }
		/// Scale factor × air value / 65535 in intensity mode.
		double getMaxTexVal() const { return m_maxTexVal; }

		/// Borrows a defect mask (non-zero: defective); a mask this object built is freed first.
		void setMask(TypedImage<uint8_t>* mask);
		/// Builds and owns a defect mask from an unsigned 16-bit image: defective where the value is below
		/// the threshold. A null image changes nothing; another pixel type is refused with an error.
		void setMask(const MemImage* image, int threshold);
		/// Borrows the offset map; null is ignored.
		void setOffsetMap(TypedImage<float>* offsetMap);
		/// Borrows the gain maps (an empty list is ignored); the global gains follow at once when a defect
		/// mask is present, else in `init`.
		void setGainMaps(const std::vector<TypedImage<float>*>& gainMaps);

		/// Fills the masked pixels of an unsigned 16-bit image from their neighbours; the number filled.
		static int applyMask(MemImage* image, TypedImage<uint8_t>* mask);

		/// The settings as codes: rotation 0 none, 1 the 90° turn, 2 the 270° turn, 3 both flips (a half
		/// turn); flip 0 none, 1 horizontal, 2 vertical.
		void options(bool& intensityMode, bool& downsample, int& rotation, int& flip) const;

		/// Prepares a run over that many frames: global gains, per-frame statistics, the conversion when it
		/// is known in advance, and with `usePool` a new worker pool.
		void init(int frames, bool usePool);
		/// Queues a frame that is in the set on the worker pool; nothing without a pool. Throws the pool's
		/// error once `process` has joined it.
		void scheduleFrame(int frame);
		/// Processes one frame of the set; throws std::runtime_error, with the frame unchanged, when it
		/// cannot be processed.
		void processFrame(int frame);
		/// Waits for the queued frames and finishes the run (range, data-derived second pass). False when a
		/// frame failed (each is logged with its error), the data-derived range is empty, the set has no
		/// cone-beam metadata or the progress was cancelled.
		bool process(Progress* progress);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	protected:
		/// Global gain of each gain map over the non-defective pixels; orders the maps by it.
		void computeGlobalGain();

	private:
		/// The set's record of the conversion (its cone-beam metadata); null when it has none.
		ProjectionIntensityRecord* metadata() const;
		void applyConversionParameters(double airValue, double minValue);
		bool finishRun(int frames, Progress* progress);
		bool runPass(int frames, Progress* progress, bool checkCancel);
		void collectScheduledFrames();
		void finishFrame(int frame, SharedImage& image);
		void freeOwnedMask();

		SharedImageSet& m_set;
		std::vector<double> m_frameMin;
		std::vector<double> m_frameMax;
		std::vector<double> m_waterPreCorrection;
		double m_minValue = 0.0;
		double m_airValue = 0.0;
		double m_maxTexVal = 0.0;
		TypedImage<uint8_t>* m_mask = nullptr;
		bool m_maskOwned = false;
		bool m_intensityMode = false;
		bool m_rotate90 = false;
		bool m_rotate270 = false;
		bool m_flipHorizontal = false;
		bool m_flipVertical = false;
		bool m_downsample = false;
		bool m_scaleIntensities = true;
		bool m_converted = false;
		bool m_conversionPreset = true;
		/// The preset conversion range gives no finite scale; frames are refused rather than zeroed.
		bool m_presetUnusable = false;
		double m_scaleFactor = 1.0;
		double m_intensityShift = 0.0;
		Eigen::Vector4i m_cropping = Eigen::Vector4i::Zero();
		TypedImage<float>* m_offsetMap = nullptr;
		std::vector<TypedImage<float>*> m_gainMaps;
		std::vector<double> m_globalGains;
		int m_inputDepth = -1;
		int m_airValueSetting = 0;
		std::mutex m_mutex;
		std::unique_ptr<Threading::ThreadPool> m_pool;

		/// Outcomes of the queued frames, looked at by `process`.
		std::vector<std::pair<int, std::future<void>>> m_scheduled;
		/// Frames that failed in this run, with their error.
		std::map<int, std::string> m_failures;
		/// "globalScaling" of the metadata before this object first scaled it, so repeated runs apply the
		/// object's factor once.
		std::optional<double> m_globalScalingBefore;
	};
}
