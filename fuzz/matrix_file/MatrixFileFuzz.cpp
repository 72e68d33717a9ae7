// The projection-matrix text files: read the bytes as a 3 × 4 and as a 4 × 4 file; what a reader
// accepts must write out with the shared line writer and read back as the same numbers, bit for bit, and a
// read capped at a few matrices never accepts more.

#include "ct/Legacy/MatrixText.h"
#include "ct/io/ProjectionMatrixFiles.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/core/Filesystem.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace
{
	template <typename Matrix>
	bool sameBits(const std::vector<Matrix>& a, const std::vector<Matrix>& b)
	{
		if (a.size() != b.size())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
			for (Eigen::Index k = 0; k < a[i].size(); ++k)
			{
				const double x = a[i](k), y = b[i](k);
				if (std::memcmp(&x, &y, sizeof(double)) != 0 && !(x != x && y != y))
					return false;
			}
		return true;
	}

	template <typename Matrix, typename Read>
	void check(const std::string& bytes, Read read)
	{
		using namespace Ostrelan;
		std::vector<Matrix> matrices;
		if (!read(Filesystem::File(Fuzz::writeScratchFile("matrices.txt", bytes)), matrices))
			return;
		if (matrices.empty())
			std::abort();
		std::ostringstream written;
		for (const Matrix& m : matrices)
			CT::MatrixText::writeMatrixLine(written, m);
		std::vector<Matrix> again;
		if (!read(Filesystem::File(Fuzz::writeScratchFile("again.txt", written.str())), again) || !sameBits(matrices, again))
			std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const std::string bytes(Fuzz::bytesOf(data, size));
	check<CT::Matrix3x4d>(bytes, [](const Filesystem::File& f, auto& m) { return CT::readMatrixFile3x4(f, m); });
	check<Eigen::Matrix4d>(bytes, [](const Filesystem::File& f, auto& m) { return CT::readMatrixFile4x4(f, m); });
	// With a cap on the matrices, what is accepted never holds more.
	const size_t cap = size == 0 ? 1 : 1 + data[0] % 4;
	std::vector<CT::Matrix3x4d> capped;
	if (CT::readMatrixFile3x4(Filesystem::File(Fuzz::writeScratchFile("capped.txt", bytes)), capped, cap) && capped.size() > cap)
		std::abort();
	return 0;
}
