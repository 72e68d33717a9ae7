/*
 * Feeds readMatrixFile3x4, readMatrixFile4x4 and readIniGeometryFile with small text files from a
 * scratch folder and checks the parsed values together with the log records. line12 and
 * trackerFile build the file text, while rows12, trackerM and mapM give the expected numbers
 * without using the readers. The failure tests share one pattern: fill the target with
 * recognisable values, call the reader, then check the message and that the target did not change.
 * The last tests use cut, randomly altered, oversized and non-regular inputs.
 */
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/MatrixText.h"
#include "ct/io/ProjectionMatrixFiles.h"
#include "ct/io/TextSideFile.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/RandomGenerator.h"
#include "tests/ct/io/ScratchFolderTest.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace fs = std::filesystem;

namespace
{
	// The readers log under the algorithm's category, not under a name of their own. The tests
	// filter and count records by this text.
	const std::string kProjectionMatrixFilesTestCategory = "CT.ProjectionMatrixIoAlgorithm";

	class ProjectionMatrixFiles : public ScratchFolderTest
	{
	protected:
		// Table tests pass the same name for every case and so rely on a later write replacing the
		// earlier content.
		Filesystem::File writeFile(const std::string& name, const std::string& text) const
		{
			return Filesystem::File(write(name, text));
		}
	};

	/// Twelve numbers 1 … 12 (plus `shift`), each preceded by one space.
	std::string line12(double shift = 0.0)
	{
		std::ostringstream s;
		for (int k = 1; k <= 12; ++k)
			s << ' ' << k + shift;
		return s.str();
	}

	// The comma initialiser fills row by row, the order the numbers have in a file line: the fifth
	// number, 5, lands at (1, 0).
	Matrix3x4d rows12()
	{
		Matrix3x4d m;
		m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
		return m;
	}

	// The tracker file as the INI reader's tests vary it: M = Tc · Ti⁻¹ with Tc a quarter turn about z
	// and a shift (10, 20, 30), Ti a shift of 5 along z.
	std::string trackerFile(const std::string& separator, bool withFocalPoint = true)
	{
		// Both transforms are listed column by column, so the shift stands in entries 12 to 14 and
		// the closing 1 in entry 15. Read row by row, the shift would end up in the bottom row.
		const double tc[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
		const double ti[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1};
		// The separator goes between values only, so a list has neither a leading nor a trailing
		// one.
		auto list = [&](const double* v, int n) {
			std::ostringstream s;
			for (int k = 0; k < n; ++k)
				s << (k ? separator : "") << v[k];
			return s.str();
		};
		const double focal[3] = {3, -2, 600};
		std::ostringstream s;
		// The patient transform has to be present and readable, but trackerM does not depend on
		// it.
		s << "; tracker fixture\n[General]\nCArmTrackerToCamTrafo=" << list(tc, 16) << "\nCArmTrackerToImageTrafo=" << list(ti, 16)
		  << "\nPatientTrackerToCamTrafo=" << list(ti, 16) << "\n";
		if (withFocalPoint)
			s << "FocalPoint=" << list(focal, 3) << "\n";
		s << "SensorPixelSize=0.5\n";
		return s.str();
	}

	// Ti⁻¹ shifts by −5 along z before Tc turns and shifts, so the z shift is 30 − 5 = 25. The
	// turn is about z and leaves that value alone.
	Eigen::Matrix4d trackerM()
	{
		Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
		M.block<3, 3>(0, 0) << 0, -1, 0, 1, 0, 0, 0, 0, 1;
		M.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 25);
		return M;
	}

	// Takes a point through M. The focal point (3, −2, 600) becomes (2 + 10, 3 + 20, 600 + 25) =
	// (12, 23, 625).
	Eigen::Vector3d mapM(double x, double y, double z) { return (trackerM() * Eigen::Vector4d(x, y, z, 1)).head<3>(); }

