// Every choice setting of the catalogue, as the command line's `describe` and a settings panel show it:
// each name they offer, given back, must set the value the algorithm reads. The names come from the
// settings' own description (their "values" text, and "keys" where given); the codes they must reach come
// from the algorithms' declared enumerations, written out here, so a list whose names are not in the order
// of their numbers cannot map a name onto its neighbour's number unnoticed.

#include "app/Catalogue.h"

#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/RelativeTransformationConfig.h"
#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/processing/CBCTPostProcessing.h"
#include "ct/reconstruction/fdk/GlFourierFilter1D.h"
#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/handlers/MemoryManager.h"
#include "ct/reconstruction/solvers/GeneralizedBackprojection.h"
#include "ct/registration/GeometrySelfCalibration.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/simulation/spectral/SpectralXRaySimulation.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Parameter.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Ostrelan;

namespace
{
	using Codes = std::map<std::string, int>;

	/// The declared value of every name, per setting: "id/key path" for a setting of one algorithm, the
	/// key alone for a setting of a shared block (the reconstruction's filter, the solvers' handlers, the
	/// nested registration), which the row names wherever it appears. A numbered choice setting without a
	/// row fails the test, so a new one joins with one row.
	std::map<std::string, Codes> declaredCodes()
	{
		using XRay = CT::XRay2D3DRegistrationAlgorithm;
		using Drr = CT::Gl2D3DRegistration;
		using Self = CT::GeometrySelfCalibration;
		using Focus = CT::AutoFocusMotionCompensationAlgorithm;
		using Hardening = CT::BeamHardeningCompensation;
		using Grid = CT::GridBasedDistortionCorrection;
		using Matrices = CT::ProjectionMatrixIoAlgorithm;
		using Simulation = CT::ConeBeamSimulation;
		using Spectral = CT::SpectralXRaySimulation;
		using CalibrationSimulation = CT::ConeBeamCalibrationSimulationAlgorithm;
		const Codes parameterMode{{"Detector", int(Drr::ParameterMode::Detector)},
								  {"Iso", int(Drr::ParameterMode::Iso)},
								  {"Global", int(Drr::ParameterMode::Global)}};
		const Codes drrMode{{"Full", int(Drr::DRRMode::Full)}, {"Masked", int(Drr::DRRMode::Masked)}};
		// The similarity measures' mode numbers: 2 global, 3 local normalised cross-correlation.
		const Codes similarity{{"Global NCC", 2}, {"Local NCC", 3}};
		const Codes detectors{{"None", Spectral::DetectorNone},
							  {"Amorphous Selenium", Spectral::AmorphousSelenium},
							  {"Amorphous Silicon", Spectral::AmorphousSilicon},
							  {"Bismuth Germanium Oxide", Spectral::BismuthGermaniumOxide},
							  {"Cadmium Telluride", Spectral::CadmiumTelluride},
							  {"Cadmium Tungstate", Spectral::CadmiumTungstate},
							  {"Cadmium Zinc Telluride", Spectral::CadmiumZincTelluride},
							  {"Cesium Iodide", Spectral::CesiumIodide},
							  {"Gadolinium Oxysulfide", Spectral::GadoliniumOxysulfide},
							  {"Silicon", Spectral::Silicon},
							  {"Sodium Iodide", Spectral::SodiumIodide}};
		const Codes prefilters{{"None", Spectral::PrefilterNone}, {"Aluminum", Spectral::Aluminum}, {"Beryllium", Spectral::Beryllium},
							   {"Carbon", Spectral::Carbon},      {"Copper", Spectral::Copper},     {"Gold", Spectral::Gold},
							   {"Lead", Spectral::Lead},          {"PTFE", Spectral::PTFE},         {"Silver", Spectral::Silver},
							   {"Tin", Spectral::Tin},            {"Titanium", Spectral::Titanium}, {"Tungsten", Spectral::Tungsten}};
		return {
			// The phantom's rows, as the phantom's own tables number them.
			{"CT.SheppLogan/mode", {{"Shepp-Logan head", 0}, {"Ring phantom", 1}}},
			// The voxel types the phantom is made of, by their pixel-type codes.
			{"CT.SheppLogan/type", {{"UByte", 5121}, {"UShort", 5123}, {"Float", 5126}}},
			{"CT.XRay2D3DRegistration/initializationMode",
			 {{"NOOP", int(XRay::InitializationMode::NOOP)},
			  {"PointDirection", int(XRay::InitializationMode::PointDirection)},
			  {"KeyPoints", int(XRay::InitializationMode::KeyPoints)},
			  {"Custom", int(XRay::InitializationMode::Custom)}}},
			{"CT.Eos2D3DRegistration/initializationMode",
			 {{"NOOP", int(XRay::InitializationMode::NOOP)},
			  {"PointDirection", int(XRay::InitializationMode::PointDirection)},
			  {"KeyPoints", int(XRay::InitializationMode::KeyPoints)},
			  {"Custom", int(XRay::InitializationMode::Custom)}}},
			{"parameterMode", parameterMode},
			{"CT.Gl2D3DRegistration/similarityMeasure/mode", similarity},
			{"CT.XRay2D3DRegistration/NestedGl2D3DRegistration/similarityMeasure/mode", similarity},
			{"CT.Eos2D3DRegistration/NestedGl2D3DRegistration/similarityMeasure/mode", similarity},
			{"drrMode", drrMode},
			{"initialization", {{"Default", CT::Initializer::Default}, {"None", CT::Initializer::None}}},
			{"memoryManagement",
			 {{"AlwaysUploadToGL", CT::MemoryManager::AlwaysUploadToGL}, {"StreamToGL", CT::MemoryManager::StreamToGL}}},
			{"Kernel mode",
			 {{"Ram-Lak", CT::GlFourierFilter1D::RamLak},
			  {"Shepp-Logan", CT::GlFourierFilter1D::SheppLogan},
			  {"Hamming", CT::GlFourierFilter1D::Hamming},
			  {"Parzen", CT::GlFourierFilter1D::Parzen}}},
			{"additionalWeights",
			 {{"None", int(CT::FDK::AdditionalWeights::None)},
			  {"Parker", int(CT::FDK::AdditionalWeights::Parker)},
			  {"Wang", int(CT::FDK::AdditionalWeights::Wang)},
			  {"Parker+Wang", int(CT::FDK::AdditionalWeights::ParkerWang)}}},
			{"CT.CBCTPostProcessing/cropFan",
			 {{"None", CT::CBCTPostProcessing::NONE},
			  {"Both", CT::CBCTPostProcessing::BOTH},
			  {"Only Top", CT::CBCTPostProcessing::TOPONLY},
			  {"Only Bottom", CT::CBCTPostProcessing::BOTTOMONLY}}},
			// The folder loader's options (codes of ConeBeamReconLoader::setOptions).
			{"CT.ConeBeamReconLoaderExtra/rotate", {{"none", 0}, {"90° left", 1}, {"90° right", 2}, {"180°", 3}}},
			{"CT.ConeBeamReconLoaderExtra/flip", {{"none", 0}, {"horizontal", 1}, {"vertical", 2}}},
			{"CT.ProjectionMatrixIoAlgorithm/matrixFormat",
			 {{"OpenCV (3x4)", Matrices::OpenCV},
			  {"OpenGL (4x4)", Matrices::OpenGL},
			  {"Iso-matrices (4x4)", Matrices::IsoMatrices},
			  {"Ini format", Matrices::IniFormat},
			  {"All formats", Matrices::AllFormats}}},
			{"CT.GeometrySelfCalibration/mode",
			 {{"Residual2D", int(Self::Mode::Residual2D)},
			  {"Sharpness3D", int(Self::Mode::Sharpness3D)},
			  {"IsotropicTotalVariation", int(Self::Mode::IsotropicTotalVariation)},
			  {"LocalNCC2D", int(Self::Mode::LocalNCC2D)},
			  {"LocalNCC3D", int(Self::Mode::LocalNCC3D)},
			  {"Residual3D", int(Self::Mode::Residual3D)}}},
			{"CT.AutoFocusMotionCompensationAlgorithm/mode",
			 {{"Sharpness3D", int(Focus::Mode::Sharpness3D)}, {"IsotropicTotalVariation", int(Focus::Mode::IsotropicTotalVariation)}}},
			{"CT.AutoFocusMotionCompensationAlgorithm/motionMode",
			 {{"Rigid-iso", int(Focus::MotionMode::RigidIso)}, {"Rigid-SourceDetector", int(Focus::MotionMode::RigidSourceDetector)}}},
			{"CT.BeamHardeningCompensation/mode",
			 {{"SingleMaterial", int(Hardening::SingleMaterial)}, {"DualMaterial", int(Hardening::DualMaterial)}}},
			{"CT.GridBasedDistortionCorrection/beadDetectionMode",
			 {{"HoughTransform", int(Grid::HoughTransform)},
			  {"MorphologicalClosing", int(Grid::MorphologicalClosing)},
			  {"None", int(Grid::None)}}},
			{"CT.ProjectionMatrixIoAlgorithm/mode", {{"Load", int(Matrices::Load)}, {"Save", int(Matrices::Save)}}},
			{"CT.ProjectionMatrixIoAlgorithm/projectionCoordinateSpace",
			 {{"Pixel", int(Matrices::Pixel)}, {"Image", int(Matrices::Image)}}},
			{"CT.ProjectionMatrixIoAlgorithm/flipDirection",
			 {{"None", int(Matrices::NoFlip)}, {"X", int(Matrices::FlipX)}, {"Y", int(Matrices::FlipY)}}},
			{"CT.ConeBeamSimulation/geometryPreset",
			 {{"None", int(Simulation::GeometryPreset::None)},
			  {"HalfScan", int(Simulation::GeometryPreset::HalfScan)},
			  {"FullScan", int(Simulation::GeometryPreset::FullScan)},
			  {"ShortScan", int(Simulation::GeometryPreset::ShortScan)},
			  {"SingleShot", int(Simulation::GeometryPreset::SingleShot)},
			  {"BiplanarShot", int(Simulation::GeometryPreset::BiplanarShot)},
			  {"Eos", int(Simulation::GeometryPreset::Eos)},
			  {"CArm", int(Simulation::GeometryPreset::CArm)},
			  {"CardiovascularCArm", int(Simulation::GeometryPreset::CardiovascularCArm)}}},
			{"CT.ConeBeamSimulation/motionPreset",
			 {{"None", int(Simulation::MotionPreset::None)},
			  {"NoMotion", int(Simulation::MotionPreset::NoMotion)},
			  {"FollowingDetector", int(Simulation::MotionPreset::FollowingDetector)},
			  {"NodAfter25", int(Simulation::MotionPreset::NodAfter25)},
			  {"NodAfter50", int(Simulation::MotionPreset::NodAfter50)},
			  {"NodAfter75", int(Simulation::MotionPreset::NodAfter75)},
			  {"DeviceJitter", int(Simulation::MotionPreset::DeviceJitter)},
			  {"Ramp", int(Simulation::MotionPreset::Ramp)},
			  {"IsoJitter", int(Simulation::MotionPreset::IsoJitter)}}},
			{"CT.ConeBeamSimulation/projType",
			 {{"PhotonCount", int(Simulation::Projection::PhotonCount)}, {"LogConverted", int(Simulation::Projection::LogConverted)}}},
			{"CT.ConeBeamCalibrationSimulationAlgorithm/mode",
			 {{"PointClouds", int(CalibrationSimulation::PointClouds)},
			  {"PhantomGeneration", int(CalibrationSimulation::PhantomGeneration)}}},
			{"CT.SpectralXRaySimulation/simulationMode",
			 {{"Polychromatic", int(Spectral::Polychromatic)}, {"Monochromatic", int(Spectral::Monochromatic)}}},
			{"CT.SpectralXRaySimulation/detectorMaterial", detectors},
			{"CT.SpectralXRaySimulation/prefilterMaterial0", prefilters},
			{"CT.SpectralXRaySimulation/prefilterMaterial1", prefilters},
		};
	}

