// The model runner with the bytes as its model file, under a fixed configuration, on a small volume:
// the archive check refuses damaged files and libtorch refuses or runs what passes; either is fine, a
// crash is not. The configuration reader itself is fuzzed by properties_text.

#include "fuzz/common/FuzzSupport.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/MachineLearningModelAlgorithm.h"

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	static const std::string config = Fuzz::writeScratchFile(
		"model.cfg", "\"Model\" {\n\"modelFile\" = \"model.pt\"\n\"engine\" = \"torchscript\"\n\"sizeMultiple\" = \"2\"\n}\n");
	Fuzz::writeScratchFile("model.pt", Fuzz::bytesOf(data, size));

	auto frame = std::make_unique<TypedImage<float>>(5, 4, 3, 1);
	for (size_t i = 0; i < frame->descriptor().size(); ++i)
		frame->pointer()[i] = float(i % 7) - 3.0f;
	SharedImageSet input(std::unique_ptr<MemImage>(std::move(frame)));

	ML::MachineLearningModelAlgorithm algorithm(&input);
	algorithm.configPath = config;
	algorithm.compute();
	OwningDataList output = algorithm.takeOutput();
	// Success and an output go together, and so do failure and none.
	if ((algorithm.status() == Algorithm::Success) != (output.size() == 1))
		std::abort();
	return 0;
}