	// Compares exactly, without a tolerance: a refused load must not have written to these members
	// at all, so even a rounding difference counts as a change.
	bool sameGeometry(const ConeBeamGeometry& a, const ConeBeamGeometry& b)
	{
		return a.m_pars == b.m_pars && a.m_projMatrices == b.m_projMatrices && a.m_modelViewMatrices == b.m_modelViewMatrices &&
			   a.m_isoMatRotCtr == b.m_isoMatRotCtr && a.m_useMatrices == b.m_useMatrices;
	}
}

TEST_F(ProjectionMatrixFiles, MatrixReadersTable)
{
	struct Case
	{
		const char* name;
		std::string text;
		// True sends the text to readMatrixFile4x4, false to readMatrixFile3x4.
		bool fourByFour;
		size_t matrices;       // on success
		std::string message;   // on failure (empty: success)
	};
	const std::string sixteen = " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
	// The rows fix the parsing rules. Lines that are empty or hold only a carriage return are
	// skipped, but a line of spaces counts as a line with 0 values. Pieces are split at spaces
	// alone, so "1\t2" is one piece; that line still has twelve pieces and fails on conversion,
	// not on the count. Pieces and lines are numbered from 1 in the messages.
	const std::vector<Case> cases = {
		{"one space each", line12() + "\n", false, 1, ""},
		{"runs of spaces", " 1    2 3 4 5 6 7 8 9 10 11 12   \n", false, 1, ""},
		{"empty line between", line12() + "\n\n" + line12() + "\n", false, 2, ""},
		{"carriage returns", line12() + "\r\n\r\n" + line12() + "\r\n", false, 2, ""},
		{"last line without line feed", line12() + "\n" + line12(), false, 2, ""},
		{"six-digit form", " 0.333333 1234.57 1e-05 -0 5 6 7 8 9 10 11 12\n", false, 1, ""},
		{"line of spaces", line12() + "\n    \n" + line12() + "\n", false, 0, "Expected 12 values per line, got 0 values."},
		{"letters", line12() + "\n 1 abc 3 4 5 6 7 8 9 10 11 xyz\n" + line12() + "\n", false, 0,
		 "Error converting string to double: piece 2 of line 2 of"},
		{"decimal comma", " 1,5 2 3 4 5 6 7 8 9 10 11 12\n", false, 0, "Error converting string to double: piece 1 of line 1 of"},
		{"tab inside a piece", " 1\t2 3 4 5 6 7 8 9 10 11 12 13\n", false, 0, "Error converting string to double: piece 1 of line 1 of"},
		{"too few", " 1 2 3\n", false, 0, "Expected 12 values per line, got 3 values."},
		{"only empty lines", "\n\n\r\n", false, 0, "Loaded file was empty!"},
		{"empty file", "", false, 0, "Loaded file was empty!"},
		{"4x4", sixteen + "\n" + sixteen + "\n", true, 2, ""},
		{"12 numbers for 4x4", line12() + "\n", true, 0, "Expected 16 values per line, got 12 values."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Filesystem::File file = writeFile("m.txt", c.text);
		// A recorder per case keeps the counts below from including records of earlier cases.
		LogRecorder rec(0);
		std::vector<Matrix3x4d> cv;
		std::vector<Eigen::Matrix4d> gl;
		const bool ok = c.fourByFour ? readMatrixFile4x4(file, gl) : readMatrixFile3x4(file, cv);
		EXPECT_EQ(ok, c.message.empty());
		if (ok)
		{
			EXPECT_EQ(c.fourByFour ? gl.size() : cv.size(), c.matrices);
			EXPECT_EQ(rec.count(kProjectionMatrixFilesTestCategory), 0u);
			continue;
		}
		// The failure text looks at the first record only if there is one, since indexing an empty
		// list would be undefined.
		EXPECT_TRUE(rec.contains(Log::ERROR, kProjectionMatrixFilesTestCategory, c.message)) << (rec.records().empty() ? "" : rec.records()[0].text);
		EXPECT_EQ(rec.count(kProjectionMatrixFilesTestCategory), 1u); // one message, also with a second bad piece
	}

	// Both spacing forms give rows (1 2 3 4)(5 6 7 8)(9 10 11 12); a last line without line feed counts.
	std::vector<Matrix3x4d> cv;
	ASSERT_TRUE(readMatrixFile3x4(writeFile("a.txt", line12() + "\n" + " 1    2 3 4 5 6 7 8 9 10 11 12   "), cv));
	ASSERT_EQ(cv.size(), 2u);
	EXPECT_EQ(cv[0], rows12());
	EXPECT_EQ(cv[1], rows12());
	std::vector<Eigen::Matrix4d> gl;
	ASSERT_TRUE(readMatrixFile4x4(writeFile("b.txt", " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"), gl));
	// Tells row order from column order: read column by column, (1, 0) would hold 2 instead of 5.
	EXPECT_EQ(gl[0](1, 0), 5.0);
	EXPECT_EQ(gl[0](3, 3), 16.0);
}

TEST_F(ProjectionMatrixFiles, MissingFileLeavesTheListUntouched)
{
	// The list starts with one matrix, so a reader that cleared it before opening the file would
	// be noticed.
	std::vector<Matrix3x4d> cv = {rows12()};
	LogRecorder rec(0);
	const Filesystem::File missing((m_dir / "absent.txt").string());
	EXPECT_FALSE(readMatrixFile3x4(missing, cv));
	EXPECT_TRUE(rec.contains(Log::ERROR, kProjectionMatrixFilesTestCategory, "Could not open " + missing.string()));
	EXPECT_EQ(cv.size(), 1u);
}

// The shared writer: shortest round-trip numbers, one space before each, none at the end, a line feed.
TEST_F(ProjectionMatrixFiles, WrittenNumbersReadBackBitForBit)
{
	Matrix3x4d m;
	// Values that a fixed number of digits or a careless format would spoil: a third, very small
	// and very large exponents, and a negative zero.
	m << 1.0 / 3.0, 1234.5678, 1e-300, -0.0, 1e300, -2.5e-7, 0.1, 7, 8, 9, 10, 11;
	std::ostringstream out;
	MatrixText::writeMatrixLine(out, m);
	MatrixText::writeMatrixLine(out, m);
	const std::string text = out.str();
	const std::string first = text.substr(0, text.find('\n'));
	EXPECT_EQ(first.front(), ' ');
	EXPECT_NE(first.back(), ' ');
	EXPECT_EQ(first.find("  "), std::string::npos);
	EXPECT_EQ(text.back(), '\n');

	std::vector<Matrix3x4d> read;
	ASSERT_TRUE(readMatrixFile3x4(writeFile("w.txt", text), read));
	ASSERT_EQ(read.size(), 2u);
	// Compares bytes because == treats −0.0 and 0.0 as equal. It looks at the second matrix, so
	// the line break between the two is covered as well.
	for (Eigen::Index k = 0; k < m.size(); ++k)
		EXPECT_EQ(std::memcmp(&read[1](k), &m(k), sizeof(double)), 0) << k;
	EXPECT_TRUE(std::signbit(read[0](0, 3)));
}

// An oracle that does not depend on the host's corner convention: the camera centre, the image of the
// detector centre and the rotation centre.
TEST_F(ProjectionMatrixFiles, IniTrackerFileCommaAndTabFormsGiveTheSameShot)
{
	const int w = 100, h = 80;
	ConeBeamGeometry comma, tabs;
	// One stored identity pair and a cleared m_useMatrices show that the reader appends to the
	// lists and leaves the flag alone. tabs is copied afterwards and starts from the same state.
	comma.m_projMatrices = {Eigen::Matrix4d::Identity()};
	comma.m_modelViewMatrices = {Eigen::Matrix4d::Identity()};
	comma.m_useMatrices = false;
	tabs = comma;
	ASSERT_TRUE(readIniGeometryFile(writeFile("comma.dat", trackerFile(", ")), comma, w, h));
	// Two tabs in a row must act as one separator, not enclose an empty value.
	ASSERT_TRUE(readIniGeometryFile(writeFile("tabs.dat", trackerFile("\t\t")), tabs, w, h));
	EXPECT_TRUE(sameGeometry(comma, tabs));
	ASSERT_EQ(comma.m_projMatrices.size(), 2u); // appended; the stored one stays
	EXPECT_EQ(comma.m_modelViewMatrices.size(), 2u);
	EXPECT_FALSE(comma.m_useMatrices);
	// Half the detector size: 100 / 2 and 80 / 2.
	EXPECT_EQ(comma.m_pars[2], 50.0);
	EXPECT_EQ(comma.m_pars[3], 40.0);

	// Index 1 is the appended shot; index 0 is still the identity pair from above.
	const Eigen::Matrix4d C = comma.m_projMatrices[1] * comma.m_modelViewMatrices[1];
	const Eigen::Vector4d source = mapM(3, -2, 600).homogeneous();
	// A camera maps its own centre to x = y = w = 0. Row 2 carries depth, which need not vanish
	// there, so it is left out. The bound grows with both norms because the products are large.
	for (int r : {0, 1, 3})
		EXPECT_NEAR(C.row(r).dot(source), 0.0, 1e-9 * C.row(r).norm() * source.norm()) << r;
	// Detector centre → normalised device (0, 0), i.e. pixel ((w − 1)/2, (h − 1)/2).
	const Eigen::Vector4d centre = C * mapM(0, 0, 0).homogeneous();
	EXPECT_NEAR(centre.x() / centre.w(), 0.0, 1e-9);
	EXPECT_NEAR(centre.y() / centre.w(), 0.0, 1e-9);
	// The expected rotation centre is halfway between detector centre and source: half of (3, −2,
	// 600), mapped to (11, 21.5, 325).
	EXPECT_TRUE(comma.m_isoMatRotCtr.isApprox(mapM(1.5, -1, 300), 1e-12));
}

TEST_F(ProjectionMatrixFiles, IniTrackerFileFailuresChangeNothing)
{
	// Overwrites the line of one key up to, but not including, its line feed; an empty replacement
	// leaves an empty line. The key must occur in the text, otherwise std::string::replace throws.
	auto replace = [](std::string text, const std::string& key, const std::string& line) {
		const size_t at = text.find(key + "=");
		const size_t end = text.find('\n', at);
		return text.replace(at, end - at, line);
	};
	const std::string good = trackerFile(", ");
	// Holds fifteen numbers, and the cases append the rest: ", 1" completes a transform, ", 1, 1"
	// makes seventeen, and ", 0" gives a last column (0, 0, 5, 0), which makes the matrix
	// singular.
	const std::string sixteen = "1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5";
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"pixel size missing", replace(good, "SensorPixelSize", "")},
		{"pixel size empty", replace(good, "SensorPixelSize", "SensorPixelSize=")},
		{"pixel size letters", replace(good, "SensorPixelSize", "SensorPixelSize=0.5mm")},
		{"pixel size two", replace(good, "SensorPixelSize", "SensorPixelSize=0.5, 0.5")},
		{"pixel size zero", replace(good, "SensorPixelSize", "SensorPixelSize=0")},
		{"camera missing", replace(good, "CArmTrackerToCamTrafo", "")},
		{"fifteen numbers", replace(good, "CArmTrackerToImageTrafo", "CArmTrackerToImageTrafo=" + sixteen)},
		{"seventeen numbers", replace(good, "CArmTrackerToImageTrafo", "CArmTrackerToImageTrafo=" + sixteen + ", 1, 1")},
		{"letters in a transform", replace(good, "CArmTrackerToCamTrafo", "CArmTrackerToCamTrafo=a" + sixteen.substr(1) + ", 1")},
		{"letters in the patient transform", replace(good, "PatientTrackerToCamTrafo", "PatientTrackerToCamTrafo=x")},
		{"four focal numbers", replace(good, "FocalPoint", "FocalPoint=1, 2, 3, 4")},
		{"singular image transform", replace(good, "CArmTrackerToImageTrafo", "CArmTrackerToImageTrafo=" + sixteen + ", 0")},
		// Without a focal point the source sits at the detector centre: no camera.
		{"no focal point", trackerFile(", ", false)},
	};
	// Starts with a parameter and one matrix pair set, so both an overwrite and an append by a
	// failing load would show in the comparison.
	ConeBeamGeometry g;
	g.m_pars[2] = 7.0;
	g.m_projMatrices = {Eigen::Matrix4d::Identity()};
	g.m_modelViewMatrices = {Eigen::Matrix4d::Identity()};
	const ConeBeamGeometry before = g;
	for (const auto& [name, text] : cases)
	{
		SCOPED_TRACE(name);
		LogRecorder rec(0);
		EXPECT_FALSE(readIniGeometryFile(writeFile("bad.dat", text), g, 100, 80));
		EXPECT_TRUE(rec.contains(Log::ERROR, kProjectionMatrixFilesTestCategory, "Invalid INI geometry file"));
		EXPECT_TRUE(sameGeometry(g, before));
	}
	LogRecorder rec(0);
	EXPECT_FALSE(readIniGeometryFile(Filesystem::File((m_dir / "absent.dat").string()), g, 100, 80));
	EXPECT_TRUE(rec.contains(Log::ERROR, kProjectionMatrixFilesTestCategory, "Could not open"));
	// The file is valid here; the detector width of 0 alone must make the load fail.
	EXPECT_FALSE(readIniGeometryFile(writeFile("good.dat", good), g, 0, 80));
	EXPECT_TRUE(sameGeometry(g, before));
}