	/// The pixel types by their GL codes.
	const Codes kPixelTypes{{"Byte", 5120}, {"UByte", 5121}, {"Short", 5122}, {"UShort", 5123}, {"Int", 5124},
							{"UInt", 5125}, {"Float", 5126}, {"Double", 5130}, {"HFloat", 5131}};

	std::string textAt(const Properties& tree, const std::string& key)
	{
		std::string text;
		tree.param(key, text);
		return text;
	}

	std::vector<const ParameterBase*> typedOf(const Algorithm& algorithm)
	{
		const auto& all = algorithm.parameters();
		return std::vector<const ParameterBase*>(all.begin(), all.end());
	}
}

TEST(CatalogueChoiceSettings, EveryOfferedNameSetsItsDeclaredValue)
{
	CT::PluginTest::ensurePlugin();
	const std::map<std::string, Codes> declared = declaredCodes();
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	std::set<std::string> seen;
	int checkedNames = 0;
	for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		for (const AlgorithmFactory::Descriptor& descriptor : factory->algorithmDescriptors())
		{
			SCOPED_TRACE(descriptor.id);
			// Made as `describe` makes it: on the first stand-in input list it accepts.
			std::unique_ptr<Algorithm> algorithm;
			for (const App::SampleInputs& s : samples)
				if (descriptor.test(DataList(s.data())))
				{
					algorithm = descriptor.create(DataList(s.data()));
					break;
				}
			if (!algorithm)
				continue;
			Properties original;
			algorithm->configuration(&original);
			for (const ParameterDescription& d : describeParameters(original, typedOf(*algorithm)))
			{
				if (!d.isEnumeration() || !d.choices.front().code)
					continue; // a text choice stores the name itself
				SCOPED_TRACE(d.key);
				const std::string row = descriptor.id + "/" + d.key;
				seen.insert(row);
				auto found = declared.find(row);
				if (found == declared.end())
					found = declared.find(d.key.substr(d.key.rfind('/') + 1));
				const bool pixelType = d.type == "pixel type";
				if (!pixelType && found == declared.end())
				{
					ADD_FAILURE() << "no declared values listed for the choice setting " << row << " (" << d.choiceList() << ")";
					continue;
				}
				const Codes& codes = pixelType ? kPixelTypes : found->second;
				for (const ParameterChoice& c : d.choices)
				{
					SCOPED_TRACE(c.name);
					const auto code = codes.find(c.name);
					ASSERT_NE(code, codes.end()) << "a name the enumeration does not declare";
					// The name as a person gives it, in another case, reaches the stored text the algorithm reads.
					std::string lower = c.name;
					for (char& ch : lower)
						ch = char(std::tolower(static_cast<unsigned char>(ch)));
					const std::optional<std::string> stored = d.resolve(lower);
					ASSERT_TRUE(stored.has_value());
					EXPECT_EQ(*stored, std::to_string(code->second));
					Properties changed = original;
					changed.setParam(d.key, *stored);
					algorithm->configure(&changed);
					Properties after;
					algorithm->configuration(&after);
					// The algorithm takes the value or refuses it (keeps its own, as a volume grid keeps its
					// float type); it never reads another one.
					const std::string read = textAt(after, d.key);
					if (read == textAt(original, d.key) && read != *stored)
						continue;
					EXPECT_EQ(read, std::to_string(code->second)) << "the algorithm reads another value";
					// What describe prints for the value read back is the name given.
					const std::optional<ParameterDescription> shown = describeParameter(after, d.key, typedOf(*algorithm));
					ASSERT_TRUE(shown.has_value());
					EXPECT_EQ(shown->displayValue(shown->value), c.name);
					++checkedNames;
				}
				algorithm->configure(&original);
			}
		}
	// The settings behind the reported faults are among those checked.
	EXPECT_TRUE(seen.count("CT.XRay2D3DRegistration/initializationMode"));
	EXPECT_TRUE(seen.count("CT.Gl2D3DRegistration/parameterMode"));
	EXPECT_TRUE(seen.count("CT.Gl2D3DRegistration/similarityMeasure/mode"));
	EXPECT_GE(checkedNames, 20);
}
