/*
 * Checks how loadReconFolderMatrices() fills a cone-beam set from text files: iso matrices,
 * timestamps, and either one file of 3 × 4 camera matrices or a pair of 4 × 4 files in a
 * calibration folder. The helpers write records whose entries encode the record number, so the
 * tests can tell from a stored value which record a frame received. The set must hold its frames
 * before the call, because their number, together with the frame skip or the list of file numbers,
 * decides which records are picked. Results are read back from the geometry in the set's
 * ConeBeamMetadata and from the frame timestamps. Refused files must leave earlier matrices in
 * place and log a warning.
 */
#include "ct/io/ReconFolderMatrices.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ProjectionFileTest;

namespace ReconFolderMatricesTest
{
	namespace
	{
		// The loader logs under this category, which differs from the name of the tested function;
		// the log checks below filter by it.
		constexpr const char* kReconFolderMatricesTestCategory = "CT.ConeBeamReconLoader";

		/// A 4 × 4 record that names its record number.
		Eigen::Matrix4d record4(int i, double kind)
		{
			// The entries are not symmetric, so a transposed read is noticed. Even record 0 shows
			// it, since kind sits at (1, 3) while (3, 1) stays 0.
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = i;
			m(1, 3) = kind;
			m(2, 0) = 0.5 * i;
			m(3, 2) = 0.01 * i;
			return m;
		}

		ProjectiveGeometry::Matrix3x4d camera(int i)
		{
			// Builds P = K · [R | t] with a principal point and a rotation that change with i, so
			// no two records are alike. The last row of K is (0, 0, 1), so P(2, 3) is 700 for
			// every i; the tests use that entry to fix the scale.
			Eigen::Matrix3d K;
			K << 1000, 0, 256 + i, 0, 1000, 250, 0, 0, 1;
			const Eigen::Matrix3d R = Eigen::AngleAxisd(0.05 * i, Eigen::Vector3d::UnitY()).toRotationMatrix();
			ProjectiveGeometry::Matrix3x4d P;
			P << K * R, K * Eigen::Vector3d(1, 2, 700);
			return P;
		}

		/// Records as text, `perLine` numbers on a line; rowMajor false writes 4 × 4 matrices column by column.
		std::string text4(int records, double kind, bool rowMajor)
		{
			std::ostringstream out;
			// Seventeen significant digits bring a double back unchanged, which is what lets the
			// tests compare matrices with ==.
			out.precision(17);
			for (int i = 0; i < records; ++i)
			{
				const Eigen::Matrix4d m = record4(i, kind);
				// A line break follows every fifth number, so the 16 values of a record spread
				// over lines of 5, 5, 5 and 1. Line ends therefore do not mark matrix rows, and a
				// reader has to count values.
				for (int k = 0; k < 16; ++k)
					out << (rowMajor ? m(k / 4, k % 4) : m(k % 4, k / 4)) << (k % 5 == 4 ? "\n" : " ");
				out << "\n";
			}
			return out.str();
		}

		std::string text3x4(int records)
		{
			std::ostringstream out;
			out.precision(17);
			for (int i = 0; i < records; ++i)
				for (int k = 0; k < 12; ++k)
					out << camera(i)(k / 4, k % 4) << (k == 11 ? "\n" : "\t");
			return out.str();
		}

		std::string timestamps(int records)
		{
			// The added half keeps these values apart from plain frame numbers, which the loader
			// uses when no file is named. Halves are exact in binary, so == works on them.
			std::string out;
			for (int i = 0; i < records; ++i)
				out += std::to_string(100 + i) + ".5\n";
			return out;
		}

		/// A cone-beam set of n frames of size × size pixels with the given spacing.
		std::unique_ptr<SharedImageSet> dataset(int n, int size = 4, double spacing = 1.0)
		{
			auto set = CT::Utils::makeConeBeamData();
			for (int i = 0; i < n; ++i)
			{
				auto image = std::make_unique<TypedImage<float>>(size, size, 1, 1);
				// The spacing matters because the camera matrices are converted for a detector
				// size in millimetres, not in pixels.
				image->setSpacing(Eigen::Vector3d(spacing, spacing, 1), true);
				set->add(std::unique_ptr<MemImage>(std::move(image)));
			}
			return set;
		}