// Every valid fixture cut at every length and given a thousand seeded byte flips: a clear failure with
// the target unchanged, or a result that passes the reader's own checks.
TEST_F(ProjectionMatrixFiles, DamagedFilesFailCleanly)
{
	std::ostringstream cvText, glText;
	// Each line gets its own factor (0.37, 1.37, 2.37), so the lines differ and contain fractions.
	for (int i = 0; i < 3; ++i)
		MatrixText::writeMatrixLine(cvText, Matrix3x4d(rows12() * (i + 0.37)));
	for (int i = 0; i < 3; ++i)
		MatrixText::writeMatrixLine(glText, Eigen::Matrix4d(Eigen::Matrix4d::Identity() * (i + 1.25)));
	// The accepted categories are shared state and thousands of reads fail on purpose below; the
	// test sets them back at its end.
	Log::setAcceptedCategories({"none"});

	const auto variants = [](const std::string& text, const std::function<void(const std::string&)>& run) {
		// n runs up to and including the size, so both the empty text and the whole text are
		// tried.
		for (size_t n = 0; n <= text.size(); ++n)
			run(text.substr(0, n));
		// The fixed seed repeats the same damage on every run, so a failure can be reproduced.
		Random::Generator random(27);
		for (int k = 0; k < 1000; ++k)
		{
			std::string damaged = text;
			const int flips = random.getUniformInteger<int>(1, 4);
			// A new byte may equal the old one, so a variant can still be the intact text. The
			// callers therefore accept success as well as failure.
			for (int j = 0; j < flips; ++j)
				damaged[size_t(random.getUniformInteger<int>(0, int(text.size()) - 1))] = char(random.getUniformInteger<int>(0, 255));
			run(damaged);
		}
	};
	variants(cvText.str(), [&](const std::string& text) {
		std::vector<Matrix3x4d> m;
		if (readMatrixFile3x4(writeFile("cv.txt", text), m))
		{
			// A cut after the first or second line leaves a shorter valid file, so success
			// promises one matrix or more, not three.
			EXPECT_GE(m.size(), 1u);
		}
	});
	variants(glText.str(), [&](const std::string& text) {
		std::vector<Eigen::Matrix4d> m;
		if (readMatrixFile4x4(writeFile("gl.txt", text), m))
		{
			EXPECT_GE(m.size(), 1u);
		}
	});
	variants(trackerFile(", "), [&](const std::string& text) {
		ConeBeamGeometry g;
		const ConeBeamGeometry before = g;
		if (readIniGeometryFile(writeFile("t.dat", text), g, 64, 48))
		{
			// The geometry is fresh for each variant, so an accepted file must have added exactly
			// one finite shot.
			ASSERT_EQ(g.m_projMatrices.size(), 1u);
			EXPECT_TRUE(g.m_projMatrices[0].allFinite() && g.m_modelViewMatrices[0].allFinite());
		}
		else
			EXPECT_TRUE(sameGeometry(g, before));
	});
	Log::setAcceptedCategories({});
}

