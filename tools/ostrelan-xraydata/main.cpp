// ostrelan-xraydata: writes the X-ray data files that the plug-in embeds.
//
//   ostrelan-xraydata <materials.txt> <output folder>
//
// For every material id of the list (one a line, "#" starts a comment) it writes "MuRho_<id>.bin", the
// total mass attenuation coefficient (with coherent scattering) from xraylib in mm²/g on the grid
// 1 keV + k·0.5 keV, k < 999; and for the tube voltages 30, 40, … 250 kV it writes
// "Spectrum_kV<kV>_anodeAngle7_dE1.bin", the tungsten-anode spectrum of TubeSpectrumModel in 1 keV
// bins. All numbers are little-endian (the build machine's order). An id that resolves to no material
// fails the run, and so the build.

#include "tools/ostrelan-xraydata/TubeSpectrumModel.h"
#include "tools/ostrelan-xraydata/XRayMaterials.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Ostrelan::Tools;

namespace
{
	std::vector<std::string> readIds(const std::string& path)
	{
		std::ifstream in(path);
		if (!in)
			throw std::runtime_error("cannot read " + path);
		std::vector<std::string> ids;
		std::string line;
		while (std::getline(in, line))
		{
			while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
				line.pop_back();
			if (!line.empty() && line[0] != '#')
				ids.push_back(line);
		}
		return ids;
	}

	/// Writes only when the contents differ, so that an unchanged output triggers no repacking.
	void writeFile(const std::filesystem::path& path, const std::string& bytes)
	{
		{
			std::ifstream old(path, std::ios::binary);
			if (old)
			{
				std::string existing((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
				if (existing == bytes)
					return;
			}
		}
		const std::filesystem::path tmp = path.string() + ".tmp";
		{
			std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
			out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
			if (!out)
				throw std::runtime_error("cannot write " + tmp.string());
		}
		std::filesystem::rename(tmp, path);
	}

	std::string floatBytes(const std::vector<float>& values)
	{
		return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
	}
}

int main(int argc, char** argv)
{
	if (argc != 3)
	{
		std::cerr << "usage: ostrelan-xraydata <materials.txt> <output folder>\n";
		return 2;
	}
	try
	{
		const std::filesystem::path outDir = argv[2];
		std::filesystem::create_directories(outDir);
		for (const std::string& id : readIds(argv[1]))
			writeFile(outDir / ("MuRho_" + id + ".bin"), muRhoTable(resolveMaterial(id)));
		for (int kV = 30; kV <= 250; kV += 10)
			writeFile(outDir / ("Spectrum_kV" + std::to_string(kV) + "_anodeAngle7_dE1.bin"),
					  floatBytes(TubeSpectrumModel(kV, 7.0).binned(1.0)));
		// The stamp tells the build that every file is up to date, also when none had to change.
		std::ofstream(outDir / "stamp", std::ios::trunc) << "done\n";
	}
	catch (const std::exception& e)
	{
		std::cerr << "ostrelan-xraydata: " << e.what() << "\n";
		return 1;
	}
	return 0;
}
