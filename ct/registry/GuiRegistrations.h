#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class AlgorithmControllerFactory;
}

namespace Ostrelan::CT
{
	/// The plug-in's user-interface side lives in a library of its own (OstrelanCTGui), so that the plug-in
	/// library itself never loads Qt's widgets. That library announces what it registers here when it is
	/// loaded (a static initialiser in one of its sources); `CTPlugin::init` then runs the registrations,
	/// so a program without the GUI library simply gets none of them.
	///
	/// Registrations are named functions run in the order they were added; adding a name again replaces
	/// the function in its place. Each function registers with the host's own registries under fixed
	/// names, so that a repeated init replaces what the previous one registered. Registrations whose
	/// relative order matters are best added from one initialiser.
	class GuiRegistrations
	{
	public:
		using Registration = std::function<void()>;
		/// Makes the plug-in's controller factory, which `CTPlugin::init` hands to the host together with
		/// its algorithm and annotation factories.
		using ControllerFactoryMaker = std::function<std::unique_ptr<AlgorithmControllerFactory>()>;

		/// The process-wide list (in the plug-in library, so that the GUI library and the plug-in share it).
		static GuiRegistrations& instance();

		/// Adds `registration` under `name` at the end, or replaces the one of that name in its place.
		void add(const std::string& name, Registration registration);
		/// Takes the registration of `name` out (for a GUI library being unloaded); false when none had it.
		bool remove(const std::string& name);
		/// The names, in running order.
		std::vector<std::string> names() const;
		/// Runs every registration in order. Called by `CTPlugin::init`; safe to call again.
		void run() const;

		/// Sets (or, with an empty function, clears) the maker of the controller factory.
		void setControllerFactory(ControllerFactoryMaker maker);
		/// A new controller factory; null when no GUI library set a maker.
		std::unique_ptr<AlgorithmControllerFactory> makeControllerFactory() const;

		/// Adds a registration at construction and takes it out at destruction: a static object of this
		/// type in a source of the GUI library registers for as long as that library is loaded.
		class Entry
		{
		public:
			Entry(std::string name, Registration registration);
			~Entry();
			Entry(const Entry&) = delete;
			Entry& operator=(const Entry&) = delete;

		private:
			std::string m_name;
		};

		/// Sets the controller factory's maker at construction and clears it at destruction (a static object
		/// of this type in a source of the GUI library).
		class ControllerFactoryEntry
		{
		public:
			explicit ControllerFactoryEntry(ControllerFactoryMaker maker);
			~ControllerFactoryEntry();
			ControllerFactoryEntry(const ControllerFactoryEntry&) = delete;
			ControllerFactoryEntry& operator=(const ControllerFactoryEntry&) = delete;
		};

	private:
		GuiRegistrations() = default;

		mutable std::mutex m_mutex;
		std::vector<std::pair<std::string, Registration>> m_registrations;
		ControllerFactoryMaker m_controllers;
	};
}