// A file that is one endless line (1 GB of zero bytes, a hole on disk) is refused once the line passes
// 65536 characters, and a file of more matrices than asked for once it has that many: neither is read
// whole. Nothing of the file's text is quoted.
TEST_F(ProjectionMatrixFiles, HugeLinesAndHugeFilesAreRefusedWhileReading)
{
	const std::string huge = path("huge.txt");
	std::ofstream(huge).close();
	fs::resize_file(huge, uintmax_t(1) << 30);
	{
		LogRecorder rec(0);
		std::vector<Matrix3x4d> cv;
		EXPECT_FALSE(readMatrixFile3x4(Filesystem::File(huge), cv));
		EXPECT_TRUE(rec.contains(Log::ERROR, kProjectionMatrixFilesTestCategory, "The line 1 of " + huge + " is longer than 65536 characters."));
	}
	std::string lines;
	for (int i = 0; i < 5; ++i)
		lines += line12() + "\n";
	{
		LogRecorder rec(0);
		std::vector<Matrix3x4d> cv;
		// The limit is inclusive: five matrices are refused for 4 and accepted for 5.
		EXPECT_FALSE(readMatrixFile3x4(writeFile("five.txt", lines), cv, 4));
		EXPECT_TRUE(rec.contains(Log::ERROR, kProjectionMatrixFilesTestCategory, "holds more than 4 matrices."));
		std::vector<Matrix3x4d> again;
		EXPECT_TRUE(readMatrixFile3x4(writeFile("five.txt", lines), again, 5));
		EXPECT_EQ(again.size(), 5u);
	}
	{
		LogRecorder rec(0);
		std::vector<Eigen::Matrix4d> gl;
		// The text has no spaces and is a single bad piece. The message may give its position but
		// must not repeat its content.
		EXPECT_FALSE(readMatrixFile4x4(writeFile("passwd", "root:x:0:0:root:/root:/bin/bash\n"), gl));
		ASSERT_EQ(rec.count(kProjectionMatrixFilesTestCategory), 1u);
		EXPECT_EQ(rec.records()[0].text.find("root:"), std::string::npos) << rec.records()[0].text;
	}
}

