/*
 * Chooses the panel for an algorithm by walking a constant table whose rows pair a class test with
 * a maker function. createController runs the tests from the top and calls the maker of the first
 * row that passes, so the position of a row is part of its meaning. The tests accept derived
 * classes, while the makers cast without checking and rely on the test of their own row. Rows
 * differ only in the templates they instantiate: the host's parameter panel with two flags, the
 * host's file panel, or a panel class of the plug-in.
 */
#include "ct/gui/CTAlgorithmControllerFactory.h"

#include "ct/gui/AlgorithmReconstructionDecoratorController.h"
#include "ct/gui/AutoFocusMotionCompensationAlgorithmController.h"
#include "ct/gui/calibration/ConeBeamCalibrationController.h"
#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/gui/registration/GeometrySelfCalibrationController.h"
#include "ct/gui/registration/Gl2D3DRegistrationController.h"

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/ConeBeamSimulationController.h"
#include "ct/gui/CopyConeBeamGeometryController.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "ct/gui/PolychromaticSimulationController.h"
#include "ct/gui/ProjectionMatrixIoController.h"
#include "ct/gui/calibration/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "ct/gui/grid/GridBasedDistortionCorrectionController.h"

#include "ct/gui/registration/Mesh2D3DRegistrationController.h"
#include "ct/gui/registration/XRay2D3DRegistrationAlgorithmController.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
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

#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/IoController.h"
#include "host/lib/Algorithm.h"
#include "host/lib/IoAlgorithm.h"

namespace Ostrelan::CT
{
	namespace CTAlgorithmControllerFactoryDetail
	{
		using Test = bool (*)(Algorithm*);
		using Maker = AlgorithmController* (*)(Algorithm*);

		/// One row: the class test and the panel made for an algorithm that passes it.
		struct Row
		{
			// Run on each algorithm that no earlier row has claimed, so it has to cope with an
			// object of an unrelated class.
			Test test;
			// Called only after this row's test passed for the same pointer. Test and maker must
			// therefore agree on the class: a maker that casts to a class the test did not
			// establish would work on a wrongly typed object, with no error at run time.
			Maker make;
		};

		// True for A and for everything derived from it, since dynamic_cast looks at the object's
		// real class. If one listed class derives from another, the derived one needs the earlier
		// row, or the base's row takes its objects. A must be a complete type here, which is why
		// the algorithm headers are included and not just forward declared.
		template <typename A>
		bool is(Algorithm* algorithm)
		{
			return dynamic_cast<A*>(algorithm) != nullptr;
		}

		/// The host's generic parameter panel, untitled, with the row's two flags.
		template <bool First, bool Second>
		AlgorithmController* generic(Algorithm* algorithm)
		{
			// The flags are template parameters, not arguments, so that each combination is a
			// plain function that fits Maker. They go on as the constructor's third and fourth
			// arguments; generic<true, false> passes true, then false.
			return new DefaultAlgorithmController(algorithm, QString(""), First, Second);
		}

		/// The host's file panel, untitled, with false and false.
		template <typename A>
		AlgorithmController* file(Algorithm* algorithm)
		{
			// The inner cast goes down to A, which the row's test has established, and the outer
			// one from A to its IoAlgorithm part. Going through A lets the compiler adjust the
			// address if that part does not lie at the start of the object, and rejects an A
			// unrelated to IoAlgorithm.
			return new IoController(static_cast<IoAlgorithm*>(static_cast<A*>(algorithm)), QString(""), false, false);
		}

		/// A panel of the plug-in's own, made on the algorithm as its class.
		template <typename A, typename C>
		AlgorithmController* own(Algorithm* algorithm)
		{
			// A decides which pointer type the constructor of C receives. With A = Algorithm, as
			// in rows 21 and 23, the cast changes nothing: that panel takes a plain Algorithm and
			// looks up the decorator interface itself.
			return new C(static_cast<A*>(algorithm));
		}

