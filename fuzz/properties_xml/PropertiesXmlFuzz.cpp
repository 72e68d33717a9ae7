// The XML form of settings trees (PropertiesIO): parse from text and through a file, and when a tree
// comes out, write it again and check that the written XML reads back as the same tree.

#include "fuzz/common/FuzzSupport.h"
#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const std::string_view bytes = Fuzz::bytesOf(data, size);
	std::unique_ptr<Properties> tree;
	try
	{
		tree = PropertiesIO::loadFromXMLString(bytes);
	}
	catch (const std::runtime_error&)
	{
		tree.reset();
	}
	// The file reader must come to the same verdict as the text reader.
	std::unique_ptr<Properties> fromFile;
	try
	{
		fromFile = PropertiesIO::loadFromXML(Filesystem::Path(Fuzz::writeScratchFile("input.xml", bytes)));
	}
	catch (const std::runtime_error&)
	{
		fromFile.reset();
	}
	if (bool(tree) != bool(fromFile) || (tree && !(*tree == *fromFile)))
		std::abort();
	if (!tree)
		return 0;
	const std::string xml = PropertiesIO::saveToXMLString(*tree);
	std::unique_ptr<Properties> again;
	try
	{
		again = PropertiesIO::loadFromXMLString(xml);
	}
	catch (const std::runtime_error&)
	{
		std::abort();
	}
	if (!again || !(*again == *tree))
		std::abort();
	return 0;
}
