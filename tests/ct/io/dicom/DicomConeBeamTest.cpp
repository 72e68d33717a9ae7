/*
 * Checks how cone-beam DICOM files become image sets, from the SOP class UID that selects an IOD
 * or container factory to the geometry derived from the attributes. The usual path builds a
 * TestInstance in memory, saves it to the fixture's scratch folder, runs it through load() and
 * then reads the set's pixels, its ConeBeamGeometry and the recorded errors. The factories sit in
 * static lists of Dicom::IOD_Registry, so the tests rely on the fixture registering them
 * beforehand and withdrawing them afterwards. load() replaces the loader, so messages() and
 * recorded() speak of the latest load alone.
 */
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/dicom/DicomMultiFrameConeBeamIOD.h"
#include "ct/io/dicom/DicomRegistration.h"
#include "ct/io/dicom/DicomSingleFrameConeBeamIOD.h"
#include "ct/plugin/CTPlugin.h"

#include "host/dicom/DicomSeriesLoader.h"
#include "host/dicom/IOD_Registry.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/io/dicom/DicomConeBeamFixture.h"
#include "tests/host/dicom/DicomTestFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Dicom::Testing::TestInstance;
using CT::Testing::DicomConeBeam;
using CT::Testing::geometryOf;
using CT::Testing::withPixels;

namespace
{
	const char* const kXA = "1.2.840.10008.5.1.4.1.1.12.1";
	const char* const kDX = "1.2.840.10008.5.1.4.1.1.1.1";
	const char* const kDicomConeBeamTestRF = "1.2.840.10008.5.1.4.1.1.12.2";
	const char* const kEnhancedXA = "1.2.840.10008.5.1.4.1.1.12.1.1";
	const char* const kRawData = "1.2.840.10008.5.1.4.1.1.66";
	// The order matters: EachSopClassReachesItsOwnIODOnly refers to index 6 as the enhanced XA
	// class and to index 7 as raw data. Append new UIDs at the end or adapt those indices.
	const std::vector<std::string> kUids = {kXA,
											kDX,
											"1.2.840.10008.5.1.4.1.1.1.1.1",
											"1.2.840.10008.5.1.4.1.1.1.3",
											"1.2.840.10008.5.1.4.1.1.1.3.1",
											kDicomConeBeamTestRF,
											kEnhancedXA,
											kRawData};
	// The odd group number makes this a private element, so its VR is given here instead of being
	// looked up in the standard data dictionary.
	const DcmTag kRawMarker(0x7037, 0x100A, EVR_LO);

	// Re-exports init() as public so that a test can call it directly.
	class InitialisablePlugin : public CTPlugin
	{
	public:
		using CTPlugin::init;
	};

	/// An enhanced XA file of `frames` frames with one per-frame item for each angle.
	TestInstance enhancedXA(int frames, const std::vector<std::string>& angles)
	{
		TestInstance instance(kEnhancedXA);
		// The arguments run rows, columns, frames: 80 rows by 100 columns, each pixel 7. A test
		// that needs other pixels calls setPixels again on the returned instance.
		instance.setPixels(80, 100, frames, 8, false, std::vector<int>(size_t(80 * 100 * frames), 7));
		// Values in the shared groups hold for the whole file, so the distances and the spacing
		// are written once, whatever the frame count.
		DcmItem* shared = instance.appendItem(DcmTag(DCM_SharedFunctionalGroupsSequence));
		DcmItem* geometry = instance.appendItem(DcmTag(0x0018, 0x9476), shared);
		instance.set(DCM_DistanceSourceToDetector, "1195.5", geometry);
		// This attribute has a binary float VR, unlike the distance above, which is a decimal
		// string and can be set as text.
		geometry->putAndInsertFloat32(DCM_DistanceSourceToIsocenter, 750.0f);
		DcmItem* pixelProperties = instance.appendItem(DcmTag(0x0028, 0x9443), shared);
		// DICOM gives the spacing between rows first: 0.2 mm vertically and 0.3 mm horizontally.
		// The two differ so that a swap of the axes shows up in the detector size.
		instance.set(DCM_ImagerPixelSpacing, "0.2\\0.3", pixelProperties);
		for (const std::string& angle : angles)
		{
			// The number of items follows the angles, not `frames`. Passing fewer angles leaves
			// the last frames without an item, which MissingPerFrameItemsAreReportedPerFrame
			// relies on.
			DcmItem* item = instance.appendItem(DcmTag(DCM_PerFrameFunctionalGroupsSequence));
			DcmItem* positioner = instance.appendItem(DcmTag(0x0018, 0x9405), item);
			instance.set(DCM_PositionerPrimaryAngle, angle, positioner);
		}
		return instance;
	}
}

