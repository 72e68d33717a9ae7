/*
 * Tests the plug-in's whole life in the host: loading through the manager, the symbols looked up
 * by name in the built library, repeated init, and teardown. The tests share process-wide state,
 * namely the resource repositories, the factory registry and the GUI hook, so each one withdraws
 * the plug-in's repository and its own hook entries before it ends. The first test relies on this,
 * since it expects no "OstrelanCT" repository at its start. Checks compare counts before and after
 * an init or a destruction, which shows leftovers and duplicates alike.
 */
#include "ct/plugin/CTPlugin.h"
#include "ct/registry/GuiRegistrations.h"

#include "host/core/Log.h"
#include "host/core/PluginAutoRegistrationGuard.h"
#include "host/core/PluginBase.h"
#include "host/core/PluginDescriptor.h"
#include "host/core/PluginManager.h"
#include "host/core/Resource.h"
#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/LinkPose.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>

using namespace Ostrelan;

namespace CTPluginTest
{
	namespace
	{
		const std::string kLibrary = std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCT.so";

		/// Lets a test run init on its own plug-in object, as the host's manager does.
		class InitialisablePlugin : public CT::CTPlugin
		{
		public:
			using CT::CTPlugin::init;
		};

		// Counts by name because findRepository returns a single pointer and cannot tell one
		// repository from two of the same name.
		size_t announcedRepositories(const std::string& name)
		{
			auto all = Resource::repositories();
			return size_t(std::count_if(all.begin(), all.end(), [&](const Resource::Repository* r) { return r->name() == name; }));
		}

		/// Opens the built library directly, as the host's manager does before it trusts anything in it.
		class Library
		{
		public:
			// RTLD_NOW resolves every function at opening, so an unresolved symbol makes the open
			// fail instead of a later call. RTLD_LOCAL keeps the library's symbols from serving
			// libraries loaded afterwards.
			Library()
				: m_handle(dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL))
			{
			}
			~Library()
			{
				// A failed open leaves a null handle, which must not reach dlclose.
				if (m_handle)
					dlclose(m_handle);
			}
			// The null check matters: on Linux a null handle equals RTLD_DEFAULT, so dlsym would
			// search the whole program and could find the symbol elsewhere.
			void* symbol(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }
			bool isOpen() const { return m_handle != nullptr; }

