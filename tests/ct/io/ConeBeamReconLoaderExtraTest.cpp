#include "ct/io/ConeBeamReconLoaderExtra.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionLoader.h"
#include "tests/ct/io/ReconLoaderTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ReconLoaderTest;

namespace
{
	/// Gives the tests the loader's frame reader.
	class InspectedLoader : public ConeBeamReconLoaderExtra
	{
	public:
		using ConeBeamReconLoaderExtra::m_projectionLoader;
	};

	float angleOf(int i) { return 0.25f * float(i) - 100.f; }
	Eigen::Vector3f positionOf(int i) { return {float(i), 1000.f + float(i), -2.f * float(i)}; }

	/// "Angle.bin" and "RCP.bin" with the given number of entries.
	void writeTrajectory(const std::string& folder, int entries = 1799)
	{
		std::vector<float> angles, positions;
		for (int i = 0; i < entries; ++i)
		{
			angles.push_back(angleOf(i));
			const Eigen::Vector3f p = positionOf(i);
			positions.insert(positions.end(), {p.x(), p.y(), p.z()});
		}
		ProjectionFileTest::writeFile(folder + "/Angle.bin", floatBytes(angles));
		ProjectionFileTest::writeFile(folder + "/RCP.bin", floatBytes(positions));
	}

	/// The trajectory entries expected for the frames taken.
	void expectTrajectory(const ConeBeamGeometry& geometry, const std::vector<int>& taken)
	{
		ASSERT_EQ(geometry.m_angles.size(), taken.size());
		ASSERT_EQ(geometry.m_offsets.size(), taken.size());
		for (size_t k = 0; k < taken.size(); ++k)
		{
			const Eigen::Vector3f p = positionOf(taken[k]);
			EXPECT_EQ(geometry.m_angles[k], -double(angleOf(taken[k])));
			EXPECT_EQ(geometry.m_offsets[k], Eigen::Vector3d(-double(p.y()), double(p.x()), -double(p.z())));
		}
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::SourceDetDistance], 600.0);
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::SourcePatDistance], 428.0);
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::DetSizeX], 36.432);
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::DetSizeY], 135.828);
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleStart], 90.0);
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleRange], 0.0);
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleTilt], 6.1216);
	}

	size_t countContaining(const LogRecorder& log, const std::string& text)
	{
		size_t n = 0;
		for (const Log::Record& r : log.records())
			n += r.text.find(text) != std::string::npos;
		return n;
	}

	/// A "Geometry" block naming the frame size and a timestamps file of the folder.
	Properties geometryParameters(int width, int height)
	{
		Properties p("Properties");
		Properties* geometry = p.subProperties("Geometry", true);
		geometry->setParam("resProjX", width);
		geometry->setParam("resProjY", height);
		geometry->setParam("timestamps", std::string("times.txt"));
		return p;
	}

	void writeTimestamps(const AcquisitionFolder& acquisition, int count)
	{
		std::string text;
		for (int i = 0; i < count; ++i)
			text += std::to_string(100 + i) + "\n";
		ProjectionFileTest::writeFile(acquisition.inFolder("times.txt"), text);
	}
}

// With turns, the frame reader steps over files it does not load (header frames count every visited
// file as a step); every loaded frame must still be corrected exactly once, and the trajectory keeps the
// turns' geometries.
class ConeBeamReconLoaderExtraTurns : public ::testing::TestWithParam<bool>
{
};

TEST_P(ConeBeamReconLoaderExtraTurns, LoadsTheTurnsCorrectsEachFrameOnceAndKeepsTheirTrajectory)
{
	AcquisitionFolder acquisition;
	if (GetParam())
		acquisition.writeHeaderFrames(12, 184, 500);
	else
		acquisition.writeFrames(12, 184, 500);
	writeTrajectory(acquisition.parent());
	Properties parameters("Properties");
	parameters.subProperties("Calibration", true)->setParam("firstTurn", Eigen::Vector2i(0, 4));
	parameters.subProperties("Calibration")->setParam("secondTurn", Eigen::Vector2i(6, 10));
	parameters.subProperties("ReconLoader", true)->setParam("loadFlipVertical", true);
	parameters.subProperties("Geometry", true)->setParam("timestamps", std::string("times.txt"));
	acquisition.writeParameters(parameters);
	writeTimestamps(acquisition, 12);

	LogRecorder log;
	ConeBeamReconLoaderExtra loader;
	loader.setLocation(acquisition.folder());
	loader.compute();
	ASSERT_EQ(loader.status(), Algorithm::Success);
	const SharedImageSet& set = *loader.data().front();
	const std::vector<int> taken = {0, 1, 2, 3, 6, 7, 8, 9};
	auto reference = plainlyPreProcessed(184, 500, taken, parameters.subProperties("ReconLoader"));
	ASSERT_EQ(set.size(), 8);
	for (int i = 0; i < 8; ++i)
		EXPECT_EQ(values(set, i), values(*reference, i)) << "frame " << i;

	expectTrajectory(ConeBeamMetadata::get(set).geometry(), taken);
	EXPECT_EQ(countContaining(log, "-th geometry"), 1791u);
	EXPECT_TRUE(log.contains(1, "CT.ConeBeamReconLoader.Extra", "Skipping 4-th geometry"));
	EXPECT_TRUE(log.contains(2, "CT.ConeBeamReconLoader.Extra", "Loaded custom DVT trajectory"));
	EXPECT_EQ(set.timestamp(0), 100.0) << "the base's timestamps follow the trajectory";

	Properties written;
	loader.configuration(&written);
	Eigen::Vector2i turn;
	ASSERT_TRUE(written.subProperties("Calibration")->param("secondTurn", turn));
	EXPECT_EQ(turn, Eigen::Vector2i(6, 10));
}