TEST_F(DicomConeBeam, EachSopClassReachesItsOwnIODOnly)
{
	// One XA dataset serves for all UIDs, so the outcome depends on the UID handed to the factory
	// and not on the class the dataset was made with.
	TestInstance instance(kXA);
	for (size_t u = 0; u < kUids.size(); ++u)
	{
		SCOPED_TRACE(kUids[u]);
		int answers = 0;
		// A factory returns null for a UID that is not its own. The unique_ptr takes ownership of
		// what it does return, and counting the answers shows that no two factories claim the same
		// class.
		for (const auto& factory : Dicom::IOD_Registry::m_loaderFactories)
			if (std::unique_ptr<Dicom::IOD> iod{factory(instance.dataset(), kUids[u])})
			{
				++answers;
				const bool multi = dynamic_cast<DicomMultiFrameConeBeamIOD*>(iod.get()) != nullptr;
				EXPECT_EQ(multi, u == 6);
				EXPECT_EQ(dynamic_cast<DicomSingleFrameConeBeamIOD*>(iod.get()) != nullptr, u != 6);
				EXPECT_EQ(iod->sopClassUid(), kUids[u]);
			}
		EXPECT_EQ(answers, 1);
		// Raw data (index 7) is the exception: its UID alone does not make it cone-beam data, and
		// this dataset lacks the marker element.
		EXPECT_EQ(createConeBeamContainer(instance.dataset(), kUids[u]) != nullptr, u != 7);
	}
	// Near misses: a prefix of the XA UID, an extension of the enhanced XA UID, the CT image class
	// and an empty string. They would slip through if UIDs were compared by prefix instead of as a
	// whole.
	for (const char* other : {"1.2.840.10008.5.1.4.1.1.12", "1.2.840.10008.5.1.4.1.1.12.1.1.1", "1.2.840.10008.5.1.4.1.1.2", ""})
	{
		for (const auto& factory : Dicom::IOD_Registry::m_loaderFactories)
			EXPECT_EQ(std::unique_ptr<Dicom::IOD>(factory(instance.dataset(), other)), nullptr) << other;
		EXPECT_EQ(createConeBeamContainer(instance.dataset(), other), nullptr) << other;
	}
	// The container factory supplies the type of the set, not its images, hence the size of 0.
	auto container = createConeBeamContainer(instance.dataset(), kDX);
	EXPECT_TRUE(CT::Utils::isConeBeamData(*container));
	EXPECT_EQ(container->size(), 0);
}