		private:
			void* m_handle;
		};
	}

	TEST(CTPlugin, LoadsThroughThePluginManager)
	{
		// Guards the count of 1 expected after loading: a repository left by an earlier test would
		// make it 2.
		ASSERT_EQ(announcedRepositories("OstrelanCT"), 0u);
		PluginManager manager;
		auto result = manager.load(kLibrary);
		ASSERT_TRUE(result.ok()) << result.error;
		ASSERT_NE(result.entry, nullptr);
		EXPECT_EQ(result.entry->status, PluginManager::Usable); // init returned 0
		EXPECT_EQ(result.entry->id, "Ostrelan.CT");

		// Used only up to unloadAll, which ends the plug-in behind this pointer.
		const PluginBase* plugin = result.entry->plugin;
		ASSERT_NE(dynamic_cast<const CT::CTPlugin*>(plugin), nullptr);
		EXPECT_EQ(plugin->description(), "Plugin for Computed Tomography and interventional X-Ray");
		EXPECT_EQ(plugin->dependencies(),
				  (std::vector<std::string>{"Ostrelan.Reg", "Ostrelan.Seg", "Ostrelan.Dicom", "Ostrelan.ML"}));
		EXPECT_FALSE(plugin->author().empty());

		// What init registers is reachable through the host.
		EXPECT_EQ(announcedRepositories("OstrelanCT"), 1u);
		ASSERT_NE(Resource::findRepository("OstrelanCT"), nullptr);
		ASSERT_NE(Resource::findRepository("OstrelanCTXRayData"), nullptr);
		EXPECT_FALSE(LinkPose::handlers().empty());

		// The plug-in goes; its repository leaves the host with it, the library's X-ray data stay.
		manager.unloadAll();
		EXPECT_EQ(Resource::findRepository("OstrelanCT"), nullptr);
		EXPECT_NE(Resource::findRepository("OstrelanCTXRayData"), nullptr);
	}

	TEST(CTPlugin, ExportsPlainEntryPointsAndTheDescriptor)
	{
		// Declared first and so destroyed last: the function pointers, the descriptor and the
		// created plug-in all need the library's code to stay mapped.
		Library library;
		ASSERT_TRUE(library.isOpen()) << dlerror();

		auto id = reinterpret_cast<const char* (*)()>(library.symbol("ostrelanPluginId"));
		ASSERT_NE(id, nullptr);
		EXPECT_STREQ(id(), "Ostrelan.CT");
		// Compares addresses, not text: the exported function must return the very constant the
		// class returns.
		EXPECT_EQ(id(), CT::CTPlugin::id()); // one string constant
		// Loading the library announced the id.
		const auto announced = PluginAutoRegistrationGuard::registeredIds();
		EXPECT_NE(std::find(announced.begin(), announced.end(), "Ostrelan.CT"), announced.end());

		auto create = reinterpret_cast<PluginBase* (*)()>(library.symbol("ostrelanCreatePlugin"));
		ASSERT_NE(create, nullptr);
		const size_t before = Resource::repositories().size();
		// The entry point hands over a raw pointer that the caller must delete, so it goes
		// straight into a unique_ptr.
		std::unique_ptr<PluginBase> plugin(create());
		ASSERT_NE(plugin, nullptr);
		EXPECT_NE(dynamic_cast<CT::CTPlugin*>(plugin.get()), nullptr);
		plugin.reset(); // never initialised: deleting it touches no repository
		EXPECT_EQ(Resource::repositories().size(), before);

		// This symbol is the descriptor object itself, so its address is cast directly and not
		// called like the two functions above.
		const auto* descriptor = static_cast<const PluginDescriptor*>(library.symbol("ostrelanPluginDescriptor"));
		ASSERT_NE(descriptor, nullptr);
		EXPECT_STREQ(descriptor->magic,
					 "__OSTRELAN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=MSC_VER:1929,IDL:0|pluginversion=");
		EXPECT_EQ(descriptor->reserved, 0u);
		// Fatal checks, because the loop below calls through both pointers.
		ASSERT_TRUE(descriptor->isNonEmptyString);
		ASSERT_TRUE(descriptor->isVersionString);

		struct Case
		{
			std::string text;
			bool nonEmpty;
			bool version;
		};
		// The version check accepts any non-empty mix of digits and dots, so "..." passes while
		// "v4.4.6" and "4.4 " fail. The last case passes its length, 3, because the text would
		// otherwise end at the zero byte; its literal is split so that the 4 is not read as part
		// of the octal escape.
		const Case cases[] = {
			{"", false, false},
			{"4.4.6", true, true},
			{"20240101", true, true},
			{"...", true, true},
			{".", true, true},
			{"a", true, false},
			{" ", true, false},
			{"\n", true, false},
			{"MSC_VER:1929,IDL:0", true, false},
			{"4.4a", true, false},
			{"a4.4", true, false},
			{"4.4 ", true, false},
			{" 4.4", true, false},
			{"4 4", true, false},
			{"4,4", true, false},
			{",4.4", true, false},
			{"4.4,", true, false},
			{"v4.4.6", true, false},
			{std::string("4\0" "4", 3), true, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE("\"" + c.text + "\"");
			EXPECT_EQ(descriptor->isNonEmptyString(c.text), c.nonEmpty);
			EXPECT_EQ(descriptor->isVersionString(c.text), c.version);
		}
	}

	// A further init must replace the repository of the one before, so the count stays 1 after all
	// four calls.
	TEST(CTPlugin, RepeatedInitKeepsExactlyOneLiveRepository)
	{
		auto plugin = std::make_unique<InitialisablePlugin>();
		ASSERT_EQ(plugin->init(), 0);
		const Resource::Repository* first = Resource::findRepository("OstrelanCT");
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(announcedRepositories("OstrelanCT"), 1u);

		for (int i = 0; i < 3; ++i)
		{
			ASSERT_EQ(plugin->init(), 0);
			EXPECT_EQ(announcedRepositories("OstrelanCT"), 1u);
			const Resource::Repository* current = Resource::findRepository("OstrelanCT");
			ASSERT_NE(current, nullptr);
			// The host routes to the live repository (a stale pointer would be a use after free here).
			EXPECT_EQ(current->name(), "OstrelanCT");
			// An unknown shader makes the host ask the repository and still get an empty answer,
			// not an error.
			EXPECT_FALSE(Resource::query("OstrelanCT", "No such shader").has_value());
		}

		plugin.reset();
		EXPECT_EQ(announcedRepositories("OstrelanCT"), 0u);
		EXPECT_EQ(Resource::findRepository("OstrelanCT"), nullptr);
		EXPECT_FALSE(Resource::query("OstrelanCT", "GlCBCTProjectorForward.frag").has_value());
	}

	TEST(CTPlugin, TwoPluginObjectsEachWithdrawOnlyTheirOwnRepository)
	{
		auto a = std::make_unique<InitialisablePlugin>();
		auto b = std::make_unique<InitialisablePlugin>();
		a->init();
		b->init();
		EXPECT_EQ(announcedRepositories("OstrelanCT"), 2u);
		// The object initialised last goes first; the name must then still lead to the repository
		// of the other one.
		b.reset();
		EXPECT_EQ(announcedRepositories("OstrelanCT"), 1u);
		ASSERT_NE(Resource::findRepository("OstrelanCT"), nullptr);
		EXPECT_EQ(Resource::findRepository("OstrelanCT")->name(), "OstrelanCT");
		a.reset();
		EXPECT_EQ(announcedRepositories("OstrelanCT"), 0u);
	}

	TEST(CTPlugin, GuiRegistrationsRunInOrderOnEveryInitAndBringTheControllerFactory)
	{
		// This program does not link the plug-in's user-interface library: nothing is announced, and init
		// hands the host no controller factory.
		CT::GuiRegistrations& hook = CT::GuiRegistrations::instance();
		ASSERT_TRUE(hook.names().empty());
		{
			auto plugin = std::make_unique<InitialisablePlugin>();
			ASSERT_EQ(plugin->init(), 0);
			EXPECT_EQ(plugin->controllerFactory(), nullptr);
		}

		// The callbacks below capture this vector by reference, so they must leave the shared hook
		// before the test returns.
		std::vector<std::string> calls;
		hook.add("first", [&] { calls.push_back("first"); });
		// An Entry ties its callback to its own lifetime: constructing it adds the name,
		// destroying it withdraws it.
		auto second = std::make_unique<CT::GuiRegistrations::Entry>("second", [&] { calls.push_back("second"); });
		hook.add("third", [&] { calls.push_back("third"); });
		hook.add("first", [&] { calls.push_back("first again"); }); // replaced in its place
		EXPECT_EQ(hook.names(), (std::vector<std::string>{"first", "second", "third"}));

		int made = 0;
		hook.setControllerFactory([&] {
			++made;
			return std::make_unique<AlgorithmControllerFactory>("CT.Test");
		});
		// Measured as a difference, since other factories may already be registered.
		const size_t factoriesBefore = FactoryRegistry::get().algorithmControllerFactories().size();
		auto plugin = std::make_unique<InitialisablePlugin>();
		ASSERT_EQ(plugin->init(), 0);
		// The replacing callback runs in the first place, and the one it replaced does not run.
		EXPECT_EQ(calls, (std::vector<std::string>{"first again", "second", "third"}));
		EXPECT_EQ(made, 1);
		ASSERT_NE(plugin->controllerFactory(), nullptr);
		EXPECT_EQ(plugin->controllerFactory()->name(), "CT.Test");
		EXPECT_EQ(FactoryRegistry::get().algorithmControllerFactories().size(), factoriesBefore + 1);

		// A repeated init runs them again and replaces the controller factory rather than adding one.
		calls.clear();
		second.reset(); // the library that announced it is gone
		ASSERT_EQ(plugin->init(), 0);
		EXPECT_EQ(calls, (std::vector<std::string>{"first again", "third"}));
		EXPECT_EQ(made, 2);
		EXPECT_EQ(FactoryRegistry::get().algorithmControllerFactories().size(), factoriesBefore + 1);

		plugin.reset();
		// Destroying the plug-in also takes its controller factory out of the registry.
		EXPECT_EQ(FactoryRegistry::get().algorithmControllerFactories().size(), factoriesBefore);
		// The hook outlives this test, so callbacks that refer to its local variables are removed
		// here. The second removal of "third" returns false because the name is already gone.
		EXPECT_TRUE(hook.remove("first"));
		EXPECT_TRUE(hook.remove("third"));
		EXPECT_FALSE(hook.remove("third"));
		// An empty function clears the maker, after which the hook yields null.
		hook.setControllerFactory({});
		EXPECT_EQ(hook.makeControllerFactory(), nullptr);
		{
			// The scoped counterpart for the controller factory: it is set while this object lives
			// and cleared when the block ends.
			CT::GuiRegistrations::ControllerFactoryEntry controllers([] { return std::make_unique<AlgorithmControllerFactory>("CT.Entry"); });
			auto factory = hook.makeControllerFactory();
			ASSERT_NE(factory, nullptr);
			EXPECT_EQ(factory->name(), "CT.Entry");
		}
		EXPECT_EQ(hook.makeControllerFactory(), nullptr);
		EXPECT_TRUE(hook.names().empty());
	}
}