INSTANTIATE_TEST_SUITE_P(RawAndHeaderFrames, ConeBeamReconLoaderExtraTurns, ::testing::Bool());

TEST(ConeBeamReconLoaderExtra, TrajectoryWithoutTurnsTakesEveryEntryAndRefusesShortFiles)
{
	ProjectionFileTest::ScratchFolder folder("trajectory");
	writeTrajectory(folder.path());
	ConeBeamGeometry geometry;
	ASSERT_TRUE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero(),
																  folder.path()));
	std::vector<int> all(1799);
	for (int i = 0; i < 1799; ++i)
		all[size_t(i)] = i;
	expectTrajectory(geometry, all);

	// A second turn alone: frames 10 … 19.
	ASSERT_TRUE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, Eigen::Vector2i::Zero(), Eigen::Vector2i(10, 20),
																  folder.path()));
	EXPECT_EQ(geometry.m_angles.size(), 10u);

	const ConeBeamGeometry before = geometry;
	for (const char* file : {"Angle.bin", "RCP.bin"})
	{
		ProjectionFileTest::ScratchFolder shortFolder("short");
		writeTrajectory(shortFolder.path());
		const std::string whole = ProjectionFileTest::readFile(shortFolder / file);
		ProjectionFileTest::writeFile(shortFolder / file, whole.substr(0, whole.size() - 4));
		EXPECT_FALSE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero(),
																	   shortFolder.path()))
			<< file;
		EXPECT_EQ(geometry.m_angles, before.m_angles);
		EXPECT_EQ(geometry.m_pars, before.m_pars);
	}
	EXPECT_FALSE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero(), ""));
}

TEST(ConeBeamReconLoaderExtra, OnlyNarrowFramesGetTheTrajectoryAndBothReadTheBaseFiles)
{
	struct Case
	{
		int width;
		bool trajectory;
	};
	for (const Case c : {Case{92, true}, Case{512, false}})
	{
		AcquisitionFolder acquisition;
		acquisition.writeFrames(3, c.width, 4);
		writeTrajectory(acquisition.parent());
		acquisition.writeParameters(geometryParameters(c.width, 4));
		writeTimestamps(acquisition, 3);
		LogRecorder log;
		ConeBeamReconLoaderExtra loader;
		loader.setPreProcessingEnabled(false);
		loader.setLocation(acquisition.folder());
		loader.compute();
		ASSERT_EQ(loader.status(), Algorithm::Success) << c.width;
		const SharedImageSet& set = *loader.data().front();
		EXPECT_EQ(ConeBeamMetadata::get(set).geometry().m_angles.size(), c.trajectory ? 1799u : 0u) << c.width;
		EXPECT_EQ(log.contains("Loaded custom DVT trajectory"), c.trajectory) << c.width;
		EXPECT_EQ(set.timestamp(2), 102.0) << c.width;
	}
}

TEST(ConeBeamReconLoaderExtra, MissingTrajectoryIsReportedAndLoadingGoesOn)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(2, 184, 500);
	LogRecorder log;
	ConeBeamReconLoaderExtra loader;
	loader.setPreProcessingEnabled(false);
	loader.setLocation(acquisition.folder());
	loader.compute();
	EXPECT_EQ(loader.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(4, "CT.ConeBeamReconLoader.Extra", "Could not load custom DVT trajectory"));
	EXPECT_TRUE(log.contains("Using frame numbers as timestamps"));
}

