#pragma once

#include "host/lib/ImageDescriptor.h"
#include "host/lib/IoAlgorithm.h"
#include "host/lib/NestedProgress.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Properties;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class DetectorCalibration;
	class ProjectionLoader;
	class ProjectionPreProcessing;

	/// Loads an acquisition folder into cone-beam projection sets with the legacy parametric geometry.
	///
	/// The folder's "parameters.xml" names the detector calibration ("Calibration"), the reconstruction grid
	/// ("Recon3DPars"), the geometry files ("Geometry"), the datasets ("Data"/"Series") and the loading
	/// options ("ReconLoader", and the six option keys at the top level). Frames are read by a projection
	/// loader (raw frame files of the folder, or group 1234 of a native data file named by
	/// "ostrelan_filename") and corrected on the pre-processing's worker pool while the next ones are read:
	/// the loader appends a frame under the pre-processing's mutex, its task update reaches
	/// `onTaskUpdated` on the loading thread, which queues every frame appended since the last update.
	/// Afterwards per-frame matrices and timestamps are read (`loadMatrices`).
	///
	/// Only the first dataset receives frames: further "Series" blocks are announced with a warning and
	/// stay empty, so `compute` removes them. Sets never taken with `takeOutput` are deleted with the loader.
	class ConeBeamReconLoader : public IoAlgorithm, public NestedProgress
	{
	public:
		ConeBeamReconLoader();
		~ConeBeamReconLoader() override;

		void compute() override;
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		OwningDataList takeOutput() override;
		void setProgress(Progress* progress) override;

		/// Loads everything the configuration describes into the data list.
		void load();

		/// Stores loading options; `load` applies them to the pre-processing when any of them counts
		/// (detector values, downsampling, or frame skip, rotate or flip above 0); a depth ("bits") above 0
		/// is applied on its own, the other options left to the folder. Rotation codes: 0 none,
		/// 1 the 90° turn, 2 the 270° turn, 3 both flips; flip codes: 0 none, 1 horizontal, 2 vertical.
		void setOptions(bool detectorValues, bool downsampling, int frameSkip, int rotate, int flip, int bits,
						const Eigen::Vector4i& cropping);
		/// The options in force: the pre-processing's when it exists, else the stored ones when given
		/// (otherwise the four outputs are left as they are); frame skip and bits are those given, which the
		/// next load takes, else the loader's own. A depth above 0 counts as given on its own.
		void options(bool& detectorValues, bool& downsampling, int& frameSkip, int& rotate, int& flip, int& bits) const;

		/// Gives the dataset its per-frame matrices and timestamps from the folder's geometry files; false
		/// when one of them was refused (logged), which makes the load no success.
		virtual bool loadMatrices(SharedImageSet* dataset) const;

		const std::vector<std::unique_ptr<SharedImageSet>>& data() const { return m_data; }
		ProjectionPreProcessing* preProcessing() const { return m_preProcessing.get(); }
		int projWidth() const { return m_projWidth; }
		int projHeight() const { return m_projHeight; }
		int projNum() const { return m_projNum; }
		/// The stored parameter file; null when none was given.
		Properties* properties() const { return m_parameters.get(); }
		const ImageDescriptor& volDesc() const { return m_volumeDescriptor; }
		void setFolder(const std::string& folder) { m_folder = folder; }
		const std::string& folder() const { return m_folder; }
		void setPreProcessingEnabled(bool enabled) { m_preProcessingEnabled = enabled; }
		/// True when the last `load` left frames that the pre-processing could not convert.
		bool preProcessingFailed() const { return m_preProcessingFailed; }
		/// True when the last `load` refused a geometry or timestamps file of a dataset.
		bool sideFilesRefused() const { return m_sideFilesRefused; }

	protected:
		/// Where the frames come from.
		enum SourceKind
		{
			RawFiles = 0,
			SharedMemory = 1,
			NativeFile = 2
		};

		void onTaskUpdated(const Progress::Task* task) override;

		/// Reads a "Recon3DPars" block: the reconstruction grid (once) and the projection size and count.
		void configureVolume(const Properties* block);
		/// Reads "resProjX", "resProjY" and "numProj" of a "Recon3DPars" block.
		void readProjectionSize(const Properties* block);
		/// Creates the projection loader on the first dataset.
		virtual void createLoader();
		/// Sets up the pre-processing and, from the "Calibration" block, the detector calibration.
		virtual void initCalibration();

		/// The first dataset; null when the list is empty.
		SharedImageSet* firstDataset() const { return m_data.empty() ? nullptr : m_data.front().get(); }

		std::string m_folder;
		std::string m_calibrationPath;
		std::string m_matricesFile;
		std::string m_isoMatricesFile;
		std::string m_timestampsFile;
		int m_bits = 0;
		double m_binning = 1.0;
		bool m_calibrated = false;
		int m_frameSkip = 0;
		ImageDescriptor m_volumeDescriptor;
		int m_projWidth = 0;
		int m_projHeight = 0;
		int m_projNum = 0;
		/// Frames the source holds for the dataset being loaded (before the frame skip).
		int m_sourceFrames = 0;
		std::vector<std::unique_ptr<SharedImageSet>> m_data;
		int m_sourceKind = RawFiles;
		std::unique_ptr<ProjectionLoader> m_projectionLoader;
		std::unique_ptr<ProjectionPreProcessing> m_preProcessing;
		bool m_preProcessingEnabled = true;
		std::unique_ptr<DetectorCalibration> m_detectorCalibration;
		std::unique_ptr<Properties> m_parameters;

	private:
		void readParameterFile();
		void applyOptions();
		void loadDataset(size_t index);
		std::string datasetFolder(SharedImageSet& dataset) const;
		int frameCount(SharedImageSet& dataset, const std::string& folder);
		void useNativeFileCalibration();
		void useDetectorCalibration(Properties& block);
		/// Queues every frame appended to the first dataset since the last call.
		void scheduleNewFrames();
		/// Drops the pre-processing, a raw-file reader and the calibration, all bound to the first set.
		void releaseFrameChain();
		/// Whether the next load takes the option bits as the input depth.
		bool bitsGiven() const;
		std::string resolveAgainstFolder(const std::string& path) const;

		bool m_optionsGiven = false;
		bool m_optionDetectorValues = true;
		bool m_optionDownsampling = false;
		int m_optionFrameSkip = -1;
		int m_optionRotate = -1;
		int m_optionFlip = -1;
		int m_optionBits = -1;
		Eigen::Vector4i m_optionCropping = Eigen::Vector4i::Zero();

		/// Frames of the first dataset already handed to the pre-processing in this load.
		int m_framesScheduled = 0;
		bool m_preProcessingFailed = false;
		bool m_sideFilesRefused = false;
		/// The frame target handed to the native-file loader's constructor, which loads into another set.
		std::unique_ptr<SharedImageSet> m_placeholderTarget;
	};
}
