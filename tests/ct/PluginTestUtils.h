#pragma once

#include "ct/plugin/CTPlugin.h"
#include "host/core/Resource.h"

namespace Ostrelan::CT::PluginTest
{
	/// The plug-in with its initialisation open to tests.
	class InitialisablePlugin : public CTPlugin
	{
	public:
		using CTPlugin::init;
	};

	/// Makes sure the plug-in's shader repository and registries are there: one plug-in serves the whole
	/// test program unless another test has initialised one already.
	inline void ensurePlugin()
	{
		// Never destroyed: at exit the plug-in would withdraw its catalogue and file block from host lists
		// that, made during its initialisation, are destroyed before it.
		static InitialisablePlugin* plugin = new InitialisablePlugin;
		if (!Resource::findRepository("OstrelanCT"))
			plugin->init();
	}
}