TEST_F(DicomConeBeam, RawDataGetsAConeBeamContainerOnlyWithModalityAndItsMarker)
{
	struct Case
	{
		const char* name;
		// An empty string writes the element without a value, which is a different case from null.
		const char* modality; // null: absent
		bool modalityNested;
		bool marker;
		bool markerNested;
		bool coneBeam;
	};
	// The two elements are looked up differently: a modality inside a nested sequence item counts,
	// a marker there does not. An empty modality is treated like an absent one.
	const Case cases[] = {
		{"both at the top", "OT", false, true, false, true},
		{"empty modality", "", false, true, false, false},
		{"no marker", "OT", false, false, false, false},
		{"marker only nested", "OT", false, false, true, false},
		{"modality only nested", "OT", true, true, false, true},
		{"no modality", nullptr, false, true, false, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestInstance instance(kRawData);
		// The nested item exists in every case, so the cases differ in its contents and not in the
		// presence of the sequence.
		DcmItem* nested = instance.appendItem(DcmTag(DCM_ReferencedSeriesSequence));
		if (c.modality)
			instance.set(DCM_Modality, c.modality, c.modalityNested ? nested : nullptr);
		if (c.marker || c.markerNested)
			instance.set(kRawMarker, "raw", c.markerNested ? nested : nullptr);
		// Asks the factory directly first; the load below then shows that the series loader
		// arrives at the same decision from the saved file.
		EXPECT_EQ(createConeBeamContainer(instance.dataset(), kRawData) != nullptr, c.coneBeam);

		withPixels(instance);
		auto set = load({save(instance, "raw.dcm")});
		ASSERT_NE(set, nullptr);
		// Without the marker or modality the file still loads, as a set that is not cone-beam data
		// and carries no ConeBeamMetadata.
		EXPECT_EQ(CT::Utils::isConeBeamData(*set), c.coneBeam);
		EXPECT_EQ(set->components().get<ConeBeamMetadata>() != nullptr, c.coneBeam);
	}
}

TEST_F(DicomConeBeam, RegistrationIsWithdrawnWithThePluginAndNeverDoubled)
{
	// Undoes the registration made by SetUp, so that the sizes taken next are a baseline without
	// the plug-in's factories.
	unregisterDicomLoaders();
	const size_t loaders = Dicom::IOD_Registry::m_loaderFactories.size();
	const size_t containers = Dicom::IOD_Registry::m_containerFactories.size();
	{
		// The inner scope ends the plug-in's life before the sizes are compared again.
		InitialisablePlugin plugin;
		ASSERT_EQ(plugin.init(), 0);
		// The second call must succeed without adding the factories again.
		ASSERT_EQ(plugin.init(), 0);
		// Eight loader factories, as many as kUids has entries, and a single container factory.
		EXPECT_EQ(Dicom::IOD_Registry::m_loaderFactories.size(), loaders + 8);
		EXPECT_EQ(Dicom::IOD_Registry::m_containerFactories.size(), containers + 1);
	}
	EXPECT_EQ(Dicom::IOD_Registry::m_loaderFactories.size(), loaders);
	EXPECT_EQ(Dicom::IOD_Registry::m_containerFactories.size(), containers);
	// Restores the state SetUp left behind, so that TearDown finds the factories registered.
	registerDicomLoaders();
}

TEST_F(DicomConeBeam, NumberOfFramesExpandsTheFramesOfOneFile)
{
	TestInstance rf(kDicomConeBeamTestRF);
	withPixels(rf, 5);
	// Uses the IOD without the series loader, to check the expansion into frames by itself. Frame
	// numbers count from 0.
	DicomSingleFrameConeBeamIOD iod(rf.dataset(), kDicomConeBeamTestRF);
	const auto frames = iod.loadFrames();
	ASSERT_EQ(frames.size(), 5u);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(frames[size_t(i)].frameNumber, i);

	TestInstance one(kDicomConeBeamTestRF);
	// An explicit count of one must give a single frame, just as a real multi-frame count gives
	// several.
	withPixels(one, 1).set(DCM_NumberOfFrames, "1");
	DicomSingleFrameConeBeamIOD single(one.dataset(), kDicomConeBeamTestRF);
	EXPECT_EQ(single.loadFrames().size(), 1u);

	auto set = load({save(rf, "rf.dcm")});
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->size(), 5);
	EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
	// withPixels fills frame i with the value i, so the first pixel tells which frame ended up at
	// this position.
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(set->mem(i)->valueDouble(0), i);
}

