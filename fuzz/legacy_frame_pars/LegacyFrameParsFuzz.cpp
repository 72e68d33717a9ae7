// The per-frame parameter files that ConeBeamFramePars::load reads from the working folder
// ("MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt"). The first byte gives the frame count
// (0 to 15); the rest holds the three files separated by NUL bytes (a file that is not given is absent).

#include "ct/Legacy/ConeBeamFramePars.h"
#include "fuzz/common/FuzzSupport.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	// The files are read from the working folder.
	return chdir(Ostrelan::Fuzz::scratchFolder().c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	if (size < 1)
		return 0;
	const char* names[] = {"MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt"};
	std::string_view rest = Fuzz::bytesOf(data + 1, size - 1);
	for (const char* name : names)
	{
		const std::string path = Fuzz::scratchFolder() + "/" + name;
		if (rest.empty())
		{
			std::remove(path.c_str());
			continue;
		}
		const size_t end = rest.find('\0');
		Fuzz::writeScratchFile(name, rest.substr(0, end));
		rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
	}

	CT::ConeBeamFramePars pars;
	pars.resize(data[0] % 16);
	pars.load();
	// Everything loaded can be queried and saved again.
	for (int f = -1; f <= 16; ++f)
	{
		pars.isoMat(f);
		pars.detMatrix(f);
		pars.hasMotion(f);
	}
	pars.save();
	return 0;
}
