/*
 * Runs a cone-beam reconstruction loader on small acquisition folders and checks the pixels,
 * trajectory, timestamps, matrices, status and log that come out. Helpers compute file content
 * from the file or entry index, so a record attached to the wrong frame shows up as a different
 * number. A loading test first writes frames, side files and parameters, then calls setLocation()
 * and compute(), and only afterwards looks at the results. Where messages matter, a LogRecorder is
 * created before the loader so that it can catch them. Trajectory, flat image and geometry file go
 * into the parent of the frame folder, while frames go into the folder itself.
 */
#include "ct/io/ConeBeamReconLoaderExtra.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionLoader.h"
#include "tests/ct/io/ReconLoaderTestUtils.h"

#include "host/core/Log.h"
#include "host/file/OstrelanFile.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/lib/DataList.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ReconLoaderTest;

namespace ConeBeamReconLoaderExtraTest
{
	namespace
	{
		/// Gives the tests the loader's frame reader.
		class InspectedLoader : public ConeBeamReconLoaderExtra
		{
		public:
			using ConeBeamReconLoaderExtra::m_projectionLoader;
		};

		// Steps of a quarter are exact in float, from -100 for entry 0 to 349.5 for entry 1798, so
		// the expectations can compare with EXPECT_EQ instead of a tolerance.
		float angleOf(int i) { return 0.25f * float(i) - 100.f; }
		// The three coordinates follow different rules, so swapped axes or a lost sign cannot go
		// unnoticed. Entry 6 is (6, 1006, -12), and all values are whole numbers that float holds
		// exactly.
		Eigen::Vector3f positionOf(int i) { return {float(i), 1000.f + float(i), -2.f * float(i)}; }