TEST_F(DicomConeBeam, DigitalXraySeriesIsSortedByPrimaryAngleWhenEveryFileHasOne)
{
	// Files 0 and 2 share an angle to show that equal angles keep their file order: sorting gives
	// files 1, 0, 2.
	const char* angles[] = {"30", "-10", "30"};
	std::vector<std::string> files;
	for (int i = 0; i < 3; ++i)
	{
		TestInstance dx(kDX);
		// The pixel value is the file's index, which identifies the file after sorting.
		withPixels(dx, 1, i).set(DCM_PositionerPrimaryAngle, angles[i]).set(DCM_ImagerPixelSpacing, "0.2\\0.2");
		files.push_back(save(dx, "dx" + std::to_string(i) + ".dcm"));
	}
	auto set = load(files);
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->size(), 3);
	EXPECT_EQ(set->mem(0)->valueDouble(0), 1);
	EXPECT_EQ(set->mem(1)->valueDouble(0), 0);
	EXPECT_EQ(set->mem(2)->valueDouble(0), 2);
	EXPECT_EQ(geometryOf(*set).m_angles, (std::vector<double>{-10, 30, 30}));

	// A single file without an angle switches the sorting off for the whole series: the images
	// stay in file order and the missing angle reads as 0.
	TestInstance noAngle(kDX);
	withPixels(noAngle, 1, 3).set(DCM_ImagerPixelSpacing, "0.2\\0.2");
	files.push_back(save(noAngle, "dx3.dcm"));
	set = load(files);
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->size(), 4);
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(set->mem(i)->valueDouble(0), i);
	EXPECT_EQ(geometryOf(*set).m_angles, (std::vector<double>{30, -10, 30, 0}));
}

TEST_F(DicomConeBeam, EnhancedFilesGiveOneImagePerFrameWithIdentityMatrices)
{
	std::vector<std::string> angles;
	for (int i = 0; i < 200; ++i)
		angles.push_back(std::to_string(i - 100));
	TestInstance instance = enhancedXA(200, angles);
	// Replaces the helper's uniform pixels with a signed 16-bit ramp of 4 rows by 3 columns, so
	// that frames can be told apart.
	instance.setPixels(4, 3, 200, 16, true, Dicom::Testing::rampValues(4 * 3 * 200, 16, true));
	auto set = load({save(instance, "enhanced.dcm")});
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->size(), 200);
	const std::vector<int> values = Dicom::Testing::rampValues(4 * 3 * 200, 16, true);
	for (int i = 0; i < 200; ++i)
	{
		EXPECT_EQ(set->matrix(i), Eigen::Matrix4d::Identity());
		// A frame has 12 pixels, so pixel 5 of frame i is at i * 12 + 5 in the ramp; for frame 2
		// that is index 29.
		EXPECT_EQ(set->mem(i)->valueDouble(5), values[size_t(i * 12 + 5)]);
		EXPECT_EQ(geometryOf(*set).m_angles[size_t(i)], i - 100);
	}
}

TEST_F(DicomConeBeam, FunctionalGroupsGiveAnglesDistancesAndDetectorSize)
{
	TestInstance instance = enhancedXA(3, {"-90", "0", "90"});
	auto set = load({save(instance, "xa3.dcm")});
	ASSERT_NE(set, nullptr);
	const ConeBeamGeometry& g = geometryOf(*set);
	EXPECT_EQ(g.m_angles, (std::vector<double>{-90, 0, 90}));
	EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::SourceDetDistance], 1195.5);
	// No distance to the patient is given, so the shared source-to-isocenter distance of 750 is
	// used.
	EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::SourcePatDistance], 750.0);
	EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::DetSizeX], 30.0); // 100 columns of 0.3 mm
	EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::DetSizeY], 16.0); // 80 rows of 0.2 mm
	EXPECT_TRUE(messages().empty()) << ::testing::PrintToString(messages());

	TestInstance patient = enhancedXA(3, {"-90", "0", "90"});
	// A distance to the patient at the top level takes precedence over the 750 of the functional
	// groups.
	patient.set(DCM_DistanceSourceToPatient, "800");
	set = load({save(patient, "xa3p.dcm")});
	ASSERT_NE(set, nullptr);
	EXPECT_DOUBLE_EQ(geometryOf(*set).m_pars[ConeBeamGeometry::SourcePatDistance], 800.0);
}