TEST(ConeBeamReconLoaderExtra, QuarterTurnsSwapTheFrameFormatHalfTurnsKeepIt)
{
	struct Case
	{
		int rotate;
		int width, height;
	};
	for (const Case c : {Case{1, 400, 600}, Case{2, 400, 600}, Case{3, 600, 400}, Case{0, 600, 400}})
	{
		AcquisitionFolder acquisition;
		acquisition.writeParameters(geometryParameters(600, 400));
		InspectedLoader loader;
		loader.setOptions(false, false, 0, c.rotate, 0, 0, Eigen::Vector4i::Zero());
		loader.setLocation(acquisition.folder());
		loader.compute();
		ASSERT_NE(loader.m_projectionLoader, nullptr);
		const ImageDescriptor format = loader.m_projectionLoader->formats().front();
		EXPECT_EQ(format.width, c.width) << c.rotate;
		EXPECT_EQ(format.height, c.height) << c.rotate;
		EXPECT_EQ(format.pixelType, PixelType::UShort);
		EXPECT_EQ(loader.projWidth(), c.width) << c.rotate;
		EXPECT_EQ(loader.projHeight(), c.height) << c.rotate;
	}
}

TEST(ConeBeamReconLoaderExtra, FolderWithoutCalibrationTakesDefaultGeometryRecordsAndFlatMask)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(2, 16, 8);
	acquisition.writeParameters(geometryParameters(16, 8));
	std::vector<uint16_t> flat(16 * 8);
	for (size_t i = 0; i < flat.size(); ++i)
		flat[i] = uint16_t(4000 + 10 * i);
	ProjectionFileTest::writeFile(acquisition.inParent("flat-original.raw"),
								  std::string(reinterpret_cast<const char*>(flat.data()), flat.size() * 2));
	std::string records;
	for (int i = 0; i < 20; ++i)
		records += std::to_string(0.5 * i) + (i % 7 == 6 ? "\n" : " ");
	ProjectionFileTest::writeFile(acquisition.inParent("geometryFile"), records);

	LogRecorder log;
	ConeBeamReconLoaderExtra loader;
	loader.setLocation(acquisition.folder());
	loader.compute();
	ASSERT_EQ(loader.status(), Algorithm::Success);
	const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*loader.data().front()).geometry();
	EXPECT_TRUE(log.contains(2, "CT.ConeBeamReconLoader.Extra", "Set default geometry parameters"));
	EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::SourceDetDistance], 527.811);
	EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleRange], 200.0);
	EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleTilt], 4.8);
	EXPECT_TRUE(log.contains(2, "CT.ConeBeamReconLoader.Extra", "Found geometry file, loaded 2 records"));
	ASSERT_EQ(geometry.m_frameRecords.size(), 20u);
	EXPECT_EQ(geometry.m_frameRecords[19], 9.5);
	EXPECT_TRUE(log.contains(2, "CT.ConeBeamReconLoader.Extra", "Found mask, range [4000..5270]"));
	const TypedImage<uint8_t>* mask = loader.preProcessing()->mask();
	ASSERT_NE(mask, nullptr);
	for (size_t i = 0; i < flat.size(); ++i)
		ASSERT_EQ(mask->pointer()[i], flat[i] < 4500 ? 1 : 0) << i;
}

TEST(ConeBeamReconLoaderExtra, DamagedFlatImageAndGeometryRecordsAreReportedAndSkipped)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(2, 16, 8);
	acquisition.writeParameters(geometryParameters(16, 8));
	ProjectionFileTest::writeFile(acquisition.inParent("flat-original.raw"), std::string(16 * 8 * 2 - 2, '\x20'));
	ProjectionFileTest::writeFile(acquisition.inParent("geometryFile"), "1 2 3 four 5");
	LogRecorder log;
	ConeBeamReconLoaderExtra loader;
	loader.setLocation(acquisition.folder());
	loader.compute();
	ASSERT_EQ(loader.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(3, "CT.ConeBeamReconLoader.Extra", "Ignoring flat image"));
	EXPECT_TRUE(log.contains(3, "CT.ConeBeamReconLoader.Extra", "Ignoring geometry file"));
	EXPECT_EQ(loader.preProcessing()->mask(), nullptr);
	EXPECT_TRUE(ConeBeamMetadata::get(*loader.data().front()).geometry().m_frameRecords.empty());
}

TEST(ConeBeamReconLoaderExtra, AcceptsOnlyAnEmptyInputList)
{
	Algorithm* created = nullptr;
	EXPECT_TRUE(ConeBeamReconLoaderExtra::createCompatible(DataList(), &created));
	ASSERT_NE(created, nullptr);
	delete created;
	SharedImageSet set;
	EXPECT_FALSE(ConeBeamReconLoaderExtra::createCompatible(DataList(std::vector<Data*>{&set})));
}
