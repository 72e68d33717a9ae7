/*
 * Holds the expected list of algorithms as plain data, written out by hand so that tests can
 * compare the real catalogue with something independent of it. The order of the rows is part of
 * the expectation, so a new algorithm needs its row at the right position. As an inline constant
 * the list is one object shared by all sources that include it.
 */
#pragma once

// The catalogue's fixed table, the oracle of the catalogue's tests and of the GUI's catalogue menus.

#include <string>
#include <vector>

namespace Ostrelan::CT::CatalogueTest
{
	struct CatalogueRow
	{
		// Stored without the "CT." prefix that full algorithm ids such as "CT.SheppLogan" carry.
		std::string id;
		// Menu levels separated by semicolons, the entry's own label last: "CT;Advanced;2D-3D
		// Registration" lies two levels deep.
		std::string menuPath;
	};

	/// The catalogue's fixed order: id and menu path of every algorithm the plug-in offers.
	inline const std::vector<CatalogueRow> kCatalogue = {
		{"ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry"},
		{"ConeBeamReconLoaderExtra", "IO;CT;CBCT Raw Folder"},
		{"ConeBeamGeometryAlgorithm", "CT;Geometry"},
		{"ConeBeamCalibration", "CT;Cone-beam Calibration"},
		{"ProjectionPreProcessing", "CT;Projection Preprocessing"},
		{"ConvertToConeBeamData", "CT;Convert to Cone-beam Projections"},
		{"CombineConeBeamData", "CT;Combine Cone-beam Data"},
		{"CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry"},
		{"SheppLogan", "CT;Shepp-Logan Phantom"},
		{"RadonTransform", "CT;Radon Transform"},
		{"ConeBeamSimulation", "CT;Cone-beam Simulation"},
		{"BeamHardeningCompensation", "CT;Beam Hardening Compensation"},
		{"MetalArtifactReduction", "CT;Metal Artifact Reduction"},
		{"GeometrySelfCalibration", "CT;Geometry Self-calibration"},
		{"Reconstruction", "CT;CT Reconstruction"},
		{"AutoFocusMotionCompensationAlgorithm", "CT;Auto Focus Motion Compensation Algorithm"},
		{"RingArtifactReduction", "CT;Ring Artifact Reduction"},
		{"HUCalibration", "CT;Hounsfield Calibration"},
		{"CBCTPostProcessing", "CT;Post Processing"},
		{"Gl2D3DRegistration", "CT;Advanced;2D-3D Registration"},
		{"Eos2D3DRegistration", "CT;EOS 2D-3D Registration"},
		{"XRay2D3DRegistration", "CT;XRay 2D-3D Registration"},
		{"SyntheticCTFromMesh", "CT;Synthetic CT From Mesh"},
		{"Mesh2D3DRegistration", "CT;Mesh 2D-3D Registration"},
		{"GridBasedDistortionCorrection", "CT;Grid Based Distortion Correction"},
		{"ProjectionMatrixIoAlgorithm", "CT;Projection Matrix IO Algorithm"},
	};
}
