// The plug-in's controller factory: every row of its table gives its algorithm the expected panel with
// the expected title and flags, in table order, and nothing else gets a panel.

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/gui/AlgorithmReconstructionDecoratorController.h"
#include "ct/gui/AutoFocusMotionCompensationAlgorithmController.h"
#include "ct/gui/CTAlgorithmControllerFactory.h"
#include "ct/gui/ProjectionMatrixIoController.h"
#include "ct/gui/calibration/ConeBeamCalibrationController.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/ConeBeamSimulationController.h"
#include "ct/gui/CopyConeBeamGeometryController.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/gui/registration/Mesh2D3DRegistrationController.h"
#include "ct/gui/registration/XRay2D3DRegistrationAlgorithmController.h"
#include "ct/gui/PolychromaticSimulationController.h"
#include "ct/gui/registration/GeometrySelfCalibrationController.h"
#include "ct/gui/registration/Gl2D3DRegistrationController.h"

#include "ct/gui/calibration/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "ct/gui/grid/GridBasedDistortionCorrectionController.h"
#include "ct/io/CombineConeBeamData.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/io/ConeBeamReconLoader.h"
#include "ct/io/ConeBeamReconLoaderExtra.h"
#include "ct/io/ConeBeamReconLoaderXml.h"
#include "ct/io/ConvertToConeBeamData.h"
#include "ct/io/CopyConeBeamGeometryAlgorithm.h"
#include "ct/io/NrrdImageIoAlgorithm.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/processing/CBCTPostProcessing.h"
#include "ct/processing/HUCalibrationAlgorithm.h"
#include "ct/processing/RingArtifactReduction.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "ct/reconstruction/decorators/metal/MetalArtifactReduction.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/Eos2D3DRegistrationAlgorithm.h"
#include "ct/registration/GeometrySelfCalibration.h"
#include "ct/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/simulation/ConeBeamForwardAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/simulation/RadonTransformAlgorithm.h"
#include "ct/simulation/SheppLogan.h"
#include "ct/simulation/SyntheticCTFromMeshAlgorithm.h"
#include "ct/simulation/spectral/SpectralXRaySimulation.h"

// After the plug-in headers: one of them names the host's Utils inside the CT namespace.
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/gui/PluginSuite.h"

#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/IoController.h"
#include "host/lib/Algorithm.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/Mesh.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{

	/// The plug-in loaded once (its registries: problems, solvers, the controller factory itself), a small
	/// legacy-geometry scan, a CT volume and a mesh for the algorithms' constructors.
	class ControllerFactory : public PluginTest::PluginSuite
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(pluginError.empty()) << pluginError;
			projections = TestSets::makeProjections(2, 16, 12);
			ConeBeamMetadata::get(*projections).geometry() = TestSets::legacyGeometry(8.0, 6.0, true);
			other = TestSets::makeProjections(2, 16, 12);
			volume = std::make_unique<SharedImageSet>();
			volume->add(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 8, 1)));
			volume->setModality(Data::CT);
			plain = std::make_unique<SharedImageSet>();
			plain->add(MemImage::create(ImageDescriptor(PixelType::Float, 16, 12, 1, 1)));
			mesh = std::make_unique<Mesh>(std::vector<Eigen::Vector3f>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}},
				std::vector<Eigen::Vector3i>{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}});
		}

		std::unique_ptr<SharedImageSet> projections, other, volume, plain;
		std::unique_ptr<Mesh> mesh;
	};

	/// What a row's algorithm gets. Pending: the row's own panel is not built yet and the algorithm gets the
	/// host's generic panel ("", true, true) meanwhile; Missing: the row's class is not built yet (no
	/// algorithm to try). When a panel or class lands, its line here changes to Own (with the class).
	enum class Kind
	{
		Generic,
		File,
		Own,
		Pending,
		Missing
	};

	struct Expected
	{
		int order;
		const char* name;
		std::function<std::unique_ptr<Algorithm>()> make;
		Kind kind;
		bool first = false;
		bool second = false;
		std::type_index own = typeid(void);
	};

	/// A class derived from a row's class gets the row's panel.
	class DerivedSheppLogan : public SheppLogan
	{
	};

	/// A reconstruction whose problem change throws: the panel's constructor, which chooses a problem,
	/// throws with it.
	class ThrowingReconstruction : public ReconstructionAlgorithm
	{
	public:
		explicit ThrowingReconstruction(SharedImageSet& projections)
			: ReconstructionAlgorithm(projections)
		{
			p_problem.signalValueChanged.connect(this, [] { throw std::runtime_error("refused by the test"); });
		}
	};

	/// An algorithm of another plug-in.
	class ForeignAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
	};
}

