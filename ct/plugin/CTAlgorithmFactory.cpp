/*
 * Fills the plug-in's algorithm catalogue and ties a cone-beam handler for the host's native data
 * file to the catalogue's lifetime. The constructor makes one entry per algorithm class, the first
 * with explicit callbacks and the others in a short form that leaves test and creation to the
 * class. It then hands a loader object over to the host's file class and keeps only a plain
 * pointer to it. The destructor uses that pointer to take the same handler out again, so
 * construction and destruction must stay paired.
 */
#include "ct/plugin/CTAlgorithmFactory.h"

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/io/CombineConeBeamData.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/io/ConeBeamDataLoader.h"
#include "ct/io/ConeBeamReconLoaderExtra.h"
#include "ct/io/ConvertToConeBeamData.h"
#include "ct/io/CopyConeBeamGeometryAlgorithm.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/processing/CBCTPostProcessing.h"
#include "ct/processing/HUCalibrationAlgorithm.h"
#include "ct/processing/RingArtifactReduction.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "ct/reconstruction/decorators/metal/MetalArtifactReduction.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/registration/Eos2D3DRegistrationAlgorithm.h"
#include "ct/registration/GeometrySelfCalibration.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/simulation/RadonTransformAlgorithm.h"
#include "ct/simulation/SheppLogan.h"
#include "ct/simulation/SyntheticCTFromMeshAlgorithm.h"

#include "host/file/OstrelanFile.h"

namespace Ostrelan::CT
{
	// The entries keep the catalogue's fixed order; an algorithm joins at its place in that order when
	// its class comes into being.
	CTAlgorithmFactory::CTAlgorithmFactory()
		: AlgorithmFactory("CT", true)
	{
		// The legacy geometry entry carries its own test and creation (its class has no createCompatible).
		registerAlgorithmWith<ConeBeamGeometryAlgorithm>(ConeBeamGeometryAlgorithm::kId, ConeBeamGeometryAlgorithm::kMenuPath,
														  0, std::nullopt, &ConeBeamGeometryAlgorithm::isCompatible,
														  [](const DataList& data) -> Algorithm* { return ConeBeamGeometryAlgorithm::create(data); });
		// The short form names the class once as type argument and twice more through its id and
		// menu path. All three must agree: a line copied with only the type argument changed can
		// still compile, yet it would offer the new class under the old id and menu path. The
		// class must also be complete here, so a new entry needs its header included above.
		registerAlgorithm<ConeBeamReconLoaderExtra>(ConeBeamReconLoaderExtra::kId, ConeBeamReconLoaderExtra::kMenuPath, 0);
		registerAlgorithm<GeometryAlgorithm>(GeometryAlgorithm::kId, GeometryAlgorithm::kMenuPath, 0);
		registerAlgorithm<ConeBeamCalibration>(ConeBeamCalibration::kId, ConeBeamCalibration::kMenuPath, 0);
		registerAlgorithm<ProjectionPreProcessingAlgorithm>(ProjectionPreProcessingAlgorithm::kId,
															 ProjectionPreProcessingAlgorithm::kMenuPath, 0);
		registerAlgorithm<ConvertToConeBeamData>(ConvertToConeBeamData::kId, ConvertToConeBeamData::kMenuPath, 0);
		registerAlgorithm<CombineConeBeamData>(CombineConeBeamData::kId, CombineConeBeamData::kMenuPath, 0);
		registerAlgorithm<CopyConeBeamGeometryAlgorithm>(CopyConeBeamGeometryAlgorithm::kId,
														 CopyConeBeamGeometryAlgorithm::kMenuPath, 0);
		registerAlgorithm<SheppLogan>(SheppLogan::kId, SheppLogan::kMenuPath, 0);
		registerAlgorithm<RadonTransformAlgorithm>(RadonTransformAlgorithm::kId, RadonTransformAlgorithm::kMenuPath, 0);
		registerAlgorithm<ConeBeamSimulation>(ConeBeamSimulation::kId, ConeBeamSimulation::kMenuPath, 0);
		registerAlgorithm<BeamHardeningCompensation>(BeamHardeningCompensation::kId, BeamHardeningCompensation::kMenuPath, 0);
		registerAlgorithm<MetalArtifactReduction>(MetalArtifactReduction::kId, MetalArtifactReduction::kMenuPath, 0);
		registerAlgorithm<GeometrySelfCalibration>(GeometrySelfCalibration::kId, GeometrySelfCalibration::kMenuPath, 0);
		registerAlgorithm<ReconstructionAlgorithm>(ReconstructionAlgorithm::kId, ReconstructionAlgorithm::kMenuPath, 0);
		registerAlgorithm<AutoFocusMotionCompensationAlgorithm>(AutoFocusMotionCompensationAlgorithm::kId,
			AutoFocusMotionCompensationAlgorithm::kMenuPath, 0);
		registerAlgorithm<RingArtifactReduction>(RingArtifactReduction::kId, RingArtifactReduction::kMenuPath, 0);
		registerAlgorithm<HUCalibrationAlgorithm>(HUCalibrationAlgorithm::kId, HUCalibrationAlgorithm::kMenuPath, 0);
		registerAlgorithm<CBCTPostProcessing>(CBCTPostProcessing::kId, CBCTPostProcessing::kMenuPath, 0);
		registerAlgorithm<Gl2D3DRegistration>(Gl2D3DRegistration::kId, Gl2D3DRegistration::kMenuPath, 0);
		registerAlgorithm<Eos2D3DRegistrationAlgorithm>(Eos2D3DRegistrationAlgorithm::kId, Eos2D3DRegistrationAlgorithm::kMenuPath, 0);
		registerAlgorithm<XRay2D3DRegistrationAlgorithm>(XRay2D3DRegistrationAlgorithm::kId,
														 XRay2D3DRegistrationAlgorithm::kMenuPath, 0);
		registerAlgorithm<SyntheticCTFromMeshAlgorithm>(SyntheticCTFromMeshAlgorithm::kId,
														SyntheticCTFromMeshAlgorithm::kMenuPath, 0);
		registerAlgorithm<Mesh2D3DRegistrationAlgorithm>(Mesh2D3DRegistrationAlgorithm::kId, Mesh2D3DRegistrationAlgorithm::kMenuPath, 0);
		registerAlgorithm<GridBasedDistortionCorrection>(GridBasedDistortionCorrection::kId,
														 GridBasedDistortionCorrection::kMenuPath, 0);
		registerAlgorithm<ProjectionMatrixIoAlgorithm>(ProjectionMatrixIoAlgorithm::kId,
													   ProjectionMatrixIoAlgorithm::kMenuPath, 0);

		// The loader is no catalogue entry: it goes to the host's file class, not to
		// registerAlgorithm, and so gets no menu path here.
		auto loader = std::make_unique<ConeBeamDataLoader>();
		// The address has to be read before the move in the next statement. A moved-from
		// unique_ptr is null, so calling get() afterwards would store null and the destructor
		// could no longer name the handler. The member does not own the loader.
		m_fileBlock = loader.get();
		// This stays the last step on purpose: a constructor that throws never gets its destructor
		// run. If an entry above fails, no handler has been added yet, so none is left in the host
		// without a catalogue to withdraw it.
		OstrelanFile::addPlugin(std::move(loader));
	}

	// The body runs before the base class destructor, so the handler is withdrawn while the
	// catalogue's entries still exist. The pointer serves to identify the loader this instance
	// added; a second catalogue holds the pointer to its own.
	CTAlgorithmFactory::~CTAlgorithmFactory() { OstrelanFile::removePlugin(m_fileBlock); }
}