TEST_F(DicomConeBeam, MissingPerFrameItemsAreReportedPerFrame)
{
	// Three frames but two per-frame items: frame 2 has none, so its angle stays 0 and one error
	// is expected.
	TestInstance instance = enhancedXA(3, {"10", "20"});
	auto set = load({save(instance, "xa2of3.dcm")});
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(geometryOf(*set).m_angles, (std::vector<double>{10, 20, 0}));
	int count = 0;
	for (const Dicom::Error& e : loader->errors())
		if (e.message == "per-frame sequence is missing or does not have enough elements")
		{
			++count;
			EXPECT_EQ(e.code, 1);
			EXPECT_EQ(e.type, 1);
			EXPECT_EQ(e.tag, Dicom::TagProxy(0x5200, 0x9230));
		}
	EXPECT_EQ(count, 1);
	// The frame count is the set's, not the file's item count: the distances still come at frame 0.
	EXPECT_DOUBLE_EQ(geometryOf(*set).m_pars[ConeBeamGeometry::SourceDetDistance], 1195.5);
}

TEST_F(DicomConeBeam, PrimaryAngleIncrementsGiveTheFrameAngles)
{
	struct Case
	{
		const char* increment;
		std::vector<double> angles;
	};
	// Without increments each frame keeps the primary angle of 30. A single increment is a step
	// counted from 0, so frame k gets 5 * k and the 30 plays no part. Four values for four frames
	// are taken as the angles themselves, and a count that fits neither form, such as two, leaves
	// the angles at 0.
	const Case cases[] = {
		{nullptr, {30, 30, 30, 30}}, {"5", {0, 5, 10, 15}}, {"1\\2\\3\\4", {1, 2, 3, 4}}, {"1\\2", {0, 0, 0, 0}}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.increment ? c.increment : "none");
		TestInstance rf(kDicomConeBeamTestRF);
		// The secondary angle ends up in ReconRotX, whatever the increments are.
		withPixels(rf, 4).set(DCM_PositionerPrimaryAngle, "30").set(DCM_PositionerSecondaryAngle, "12");
		if (c.increment)
			rf.set(DCM_PositionerPrimaryAngleIncrement, c.increment);
		auto set = load({save(rf, "rf.dcm")});
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(geometryOf(*set).m_angles, c.angles);
		EXPECT_DOUBLE_EQ(geometryOf(*set).m_pars[ConeBeamGeometry::ReconRotX], 12.0);
	}
}

TEST_F(DicomConeBeam, DetectorSizeComesFromTheFirstSpacingAttributeThatIsValid)
{
	struct Case
	{
		const char* name;
		std::vector<std::pair<DcmTagKey, const char*>> attributes;
		double width, height;
		const char* error;
	};
	// Spacings are multiplied by the 10 columns and 8 rows of withPixels: 10 * 0.3 = 3.0 wide and
	// 8 * 0.2 = 1.6 high. A field of view is already the full size, and a single value serves for
	// both sides. The competing "1\\1" spacing would give 10 by 8, so it reveals a wrong
	// precedence. With three field-of-view values the size stays 0 and is not taken from the
	// imager spacing.
	const Case cases[] = {
		{"detector element spacing", {{DCM_DetectorElementSpacing, "0.2\\0.3"}, {DCM_ImagerPixelSpacing, "1\\1"}}, 3.0, 1.6, nullptr},
		{"field of view, two values", {{DCM_FieldOfViewDimensions, "250\\300"}, {DCM_ImagerPixelSpacing, "1\\1"}}, 250, 300, nullptr},
		{"field of view, one value", {{DCM_FieldOfViewDimensions, "250"}}, 250, 250, nullptr},
		{"field of view, three values", {{DCM_FieldOfViewDimensions, "1\\2\\3"}, {DCM_ImagerPixelSpacing, "1\\1"}}, 0, 0,
		 "Invalid FieldOfViewDimensions values."},
		{"imager pixel spacing", {{DCM_ImagerPixelSpacing, "0.2\\0.3"}}, 3.0, 1.6, nullptr},
		{"none", {}, 0, 0, "No spacing information provided."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestInstance rf(kDicomConeBeamTestRF);
		withPixels(rf, 2).set(DCM_DistanceSourceToDetector, "1200").set(DCM_DistanceSourceToPatient, "800");
		for (const auto& [key, value] : c.attributes)
			rf.set(DcmTag(key), value);
		auto set = load({save(rf, "rf.dcm")});
		ASSERT_NE(set, nullptr);
		const ConeBeamGeometry& g = geometryOf(*set);
		EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::DetSizeX], c.width);
		EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::DetSizeY], c.height);
		EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::SourceDetDistance], 1200.0);
		EXPECT_DOUBLE_EQ(g.m_pars[ConeBeamGeometry::SourcePatDistance], 800.0);
		if (c.error)
		{
			EXPECT_TRUE(recorded(c.error)) << ::testing::PrintToString(messages());
		}
		// The distances do not vary within the file: nothing about them is recorded.
		EXPECT_FALSE(recorded("Source-Detector distance varies between frames"));
		EXPECT_FALSE(recorded("Source-Patient distance varies between frames"));
	}
}