// A path that is no file (a device read without end, a pipe whose opening waits for a writer) is refused by
// every text reader of geometry files before it opens it, and an INI file far larger than one is refused
// by its size.
TEST_F(ProjectionMatrixFiles, PathsThatAreNotFilesAreRefusedUnopened)
{
	const std::string fifo = path("pipe");
	// Opening a pipe for reading blocks until a writer appears, so a reader that opened it before
	// checking would hang this test.
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	const std::string notAFile = "it is not a regular file (a device, a pipe or a socket)";
	for (const std::string& p : {fifo, std::string("/dev/zero")})
	{
		SCOPED_TRACE(p);
		LogRecorder log;
		std::vector<Matrix3x4d> cv;
		EXPECT_FALSE(readMatrixFile3x4(Filesystem::File(p), cv));
		ConeBeamGeometry g;
		EXPECT_FALSE(readIniGeometryFile(Filesystem::File(p), g, 100, 80));
		EXPECT_FALSE(g.loadMatrices(p, 100, 80, ConeBeamGeometry::OpenCV));
		// One record for each of the three refused calls.
		EXPECT_EQ(log.count(), 3u);
		for (const Log::Record& r : log.records())
			EXPECT_NE(r.text.find(notAFile), std::string::npos) << r.text;
		const TextSideFile side(p, TextSideFile::Limits{});
		EXPECT_FALSE(side.isOpen());
		EXPECT_EQ(side.error(), notAFile);
	}
	const std::string huge = write("huge.dat", trackerFile(", "));
	// One byte above the limit of 4194304. The tracker text at the start is valid, so the refusal
	// has to come from the size.
	std::filesystem::resize_file(huge, (4u << 20) + 1); // sparse: no disk space taken
	LogRecorder log;
	ConeBeamGeometry g;
	EXPECT_FALSE(readIniGeometryFile(Filesystem::File(huge), g, 100, 80));
	EXPECT_TRUE(log.contains("more than the 4194304 such a file can take"));
}