		/// "Angle.bin" and "RCP.bin" with the given number of entries.
		void writeTrajectory(const std::string& folder, int entries = 1799)
		{
			// Angles take one float per entry and positions three, in the order x, y, z, without a
			// header or count. An entry is therefore found by its offset alone, and both files
			// must be written with the same number of entries.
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
			// The size checks guard the indexing below. A failed ASSERT leaves only this helper,
			// so the calling test goes on with its own checks.
			ASSERT_EQ(geometry.m_angles.size(), taken.size());
			ASSERT_EQ(geometry.m_offsets.size(), taken.size());
			for (size_t k = 0; k < taken.size(); ++k)
			{
				const Eigen::Vector3f p = positionOf(taken[k]);
				// The loader negates the angle and turns a position (x, y, z) into the offset (-y,
				// x, -z). For entry 6 the file holds -98.5 and (6, 1006, -12), and the geometry
				// must hold 98.5 and (-1006, 6, 12).
				EXPECT_EQ(geometry.m_angles[k], -double(angleOf(taken[k])));
				EXPECT_EQ(geometry.m_offsets[k], Eigen::Vector3d(-double(p.y()), double(p.x()), -double(p.z())));
			}
			// Neither trajectory file carries these values, so the loader has to set them itself
			// whenever it takes the trajectory. They do not depend on which entries were taken.
			EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::SourceDetDistance], 600.0);
			EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::SourcePatDistance], 428.0);
			EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::DetSizeX], 36.432);
			EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::DetSizeY], 135.828);
			EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleStart], 90.0);
			EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleRange], 0.0);
			EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::AngleTilt], 6.1216);
		}

		// Counts the log records that contain the text. A record in which it occurs twice still
		// adds one, so the result is the number of messages and not of matches.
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
			// Only the name of the timestamps file is set here. A test that wants the timestamps
			// read must also call writeTimestamps(), before the load starts.
			Properties p("Properties");
			Properties* geometry = p.subProperties("Geometry", true);
			geometry->setParam("resProjX", width);
			geometry->setParam("resProjY", height);
			geometry->setParam("timestamps", std::string("times.txt"));
			return p;
		}

		// The values start at 100 so that they cannot be mistaken for frame numbers, which the
		// loader uses when it has no timestamps. File 3 gets 103.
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
		// The trajectory has 1799 entries although the folder holds only 12 frames, so picking the
		// entries of the turns is part of what is tested.
		writeTrajectory(acquisition.parent());
		Properties parameters("Properties");
		// A turn is a half-open range of file numbers: (0, 4) takes files 0 to 3 and (6, 10) takes
		// 6 to 9. Files 4, 5, 10 and 11 lie outside both, which leaves a gap in the middle and one
		// at the end.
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
		// The reference gets the same file numbers and the same ReconLoader block as the loader,
		// so the vertical flip counts on both sides. A frame corrected twice, or not at all, then
		// differs from it in its pixels.
		auto reference = plainlyPreProcessed(184, 500, taken, parameters.subProperties("ReconLoader"));
		ASSERT_EQ(set.size(), 8);
		for (int i = 0; i < 8; ++i)
			EXPECT_EQ(values(set, i), values(*reference, i)) << "frame " << i;

		expectTrajectory(ConeBeamMetadata::get(set).geometry(), taken);
		// Each trajectory entry outside the turns is logged once: 1799 entries less the 8 taken
		// leave 1791. Entry 4 is the first of them, as the next check shows.
		EXPECT_EQ(countContaining(log, "-th geometry"), 1791u);
		EXPECT_TRUE(log.contains(1, "CT.ConeBeamReconLoader.Extra", "Skipping 4-th geometry"));
		EXPECT_TRUE(log.contains(2, "CT.ConeBeamReconLoader.Extra", "Loaded custom DVT trajectory"));
		EXPECT_EQ(set.timestamp(0), 100.0) << "the base's timestamps follow the trajectory";

		// The turns must survive being written back, or a saved configuration would load other
		// frames when it is used again.
		Properties written;
		loader.configuration(&written);
		Eigen::Vector2i turn;
		ASSERT_TRUE(written.subProperties("Calibration")->param("secondTurn", turn));
		EXPECT_EQ(turn, Eigen::Vector2i(6, 10));
	}

	// Bool() runs the test twice, with false for raw frames and true for header frames. Both kinds
	// must meet the same expectations.
	INSTANTIATE_TEST_SUITE_P(RawAndHeaderFrames, ConeBeamReconLoaderExtraTurns, ::testing::Bool());

	// Each loaded frame takes the iso matrix and timestamp records of the file it was read from: with turns
	// the loaded frames are not every s-th file, so the loaded index times the step names the wrong record.
	TEST(ConeBeamReconLoaderExtra, FramesTakeTheRecordsOfTheirOwnFiles)
	{
		struct Case
		{
			bool turns;
			int loadSkip;
			std::vector<int> files;
		};
		// The second case tells the file number from a computed one: loaded frame 2 comes from
		// file 6, while index times step would give 4. In the third case, without turns, both ways
		// agree, for instance 2 times 3 is 6.
		const Case cases[] = {
			{true, 1, {0, 1, 2, 3, 6, 7, 8, 9}},
			{true, 2, {0, 2, 6, 8}},
			{false, 3, {0, 3, 6, 9}},
		};
		constexpr int width = 8, height = 4, files = 12;
		// Two entries depend on the file number, so no two files share a matrix. Whole and half
		// numbers such as 27.5 for file 11 survive the six decimals of std::to_string, which is
		// why the matrices can be compared exactly below.
		auto isoRecord = [](int file) {
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = file;
			m(1, 3) = 2.5 * file;
			return m;
		};
		for (const Case& c : cases)
			for (const bool timestampsFile : {true, false})
			{
				SCOPED_TRACE(testing::Message() << "turns " << c.turns << ", skip " << c.loadSkip << ", timestamps file "
												<< timestampsFile);
				AcquisitionFolder acquisition;
				acquisition.writeFrames(files, width, height);
				std::string iso;
				// Each file gets one line of 16 numbers, row by row: k / 4 is the row and k % 4
				// the column, so k = 3 writes entry (0, 3).
				for (int i = 0; i < files; ++i)
					for (int k = 0; k < 16; ++k)
						iso += std::to_string(isoRecord(i)(k / 4, k % 4)) + (k == 15 ? "\n" : " ");
				ProjectionFileTest::writeFile(acquisition.inFolder("iso.txt"), iso);
				writeTimestamps(acquisition, files);

				Properties parameters = geometryParameters(width, height);
				Properties* geometry = parameters.subProperties("Geometry");
				geometry->setParam("isoMatrices", std::string("iso.txt"));
				// Removing the parameter makes the loader fall back to numbers of its own,
				// although times.txt still lies in the folder. Those must be file numbers and not
				// positions in the loaded set: in the case with turns and step 2, frame 2 has the
				// timestamp 6.
				if (!timestampsFile)
					geometry->removeParam("timestamps");
				parameters.subProperties("ReconLoader", true)->setParam("loadSkip", c.loadSkip);
				if (c.turns)
				{
					parameters.subProperties("Calibration", true)->setParam("firstTurn", Eigen::Vector2i(0, 4));
					parameters.subProperties("Calibration")->setParam("secondTurn", Eigen::Vector2i(6, 10));
				}
				acquisition.writeParameters(parameters);

				ConeBeamReconLoaderExtra loader;
				// Without pre-processing the loaded pixels equal those in the file, so they show
				// directly which file a frame came from.
				loader.setPreProcessingEnabled(false);
				loader.setLocation(acquisition.folder());
				loader.compute();
				ASSERT_EQ(loader.status(), Algorithm::Success);
				const SharedImageSet& set = *loader.data().front();
				ASSERT_EQ(set.size(), int(c.files.size()));
				const ConeBeamGeometry& loaded = ConeBeamMetadata::get(set).geometry();
				for (int k = 0; k < set.size(); ++k)
				{
					const int file = c.files[size_t(k)];
					EXPECT_EQ(values(set, k), fileValues(width, height, file)) << "frame " << k;
					EXPECT_EQ(loaded.m_framePars.isoMat(k), isoRecord(file)) << "frame " << k;
					EXPECT_EQ(set.timestamp(k), timestampsFile ? 100.0 + file : double(file)) << "frame " << k;
				}
			}
	}

	// A frame file that cannot be read (here file 2 of 6, one byte short) is left out, and so are its
	// records: each frame keeps the timestamp, iso matrix and projection matrix of the file it came from, on
	// the plain path without turns or frame skip too.
	class ConeBeamReconLoaderExtraShortFile : public ::testing::TestWithParam<bool>
	{
	};

	TEST_P(ConeBeamReconLoaderExtraShortFile, FramesKeepTheRecordsOfTheirOwnFiles)
	{
		constexpr int width = 8, height = 4, files = 6;
		AcquisitionFolder acquisition;
		const bool headerFrames = GetParam();
		if (headerFrames)
			acquisition.writeHeaderFrames(files, width, height);
		else
			acquisition.writeFrames(files, width, height);
		// The frame is damaged after all files are written, and it lies in the middle of the
		// series. From there on position and file number differ by one, so a loader that counts
		// loaded frames would give frame 2 the records of file 2 instead of file 3.
		const std::string cut = acquisition.inFolder(headerFrames ? "frame_002.img" : "frame_002.raw");
		const std::string whole = ProjectionFileTest::readFile(cut);
		ProjectionFileTest::writeFile(cut, whole.substr(0, whole.size() - 1));

		auto isoRecord = [](int file) {
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = file;
			m(2, 1) = 0.5 * file;
			return m;
		};
		// Builds P = K [R | t] with a principal point and a rotation that change with the file
		// number, so each file has its own matrix. The translation is fixed, and since the last
		// row of K is (0, 0, 1), entry (2, 3) is 700 for each file and can serve as the scale
		// later.
		auto camera = [](int file) {
			Eigen::Matrix3d K;
			K << 1000, 0, 3 + file, 0, 1000, 2, 0, 0, 1;
			ProjectiveGeometry::Matrix3x4d P;
			P << K * Eigen::AngleAxisd(0.1 * file, Eigen::Vector3d::UnitY()).toRotationMatrix(), K * Eigen::Vector3d(1, 2, 700);
			return P;
		};
		std::ostringstream iso, matrices;
		// Seventeen significant digits bring a double back unchanged from text. The default of six
		// would lose more of the rotation's sines and cosines than the tolerance of 1e-9 at the
		// end allows.
		iso.precision(17);
		matrices.precision(17);
		for (int i = 0; i < files; ++i)
			for (int k = 0; k < 16; ++k)
			{
				iso << isoRecord(i)(k / 4, k % 4) << (k == 15 ? "\n" : " ");
				// A projection matrix has three rows of four, so only the first 12 steps write to
				// its file and the line ends at k = 11, while the iso matrix goes on to k = 15.
				if (k < 12)
					matrices << camera(i)(k / 4, k % 4) << (k == 11 ? "\n" : " ");
			}
		ProjectionFileTest::writeFile(acquisition.inFolder("iso.txt"), iso.str());
		ProjectionFileTest::writeFile(acquisition.inFolder("P.txt"), matrices.str());
		writeTimestamps(acquisition, files);
		Properties parameters = geometryParameters(width, height);
		parameters.subProperties("Geometry")->setParam("isoMatrices", std::string("iso.txt"));
		parameters.subProperties("Geometry")->setParam("matrices", std::string("P.txt"));
		acquisition.writeParameters(parameters);

		LogRecorder log;
		ConeBeamReconLoaderExtra loader;
		loader.setPreProcessingEnabled(false);
		loader.setLocation(acquisition.folder());
		loader.compute();
		ASSERT_EQ(loader.status(), Algorithm::Success);
		// The two frame kinds are read by different readers, each with its own log category, so
		// the expected category follows the parameter.
		EXPECT_TRUE(log.contains(Log::WARNING, headerFrames ? "CT.ProjectionRawFileLoader.Extra" : "CT.ProjectionRawFileLoader",
								 "frame_002"))
			<< "the short file is reported";
		const SharedImageSet& set = *loader.data().front();
		const std::vector<int> read = {0, 1, 3, 4, 5};
		ASSERT_EQ(set.size(), int(read.size()));
		// Collecting the timestamps first lets one comparison print the whole list on failure,
		// which shows a shift by one at a glance.
		std::vector<double> timestamps;
		for (int k = 0; k < set.size(); ++k)
			timestamps.push_back(set.timestamp(k));
		EXPECT_EQ(timestamps, (std::vector<double>{100, 101, 103, 104, 105}));
		const ConeBeamGeometry& geometry = ConeBeamMetadata::get(set).geometry();
		// Five matrices and not six: the one of the unreadable file must be gone, and the indexing
		// below relies on the sizes being equal.
		ASSERT_EQ(geometry.m_projMatrices.size(), read.size());
		for (int k = 0; k < set.size(); ++k)
		{
			const int file = read[size_t(k)];
			EXPECT_EQ(values(set, k), fileValues(width, height, file)) << "frame " << k;
			EXPECT_EQ(geometry.m_framePars.isoMat(k), isoRecord(file)) << "frame " << k;
			// The geometry stores the camera as an OpenGL projection and a model-view matrix.
			// Their product is converted back with the frame size to compare it with the 3x4
			// matrix that was written.
			const Eigen::Matrix4d clip = geometry.m_projMatrices[size_t(k)] * geometry.m_modelViewMatrices[size_t(k)];
			ProjectiveGeometry::Matrix3x4d back = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(clip, width, height);
			const ProjectiveGeometry::Matrix3x4d expected = camera(file);
			// A projection matrix is defined only up to a factor, so the result is scaled until
			// entry (2, 3) matches the expected 700. Without this step a correct camera could fail
			// the comparison.
			back *= expected(2, 3) / back(2, 3);
			EXPECT_LT((back - expected).norm(), 1e-9 * expected.norm()) << "frame " << k;
		}
	}

	INSTANTIATE_TEST_SUITE_P(RawAndHeaderFrames, ConeBeamReconLoaderExtraShortFile, ::testing::Bool());

	namespace
	{
		/// A native data file whose acquisition group holds an offset map but no projections.
		void writeNativeFileWithoutProjections(const std::string& path)
		{
			// The group and the file are given plain pointers to this image and to the local
			// group, so both must stay alive until save() has returned.
			auto offset = ProjectionFileTest::oneImage<float>(6, 4, 100.f);
			OstrelanFileGroup group(1234);
			group.addData(offset.get(), 2);
			OstrelanFile file(path);
			file.addGroup(&group);
			ASSERT_TRUE(file.save({offset.get()})) << file.errorMessage();
		}

		// Accepts an error from any category that starts with "CT.", because the reason may come
		// from the loader or from one of the readers it uses. rfind with position 0 tests for the
		// prefix only.
		bool loggedError(const LogRecorder& log, const std::string& text)
		{
			for (const Log::Record& r : log.records())
				if (r.level == Log::ERROR && r.category.rfind("CT.", 0) == 0 && r.text.find(text) != std::string::npos)
					return true;
			return false;
		}
	}

	// Every way a load ends with nothing (status 1) says why in an error.
	TEST(ConeBeamReconLoaderExtra, LoadsThatGiveNothingSayWhy)
	{
		struct Case
		{
			const char* name;
			std::function<std::string(const AcquisitionFolder&)> prepare; ///< returns the location
			const char* reason;
		};
		// Each case breaks off the load at a different point, from a missing folder to frames that
		// do not fit together. The reason must be a piece of the logged error, so a changed
		// message text has to be changed here too.
		const Case cases[] = {
			{"missing folder", [](const AcquisitionFolder& a) { return a.folder() + "/absent"; }, "does not exist"},
			{"\"../\" folder without frames", [](const AcquisitionFolder& a) { return a.folder() + "/../"; },
			 "holds no frame files"},
			{"native file that cannot be read",
			 [](const AcquisitionFolder& a) {
				 Properties p("Properties");
				 p.setParam("ostrelan_filename", std::string("absent.ost"));
				 a.writeParameters(p);
				 return a.folder();
			 },
			 "could not be read as an acquisition"},
			{"native file without projections",
			 [](const AcquisitionFolder& a) {
				 writeNativeFileWithoutProjections(a.inFolder("offset-only.ost"));
				 Properties p("Properties");
				 p.setParam("ostrelan_filename", std::string("offset-only.ost"));
				 a.writeParameters(p);
				 return a.folder();
			 },
			 "holds no projections"},
			{"shared-memory source",
			 [](const AcquisitionFolder& a) {
				 Properties p("Properties");
				 Properties* series = p.subProperties("Data", true)->subProperties("Series", true);
				 series->setParam("source", std::string("shared_memory"));
				 series->subProperties("Recon3DPars", true)->setParam("numProj", 3);
				 a.writeParameters(p);
				 return a.folder();
			 },
			 "from shared memory"},
			{"first file of no known size",
			 [](const AcquisitionFolder& a) {
				 // The file has no header, so its length is the only hint to its frame size, and
				 // 1000 bytes match none that the reader knows.
				 ProjectionFileTest::writeFile(a.inFolder("frame_000.raw"), std::string(1000, 'x'));
				 return a.folder();
			 },
			 "fits no known frame size"},
			{"raw frames of two sizes",
			 [](const AcquisitionFolder& a) {
				 // 32 × 448 and 184 × 500 are both frame sizes the reader knows.
				 for (const char* name : {"a.raw", "b.raw"})
					 ProjectionFileTest::writeFile(a.inFolder(name), ProjectionFileTest::rawFrame(32, 448, 1));
				 // The two sizes have 14336 and 92000 pixels, so the file lengths alone tell them
				 // apart. Two files of one size and one of the other also check the counts and the
				 // singular in the message.
				 ProjectionFileTest::writeFile(a.inFolder("c.raw"), ProjectionFileTest::rawFrame(184, 500, 2));
				 return a.folder();
			 },
			 "mixes frame sizes: 32 x 448 pixels (2 files), 184 x 500 pixels (1 file)"},
			{"header frames of two sizes",
			 [](const AcquisitionFolder& a) {
				 a.writeHeaderFrames(2, 8, 4);
				 ProjectionFileTest::writeFile(a.inFolder("frame_002.img"), ProjectionFileTest::headerFrame(6, 4, 0, 2));
				 return a.folder();
			 },
			 "mixes header frames of different sizes: 8 x 4 pixels (2 files), 6 x 4 pixels (1 file)"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			AcquisitionFolder acquisition;
			const std::string location = c.prepare(acquisition);
			// The recorder starts only after the folder is prepared, so messages from writing the
			// files do not mix with those of the load.
			LogRecorder log;
			ConeBeamReconLoaderExtra loader;
			loader.setPreProcessingEnabled(false);
			loader.setLocation(location);
			loader.compute();
			EXPECT_EQ(loader.status(), 1);
			// Status 1 is also what a load with refused side files returns, and that one does hand
			// out frames. Only the empty data list shows that nothing was loaded.
			EXPECT_TRUE(loader.data().empty());
			std::string errors;
			for (const Log::Record& r : log.records())
				if (r.level == Log::ERROR)
					errors += r.category + ": " + r.text + "\n";
			// Two errors are expected: the particular reason, and the general one that nothing was
			// loaded. The collected error texts are printed if either is absent.
			EXPECT_TRUE(loggedError(log, c.reason)) << errors;
			EXPECT_TRUE(loggedError(log, "Nothing was loaded from")) << errors;
		}
	}

	// Header frames are the extended reader's other form, not a failure of the headerless one: a folder of
	// them loads without an error about the format.
	TEST(ConeBeamReconLoaderExtra, HeaderFramesLoadWithoutAFormatError)
	{
		AcquisitionFolder acquisition;
		acquisition.writeHeaderFrames(3, 8, 4);
		acquisition.writeParameters(Properties("Properties"));
		LogRecorder log;
		ConeBeamReconLoaderExtra loader;
		loader.setPreProcessingEnabled(false);
		loader.setLocation(acquisition.folder());
		loader.compute();
		ASSERT_EQ(loader.status(), Algorithm::Success);
		EXPECT_EQ(loader.data().front()->size(), 3);
		EXPECT_FALSE(log.contains("Failed to determine format"));
		for (const Log::Record& r : log.records())
			EXPECT_LT(r.level, Log::ERROR) << r.category << ": " << r.text;
	}

	// A geometry or timestamps file that is refused leaves the frames without part of their records: they are
	// handed out, but the load is no success, and the log says which file and why without quoting it.
	TEST(ConeBeamReconLoaderExtra, RefusedSideFilesMakeTheLoadNoSuccess)
	{
		struct Case
		{
			const char* name;
			const char* key;
			std::function<void(const std::string&)> write;
			const char* reason;
		};
		// The sparse file reads as zero bytes without a line break, so it must be refused by its
		// first line and not after reading a gigabyte. In the last case three frames need three
		// values, but the third line is empty and the file ends after it.
		const Case cases[] = {
			{"1 GB timestamps file", "timestamps",
			 [](const std::string& path) { ProjectionFileTest::writeSparseFile(path, uintmax_t(1) << 30); },
			 "longer than 64 characters"},
			{"account list as iso matrices", "isoMatrices",
			 [](const std::string& path) { ProjectionFileTest::writeFile(path, "root:x:0:0:root:/root:/bin/bash\n"); },
			 "line 1 holds a value that is not a finite number"},
			{"timestamps with a gap", "timestamps",
			 [](const std::string& path) { ProjectionFileTest::writeFile(path, "100\n101\n\n"); }, "ends at line 4"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			AcquisitionFolder acquisition;
			acquisition.writeFrames(3, 8, 4);
			const std::string side = acquisition.inParent("side.txt");
			c.write(side);
			Properties parameters = geometryParameters(8, 4);
			// For the timestamps key this replaces times.txt. For iso matrices times.txt stays
			// named but is not written here, so "Loaded timestamps" must be absent from the log in
			// all three cases.
			parameters.subProperties("Geometry")->setParam(c.key, side);
			acquisition.writeParameters(parameters);
			LogRecorder log;
			ConeBeamReconLoaderExtra loader;
			loader.setPreProcessingEnabled(false);
			loader.setLocation(acquisition.folder());
			loader.compute();
			EXPECT_EQ(loader.status(), 1);
			// The frames are still handed out, all three of them, so a caller has to look at the
			// status or sideFilesRefused() to learn that records are absent.
			ASSERT_EQ(loader.data().size(), 1u);
			EXPECT_EQ(loader.data().front()->size(), 3);
			EXPECT_TRUE(loader.sideFilesRefused());
			EXPECT_TRUE(log.contains(Log::WARNING, "CT.ConeBeamReconLoader", c.reason));
			EXPECT_TRUE(log.contains(Log::ERROR, "CT.ConeBeamReconLoader", "was refused"));
			EXPECT_FALSE(log.contains("Loaded timestamps"));
			for (const Log::Record& r : log.records())
				EXPECT_EQ(r.text.find("root:"), std::string::npos) << r.text;
		}
	}

	// A side file named by the parameter file that is no regular file (a device without end, a pipe without
	// a writer, a socket) is refused unopened, and the load is no success: before, such a timestamps file
	// was taken as "not used" and the frames were handed out with no timestamps as a successful load.
	TEST(ConeBeamReconLoaderExtra, SideFilesThatAreNoRegularFilesFailTheLoad)
	{
		ProjectionFileTest::ScratchFolder specials("side-specials");
		const std::string fifo = specials / "pipe";
		// Opening a pipe for reading blocks until a writer appears, so a loader that opened it
		// would hang the test instead of failing it.
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		const std::string socketPath = specials / "socket";
		const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		// The path must be strictly shorter than the field so that the closing zero from the
		// initialisation remains after the copy.
		ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
		std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
		// Binding is what creates the socket's entry in the file system, which is all the test
		// needs.
		ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
		for (const char* key : {"timestamps", "isoMatrices", "matrices"})
			for (const std::string& side : {std::string("/dev/zero"), fifo, socketPath})
			{
				SCOPED_TRACE(std::string(key) + " " + side);
				AcquisitionFolder acquisition;
				acquisition.writeFrames(3, 8, 4);
				Properties parameters = geometryParameters(8, 4);
				// With another key under test, valid timestamps are written so that the refused
				// side file is the only thing wrong with the load.
				if (std::string(key) != "timestamps")
					writeTimestamps(acquisition, 3);
				parameters.subProperties("Geometry")->setParam(key, side);
				acquisition.writeParameters(parameters);
				LogRecorder log;
				ConeBeamReconLoaderExtra loader;
				loader.setPreProcessingEnabled(false);
				loader.setLocation(acquisition.folder());
				loader.compute();
				EXPECT_EQ(loader.status(), 1);
				EXPECT_TRUE(loader.sideFilesRefused());
				EXPECT_TRUE(log.contains(Log::WARNING, "CT.ConeBeamReconLoader", "it is not a regular file"));
				EXPECT_FALSE(log.contains("it is not used"));
				if (std::string(key) == "timestamps")
				{
					EXPECT_FALSE(log.contains("Loaded timestamps"));
				}
			}
		::close(listening);
	}

	TEST(ConeBeamReconLoaderExtra, TrajectoryWithoutTurnsTakesEveryEntryAndRefusesShortFiles)
	{
		ProjectionFileTest::ScratchFolder folder("trajectory");
		writeTrajectory(folder.path());
		ConeBeamGeometry geometry;
		// Two zero ranges mean that no turns are set, and then all 1799 entries are taken rather
		// than none.
		ASSERT_TRUE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero(),
																	  folder.path()));
		std::vector<int> all(1799);
		for (int i = 0; i < 1799; ++i)
			all[size_t(i)] = i;
		expectTrajectory(geometry, all);

		// A second turn alone: frames 10 … 19.
		ASSERT_TRUE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, Eigen::Vector2i::Zero(), Eigen::Vector2i(10, 20),
																	  folder.path()));
		// The same geometry object is used again, so 10 entries also show that a load replaces the
		// earlier ones instead of adding to them.
		EXPECT_EQ(geometry.m_angles.size(), 10u);

		const ConeBeamGeometry before = geometry;
		for (const char* file : {"Angle.bin", "RCP.bin"})
		{
			ProjectionFileTest::ScratchFolder shortFolder("short");
			writeTrajectory(shortFolder.path());
			const std::string whole = ProjectionFileTest::readFile(shortFolder / file);
			// Four bytes are one float. Angle.bin then lacks one whole entry, while RCP.bin lacks
			// only the z of its last position, and both must be refused.
			ProjectionFileTest::writeFile(shortFolder / file, whole.substr(0, whole.size() - 4));
			EXPECT_FALSE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero(),
																		   shortFolder.path()))
				<< file;
			// A refused trajectory must leave the geometry as it was, so the files have to be
			// checked before anything is changed.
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
		// Both folders have the trajectory files beside them, so the frame width alone decides
		// whether they are used.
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
			// Without turns the geometry keeps all 1799 entries although only three frames were
			// loaded; the list is not cut to the number of frames.
			EXPECT_EQ(ConeBeamMetadata::get(set).geometry().m_angles.size(), c.trajectory ? 1799u : 0u) << c.width;
			EXPECT_EQ(log.contains("Loaded custom DVT trajectory"), c.trajectory) << c.width;
			EXPECT_EQ(set.timestamp(2), 102.0) << c.width;
		}
	}

	TEST(ConeBeamReconLoaderExtra, MissingTrajectoryIsReportedAndLoadingGoesOn)
	{
		AcquisitionFolder acquisition;
		// These frames have the size for which the turns test gets a trajectory, but no trajectory
		// files are written. No parameters are written either, so the timestamps fall back to
		// frame numbers.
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
		// The parameters give 600 x 400. Rotations 1 and 2 must swap this to 400 x 600, while 3
		// and 0 keep it.
		for (const Case c : {Case{1, 400, 600}, Case{2, 400, 600}, Case{3, 600, 400}, Case{0, 600, 400}})
		{
			AcquisitionFolder acquisition;
			acquisition.writeParameters(geometryParameters(600, 400));
			InspectedLoader loader;
			loader.setOptions(false, false, 0, c.rotate, 0, 0, Eigen::Vector4i::Zero());
			loader.setLocation(acquisition.folder());
			// The folder holds no frames, so the status is not checked. The frame format is known
			// from the parameters alone, and that is all this test looks at.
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
		// The 128 pixels rise from 4000 in steps of 10 to 5270, the range that the log must name.
		for (size_t i = 0; i < flat.size(); ++i)
			flat[i] = uint16_t(4000 + 10 * i);
		ProjectionFileTest::writeFile(acquisition.inParent("flat-original.raw"),
									  std::string(reinterpret_cast<const char*>(flat.data()), flat.size() * 2));
		std::string records;
		// Seven numbers go on a line, so 20 numbers make two full records and six values over. The
		// log counts 2 records, yet all 20 values are kept, the last being 0.5 times 19, or 9.5.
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
		// The mask is 1 strictly below 4500: pixel 49 with 4490 is inside, and pixel 50 with
		// exactly 4500 is outside.
		for (size_t i = 0; i < flat.size(); ++i)
			ASSERT_EQ(mask->pointer()[i], flat[i] < 4500 ? 1 : 0) << i;
	}

	TEST(ConeBeamReconLoaderExtra, DamagedFlatImageAndGeometryRecordsAreReportedAndSkipped)
	{
		AcquisitionFolder acquisition;
		acquisition.writeFrames(2, 16, 8);
		acquisition.writeParameters(geometryParameters(16, 8));
		// Two bytes are taken off, so the image is exactly one pixel too short for 16 x 8. Such a
		// file is ignored as a whole, and no mask is set.
		ProjectionFileTest::writeFile(acquisition.inParent("flat-original.raw"), std::string(16 * 8 * 2 - 2, '\x20'));
		ProjectionFileTest::writeFile(acquisition.inParent("geometryFile"), "1 2 3 four 5");
		LogRecorder log;
		ConeBeamReconLoaderExtra loader;
		loader.setLocation(acquisition.folder());
		loader.compute();
		// Unlike a refused timestamps or matrix file, damage to these two extras only gives
		// warnings and leaves the load a success.
		ASSERT_EQ(loader.status(), Algorithm::Success);
		EXPECT_TRUE(log.contains(3, "CT.ConeBeamReconLoader.Extra", "Ignoring flat image"));
		EXPECT_TRUE(log.contains(3, "CT.ConeBeamReconLoader.Extra", "Ignoring geometry file"));
		EXPECT_EQ(loader.preProcessing()->mask(), nullptr);
		// The three numbers before the word "four" are dropped too, since the file is taken whole
		// or not at all.
		EXPECT_TRUE(ConeBeamMetadata::get(*loader.data().front()).geometry().m_frameRecords.empty());
	}

	TEST(ConeBeamReconLoaderExtra, AcceptsOnlyAnEmptyInputList)
	{
		Algorithm* created = nullptr;
		EXPECT_TRUE(ConeBeamReconLoaderExtra::createCompatible(DataList(), &created));
		ASSERT_NE(created, nullptr);
		// The created algorithm belongs to the caller, who has to delete it.
		delete created;
		SharedImageSet set;
		EXPECT_FALSE(ConeBeamReconLoaderExtra::createCompatible(DataList(std::vector<Data*>{&set})));
	}
}