TEST_F(DicomConeBeam, DistancesThatVaryBetweenFramesAreRecordedAndTheLastFrameWins)
{
	// The last value is within 0.005 of the first but far from the second, so comparing just the
	// first and last frames would miss the variation.
	const char* detector[] = {"1200", "1300", "1200.005"};
	std::vector<std::string> files;
	for (int i = 0; i < 3; ++i)
	{
		TestInstance dx(kDX);
		withPixels(dx, 1, i).set(DCM_ImagerPixelSpacing, "0.2\\0.2").set(DCM_DistanceSourceToDetector, detector[i]);
		// Rising angles keep the sorted order equal to the file order, so the file written last is
		// also the last frame, whose distance is kept.
		dx.set(DCM_DistanceSourceToPatient, "800").set(DCM_PositionerPrimaryAngle, std::to_string(i));
		files.push_back(save(dx, "dx" + std::to_string(i) + ".dcm"));
	}
	auto set = load(files);
	ASSERT_NE(set, nullptr);
	EXPECT_TRUE(recorded("Source-Detector distance varies between frames"));
	EXPECT_FALSE(recorded("Source-Patient distance varies between frames"));
	EXPECT_DOUBLE_EQ(geometryOf(*set).m_pars[ConeBeamGeometry::SourceDetDistance], 1200.005);

	// The same series with a constant distance records nothing.
	files.clear();
	for (int i = 0; i < 3; ++i)
	{
		TestInstance dx(kDX);
		withPixels(dx, 1, i).set(DCM_ImagerPixelSpacing, "0.2\\0.2").set(DCM_DistanceSourceToDetector, "1200");
		files.push_back(save(dx, "same" + std::to_string(i) + ".dcm"));
	}
	set = load(files);
	ASSERT_NE(set, nullptr);
	EXPECT_FALSE(recorded("Source-Detector distance varies between frames"));
}

// Every frame is compared with those before it, the last one included.
TEST_F(DicomConeBeam, DistanceChecksCompareEveryFrame)
{
	struct Row
	{
		const char* name;
		std::vector<const char*> detector; // Distance Source to Detector of each file; "" writes it empty
		bool varies;
		double kept;
	};
	// The tolerance is 0.01 mm: 1200 to 1200.009 does not count as varying, yet the last value is
	// still the one kept. An empty distance is left out of the comparison; read as 0, it would
	// differ from 1200 by far more than the tolerance.
	const Row rows[] = {
		{"only the last frame differs", {"1200", "1200", "1300"}, true, 1300},
		{"only the first frame differs", {"1300", "1200", "1200"}, true, 1200},
		{"a middle frame differs", {"1200", "1300", "1200.005"}, true, 1200.005},
		{"differences within 0.01 mm", {"1200", "1200.005", "1200.009"}, false, 1200.009},
		{"constant", {"1200", "1200", "1200"}, false, 1200},
		{"one frame", {"1200"}, false, 1200},
		{"empty on the first frame", {"", "1200", "1200"}, false, 1200},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		std::vector<std::string> files;
		for (size_t i = 0; i < row.detector.size(); ++i)
		{
			TestInstance dx(kDX);
			withPixels(dx, 1, int(i)).set(DCM_ImagerPixelSpacing, "0.2\\0.2").set(DCM_DistanceSourceToDetector, row.detector[i]);
			dx.set(DCM_DistanceSourceToPatient, "800").set(DCM_PositionerPrimaryAngle, std::to_string(i));
			// The row's name becomes part of the file name, so it must not contain a path
			// separator.
			files.push_back(save(dx, std::string(row.name) + std::to_string(i) + ".dcm"));
		}
		auto set = load(files);
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(recorded("Source-Detector distance varies between frames"), row.varies)
			<< ::testing::PrintToString(messages());
		EXPECT_FALSE(recorded("Source-Patient distance varies between frames"));
		EXPECT_DOUBLE_EQ(geometryOf(*set).m_pars[ConeBeamGeometry::SourceDetDistance], row.kept);
	}
}

