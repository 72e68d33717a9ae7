// The binary stream of a one-dimensional tensor: the bytes read as a `Tensor<1>`. A refused stream leaves
// the tensor as it was; a tensor that reads writes exactly the bytes it consumed, and those read back as
// the same elements, bit for bit.

#include "fuzz/common/FuzzSupport.h"
#include "host/lib/Tensor.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace
{
	using Ostrelan::Tensor;

	bool sameBits(const Tensor<1>& a, const Tensor<1>& b)
	{
		if (a.count() != b.count())
			return false;
		Tensor<1>::ConstAccess x(a), y(b);
		return a.count() == 0 || std::memcmp(x.data(), y.data(), size_t(a.byteSize())) == 0;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const std::string bytes(Fuzz::bytesOf(data, size));

	Tensor<1> tensor(2);
	{
		Tensor<1>::Access access(tensor);
		access[0] = 1.25;
		access[1] = -3.5;
	}
	int changes = 0;
	tensor.signalDataChanged.connect(nullptr, [&](Data*) { ++changes; });
	std::istringstream in(bytes);
	if (!tensor.read(in))
	{
		Tensor<1>::ConstAccess access(tensor);
		if (tensor.count() != 2 || access[0] != 1.25 || access[1] != -3.5 || changes != 0)
			std::abort();
		return 0;
	}
	if (changes != 1 || tensor.count() <= 0 || size_t(tensor.byteSize()) + 8 > bytes.size())
		std::abort();

	std::ostringstream out;
	if (!tensor.write(out) || out.str() != bytes.substr(0, size_t(tensor.byteSize()) + 8))
		std::abort();
	Tensor<1> again(0);
	std::istringstream back(out.str());
	if (!again.read(back) || !sameBits(tensor, again))
		std::abort();
	return 0;
}