		// One row per line, in test order; the comment gives the row's place.
		const Row kRows[] = {
			{is<RingArtifactReduction>, generic<true, false>},                    //  1
			{is<HUCalibrationAlgorithm>, generic<false, false>},                  //  2
			{is<ConeBeamGeometryAlgorithm>, own<ConeBeamGeometryAlgorithm, ConeBeamGeometryController>}, //  3
			{is<GeometryAlgorithm>, own<GeometryAlgorithm, GeometryAlgorithmController>}, //  4
			{is<ConeBeamCalibration>, own<ConeBeamCalibration, ConeBeamCalibrationController>}, //  5
			{is<ConeBeamCalibrationSimulationAlgorithm>, own<ConeBeamCalibrationSimulationAlgorithm, ConeBeamCalibrationSimulationAlgorithmController>}, //  6
			{is<ConvertToConeBeamData>, generic<false, false>},                   //  7
			{is<RadonTransformAlgorithm>, generic<false, false>},                 //  8
			{is<SheppLogan>, generic<false, false>},                              //  9
			{is<ConeBeamSimulation>, own<ConeBeamSimulation, ConeBeamSimulationController>}, // 10
			{is<CBCTPostProcessing>, generic<true, false>},                       // 11
			{is<Gl2D3DRegistration>, own<Gl2D3DRegistration, Gl2D3DRegistrationController>}, // 12 Gl2D3DRegistrationController
			{is<Mesh2D3DRegistrationAlgorithm>, own<Mesh2D3DRegistrationAlgorithm, Mesh2D3DRegistrationController>}, // 13
			{is<Eos2D3DRegistrationAlgorithm>, own<Eos2D3DRegistrationAlgorithm, XRay2D3DRegistrationAlgorithmController>}, // 14
			{is<XRay2D3DRegistrationAlgorithm>, own<XRay2D3DRegistrationAlgorithm, XRay2D3DRegistrationAlgorithmController>}, // 15
			{is<ConeBeamReconLoaderExtra>, file<ConeBeamReconLoaderExtra>},       // 16
			{is<ConeBeamReconLoaderXml>, file<ConeBeamReconLoaderXml>},           // 17
			{is<NrrdImageIoAlgorithm>, file<NrrdImageIoAlgorithm>},               // 18
			{is<ProjectionPreProcessingAlgorithm>, generic<true, false>},         // 19
			{is<ReconstructionAlgorithm>, own<ReconstructionAlgorithm, ReconstructionAlgorithmController>}, // 20
			{is<MetalArtifactReduction>, own<Algorithm, AlgorithmReconstructionDecoratorController>}, // 21
			{is<AutoFocusMotionCompensationAlgorithm>, own<AutoFocusMotionCompensationAlgorithm, AutoFocusMotionCompensationAlgorithmController>}, // 22
			{is<BeamHardeningCompensation>, own<Algorithm, AlgorithmReconstructionDecoratorController>}, // 23
			{is<ConeBeamForwardAlgorithm>, generic<false, false>},                // 24
			{is<GeometrySelfCalibration>, own<GeometrySelfCalibration, GeometrySelfCalibrationController>}, // 25
			{is<SyntheticCTFromMeshAlgorithm>, generic<false, false>},            // 26
			{is<CopyConeBeamGeometryAlgorithm>, own<CopyConeBeamGeometryAlgorithm, CopyConeBeamGeometryController>}, // 27
			{is<GridBasedDistortionCorrection>, own<GridBasedDistortionCorrection, GridBasedDistortionCorrectionController>}, // 28
			{is<ProjectionMatrixIoAlgorithm>, own<ProjectionMatrixIoAlgorithm, ProjectionMatrixIoController>}, // 29
			{is<SpectralXRaySimulation>, own<SpectralXRaySimulation, SpectralXRaySimulationController>}, // 30
		};
	}

	// The row table needs no set-up here: it consists of function addresses and is initialised
	// statically, before any constructor runs.
	CTAlgorithmControllerFactory::CTAlgorithmControllerFactory()
		: AlgorithmControllerFactory("CT", false)
	{
	}

	CTAlgorithmControllerFactory::~CTAlgorithmControllerFactory() = default;

	// Makes a new panel on every call, also for an algorithm that already has one. The factory
	// keeps no pointer to it, so the caller has to see to its lifetime. Null means that there is
	// no panel from this factory.
	AlgorithmController* CTAlgorithmControllerFactory::createController(Algorithm* algorithm) const
	{
		// A null pointer would fail every dynamic_cast and end in null anyway; this spares the
		// walk through the table.
		if (!algorithm)
			return nullptr;
		// The first match ends the search. A HUCalibrationAlgorithm, for example, fails row 1,
		// passes row 2 and gets generic<false, false>; the later rows are not asked. A new row
		// placed below one that tests for its base class would never be reached.
		for (const auto& row : CTAlgorithmControllerFactoryDetail::kRows)
			if (row.test(algorithm))
				return row.make(algorithm);
		// An algorithm of no listed class gets the same answer as a null pointer, so the caller
		// cannot tell the two apart by the result.
		return nullptr;
	}
}
