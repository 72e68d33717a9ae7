/*
 * Prints the `info` report as indented text and passes a `run` command on to runSteps. The report
 * combines what the PluginHost knows (plug-in, library path, GL context) with what the global
 * registries hold at the moment of the call, so the plug-in has to be loaded first.
 */
#include "app/Commands.h"

#include "app/ExitCode.h"
#include "app/PluginHost.h"
#include "app/RunCommand.h"

#include "ct/data/GeometryGenerator.h"
#include "ct/plugin/EmbeddedRepository.h"
#include "ct/registry/Registries.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/PluginBase.h"
#include "host/core/Resource.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/LinkPose.h"

#include <ostream>
#include <string>
#include <vector>

namespace Ostrelan::App
{
	namespace
	{
		/// The algorithm catalogue: id and menu path of every entry, factory by factory in host order.
		std::vector<std::string> catalogue()
		{
			// The name is printed as stored, with its ';' separators, whereas `describe` shows
			// them as " > ".
			std::vector<std::string> entries;
			for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
				for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
					entries.push_back(d.id + "  (" + d.name + ")");
			return entries;
		}

		void printList(std::ostream& out, const std::string& title, const std::vector<std::string>& entries)
		{
			// An empty list still prints its title with "0 entries", so an unfilled registry shows
			// up in the report.
			out << "  " << title << ": " << entries.size() << (entries.size() == 1 ? " entry" : " entries") << "\n";
			for (const std::string& e : entries)
				out << "    " << e << "\n";
		}

		void printRepository(std::ostream& out, const std::string& name)
		{
			const auto* repository = Resource::findRepository(name);
			if (!repository)
			{
				out << "  resource repository " << name << ": not announced\n";
				return;
			}
			// Only an EmbeddedRepository can list its names. Another kind gives null here and
			// prints "0 entries", which then does not mean that the repository is empty.
			const auto* embedded = dynamic_cast<const CT::detail::EmbeddedRepository*>(repository);
			printList(out, "resource repository " + name, embedded ? embedded->names() : std::vector<std::string>{});
		}
	}

	int runInfo(const PluginHost& host, std::ostream& out)
	{
		// The host must hold a loaded plug-in, as the pointer is dereferenced at once.
		const PluginBase& plugin = *host.plugin();
		out << "Plug-in " << host.pluginId() << "\n";
		out << "  library: " << host.libraryPath() << "\n";
		out << "  description: " << plugin.description() << "\n";
		out << "  author: " << plugin.author() << "\n";
		out << "  dependencies:";
		for (const std::string& d : plugin.dependencies())
			out << " " << d;
		out << "\n";
		// An empty error text stands for a working context. The outer parentheses are needed
		// because << binds tighter than ?:.
		out << "  GL context: " << (host.contextError().empty() ? "yes" : "none (" + host.contextError() + ")") << "\n";

		out << "Registries\n";
		printList(out, "linear operators", CT::Singleton<CT::LinearOperatorFactory>::instance().availableTypes());
		printList(out, "optimization problems", CT::Singleton<CT::OptimizationProblemFactory>::instance().availableTypes());
		printList(out, "solvers", CT::Singleton<CT::SolverFactory>::instance().availableTypes());
		// Functionals and event handlers are not made by name: each problem builds its functionals and
		// each solver its chain of event handlers, so `describe` of the reconstruction front end with a
		// problem and a solver chosen shows their settings.
		out << "  functionals: no registry (each optimization problem builds its own)\n";
		out << "  event handlers: no registry (each solver builds its own chain)\n";
		printList(out, "geometry generators", CT::Singleton<CT::GeometryGeneratorFactory>::instance().availableTypes());
		printList(out, "data components", DataComponentFactory::get().ids());
		// Handlers are only counted, not listed by name.
		out << "  pose-link handlers: " << LinkPose::handlers().size() << "\n";
		printRepository(out, "OstrelanCT");
		printRepository(out, "OstrelanCTXRayData");

		out << "Algorithm catalogue\n";
		printList(out, "algorithms", catalogue());
		// A missing GL context or repository is told in the text alone and does not change the
		// exit code.
		return Exit::Success;
	}

	int runAlgorithm(const PluginHost&, const Command& command, std::ostream& out, std::ostream& err, bool interactive)
	{
		// The host is left unnamed because runSteps does not receive it; the exit code is handed
		// back unchanged.
		return runSteps(command, out, err, interactive);
	}
}