// All 30 rows, in order, each with a fresh algorithm of the row's class: the panel's exact class, its title
// "" and its two flags.
TEST_F(ControllerFactory, EveryRowGivesItsPanelWithTheRowsArguments)
{
	SharedImageSet& p = *projections;
	SharedImageSet& v = *volume;
	const std::vector<Expected> table = {
		{1, "RingArtifactReduction", [&] { return std::make_unique<RingArtifactReduction>(p); }, Kind::Generic, true, false},
		{2, "HUCalibrationAlgorithm", [&] { return std::make_unique<HUCalibrationAlgorithm>(v); }, Kind::Generic, false, false},
		{3, "ConeBeamGeometryAlgorithm", [&] { return std::make_unique<ConeBeamGeometryAlgorithm>(p); }, Kind::Own, false, false, typeid(ConeBeamGeometryController)},
		{4, "GeometryAlgorithm", [&] { return std::make_unique<GeometryAlgorithm>(p); }, Kind::Own, true, false, typeid(GeometryAlgorithmController)},
		{5, "ConeBeamCalibration", [&] { return std::make_unique<ConeBeamCalibration>(&p); }, Kind::Own, false, false, typeid(ConeBeamCalibrationController)},
		{6, "ConeBeamCalibrationSimulationAlgorithm", [&] { return std::make_unique<ConeBeamCalibrationSimulationAlgorithm>(); }, Kind::Own, true, false, typeid(ConeBeamCalibrationSimulationAlgorithmController)},
		{7, "ConvertToConeBeamData", [&] { return std::make_unique<ConvertToConeBeamData>(*plain); }, Kind::Generic, false, false},
		{8, "RadonTransformAlgorithm", [&] { return std::make_unique<RadonTransformAlgorithm>(v); }, Kind::Generic, false, false},
		{9, "SheppLogan", [&] { return std::make_unique<SheppLogan>(); }, Kind::Generic, false, false},
		{10, "ConeBeamSimulation", [&] { return std::make_unique<ConeBeamSimulation>(*v.get(0), &p); }, Kind::Own, false, false, typeid(ConeBeamSimulationController)},
		{11, "CBCTPostProcessing", [&] { return std::make_unique<CBCTPostProcessing>(v, p); }, Kind::Generic, true, false},
		{12, "Gl2D3DRegistration", [&] { return std::make_unique<Gl2D3DRegistration>(&p, &v); }, Kind::Own, true, false, typeid(Gl2D3DRegistrationController)},
		{13, "Mesh2D3DRegistrationAlgorithm", [&] { return std::make_unique<Mesh2D3DRegistrationAlgorithm>(p, *mesh); }, Kind::Own, true, false, typeid(Mesh2D3DRegistrationController)},
		{14, "Eos2D3DRegistrationAlgorithm", [&] { return std::make_unique<Eos2D3DRegistrationAlgorithm>(p, v); }, Kind::Own, true, false, typeid(XRay2D3DRegistrationAlgorithmController)},
		{15, "XRay2D3DRegistrationAlgorithm", [&] { return std::make_unique<XRay2D3DRegistrationAlgorithm>(p, v); }, Kind::Own, true, false, typeid(XRay2D3DRegistrationAlgorithmController)},
		{16, "ConeBeamReconLoaderExtra", [&] { return std::make_unique<ConeBeamReconLoaderExtra>(); }, Kind::File},
		{17, "ConeBeamReconLoaderXml", [&] { return std::make_unique<ConeBeamReconLoaderXml>(); }, Kind::File},
		{18, "NrrdImageIoAlgorithm", [&] { return std::make_unique<NrrdImageIoAlgorithm>(); }, Kind::File},
		{19, "ProjectionPreProcessingAlgorithm", [&] { return std::make_unique<ProjectionPreProcessingAlgorithm>(p); }, Kind::Generic, true, false},
		{20, "ReconstructionAlgorithm", [&] { return std::make_unique<ReconstructionAlgorithm>(p); }, Kind::Own, true, false, typeid(ReconstructionAlgorithmController)},
		{21, "MetalArtifactReduction", [&] { return std::make_unique<MetalArtifactReduction>(p, nullptr); }, Kind::Own, true, false, typeid(AlgorithmReconstructionDecoratorController)},
		{22, "AutoFocusMotionCompensationAlgorithm", [&] { return std::make_unique<AutoFocusMotionCompensationAlgorithm>(p); }, Kind::Own, true, false, typeid(AutoFocusMotionCompensationAlgorithmController)},
		{23, "BeamHardeningCompensation", [&] { return std::make_unique<BeamHardeningCompensation>(p); }, Kind::Own, true, false, typeid(AlgorithmReconstructionDecoratorController)},
		{24, "ConeBeamForwardAlgorithm", [&] { return std::make_unique<ConeBeamForwardAlgorithm>(p, v); }, Kind::Generic, false, false},
		{25, "GeometrySelfCalibration", [&] { return std::make_unique<GeometrySelfCalibration>(p, nullptr); }, Kind::Own, true, false, typeid(GeometrySelfCalibrationController)},
		{26, "SyntheticCTFromMeshAlgorithm", [&] { return std::make_unique<SyntheticCTFromMeshAlgorithm>(mesh.get()); }, Kind::Generic, false, false},
		{27, "CopyConeBeamGeometryAlgorithm", [&] { return std::make_unique<CopyConeBeamGeometryAlgorithm>(p, *other); }, Kind::Own, false, true, typeid(CopyConeBeamGeometryController)},
		{28, "GridBasedDistortionCorrection", [&] { return std::make_unique<GridBasedDistortionCorrection>(p); }, Kind::Own, true, false, typeid(GridBasedDistortionCorrectionController)},
		{29, "ProjectionMatrixIoAlgorithm", [&] { return std::make_unique<ProjectionMatrixIoAlgorithm>(p); }, Kind::Own, true, false, typeid(ProjectionMatrixIoController)},
		{30, "SpectralXRaySimulation", [&] { return std::make_unique<SpectralXRaySimulation>(&v, std::vector<Mesh*>{}); }, Kind::Own, true, false, typeid(SpectralXRaySimulationController)},
	};
	ASSERT_EQ(table.size(), 30u);

	const CTAlgorithmControllerFactory factory;
	EXPECT_EQ(factory.name(), "CT");
	EXPECT_FALSE(factory.isListed());
	for (size_t i = 0; i < table.size(); ++i)
	{
		const Expected& row = table[i];
		ASSERT_EQ(row.order, int(i) + 1);
		SCOPED_TRACE(std::to_string(row.order) + " " + row.name);
		if (row.kind == Kind::Missing)
			continue;
		std::unique_ptr<Algorithm> algorithm = row.make();
		ASSERT_NE(algorithm, nullptr);
		std::unique_ptr<AlgorithmController> panel(factory.createController(algorithm.get()));
		ASSERT_NE(panel, nullptr);
		// The mesh registration's panel is the X-ray registration panel of its inner registration.
		auto* mesh = dynamic_cast<Mesh2D3DRegistrationAlgorithm*>(algorithm.get());
		EXPECT_EQ(panel->algorithm(), mesh ? static_cast<Algorithm*>(mesh->registration()) : algorithm.get());
		EXPECT_EQ(panel->title(), "");
		// The host's registry asks the plug-in's factory: the same kind of panel.
		std::unique_ptr<AlgorithmController> registered(FactoryRegistry::get().createAlgorithmController(algorithm.get()));
		ASSERT_NE(registered, nullptr);
		const AlgorithmController& registeredPanel = *registered;
		const AlgorithmController& madePanel = *panel;
		EXPECT_EQ(std::type_index(typeid(registeredPanel)), std::type_index(typeid(madePanel)));
		registered.reset();

		const std::type_index type = typeid(madePanel);
		auto* generic = dynamic_cast<DefaultAlgorithmController*>(panel.get());
		switch (row.kind)
		{
		case Kind::Generic:
			EXPECT_EQ(type, std::type_index(typeid(DefaultAlgorithmController)));
			ASSERT_NE(generic, nullptr);
			EXPECT_EQ(generic->showsButtons(), row.first);
			EXPECT_EQ(generic->unusedFlag(), row.second);
			break;
		case Kind::File:
			EXPECT_EQ(type, std::type_index(typeid(IoController)));
			ASSERT_NE(generic, nullptr);
			EXPECT_FALSE(generic->showsButtons());
			EXPECT_FALSE(generic->unusedFlag());
			break;
		case Kind::Pending:
			EXPECT_EQ(type, std::type_index(typeid(DefaultAlgorithmController)));
			ASSERT_NE(generic, nullptr);
			EXPECT_TRUE(generic->showsButtons());
			EXPECT_TRUE(generic->unusedFlag());
			break;
		case Kind::Own:
			EXPECT_EQ(type, row.own);
			// An own panel built on the generic one (the geometry copy's names its two sets) keeps its flags.
			if (generic && (row.first || row.second))
			{
				EXPECT_EQ(generic->showsButtons(), row.first);
				EXPECT_EQ(generic->unusedFlag(), row.second);
			}
			break;
		case Kind::Missing:
			break;
		}
	}
}

