#pragma once

// The leak check of a sanitised build, run by a program's main once it has torn down what it made.
//
// Left to itself, LeakSanitizer checks from an exit handler, while the GL driver's and the runtime's
// threads are ending; its tracer then now and then crashed ("Tracer caught signal 11") after every test had
// passed. Checked from main, after the GL context and the plug-in are gone, no thread is ending, and the
// exit-time check is skipped (the runtime runs one check per process).

#if defined(__has_include)
#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define OSTRELAN_LSAN_INTERFACE 1
#endif
#endif

namespace Ostrelan
{
	/// Checks for leaks now in a build with AddressSanitizer (a leak ends the process with the sanitizer's
	/// exit code, as at exit); does nothing in other builds.
	inline void checkLeaksNow()
	{
#if defined(OSTRELAN_LSAN_INTERFACE) && defined(__SANITIZE_ADDRESS__)
		__lsan_do_leak_check();
#endif
	}
}
