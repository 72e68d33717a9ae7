#include "host/core/Log.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
	::testing::InitGoogleTest(&argc, argv);
	// Tests look at log records through LogRecorder; the console copy would only clutter the output.
	Ostrelan::Log::setConsoleOutput(false);
	return RUN_ALL_TESTS();
}
