// The trajectory and record files beside a reconstruction folder. Byte 0 chooses the turns (none, two,
// only the second); bytes 1–2 and 3–4 (little-endian) give the lengths of "Angle.bin" and "RCP.bin",
// which follow; the rest is "geometryFile".
// A trajectory that is refused leaves the geometry as it was; one that is read keeps one angle and one
// offset per frame taken. Records that are read are finite numbers.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/io/ConeBeamReconLoaderExtra.h"
#include "fuzz/common/FuzzSupport.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace
{
	std::string_view take(std::string_view& text, size_t length)
	{
		std::string_view head = text.substr(0, length);
		text.remove_prefix(head.size());
		return head;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	if (size < 5)
		return 0;
	const Eigen::Vector2i turns[3][2] = {{Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero()},
										 {Eigen::Vector2i(0, 4), Eigen::Vector2i(6, 10)},
										 {Eigen::Vector2i::Zero(), Eigen::Vector2i(10, 20)}};
	const int choice = data[0] % 3;
	const size_t angleBytes = size_t(data[1]) | size_t(data[2]) << 8;
	const size_t positionBytes = size_t(data[3]) | size_t(data[4]) << 8;
	std::string_view rest = Fuzz::bytesOf(data + 5, size - 5);
	const std::string folder = Fuzz::scratchFolder() + "/trajectory";
	std::filesystem::create_directories(folder);
	Fuzz::writeScratchFile("trajectory/Angle.bin", take(rest, angleBytes));
	Fuzz::writeScratchFile("trajectory/RCP.bin", take(rest, positionBytes));
	const std::string records = Fuzz::writeScratchFile("trajectory/geometryFile", rest);

	ConeBeamGeometry geometry;
	geometry.m_angles = {1.0, 2.0};
	geometry.m_offsets = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()};
	const ConeBeamGeometry before = geometry;
	if (ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, turns[choice][0], turns[choice][1], folder))
	{
		const size_t expected = choice == 0 ? 1799u : choice == 1 ? 8u : 10u;
		if (geometry.m_angles.size() != expected || geometry.m_offsets.size() != expected)
			std::abort();
	}
	else if (geometry.m_angles != before.m_angles || geometry.m_offsets != before.m_offsets || geometry.m_pars != before.m_pars)
		std::abort();

	std::vector<double> numbers;
	std::string message;
	if (ConeBeamReconLoaderExtra::readGeometryRecords(records, numbers, message, 9 * 1799))
	{
		if (numbers.size() > 9 * 1799)
			std::abort();
		for (double v : numbers)
			if (!std::isfinite(v))
				std::abort();
	}
	else if (message.empty())
		std::abort(); // the file exists, so a refusal must say why
	return 0;
}
