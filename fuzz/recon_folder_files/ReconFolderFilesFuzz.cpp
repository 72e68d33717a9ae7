// The text files of a reconstruction folder. Byte 0 gives the frame skip (0–2), byte 1 the frames (1–4); the
// rest is cut at '|' into the iso-matrix, timestamps, 3 × 4 matrices, model-view and projection files. Each
// matrix list either stays as it was or holds exactly one matrix per frame; a load that reports no refusal
// gave every frame a finite timestamp.

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ReconFolderMatrices.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace
{
	std::vector<std::string_view> cut(std::string_view text, size_t parts)
	{
		std::vector<std::string_view> out;
		while (out.size() + 1 < parts)
		{
			const size_t bar = text.find('|');
			if (bar == std::string_view::npos)
				break;
			out.push_back(text.substr(0, bar));
			text.remove_prefix(bar + 1);
		}
		out.push_back(text);
		out.resize(parts);
		return out;
	}

	bool keptOrComplete(size_t size, size_t frames) { return size == 1 || size == frames; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	if (size < 2)
		return 0;
	const int frameSkip = data[0] % 3;
	const int frames = 1 + data[1] % 4;
	const auto parts = cut(Fuzz::bytesOf(data + 2, size - 2), 5);
	const std::string folder = Fuzz::scratchFolder() + "/recon";
	std::filesystem::create_directories(folder);
	Fuzz::writeScratchFile("recon/iso.txt", parts[0]);
	Fuzz::writeScratchFile("recon/times.txt", parts[1]);
	Fuzz::writeScratchFile("recon/P.txt", parts[2]);
	Fuzz::writeScratchFile("recon/ModelViewMatrices.txt", parts[3]);
	Fuzz::writeScratchFile("recon/ProjectionMatrices.txt", parts[4]);

	for (bool withMatrices : {true, false})
	{
		auto set = CT::Utils::makeConeBeamData();
		for (int i = 0; i < frames; ++i)
			set->add(std::unique_ptr<MemImage>(std::make_unique<TypedImage<float>>(8, 6, 1, 1)));
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
		geometry.m_projMatrices.assign(1, Eigen::Matrix4d::Identity());
		geometry.m_modelViewMatrices.assign(1, Eigen::Matrix4d::Identity());
		ReconFolderMatrixInputs inputs;
		inputs.folder = folder;
		inputs.isoMatricesFile = "iso.txt";
		inputs.timestampsFile = "times.txt";
		inputs.matricesFile = withMatrices ? "P.txt" : "";
		inputs.calibrationPath = folder;
		inputs.frameSkip = frameSkip;
		const bool read = loadReconFolderMatrices(inputs, set.get());
		// A load that reports no refusal gave every frame a finite timestamp from the file.
		if (read)
			for (int i = 0; i < frames; ++i)
				if (!std::isfinite(set->timestamp(i)))
					std::abort();
		if (!keptOrComplete(geometry.m_projMatrices.size(), size_t(frames)) ||
			!keptOrComplete(geometry.m_modelViewMatrices.size(), size_t(frames)))
			std::abort();
		if (withMatrices && geometry.m_projMatrices.size() != geometry.m_modelViewMatrices.size())
			std::abort();
	}
	return 0;
}
