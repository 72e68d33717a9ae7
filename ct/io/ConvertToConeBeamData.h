#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class MemImage;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamMetadata;

	/// Turns plain image sets of X-ray shots into one new cone-beam projection set with a legacy geometry.
	///
	/// Biplanar mode ("loadAsEOS"): two one-image inputs, or one input of two images, become a two-frame set
	/// with the biplanar standard geometry, the wider image first.
	///
	/// General mode: the frames of all inputs are copied into one set (8-bit frames widened to 16 bits unless
	/// the configuration says "original"). The geometry comes from the first input's legacy geometry, from
	/// its "geometry" property (15 numbers per image: the four outer detector corners top-right, top-left,
	/// bottom-right, bottom-left and the source; the frames then lose 16 pixels at each side and the
	/// matrices describe the cropped frames), or from an INI tracker companion file next to each one-image
	/// input ("scan_001.png" → "scan_data_001.dat"). The projection pre-processing then runs in place with
	/// the "ReconLoader" block of the configuration, and the metadata is configured from the configuration.
	///
	/// Only X-ray frames are converted: a volume, or a set marked as CT or as a label map (a reconstruction),
	/// holds no projections, and its slices would be taken for intensities and log-converted.
	///
	/// Status 2 for such an input; 0 on success, 1 on every other failure (with an error under
	/// "CT.ConvertToConeBeamData" and no output): no input, a wrong image count in biplanar mode, a "geometry" text that does not describe
	/// every image, frames too small for the crop, companion files for only some inputs, a failed
	/// pre-processing.
	class ConvertToConeBeamData : public Algorithm, public AlgorithmInputChecks
	{
	public:
		static constexpr const char* kId = "ConvertToConeBeamData";
		static constexpr const char* kMenuPath = "CT;Convert to Cone-beam Projections";

		explicit ConvertToConeBeamData(std::vector<SharedImageSet*> inputs);
		explicit ConvertToConeBeamData(SharedImageSet& input);
		~ConvertToConeBeamData() override;

		/// Every entry an image set of X-ray frames (see `notFramesReason`); one set only when it is no
		/// cone-beam data yet, or is and carries the property "original" set to true.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		/// Why the set holds no X-ray frames to convert (a volume, a CT image, a label map), or empty when it
		/// may: a set of 2-D frames of X-ray or no particular modality.
		static std::string notFramesReason(const SharedImageSet& set);

		/// Reads the two parameters and keeps a full copy of the tree (its "ReconLoader" block, "original"
		/// and any metadata keys are used by `compute`). Null leaves the kept tree as it is.
		void configure(const Properties* properties) override;
		/// Writes the two parameters, then merges in the kept tree (the parameters keep their own values).
		void configuration(Properties* properties) const override;

		void compute() override;
		/// The converted set as the only entry; a second call hands over nothing.
		OwningDataList takeOutput() override;

		/// The inputs' frame sizes as the conversion keeps them: in biplanar mode the two images', the
		/// wider first; in general mode every frame's, less the crop of a "geometry" property (the
		/// pre-processing keeps the frames' shape). None when `compute` will refuse the inputs.
		std::optional<std::vector<Eigen::Vector2i>> outputFrameSizes() const override;

		/// The companion file of a stored image file name: the file part cut at its last ".", split at its
		/// last "_" into prefix and suffix, giving prefix + "_data" + suffix + ".dat" in the same folder.
		/// Empty when the file part has no "_".
		static std::string companionPath(const std::string& filename);

		Parameter<bool> p_loadDatFiles{"loadDatFiles", true, this};
		Parameter<bool> p_loadAsEOS{"loadAsEOS", false, this};

	private:
		struct InputPlan;

		bool computeBiplanar(SharedImageSet& output);
		bool computeGeneral(SharedImageSet& output);
		/// Stored matrices from the first input's "geometry" property; false (nothing stored) when it does
		/// not describe every image.
		bool applyGeometryProperty(const std::string& text, ConeBeamMetadata& metadata) const;
		bool planInputs(std::vector<InputPlan>& plans) const;
		/// Appends the input's frames; counts a companion file that gave its frame a geometry.
		bool appendFrames(const InputPlan& plan, int border, bool original, SharedImageSet& output, int& loaded) const;
		std::unique_ptr<MemImage> convertedFrame(const InputPlan& plan, int frame, int border, bool original) const;
		bool loadCompanion(const InputPlan& plan, const MemImage& frame, ConeBeamMetadata& metadata) const;
		bool runPreProcessing(SharedImageSet& output);

		std::vector<SharedImageSet*> m_inputs;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<Properties> m_storedConfiguration;
	};
}