// An attribute that must be present but may be empty (Type 2 or 2C) is legal when empty: no error for it.
TEST_F(DicomConeBeam, EmptyAttributesThatMayBeEmptyAreNoError)
{
	struct Row
	{
		const char* name;
		const char* uid;
		DcmTagKey tag;
	};
	// Each row pairs an attribute with a SOP class in which it may be empty.
	const Row rows[] = {
		{"XA, Positioner Primary Angle", kXA, DCM_PositionerPrimaryAngle},
		{"XA, Distance Source to Detector", kXA, DCM_DistanceSourceToDetector},
		{"RF, Number of Frames", kDicomConeBeamTestRF, DCM_NumberOfFrames},
		{"DX, Imager Pixel Spacing", kDX, DCM_ImagerPixelSpacing},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		TestInstance instance(row.uid);
		withPixels(instance, 1).set(DCM_ImagerPixelSpacing, "0.2\\0.2").set(DCM_DistanceSourceToDetector, "1200");
		instance.set(DCM_NumberOfFrames, "1");
		// Runs after the valid values are set and replaces one of them with an empty value, so the
		// attribute under test is the one left empty.
		instance.dataset().putAndInsertString(row.tag, "");
		auto set = load({save(instance, "empty.dcm")});
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(set->size(), 1);
		// Searched for as a substring because the full message goes on with the attribute's name
		// and value. Other errors may occur and do not fail the test.
		const std::string invalid = "Element has invalid value: " + std::string(row.tag.toString().c_str());
		for (const std::string& message : messages())
			EXPECT_EQ(message.find(invalid), std::string::npos) << message;
	}
}

TEST_F(DicomConeBeam, XrayAngiographicFilesCheckTheirMandatoryElements)
{
	TestInstance xa(kXA);
	// The field of view supplies the detector size, and for this class the absent imager pixel
	// spacing is then not reported.
	withPixels(xa, 1).set(DCM_FieldOfViewDimensions, "200");
	auto set = load({save(xa, "xa.dcm")});
	ASSERT_NE(set, nullptr);
	EXPECT_TRUE(recorded("Missing mandatory element: (0028,0008) NumberOfFrames"));
	EXPECT_TRUE(recorded("Missing mandatory element: (0018,1510) PositionerPrimaryAngle"));
	EXPECT_FALSE(recorded("Missing mandatory element: (0018,1164) ImagerPixelSpacing"));

	TestInstance dx(kDX);
	// For DX the imager pixel spacing is reported as missing even though a field of view is
	// present. The angle of 500 is rejected as invalid and replaced by 0.
	withPixels(dx, 1).set(DCM_PositionerPrimaryAngle, "500").set(DCM_FieldOfViewDimensions, "200");
	set = load({save(dx, "dx.dcm")});
	ASSERT_NE(set, nullptr);
	EXPECT_TRUE(recorded("Missing mandatory element: (0018,1164) ImagerPixelSpacing"));
	EXPECT_TRUE(recorded("Element has invalid value: (0018,1510) PositionerPrimaryAngle (500)"));
	EXPECT_EQ(geometryOf(*set).m_angles, (std::vector<double>{0}));
}

