#pragma once

#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Ostrelan
{
	class ExplicitMask;
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Turns the raw detector frames of one X-ray projection set into calibrated line integrals. `compute`
	/// runs, on the selected frames: the range step ("normalize"), the flat-field correction (with the raw
	/// dark- and flat-field files, or with "minVal" and "airVal"), the gain correction, the frames' own masks,
	/// the log conversion with its value mapping (or the linear mapping), the dead-pixel filling and the load
	/// options (crop, downsample, rotate, flip). It works in place on cone-beam data or on a copy that it
	/// makes cone-beam data and hands out through `takeOutput`.
	///
	/// Frames the input's cone-beam metadata marks as line integrals ("i0" 0) that are not log-converted are
	/// no intensities: they keep their values, without the range, value bounds and value mapping of
	/// intensities, and the frames' masks set the pixels they leave out to 0 (no attenuation).
	///
	/// Calibration files: a path that names no regular file is refused as it is configured (the path before
	/// stays); a file whose size fits no frame of the input, a flat-field image without its dark-field image
	/// (or the reverse) and a flat-field correction of line integrals are refused before anything is written.
	///
	/// Status: 0 after a complete run; 2 (nothing written) for "inPlace" on a set that is not cone-beam data,
	/// for cropping values that are negative or leave no pixel and for calibration files that cannot be used;
	/// 1 when the copy cannot be made, a calibration file cannot be read or a step fails (an unfinished copy
	/// is dropped; in place, the frames keep what the steps before wrote).
	class ProjectionPreProcessingAlgorithm : public Algorithm, public AlgorithmInputChecks
	{
	public:
		static constexpr const char* kId = "ProjectionPreProcessing";
		static constexpr const char* kMenuPath = "CT;Projection Preprocessing";

		explicit ProjectionPreProcessingAlgorithm(SharedImageSet& input);
		~ProjectionPreProcessingAlgorithm() override;

		/// Exactly one item: a single X-ray image, else an X-ray frame stack, of single-channel frames.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		void compute() override;
		OwningDataList takeOutput() override;

		/// What `compute` would refuse with status 2: "inPlace" on a set that is not cone-beam data,
		/// "loadCropping" when it is negative or leaves no pixel of a frame of the input (with
		/// "loadDownsample", no whole 2 × 2 block), a flip of frames that carry a geometry, and the calibration
		/// files' refusals (see the class comment).
		std::optional<Misfit> settingMisfit() const override;

		/// The input's frame sizes, the selected frames reshaped by the load options (crop, downsampling,
		/// quarter turn); frames outside the selection keep theirs.
		std::optional<std::vector<Eigen::Vector2i>> outputFrameSizes() const override;

		/// Whether the input's cone-beam metadata says what its frames hold (on by default): a log conversion of
		/// frames it marks as line integrals is then warned about. A caller that has just given the set a new
		/// metadata, whose default says line integrals without knowing, turns it off.
		void setInputMarksItsValues(bool marks) { m_inputMarksItsValues = marks; }

		int bitDepth() const { return m_bitDepth; }
		double airVal() const { return m_airVal; }
		double minVal() const { return m_minVal; }
		const Eigen::Vector4i& cropping() const { return m_cropping; }
		/// The calibration loaded by the last run (null when absent).
		const SharedImage* darkFieldImage() const { return m_darkFieldImage.get(); }
		const SharedImage* flatFieldImage() const { return m_flatFieldImage.get(); }
		const ExplicitMask* deadPixelMask() const { return m_deadPixelMask.get(); }

	private:
		bool inputIsFloat() const;
		/// Why the cropping does not fit the input's frames, or empty.
		std::string croppingProblem() const;
		bool checkCropping() const;
		/// Why the calibration files cannot be used with the input, naming the setting; none when they can.
		std::optional<Misfit> calibrationMisfit() const;
		/// Whether the frames are marked as line integrals and no log conversion is asked for.
		bool keepsLineIntegrals() const;
		bool prepareOutput();
		/// Loads the configured calibration files; false (logged) when one cannot be read.
		bool loadCalibration();
		bool runCorrections(SharedImageSet& output);
		bool runLineIntegralSteps(SharedImageSet& output);
		bool applyLoadOptions(SharedImageSet& output) const;
		/// The map of pixel positions (homogeneous, pixel centres at whole numbers) that the cropping,
		/// downsampling and rotation apply to a frame of the given size; size becomes the reshaped size.
		Eigen::Matrix3d pixelReshaping(Eigen::Vector2i& size) const;
		/// True when the set's frames carry a geometry (whole-scan form or per-frame source and detector).
		static bool hasFrameGeometry(const SharedImageSet& set);
		/// Logs the failed step, drops an unfinished copy, sets status 1; false.
		bool fail(const char* step);

		SharedImageSet& m_input;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<ExplicitMask> m_deadPixelMask;
		std::unique_ptr<SharedImage> m_flatFieldImage;
		std::unique_ptr<SharedImage> m_darkFieldImage;
		std::string m_deadPixelMaskPath;
		std::string m_flatFieldPath;
		std::string m_darkFieldPath;
		int m_bitDepth = 8;
		double m_airVal = 255.0;
		double m_minVal = 0.0;
		bool m_inPlace = false;
		bool m_performLogConversion = true;
		bool m_inputMarksItsValues = true;
		bool m_performGainCorrection = false;
		double m_inlierThreshold = 100.0;
		bool m_normalize = true;
		bool m_forceCPU = false;
		bool m_loadRotateLeft = false;
		bool m_loadRotateRight = false;
		bool m_loadFlipHorizontal = false;
		bool m_loadFlipVertical = false;
		bool m_loadDownsample = false;
		Eigen::Vector4i m_cropping = Eigen::Vector4i::Zero();
	};
}
