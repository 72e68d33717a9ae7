#include "ct/plugin/CTPlugin.h"

#include "ct/data/GeometryGeneratorRegistration.h"
#include "ct/io/dicom/DicomRegistration.h"

#include "ct/plugin/HostRegistrations.h"
#include "ct/plugin/CTAlgorithmFactory.h"
#include "ct/plugin/CTDataAnnotationFactory.h"
#include "ct/plugin/MlOperations.h"
#include "ct/registry/GuiRegistrations.h"
#include "ct/registry/Registries.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/solvers/CG.h"
#include "ct/reconstruction/solvers/GeneralizedBackprojection.h"
#include "ct/reconstruction/solvers/MLEM.h"
#include "ct/reconstruction/solvers/SART.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "ct/reconstruction/solvers/SolverRegistration.h"
#include "ct/plugin/Repository_OstrelanCT.h"

#include "host/core/Resource.h"

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kPluginId = "Ostrelan.CT";
	}

	CTPlugin::CTPlugin() = default;

	CTPlugin::~CTPlugin()
	{
		// The DICOM factories' code lives in this library, which is unloaded right after.
		unregisterDicomLoaders();
		if (m_repository)
			Resource::removeRepository(m_repository.get());
	}

	const char* CTPlugin::id() { return kPluginId; }

	std::string CTPlugin::author() const { return "Ostrelan"; }

	std::string CTPlugin::description() const { return "Plugin for Computed Tomography and interventional X-Ray"; }

	std::vector<std::string> CTPlugin::dependencies() const
	{
		return {"Ostrelan.Reg", "Ostrelan.Seg", "Ostrelan.Dicom", "Ostrelan.ML"};
	}

	PluginBase::Status CTPlugin::init()
	{
		// 1. The data-annotation, controller and algorithm factories, created in that order and handed to
		//    the host as algorithm, controller, annotation factory. The controllers come from the
		//    user-interface library (OstrelanCTGui) when the program loaded it; otherwise the host is
		//    handed none.
		{
			auto annotations = std::make_unique<CTDataAnnotationFactory>();
			auto controllers = GuiRegistrations::instance().makeControllerFactory();
			auto algorithms = std::make_unique<CTAlgorithmFactory>();
			registerFactories(std::move(algorithms), std::move(controllers), std::move(annotations));
		}

		// 2. The shader repository. The one held before is withdrawn from the host before it is deleted,
		//    so the host never keeps a pointer to a deleted repository.
		auto repository = std::make_unique<Repository_OstrelanCT>();
		if (m_repository)
			Resource::removeRepository(m_repository.get());
		m_repository = std::move(repository);
		Resource::addRepository(m_repository.get());

		// 3. What the user-interface library registers (the cone-beam display handler): run only when the
		//    program loaded that library; each registration replaces its own on a repeated init.
		GuiRegistrations::instance().run();

		// 4. The pose-link handler.
		registerPoseLinkHandler();

		// 5. The DICOM container factory and the loaders of the eight X-ray SOP classes (a repeated init
		//    replaces them).
		registerDicomLoaders();

		// 6. The linear operator, the three problems and the six solvers join here, in this order, as
		//    their classes come into being; this creates the registries of linear operators, problems
		//    and solvers in that order.
		Singleton<LinearOperatorFactory>::instance().registerType<GlCBCTProjector>(
			"GlCBCTProjector", [](const SharedImageSet& domain, const SharedImageSet& range) {
				return std::make_unique<GlCBCTProjector>(domain, range);
			});
		auto& problems = Singleton<OptimizationProblemFactory>::instance();
		problems.registerType<LeastSquaresProblem>(
			"LeastSquaresProblem", [](SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b) {
				return std::make_unique<LeastSquaresProblem>(x, std::move(A), b);
			});
		problems.registerType<StatisticallyWeightedLeastSquaresProblem>("StatisticallyWeightedLeastSquaresProblem",
			[](SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b) {
				return std::make_unique<StatisticallyWeightedLeastSquaresProblem>(x, std::move(A), b);
			});
		problems.registerType<LeastSquaresIsotropicTV>(
			"LeastSquaresIsotropicTV", [](SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b) {
				return std::make_unique<LeastSquaresIsotropicTV>(x, std::move(A), b);
			});
		// The solvers register in this order: FDK, MLEM, SART, SQS, CG, GeneralizedBackprojection (the registry
		// lists them in its own fixed order).
		registerSolver<FDK>("FDK");
		registerSolver<MLEM>("MLEM");
		registerSolver<SART>("SART");
		registerSolver<SQS>("SQS");
		registerSolver<CG>("CG");
		registerSolver<GeneralizedBackprojection>("GeneralizedBackprojection");
		// 7. The five geometry generators, after them.
		registerGeometryGenerators();

		// 8. The scene objects "GlProjectiveObject" and "GlProjectiveAnnotation" draw with the user-interface
		//    layer: its library registers them through the GUI registrations run in step 3.

		// 9. The data components.
		registerDataComponents();

		// 10. The machine-learning operations.
		registerMlOperations();

		return Success;
	}
}
