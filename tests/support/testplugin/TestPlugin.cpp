// A plug-in library for the plug-in manager's tests. The build compiles it several times with
// different magic texts, ids and init results (see CMakeLists.txt).

#include "host/core/Log.h"
#include "host/core/PluginAutoRegistrationGuard.h"
#include "host/core/PluginBase.h"
#include "host/core/PluginDescriptor.h"
#include "host/core/Resource.h"
#include "host/core/MonoCypher.h"
#include "host/core/PackedRepository.h"
#include "tests/support/testplugin/TestResources.h"

#include <memory>

namespace
{
	const char* pluginId() { return OSTRELAN_TEST_PLUGIN_ID; }

	bool isNonEmptyString(const std::string& text) { return !text.empty(); }
	bool isVersionString(const std::string& text)
	{
		return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
	}

	class TestPlugin : public Ostrelan::PluginBase
	{
	public:
		// Lets the tests see the order in which the manager deletes its plug-ins.
		~TestPlugin() override { LOG_INFO("Test.Plugin", "destroyed " << pluginId()); }

		std::string author() const override { return "Ostrelan tests"; }
		std::string description() const override { return "Plug-in for testing the plug-in manager"; }
		std::vector<std::string> dependencies() const override { return {"Ostrelan.Nothing"}; }

	protected:
		Status init() override
		{
			// As a real plug-in does: create and announce its resource repository.
			m_repository = std::make_unique<Ostrelan::Resource::PackedRepository>(
				"OstrelanTestPlugin", ostrelanTestResources, Ostrelan::Cryptography::parseKeyHex(OSTRELAN_RESOURCE_KEY_HEX));
			Ostrelan::Resource::addRepository(m_repository.get());
			return OSTRELAN_TEST_PLUGIN_INIT_STATUS;
		}

	private:
		std::unique_ptr<Ostrelan::Resource::PackedRepository> m_repository;
	};

	const Ostrelan::PluginAutoRegistrationGuard g_guard(&pluginId);
}

extern "C"
{
	OSTRELAN_PLUGIN_EXPORT extern const Ostrelan::PluginDescriptor ostrelanPluginDescriptor;
	const Ostrelan::PluginDescriptor ostrelanPluginDescriptor{
		OSTRELAN_TEST_PLUGIN_MAGIC, 0, isNonEmptyString, isVersionString};

	OSTRELAN_PLUGIN_EXPORT const char* ostrelanPluginId() { return pluginId(); }
	OSTRELAN_PLUGIN_EXPORT Ostrelan::PluginBase* ostrelanCreatePlugin() { return new TestPlugin; }
}
