#pragma once

// What every GPU benchmark needs once per program: a headless GL context on the main thread and the plug-in
// initialised (its shaders and registries), with console logging off.

#include "ct/plugin/CTPlugin.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"

#include <sys/resource.h>

#include <ctime>
#include <memory>

namespace Ostrelan::Bench
{
	class InitialisablePlugin : public CT::CTPlugin
	{
	public:
		using CT::CTPlugin::init;
	};

	struct Environment
	{
		Environment()
		{
			Log::setConsoleOutput(false);
			context = std::make_unique<GL::Context>();
			plugin.init();
		}
		std::unique_ptr<GL::Context> context;
		InitialisablePlugin plugin;
	};

	inline Environment& environment()
	{
		static Environment e;
		return e;
	}

	/// CPU seconds of the whole process so far, every thread included (the renderer's and OpenMP's workers),
	/// which tells work apart from waiting on a busy machine.
	inline double processCpuSeconds()
	{
		timespec t{};
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
		return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
	}

	/// Minor page faults of the whole process so far: pages the system had to hand over (and zero) because
	/// freshly allocated memory was touched. On a virtual machine each costs several microseconds.
	inline double minorPageFaults()
	{
		rusage usage{};
		getrusage(RUSAGE_SELF, &usage);
		return double(usage.ru_minflt);
	}
}
