#include "host/core/LeakCheck.h"
#include "host/core/Log.h"
#ifndef OSTRELAN_TEST_WITHOUT_GL
#include "host/gl/Context.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

int main(int argc, char** argv)
{
	::testing::InitGoogleTest(&argc, argv);
	// Tests look at log records through LogRecorder; the console copy would only clutter the output.
	Ostrelan::Log::setConsoleOutput(false);
#ifdef OSTRELAN_TEST_WITHOUT_GL
	const int result = RUN_ALL_TESTS();
	Ostrelan::checkLeaksNow();
	return result;
#else
	// One context for the whole run, current on the main thread, as the host application has it. Without
	// one the tests still run, and those that need the GPU fail with their own messages.
	std::unique_ptr<Ostrelan::GL::Context> context;
	try
	{
		context = std::make_unique<Ostrelan::GL::Context>();
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "No OpenGL context for the tests: %s\n", e.what());
	}
	const int result = RUN_ALL_TESTS();
	context.reset();
	Ostrelan::checkLeaksNow();
	return result;
#endif
}