// Every test file cut short and with bytes flipped: a clear error and no set, or a set whose images hold
// the pixels their sizes promise.
TEST_F(DicomConeBeam, DamagedFilesGiveAnErrorOrAConsistentSet)
{
	// The three originals cover the single-frame IOD with several frames, raw data with its
	// marker, and the multi-frame IOD with functional groups.
	std::vector<std::string> originals;
	{
		TestInstance xa(kXA);
		withPixels(xa, 3).set(DCM_PositionerPrimaryAngle, "10").set(DCM_PositionerPrimaryAngleIncrement, "1\\2\\3");
		xa.set(DCM_DistanceSourceToDetector, "1200").set(DCM_FieldOfViewDimensions, "200\\100");
		originals.push_back(save(xa, "xa.dcm"));
		TestInstance raw(kRawData);
		withPixels(raw, 1).set(DCM_Modality, "OT").set(kRawMarker, "x").set(DCM_ImagerPixelSpacing, "0.1\\0.1");
		originals.push_back(save(raw, "raw.dcm"));
		TestInstance enhanced = enhancedXA(2, {"1", "2"});
		enhanced.setPixels(3, 5, 2, 16, false, Dicom::Testing::rampValues(30, 16, false));
		originals.push_back(save(enhanced, "enhanced.dcm"));
	}
	// The fixed seed makes the damage the same in each run, so a variant number in a failure
	// message can be reproduced.
	std::mt19937 random(41);
	int loaded = 0;
	for (const std::string& original : originals)
	{
		std::ifstream in(original, std::ios::binary);
		const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::vector<std::string> variants;
		// The cuts fall in an empty file, inside the 128-byte preamble (1 and 127), right after
		// the "DICM" prefix (132), within the data, and just short of the end, where pixel data is
		// lost.
		for (size_t length : {size_t(0), size_t(1), size_t(127), size_t(132), size_t(200), bytes.size() / 2,
							  bytes.size() - 7, bytes.size() - 1})
			variants.push_back(bytes.substr(0, std::min(length, bytes.size())));
		for (int v = 0; v < 24; ++v)
		{
			std::string damaged = bytes;
			// Flips one to six single bits, depending on v. Positions start at 128, so the
			// preamble is spared but the "DICM" prefix can be hit.
			for (int k = 0; k < 1 + v % 6; ++k)
				damaged[128 + random() % (damaged.size() - 128)] ^= char(1 << (random() % 8));
			variants.push_back(damaged);
		}
		for (size_t v = 0; v < variants.size(); ++v)
		{
			const std::string path = folder.file("damaged.dcm");
			// The temporary stream closes at the end of this statement, so the bytes are on disk
			// before load() reads them. The same path is overwritten for each variant.
			std::ofstream(path, std::ios::binary) << variants[v];
			auto set = load({path});
			if (!set)
			{
				// A null set must come with both a failed status and at least one error; either
				// alone would leave the caller without an explanation.
				EXPECT_NE(loader->status(), Algorithm::Success) << original << " variant " << v;
				EXPECT_FALSE(loader->errors().empty()) << original << " variant " << v;
				continue;
			}
			++loaded;
			ASSERT_GT(set->size(), 0);
			for (int i = 0; i < set->size(); ++i)
			{
				const MemImage* image = set->mem(i);
				ASSERT_NE(image, nullptr);
				EXPECT_GT(image->descriptor().byteSize(), 0u);
			}
			// Damage to the class UID, modality or marker can turn a file into an ordinary set,
			// which has no cone-beam geometry to check.
			if (CT::Utils::isConeBeamData(*set))
			{
				// There may be fewer angles than images, but not angles for images that do not
				// exist.
				EXPECT_LE(geometryOf(*set).m_angles.size(), size_t(set->size()));
			}
		}
	}
	// Keeps the test from passing emptily: of the 96 variants, 32 for each original, more than ten
	// must load and go through the consistency checks.
	EXPECT_GT(loaded, 10);
}
