#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>
#include <string>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ML
{
	/// Runs a trained model on every frame of an image set: "ML.MachineLearningModel" (menu "ML;Apply
	/// Machine Learning Model"), on exactly one non-empty image set.
	///
	/// "configPath" names a model configuration file (see `ModelConfiguration`). compute reads it, reads
	/// the model file and checks its archive (`checkModelArchive`), loads it once with libtorch on the CPU
	/// and runs it frame by frame (the frames' CPU copies are brought up to date on the calling thread).
	/// The output set has, per input frame, one frame of the same size, spacing, placement, pixel type
	/// and value mapping with the model's output channels (stored by the engine's store rule).
	///
	/// Status 0 on success. Any failure (configuration, model file, archive check, loading, running, an
	/// output whose shape does not fit the frame) sets an error status and logs one level-4 record under
	/// "ML.MachineLearningModel" naming the cause; there is then no output. Nothing thrown leaves compute.
	/// A cancel request through the progress stops between frames (status Cancelled, no output).
	class MachineLearningModelAlgorithm : public Algorithm
	{
	public:
		static constexpr const char* kId = "MachineLearningModel";
		static constexpr const char* kMenuPath = "ML;Apply Machine Learning Model";
		static constexpr const char* kLogCategory = "ML.MachineLearningModel";

		explicit MachineLearningModelAlgorithm(SharedImageSet* input);
		~MachineLearningModelAlgorithm() override;

		/// Accepts exactly one non-empty image set.
		static bool createCompatible(const DataList& data, Algorithm** algorithm);

		void compute() override;
		OwningDataList takeOutput() override;

		Parameter<std::string> configPath{"configPath", "", this};

	private:
		SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
	};

	/// Adds the machine-learning layer's algorithm factory (prefix "ML", listed) to `FactoryRegistry`, once
	/// per process; later calls change nothing.
	void registerAlgorithms();
}
