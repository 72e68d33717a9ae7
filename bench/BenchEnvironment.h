#pragma once

// What every GPU benchmark needs once per program: a headless GL context on the main thread and the plug-in
// initialised (its shaders and registries), with console logging off.

#include "ct/plugin/CTPlugin.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"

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
}