		// The reference points into the set's metadata, so the set has to outlive it.
		const ConeBeamGeometry& geometryOf(const SharedImageSet& set) { return ConeBeamMetadata::get(set).geometry(); }

		std::vector<double> timestampsOf(const SharedImageSet& set)
		{
			std::vector<double> out;
			for (int i = 0; i < set.size(); ++i)
				out.push_back(set.timestamp(i));
			return out;
		}
	}

	TEST(ReconFolderMatrices, FrameSkipPicksEverySecondRecord)
	{
		ScratchFolder folder("recon-skip");
		writeFile(folder / "iso.txt", text4(10, 7, true));
		writeFile(folder / "times.txt", timestamps(10));
		writeFile(folder / "P.txt", text3x4(10));
		// With a skip of 1, frame f takes record 2f, so the five frames use records 0, 2, 4, 6 and
		// 8 of the ten.
		auto set = dataset(5);
		// These older matrices must be gone after the load: the new ones go into m_framePars, and
		// the list is expected to be empty.
		ConeBeamMetadata::get(*set).geometry().m_frameIsoMatrices.assign(5, record4(50, 50));
		ReconFolderMatrixInputs inputs;
		inputs.isoMatricesFile = "iso.txt"; // relative: taken in the acquisition folder
		inputs.timestampsFile = folder / "times.txt";
		inputs.matricesFile = "P.txt";
		inputs.folder = folder.path();
		inputs.frameSkip = 1;
		LogRecorder log;
		loadReconFolderMatrices(inputs, set.get());

		const ConeBeamGeometry& geometry = geometryOf(*set);
		for (int f = 0; f < 5; ++f)
			EXPECT_EQ(geometry.m_framePars.isoMat(f), record4(2 * f, 7)) << f;
		EXPECT_TRUE(geometry.m_frameIsoMatrices.empty());
		EXPECT_EQ(timestampsOf(*set), (std::vector<double>{100.5, 102.5, 104.5, 106.5, 108.5}));
		ASSERT_EQ(geometry.m_projMatrices.size(), 5u);
		ASSERT_EQ(geometry.m_modelViewMatrices.size(), 5u);
		for (int f = 0; f < 5; ++f)
		{
			// The loader splits each camera into a projection and a model-view matrix. Their
			// product is turned back into a 3 × 4 matrix for the 4 × 4 pixel frames to compare it
			// with the record it came from.
			const Eigen::Matrix4d clip = geometry.m_projMatrices[size_t(f)] * geometry.m_modelViewMatrices[size_t(f)];
			ProjectiveGeometry::Matrix3x4d back = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(clip, 4, 4);
			const ProjectiveGeometry::Matrix3x4d expected = camera(2 * f);
			// A projection matrix is defined only up to a factor, so both are brought to the same
			// entry (2, 3), which is 700, before the difference is taken.
			back *= expected(2, 3) / back(2, 3);
			EXPECT_LT((back - expected).norm(), 1e-9 * expected.norm()) << f;
		}
		// The message gives the full path even though the input was the relative "iso.txt".
		EXPECT_TRUE(log.contains(2, kReconFolderMatricesTestCategory, "Loaded iso matrices from " + (folder / "iso.txt")));
		EXPECT_TRUE(log.contains(2, kReconFolderMatricesTestCategory, "Loaded timestamps from " + (folder / "times.txt")));
		EXPECT_TRUE(log.contains(2, kReconFolderMatricesTestCategory, "Loaded matrices from " + (folder / "P.txt")));
	}