// Null, the catalogue class without a row, a bare loader of the base class and another plug-in's
// algorithm get no panel; a derived class gets its base's row; every call makes a new panel.
TEST_F(ControllerFactory, NullUnlistedAndForeignAlgorithmsGetNothingAndEveryCallIsANewPanel)
{
	const CTAlgorithmControllerFactory factory;
	EXPECT_EQ(factory.createController(nullptr), nullptr);
	CombineConeBeamData combine(std::vector<SharedImageSet*>{projections.get(), other.get()});
	EXPECT_EQ(factory.createController(&combine), nullptr);
	ConeBeamReconLoader loader;
	EXPECT_EQ(factory.createController(&loader), nullptr);
	ForeignAlgorithm foreign;
	EXPECT_EQ(factory.createController(&foreign), nullptr);

	DerivedSheppLogan derived;
	std::unique_ptr<AlgorithmController> a(factory.createController(&derived));
	std::unique_ptr<AlgorithmController> b(factory.createController(&derived));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a.get(), b.get());
	const AlgorithmController& first = *a;
	EXPECT_EQ(std::type_index(typeid(first)), std::type_index(typeid(DefaultAlgorithmController)));
	EXPECT_FALSE(dynamic_cast<DefaultAlgorithmController*>(a.get())->showsButtons());
}

// An exception of a panel's constructor reaches the caller unchanged; the panel's memory is freed (the
// sanitiser build's leak check watches it).
TEST_F(ControllerFactory, AnExceptionOfAPanelsConstructorReachesTheCaller)
{
	const CTAlgorithmControllerFactory factory;
	ThrowingReconstruction algorithm(*projections);
	try
	{
		std::unique_ptr<AlgorithmController> panel(factory.createController(&algorithm));
		ADD_FAILURE() << "no exception";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_STREQ(e.what(), "refused by the test");
	}
	// The algorithm answered the change before the test's slot threw: it is whole.
	EXPECT_EQ(algorithm.p_problem.value(), "LeastSquaresProblem");
	EXPECT_NE(algorithm.problem(), nullptr);
}
