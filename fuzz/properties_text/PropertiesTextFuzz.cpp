// The text form of settings trees (PropertiesIO): parse, and when a tree comes out, write it again and
// check that the written text reads back as the same tree.

#include "fuzz/common/FuzzSupport.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	std::unique_ptr<Properties> tree;
	try
	{
		tree = PropertiesIO::parseString(Fuzz::bytesOf(data, size));
	}
	catch (const std::runtime_error&)
	{
		return 0;
	}
	if (!tree)
		std::abort();
	const std::string text = PropertiesIO::saveToString(*tree);
	auto again = PropertiesIO::loadFromString(text);
	if (!again || !(*again == *tree))
		std::abort();
	return 0;
}