	// Frames picked by file number take those files' records; the files must reach the last of them, and a
	// list that does not name every frame is not used.
	TEST(ReconFolderMatrices, FileFramesPickTheirOwnRecords)
	{
		ScratchFolder folder("recon-files");
		writeFile(folder / "iso.txt", text4(7, 3, true));
		writeFile(folder / "P.txt", text3x4(7));
		writeFile(folder / "times.txt", timestamps(7));
		struct Case
		{
			const char* name;
			std::vector<int> fileFrames;
			std::vector<int> expected; ///< records of frames 0, 1, 2; empty: the files are too short
			bool warned;
		};
		// The files hold records 0 to 6, so asking for record 7 stores no matrices. A list that is
		// too short or out of order is dropped, and the frame skip of 1 takes over with records 0,
		// 2 and 4. The first case ends in 6 instead, which shows that the list was used and no
		// skip applied on top.
		const Case cases[] = {
			{"turns", {0, 2, 6}, {0, 2, 6}, false},
			{"beyond the files", {0, 2, 7}, {}, true},
			{"one short", {0, 2}, {0, 2, 4}, true},
			{"not increasing", {0, 6, 2}, {0, 2, 4}, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto set = dataset(3);
			ReconFolderMatrixInputs inputs;
			inputs.isoMatricesFile = folder / "iso.txt";
			inputs.matricesFile = folder / "P.txt";
			inputs.timestampsFile = folder / "times.txt";
			inputs.frameSkip = 1;
			inputs.fileFrames = c.fileFrames;
			LogRecorder log;
			loadReconFolderMatrices(inputs, set.get());
			// The comparison works both ways: the first case must stay free of warnings, while the
			// other three must log one.
			EXPECT_EQ(log.contains(Log::WARNING, kReconFolderMatricesTestCategory, ""), c.warned);
			const ConeBeamGeometry& geometry = geometryOf(*set);
			if (c.expected.empty())
			{
				EXPECT_TRUE(geometry.m_projMatrices.empty());
				continue;
			}
			ASSERT_EQ(geometry.m_projMatrices.size(), 3u);
			for (int f = 0; f < 3; ++f)
			{
				const int record = c.expected[size_t(f)];
				EXPECT_EQ(geometry.m_framePars.isoMat(f), record4(record, 3)) << f;
				const Eigen::Matrix4d clip = geometry.m_projMatrices[size_t(f)] * geometry.m_modelViewMatrices[size_t(f)];
				ProjectiveGeometry::Matrix3x4d back = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(clip, 4, 4);
				const ProjectiveGeometry::Matrix3x4d expected = camera(record);
				back *= expected(2, 3) / back(2, 3);
				EXPECT_LT((back - expected).norm(), 1e-9 * expected.norm()) << f;
			}
			EXPECT_EQ(timestampsOf(*set), (std::vector<double>{100.5 + c.expected[0], 100.5 + c.expected[1], 100.5 + c.expected[2]}));
		}
	}

	TEST(ReconFolderMatrices, TimestampsWithoutFileOrFromAShortFile)
	{
		ScratchFolder folder("recon-times");
		{
			auto set = dataset(5);
			ReconFolderMatrixInputs inputs;
			inputs.frameSkip = 1;
			LogRecorder log;
			loadReconFolderMatrices(inputs, set.get());
			// Without a file the timestamps are the numbers of the picked records, f · (1 + 1),
			// not the positions in the set.
			EXPECT_EQ(timestampsOf(*set), (std::vector<double>{0, 2, 4, 6, 8}));
			EXPECT_TRUE(log.contains(2, kReconFolderMatricesTestCategory, "Using frame numbers as timestamps"));
		}
		{
			// Reading stops at "x". The readable 4.5 behind it is not used either, since it could
			// no longer be matched to a frame with certainty.
			writeFile(folder / "short.txt", "1.5 2.5 x 4.5");
			auto set = dataset(4);
			// The value comes first and the frame second: frame 2 gets −1 and frame 3 gets −2.
			set->setTimestamp(-1, 2);
			set->setTimestamp(-2, 3);
			ReconFolderMatrixInputs inputs;
			inputs.timestampsFile = folder / "short.txt";
			EXPECT_FALSE(loadReconFolderMatrices(inputs, set.get()));
			EXPECT_EQ(timestampsOf(*set), (std::vector<double>{1.5, 2.5, -1, -2})) << "the rest keep theirs";
		}
		{
			auto set = dataset(2);
			// The 9 must survive: a named file that is missing leaves the timestamps alone and
			// does not bring in frame numbers as a replacement.
			set->setTimestamp(9, 0);
			ReconFolderMatrixInputs inputs;
			inputs.timestampsFile = folder / "missing.txt";
			LogRecorder log;
			EXPECT_TRUE(loadReconFolderMatrices(inputs, set.get())) << "a file that is not there is no refusal";
			EXPECT_EQ(set->timestamp(0), 9);
			EXPECT_TRUE(log.contains(3, kReconFolderMatricesTestCategory, "could not be opened"));
		}
	}

	// A timestamps value that does not read, is not finite, or is missing stops the timestamps there with a
	// warning naming the file and the line; "Loaded timestamps" is not claimed and the caller learns of it.
	TEST(ReconFolderMatrices, RefusedTimestampFilesSayWhereAndAreReported)
	{
		ScratchFolder folder("recon-times-refused");
		struct Case
		{
			const char* name;
			std::string text;
			std::vector<double> expected; ///< NaN: the frame keeps its unset timestamp
			std::string where;
		};
		const double unset = std::nan("");
		const std::vector<Case> cases = {
			{"letters on line 3", "10\n11\nabc\n13\n", {10, 11, unset, unset}, "line 3 holds a value"},
			{"nan on line 2", "10\nnan\n12\n13\n", {10, unset, unset, unset}, "line 2 holds a value"},
			{"infinity", "10 11 12 -inf\n", {10, 11, 12, unset}, "line 1 holds a value"},
			{"two of four", "10\n11\n", {10, 11, unset, unset}, "ends at line 3"},
			{"empty", "", {unset, unset, unset, unset}, "holds 0 values"},
			{"a folder", "", {unset, unset, unset, unset}, "could not be read"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::string path = folder / "times.txt";
			// The folder itself is passed as the file here. Unlike a missing file, which gives
			// true, a path that exists but cannot be read counts as a refusal.
			if (std::string(c.name) == "a folder")
				path = folder.path();
			else
				writeFile(path, c.text);
			auto set = dataset(4);
			ReconFolderMatrixInputs inputs;
			inputs.timestampsFile = path;
			LogRecorder log;
			EXPECT_FALSE(loadReconFolderMatrices(inputs, set.get()));
			const std::vector<double> got = timestampsOf(*set);
			ASSERT_EQ(got.size(), c.expected.size());
			// NaN is not equal to itself, so frames that keep their unset timestamp need the
			// isnan() branch.
			for (size_t k = 0; k < got.size(); ++k)
				EXPECT_TRUE(got[k] == c.expected[k] || (std::isnan(got[k]) && std::isnan(c.expected[k]))) << k;
			EXPECT_TRUE(log.contains(3, kReconFolderMatricesTestCategory, path)) << "names the file";
			EXPECT_TRUE(log.contains(3, kReconFolderMatricesTestCategory, c.where));
			EXPECT_FALSE(log.contains("Loaded timestamps"));
		}
	}

	// A name that points at a huge file (here 1 GB of zero bytes, a hole on disk) or at a file of endless
	// blank space is refused after the few bytes the records could take: the readers hold one value of at most
	// 64 characters and stop at a byte limit that follows from the number of records, so neither the time
	// nor the memory of reading the whole file is spent.
	TEST(ReconFolderMatrices, HugeFilesAreRefusedAfterAFewBytes)
	{
		ScratchFolder folder("recon-huge");
		const std::string huge = folder / "huge.txt";
		writeSparseFile(huge, uintmax_t(1) << 30);
		writeFile(folder / "blank.txt", std::string(4 << 20, ' '));
		struct Case
		{
			const char* name;
			std::string file;
			const char* reason;
		};
		// The two files run into different limits. Zero bytes are not white space, so they form
		// one endless value and hit the 64-character limit; blanks never begin a value, so only
		// the byte limit ends them.
		const Case cases[] = {
			{"1 GB of zero bytes", huge, "holds a value longer than 64 characters"},
			{"4 MB of blanks", folder / "blank.txt", "bytes it may take"},
		};
		for (const Case& c : cases)
			for (const char* role : {"timestamps", "isoMatrices", "matrices"})
			{
				SCOPED_TRACE(std::string(c.name) + " as " + role);
				auto set = dataset(5);
				// The conditional below selects one of three members to assign to, so each pass
				// names a single file and the refusal can come only from the reader of that role.
				ReconFolderMatrixInputs inputs;
				(std::string(role) == "timestamps" ? inputs.timestampsFile
				 : std::string(role) == "isoMatrices" ? inputs.isoMatricesFile
													  : inputs.matricesFile) = c.file;
				LogRecorder log;
				EXPECT_FALSE(loadReconFolderMatrices(inputs, set.get()));
				EXPECT_TRUE(log.contains(3, kReconFolderMatricesTestCategory, c.reason));
				EXPECT_TRUE(geometryOf(*set).m_projMatrices.empty());
			}
	}

	// The text of a file named by a setting never reaches the log: the first line of a file that is no
	// record file at all (here one shaped like an account list) must not be echoed.
	TEST(ReconFolderMatrices, RefusalsDoNotEchoTheFile)
	{
		ScratchFolder folder("recon-echo");
		const std::string secret = "root:x:0:0:root:/root:/bin/bash";
		writeFile(folder / "passwd", secret + "\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
		auto set = dataset(2);
		ReconFolderMatrixInputs inputs;
		inputs.isoMatricesFile = folder / "passwd";
		inputs.timestampsFile = folder / "passwd";
		inputs.matricesFile = folder / "passwd";
		LogRecorder log;
		EXPECT_FALSE(loadReconFolderMatrices(inputs, set.get()));
		// One message per role is expected at least. This also keeps the loop below from passing
		// merely because nothing was logged.
		EXPECT_GE(log.count(kReconFolderMatricesTestCategory), 3u);
		for (const Log::Record& r : log.records())
		{
			EXPECT_EQ(r.text.find("root:"), std::string::npos) << r.text;
			EXPECT_EQ(r.text.find("daemon"), std::string::npos) << r.text;
		}
	}

	TEST(ReconFolderMatrices, CalibrationFolderMatrices)
	{
		ScratchFolder calibration("recon-calibration");
		ScratchFolder metadataFolder("recon-metadata-folder");
		// The kinds 1 to 4 differ per file, so entry (1, 3) of a stored matrix tells which folder
		// and which file it came from. These files are written column by column, unlike the iso
		// matrices.
		writeFile(calibration / "ModelViewMatrices.txt", text4(6, 1, false));
		writeFile(calibration / "ProjectionMatrices.txt", text4(6, 2, false));
		writeFile(metadataFolder / "ModelViewMatrices.txt", text4(6, 3, false));
		writeFile(metadataFolder / "ProjectionMatrices.txt", text4(6, 4, false));

		const auto load = [&](const std::string& calibrationPath, const std::string& matrices) {
			auto set = dataset(3);
			// The metadata folder is set in every call, so the first block also shows that a
			// calibration path takes precedence over it.
			ConeBeamMetadata::get(*set).p_folder = metadataFolder.path();
			ReconFolderMatrixInputs inputs;
			inputs.calibrationPath = calibrationPath;
			inputs.matricesFile = matrices;
			inputs.frameSkip = 1;
			loadReconFolderMatrices(inputs, set.get());
			return set;
		};
		{
			LogRecorder log;
			auto set = load(calibration.path(), "");
			const ConeBeamGeometry& geometry = geometryOf(*set);
			ASSERT_EQ(geometry.m_modelViewMatrices.size(), 3u);
			ASSERT_EQ(geometry.m_projMatrices.size(), 3u);
			for (int f = 0; f < 3; ++f)
			{
				// Exact equality holds because the 4 × 4 matrices are stored as read, without the
				// conversion that 3 × 4 cameras go through.
				EXPECT_EQ(geometry.m_modelViewMatrices[size_t(f)], record4(2 * f, 1));
				EXPECT_EQ(geometry.m_projMatrices[size_t(f)], record4(2 * f, 2));
			}
			EXPECT_TRUE(log.contains(2, kReconFolderMatricesTestCategory, "Loaded modelview matrices."));
			EXPECT_TRUE(log.contains(2, kReconFolderMatricesTestCategory, "Loaded projection matrices."));
		}
		{
			auto set = load("", "");
			ASSERT_EQ(geometryOf(*set).m_projMatrices.size(), 3u);
			// Frame 1 takes record 2 through the skip, and kind 4 marks the projection file of the
			// metadata folder.
			EXPECT_EQ(geometryOf(*set).m_projMatrices[1], record4(2, 4)) << "the metadata's folder without a calibration path";
		}
		{
			// With a matrices file named, the two 4 × 4 files are not read, even when that file is missing.
			auto set = load(calibration.path(), calibration / "missing-P.txt");
			EXPECT_TRUE(geometryOf(*set).m_projMatrices.empty());
			EXPECT_TRUE(geometryOf(*set).m_modelViewMatrices.empty());
		}
	}

	TEST(ReconFolderMatrices, BinningScalesTheDetectorSize)
	{
		ScratchFolder folder("recon-binning");
		writeFile(folder / "P.txt", text3x4(1));
		// The detector measures 512 · 2 · 0.5 = 512 mm, which is why 512 is passed as width and
		// height to the conversion below. If binning were left out, the loader would work with 256
		// mm and the matrices would differ.
		auto set = dataset(1, 512, 0.5);
		ReconFolderMatrixInputs inputs;
		inputs.matricesFile = folder / "P.txt";
		inputs.binning = 2;
		loadReconFolderMatrices(inputs, set.get());
		const ConeBeamGeometry& geometry = geometryOf(*set);
		ASSERT_EQ(geometry.m_projMatrices.size(), 1u);

		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		// Repeats the conversion step by step from the same camera, to give reference matrices for
		// the loader's result.
		ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(camera(0), K, R, t, true));
		Eigen::Matrix4d projection, modelView;
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, 512, 512, 10.0, 10000.0, projection, modelView,
																		   false);
		EXPECT_TRUE(geometry.m_projMatrices[0].isApprox(projection, 1e-12));
		EXPECT_TRUE(geometry.m_modelViewMatrices[0].isApprox(modelView, 1e-12));
	}

	TEST(ReconFolderMatrices, ShortOrBadFilesChangeNothing)
	{
		ScratchFolder folder("recon-bad");
		const Eigen::Matrix4d marker = record4(99, 99);
		struct Case
		{
			const char* name;
			std::string isoText, matricesText, modelViewText;
		};
		std::string salted = text4(6, 1, true);
		// Record 0 contains no 0.5, so the first match lies in record 1. The file thus begins with
		// a good record, which must not be stored on its own.
		salted.replace(salted.find("0.5"), 3, "abc");
		// Three frames with a skip of 1 call for 3 · 2 = 6 records, although the last one picked
		// is record 4. Five records are therefore too few, and "zz" in place of the sixth spoils
		// the file as well. In the "nan" case there are more than enough values, but the first is
		// not finite.
		const std::vector<Case> cases = {
			{"short", text4(5, 1, true), text3x4(5), text4(5, 1, false)},
			{"salted", salted, text3x4(5) + "zz " + text3x4(1), salted},
			{"nan", "nan " + text4(6, 1, true), "inf " + text3x4(6), "nan " + text4(6, 1, false)},
			{"empty", "", "", ""},
		};
		for (const auto& c : cases)
		{
			const std::string name = c.name;
			writeFile(folder / (name + "-iso.txt"), c.isoText);
			writeFile(folder / (name + "-P.txt"), c.matricesText);
			ScratchFolder calibration("recon-bad-calibration");
			writeFile(calibration / "ModelViewMatrices.txt", c.modelViewText);
			writeFile(calibration / "ProjectionMatrices.txt", c.modelViewText);

			// With a matrices file its 3 × 4 reader is tested; without one the loader turns to the
			// two 4 × 4 files in the calibration folder.
			for (bool withMatricesFile : {true, false})
			{
				auto set = dataset(3);
				ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
				geometry.m_framePars.setIsoMatrix(1, marker);
				geometry.m_frameIsoMatrices.assign(3, marker);
				// Two markers for three frames: a list that had been replaced would differ in
				// length as well as in content.
				geometry.m_projMatrices.assign(2, marker);
				geometry.m_modelViewMatrices.assign(2, marker);
				ReconFolderMatrixInputs inputs;
				inputs.folder = folder.path();
				inputs.isoMatricesFile = name + "-iso.txt";
				inputs.matricesFile = withMatricesFile ? name + "-P.txt" : "";
				inputs.calibrationPath = calibration.path();
				inputs.frameSkip = 1;
				LogRecorder log;
				loadReconFolderMatrices(inputs, set.get());
				EXPECT_EQ(geometry.m_framePars.isoMat(1), marker) << name;
				// The older iso list is dropped only after a successful load, so a refused file
				// must leave all three entries.
				EXPECT_EQ(geometry.m_frameIsoMatrices.size(), 3u) << name;
				EXPECT_EQ(geometry.m_projMatrices, std::vector<Eigen::Matrix4d>(2, marker)) << name;
				EXPECT_EQ(geometry.m_modelViewMatrices, std::vector<Eigen::Matrix4d>(2, marker)) << name;
				EXPECT_GE(log.count(kReconFolderMatricesTestCategory), 3u) << name;
				EXPECT_FALSE(log.contains("Loaded iso matrices")) << name;
			}
		}
	}

	TEST(ReconFolderMatrices, NullDatasetAndMissingMetadata)
	{
		// Nothing can be checked after a null set; the call just has to return.
		loadReconFolderMatrices(ReconFolderMatrixInputs(), nullptr);
		SharedImageSet plain;
		plain.add(std::unique_ptr<MemImage>(std::make_unique<TypedImage<float>>(2, 2, 1, 1)));
		loadReconFolderMatrices(ReconFolderMatrixInputs(), &plain);
		// The set was built without cone-beam metadata, and the load is expected to attach it
		// rather than give up.
		EXPECT_NE(plain.components().get<ConeBeamMetadata>(), nullptr);
		EXPECT_EQ(plain.timestamp(0), 0.0);
	}

	TEST(ReconFolderMatrices, CutCalibrationFilesGiveAllOrNothing)
	{
		ScratchFolder folder("recon-cuts");
		const std::string text = text4(2, 1, false);
		// Steps of 7 characters place the cuts both inside numbers and between them, from an empty
		// file up to nearly the whole text.
		for (size_t length = 0; length <= text.size(); length += 7)
		{
			writeFile(folder / "ModelViewMatrices.txt", text.substr(0, length));
			auto set = dataset(2);
			// The single zero matrix serves as a marker: a size of 1 afterwards means the list was
			// left alone, and 2 means both records were stored. A cut that removes only trailing
			// white space still gives 2.
			ConeBeamMetadata::get(*set).geometry().m_modelViewMatrices.assign(1, Eigen::Matrix4d::Zero());
			ReconFolderMatrixInputs inputs;
			inputs.calibrationPath = folder.path();
			loadReconFolderMatrices(inputs, set.get());
			const size_t stored = ConeBeamMetadata::get(*set).geometry().m_modelViewMatrices.size();
			EXPECT_TRUE(stored == 1 || stored == 2) << length;
		}
	}

	// The matrices are converted for the detector size in millimetres, width · binning · spacing; a binning
	// that gives no size (0, negative, not a number, too small) would put infinities or a mirrored camera into
	// the geometry. Such matrices are refused with a warning.
	TEST(ReconFolderMatrices, BinningWithoutDetectorSizeStoresNoMatrices)
	{
		// With 4 pixels at spacing 1 the sizes come to 0, −4, NaN, 4e-9 and 4e300 mm. The last is
		// finite and positive, yet it must be refused too.
		for (const double binning : {0.0, -1.0, std::nan(""), 1e-9, 1e300})
		{
			ScratchFolder folder("recon-binning");
			writeFile(folder / "P.txt", text3x4(2));
			auto set = dataset(2);
			ReconFolderMatrixInputs inputs;
			inputs.matricesFile = folder / "P.txt";
			inputs.folder = folder.path();
			inputs.binning = binning;
			LogRecorder log;
			loadReconFolderMatrices(inputs, set.get());
			const ConeBeamGeometry& geometry = geometryOf(*set);
			EXPECT_TRUE(geometry.m_projMatrices.empty()) << binning;
			EXPECT_TRUE(geometry.m_modelViewMatrices.empty()) << binning;
			// The checks above do not end the test when they fail, so this loop runs just when
			// matrices were stored by mistake and then reports whether they hold infinities.
			for (const Eigen::Matrix4d& m : geometry.m_projMatrices)
				EXPECT_TRUE(m.allFinite()) << binning;
			EXPECT_TRUE(log.contains(3, kReconFolderMatricesTestCategory, "Ignoring " + (folder / "P.txt"))) << binning;
		}
	}
}
