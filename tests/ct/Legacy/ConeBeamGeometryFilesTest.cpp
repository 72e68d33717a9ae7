/*
 * Checks how ConeBeamGeometry saves matrices to text files and loads them back, in the OpenGL,
 * OpenCV, iso-matrix and ini tracker formats. A typical test fills a geometry, often through
 * circularRun, puts a file into the fixture's scratch folder, loads it into a geometry and
 * compares matrices, parameters and log messages. Tests of refused files copy the geometry before
 * the load and hand both to expectSameState, since a failed load must change nothing. A
 * LogRecorder has to exist before the call whose messages are checked.
 */
#include "ct/Legacy/ConeBeamGeometry.h"
#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ConeBeamGeometryFilesTest
{
	namespace fs = std::filesystem;

	namespace
	{
		const std::string kConeBeamGeometryFilesTestCategory = "CT.ConeBeamGeometry";

		// Gives each test a scratch folder of its own, made before the test body and deleted after
		// it, so files written by one test can't be picked up by another.
		class ConeBeamGeometryFiles : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
				// The test name separates tests within one process and the process id separates
				// runs going on at the same time, so parallel test processes don't delete each
				// other's folders.
				m_dir = fs::temp_directory_path() / ("ostrelan_legacy_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
				// A run that was killed never reached TearDown, and its process id can come round
				// again. Clearing first guarantees an empty folder, which checks such as "x.txt
				// was not created" rely on.
				fs::remove_all(m_dir);
				fs::create_directories(m_dir);
			}
			void TearDown() override { fs::remove_all(m_dir); }

			std::string path(const std::string& name) const { return (m_dir / name).string(); }
			std::string folder() const { return m_dir.string(); }

			// The stream is a temporary, so it is flushed and closed at the end of the statement
			// and the text is on disk before a load follows. An existing file of that name is
			// overwritten.
			void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }

			// Returns the whole file as text. A file that can't be opened gives an empty string
			// rather than an error, so comparing with non-empty text also proves that the file
			// exists.
			std::string read(const std::string& name) const
			{
				std::ifstream in(path(name));
				std::stringstream s;
				s << in.rdbuf();
				return s.str();
			}

			// Parses one vector of numbers per text line, so the outer size is the line count. A
			// line's vector ends at the first token that is not a number, and an empty line gives
			// an empty vector; callers therefore check the sizes before they index.
			std::vector<std::vector<double>> readLines(const std::string& name) const
			{
				std::vector<std::vector<double>> lines;
				std::istringstream in(read(name));
				std::string line;
				while (std::getline(in, line))
				{
					std::istringstream l(line);
					std::vector<double> values;
					double v;
					while (l >> v)
						values.push_back(v);
					lines.push_back(values);
				}
				return lines;
			}

			fs::path m_dir;
		};

		// A circular run of a C-arm with shifts, a tilt and a volume placement.
		ConeBeamGeometry circularRun()
		{
			ConeBeamGeometry g;
			// The tests rely on some positions: index 2 is the detector width, index 16 the tilt,
			// and index 9 belongs to the placement that isoMatrix() returns. The values are
			// non-zero nearly throughout, so a parameter that gets lost on the way shows up in the
			// comparison.
			g.m_pars = {1200, 800, 400, 300, 12, 1.5, 3, -2, 0, 5, -4, 7, 2, -3, 40, 200, 1};
			return g;
		}

		// Compares exactly, without a tolerance, so even a value that was recomputed and differs
		// in its last bit counts as a change. The frame parameters are compared by their number of
		// iso keys and their tagged frames.
		void expectSameState(const ConeBeamGeometry& a, const ConeBeamGeometry& b)
		{
			EXPECT_EQ(a.m_pars, b.m_pars);
			EXPECT_EQ(a.m_projMatrices, b.m_projMatrices);
			EXPECT_EQ(a.m_modelViewMatrices, b.m_modelViewMatrices);
			EXPECT_EQ(a.m_frameIsoMatrices, b.m_frameIsoMatrices);
			EXPECT_EQ(a.m_isoMatRotCtr, b.m_isoMatRotCtr);
			EXPECT_EQ(a.m_useFrameMotion, b.m_useFrameMotion);
			EXPECT_EQ(a.m_framePars.isoMatrixCount(), b.m_framePars.isoMatrixCount());
			EXPECT_EQ(a.m_framePars.motionFrames(), b.m_framePars.motionFrames());
		}

		// Projects a point to normalised device coordinates: append 1, multiply, divide by the
		// fourth component. A clip vector (2, 4, 6, 2) becomes (1, 2, 3). The point must not lie
		// where that component is zero, as it does at the focal point.
		Eigen::Vector3d ndc(const Eigen::Matrix4d& M, const Eigen::Vector3d& x)
		{
			const Eigen::Vector4d c = M * x.homogeneous();
			return c.head<3>() / c.w();
		}
	}

	TEST_F(ConeBeamGeometryFiles, SaveWritesOneLinePerFrameAtFullPrecision)
	{
		ConeBeamGeometry g = circularRun();
		LogRecorder rec(0);
		// An empty file name selects the format's default name, here P_GL.txt; a name that is
		// given, such as cv.txt below, replaces it.
		ASSERT_TRUE(g.saveMatrices(folder(), 3, 100, 80, "", ConeBeamGeometry::OpenGL));
		const std::string text = read("P_GL.txt");
		const auto lines = readLines("P_GL.txt");
		ASSERT_EQ(lines.size(), 3u);
		for (int i = 0; i < 3; ++i)
		{
			// Fatal on purpose: the loop below indexes 16 values, and a shorter line would be read
			// past its end.
			ASSERT_EQ(lines[size_t(i)].size(), 16u);
			// Every number reads back as the very same double.
			const Eigen::Matrix4d m = g.matrix(i, 3);
			// The numbers are stored row by row, so k = 6 is row 1, column 2.
			for (int k = 0; k < 16; ++k)
				EXPECT_EQ(lines[size_t(i)][size_t(k)], m(k / 4, k % 4)) << i << " " << k;
		}
		// Fixes the layout byte for byte: one space goes before a number, so a line starts with a
		// space and two spaces never meet.
		EXPECT_EQ(text.front(), ' ');
		EXPECT_EQ(text.find("  "), std::string::npos);
		EXPECT_TRUE(rec.contains(Log::WARNING, kConeBeamGeometryFilesTestCategory, "Per-frame additional motion has been included in the saved OpenGL projection matrices."));
		EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamGeometryFilesTestCategory, "Saved matrices to "));

		ASSERT_TRUE(g.saveMatrices(folder(), 3, 100, 80, "cv.txt", ConeBeamGeometry::OpenCV));
		const auto cv = readLines("cv.txt");
		ASSERT_EQ(cv.size(), 3u);
		EXPECT_EQ(cv[0].size(), 12u);
		// The conversion needs the image size because OpenCV matrices map to pixels. It yields 3 ×
		// 4 numbers, hence 12 per line, and they are written without rescaling, so exact equality
		// holds.
		const ProjectiveGeometry::Matrix3x4d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(2, 3), 100, 80);
		for (int k = 0; k < 12; ++k)
			EXPECT_EQ(cv[2][size_t(k)], P(k / 4, k % 4));
		EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamGeometryFilesTestCategory, "Saved matrices to cv.txt"));

		// Short numbers stay short.
		ConeBeamGeometry simple;
		// Half the identity times a shift of 1234567.891 gives 617283.9455. Six significant digits
		// would print 617284, while a fixed 17 digits would pad 0.5 or the shift with noise; the
		// expected line rules out both.
		simple.m_projMatrices = {Eigen::Matrix4d::Identity() * 0.5};
		simple.m_modelViewMatrices = {Eigen::Matrix4d::Identity()};
		simple.m_modelViewMatrices[0](0, 3) = 1234567.891;
		ASSERT_TRUE(simple.saveMatrices(folder(), 1, 10, 10, "short.txt", ConeBeamGeometry::OpenGL));
		EXPECT_EQ(read("short.txt"), " 0.5 0 0 617283.9455 0 0.5 0 0 0 0 0.5 0 0 0 0 0.5\n");
	}

	TEST_F(ConeBeamGeometryFiles, SaveAllFormatsAndIsoMatrices)
	{
		ConeBeamGeometry g = circularRun();
		LogRecorder rec(0);
		// Neither sub nor dir exists yet, so saving has to create the missing folders on the path.
		ASSERT_TRUE(g.saveMatrices(folder() + "/sub/dir", 4, 100, 80, "", ConeBeamGeometry::AllFormats));
		for (const char* name : {"sub/dir/P_CV.txt", "sub/dir/P_GL.txt", "sub/dir/IsoMatrices.txt"})
			EXPECT_EQ(readLines(name).size(), 4u) << name;
		// Counts one message per file. The text ends after "to " because the message repeats the
		// file name argument, which is empty here, and not the default name that was used.
		size_t saved = 0;
		for (const Log::Record& r : rec.records())
			saved += r.text == "Saved matrices to ";
		EXPECT_EQ(saved, 3u);

		// Without per-frame iso matrices every line is the shared iso matrix.
		const auto iso = readLines("sub/dir/IsoMatrices.txt");
		const Eigen::Matrix4d shared = g.isoMatrix();
		for (const auto& line : iso)
			for (int k = 0; k < 16; ++k)
				EXPECT_EQ(line[size_t(k)], shared(k / 4, k % 4));
		// The shared matrix was only repeated for the output; saving must not leave a per-frame
		// list behind in the geometry.
		EXPECT_TRUE(g.m_frameIsoMatrices.empty());
		EXPECT_TRUE(rec.contains(Log::WARNING, kConeBeamGeometryFilesTestCategory, "Shared iso-matrix has been included in the saved iso-matrices."));
		EXPECT_TRUE(rec.contains(Log::WARNING, kConeBeamGeometryFilesTestCategory, "Per-frame additional motion has \"not\" been included in the saved iso-matrices."));

		// A per-frame list of the wrong length fails before the existing file is touched.
		write("IsoMatrices.txt", "keep me\n");
		// Three matrices for four frames. The length has to be checked before the file is opened
		// for writing, because opening would already truncate "keep me".
		g.m_frameIsoMatrices.assign(3, Eigen::Matrix4d::Identity());
		EXPECT_FALSE(g.saveMatrices(folder(), 4, 100, 80, "", ConeBeamGeometry::IsoMatrices));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, "The number of iso-matrices does not match with the number of frames!"));
		EXPECT_EQ(read("IsoMatrices.txt"), "keep me\n");
		// With AllFormats the other two files are still written.
		EXPECT_FALSE(g.saveMatrices(folder(), 4, 100, 80, "", ConeBeamGeometry::AllFormats));
		// The earlier files went to sub/dir, so this P_CV.txt can only come from the call just
		// above. The result is still false: one failed format fails the whole save without
		// stopping the others.
		EXPECT_EQ(readLines("P_CV.txt").size(), 4u);
		EXPECT_EQ(read("IsoMatrices.txt"), "keep me\n");
	}

	TEST_F(ConeBeamGeometryFiles, SaveFailures)
	{
		ConeBeamGeometry g = circularRun();
		// A regular file can't serve as a parent folder, so creating plainfile/inside fails
		// whatever permissions the test runs with.
		write("plainfile", "x");
		LogRecorder rec(0);
		EXPECT_FALSE(g.saveMatrices(path("plainfile") + "/inside", 2, 100, 80, "", ConeBeamGeometry::OpenGL));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, "Could not create the folder " + path("plainfile") + "/inside."));
		fs::create_directories(path("P_GL.txt"));  // a folder where the file should go
		EXPECT_FALSE(g.saveMatrices(folder(), 2, 100, 80, "", ConeBeamGeometry::OpenGL));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, "Could not create the file " + path("P_GL.txt") + "."));
		EXPECT_FALSE(g.saveMatrices(folder(), -1, 100, 80, "x.txt", ConeBeamGeometry::OpenGL));
		EXPECT_FALSE(g.saveMatrices(folder(), 2, 0, 80, "x.txt", ConeBeamGeometry::OpenCV));
		// Both calls above named x.txt, one with a negative frame count and one with an image
		// width of zero. Its absence shows that bad arguments leave not even an empty file.
		EXPECT_FALSE(fs::exists(path("x.txt")));
	}

	TEST_F(ConeBeamGeometryFiles, OpenGLAndOpenCVFilesLoadBackIntoStoredMatrices)
	{
		for (auto format : {ConeBeamGeometry::OpenGL, ConeBeamGeometry::OpenCV})
		{
			const int n = 12, W = 400, H = 300;
			ConeBeamGeometry source = circularRun();
			source.m_pars[16] = 0;  // a tilt reads back as a principal-point shift
			ASSERT_TRUE(source.saveMatrices(folder(), n, W, H, "m.txt", format));

			ConeBeamGeometry g;
			g.m_pars[2] = 400;  // the detector width gives the pixel size
			// This and the next two lines plant old state: a per-frame list, a placement and an
			// iso key. The file's matrices already contain the placement, so anything left over
			// would be applied a second time.
			g.m_frameIsoMatrices.assign(2, Eigen::Matrix4d::Identity() * 2);
			g.m_pars[9] = 3;
			g.m_framePars.setIsoMatrix(1, Eigen::Matrix4d::Identity() * 3);
			LogRecorder rec(0);
			ASSERT_TRUE(g.loadMatrices(path("m.txt"), W, H, format));
			EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamGeometryFilesTestCategory, "Loaded matrices from " + path("m.txt")));
			EXPECT_TRUE(rec.contains(Log::WARNING, kConeBeamGeometryFilesTestCategory, "Per-frame additional motion has been cleared."));
			ASSERT_EQ(g.m_projMatrices.size(), size_t(n));
			EXPECT_TRUE(g.m_frameIsoMatrices.empty());
			// The placement of the source is now part of the loaded matrices. That is why the
			// shared iso matrix is the identity although m_pars[9] was set to 3 and the source was
			// placed elsewhere.
			EXPECT_TRUE(g.isoMatrix().isApprox(Eigen::Matrix4d::Identity(), 1e-15));
			EXPECT_FALSE(g.m_useFrameMotion);
			EXPECT_EQ(g.m_framePars.isoMatrixCount(), 0);
			// The circle parameters of the run.
			EXPECT_NEAR(g.m_pars[0], 1200, 1e-6);
			EXPECT_NEAR(g.m_pars[1], 800, 1e-6);
			EXPECT_NEAR(g.m_pars[15], 200, 1e-6);
			EXPECT_NEAR(g.m_pars[4], 12, 1e-6);
			EXPECT_NEAR(g.m_pars[5], 1.5, 1e-6);
			EXPECT_NEAR(g.m_pars[6], 3, 1e-6);
			EXPECT_NEAR(g.m_pars[7], -2, 1e-6);
			for (int i = 0; i < n; ++i)
			{
				if (format == ConeBeamGeometry::OpenGL)
					EXPECT_TRUE(g.matrix(i, n).isApprox(source.matrix(i, n), 1e-12)) << i;
				else
				{
					// An OpenCV line holds 12 numbers, too few to restore the full 4 × 4 matrix,
					// so both sides are converted again. A projection matrix is defined only up to
					// a factor, so each is divided by its norm first; the sign still has to agree.
					const auto P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, n), W, H);
					const auto Q = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(source.matrix(i, n), W, H);
					EXPECT_TRUE((P / P.norm()).isApprox(Q / Q.norm(), 1e-9)) << i;
				}
			}
		}
	}

	TEST_F(ConeBeamGeometryFiles, ReadersAcceptTheOlderSixDigitForm)
	{
		const int n = 6;
		ConeBeamGeometry source = circularRun();
		// A plain stream prints six significant digits, which limits the agreement below to about
		// 1e-5 instead of 1e-12.
		std::ofstream out(path("old.txt"));
		for (int i = 0; i < n; ++i)
		{
			const Eigen::Matrix4d m = source.matrix(i, n);
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					out << ' ' << m(r, c);
			out << '\n';
		}
		// Closing flushes the buffered lines; without it the load could see a file cut short.
		out.close();
		ConeBeamGeometry g;
		g.m_pars[2] = 400;
		ASSERT_TRUE(g.loadMatrices(path("old.txt"), 400, 300, ConeBeamGeometry::OpenGL));
		EXPECT_TRUE(g.matrix(3, n).isApprox(source.matrix(3, n), 1e-5));
	}

	TEST_F(ConeBeamGeometryFiles, FailedLoadsLeaveTheGeometryAsItWas)
	{
		ConeBeamGeometry source = circularRun();
		ASSERT_TRUE(source.saveMatrices(folder(), 1, 400, 300, "one.txt", ConeBeamGeometry::OpenGL));
		ASSERT_TRUE(source.saveMatrices(folder(), 2, 400, 300, "two.txt", ConeBeamGeometry::OpenGL));
		ASSERT_TRUE(source.saveMatrices(folder(), 4, 400, 300, "four.txt", ConeBeamGeometry::OpenGL));
		// Four complete matrices come before the letter, enough for a valid load on their own. The
		// bad token must still refuse the whole file.
		write("letter.txt", read("four.txt") + " 1 2 x 4\n");

		ConeBeamGeometry g = circularRun();
		// The fields that expectSameState reads get recognisable content here, so a load that
		// clears or overwrites something before it fails is noticed. One setIsoMatrix call on an
		// empty list makes two keys, 1 and 2.
		g.m_frameIsoMatrices.assign(2, Eigen::Matrix4d::Identity() * 2);
		g.m_framePars.setIsoMatrix(1, Eigen::Matrix4d::Identity() * 3);
		g.m_framePars.setMotionTag(2, true);
		g.m_projMatrices = {Eigen::Matrix4d::Identity()};
		const ConeBeamGeometry before = g;

		LogRecorder rec(0);
		// A single matrix is reported with the same message as a file without any.
		EXPECT_FALSE(g.loadMatrices(path("one.txt"), 400, 300, ConeBeamGeometry::OpenGL));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, "Loaded file was empty!"));
		expectSameState(g, before);

		// Two matrices do not determine a circle.
		EXPECT_FALSE(g.loadMatrices(path("two.txt"), 400, 300, ConeBeamGeometry::OpenGL));
		expectSameState(g, before);

		EXPECT_FALSE(g.loadMatrices(path("letter.txt"), 400, 300, ConeBeamGeometry::OpenGL));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, "I/O error occurred: "));
		expectSameState(g, before);

		EXPECT_FALSE(g.loadMatrices(path("letter.txt"), 400, 300, ConeBeamGeometry::IsoMatrices));
		expectSameState(g, before);

		EXPECT_FALSE(g.loadMatrices(path("missing.txt"), 400, 300, ConeBeamGeometry::OpenGL));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, "Could not open " + path("missing.txt")));
		// AllFormats checks only that the file can be found: it fails here and succeeds on
		// four.txt at the end of the test.
		EXPECT_FALSE(g.loadMatrices(path("missing.txt"), 400, 300, ConeBeamGeometry::AllFormats));
		EXPECT_FALSE(g.loadMatrices(path("four.txt"), 0, 300, ConeBeamGeometry::OpenGL));
		expectSameState(g, before);
		// A fresh geometry has no detector width, and without one the pixel size can't be worked
		// out. The error names the parameter the caller has to set.
		ConeBeamGeometry noWidth;
		EXPECT_FALSE(noWidth.loadMatrices(path("four.txt"), 400, 300, ConeBeamGeometry::OpenGL));
		EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, "detSizeX"));
		EXPECT_TRUE(noWidth.m_projMatrices.empty());

		// AllFormats on an existing file reads nothing and succeeds.
		EXPECT_TRUE(g.loadMatrices(path("four.txt"), 400, 300, ConeBeamGeometry::AllFormats));
		expectSameState(g, before);
	}

	TEST_F(ConeBeamGeometryFiles, PartialMatrixAtTheEndIsDropped)
	{
		ConeBeamGeometry source = circularRun();
		ASSERT_TRUE(source.saveMatrices(folder(), 5, 400, 300, "five.txt", ConeBeamGeometry::OpenGL));
		// The file holds 5 × 16 + 5 = 85 numbers: five matrices and a rest of five. A readable but
		// incomplete rest is dropped, whereas a token that is no number refuses the file.
		write("cut.txt", read("five.txt") + " 1 2 3 4 5\n");
		ConeBeamGeometry g;
		g.m_pars[2] = 400;
		ASSERT_TRUE(g.loadMatrices(path("cut.txt"), 400, 300, ConeBeamGeometry::OpenGL));
		EXPECT_EQ(g.m_projMatrices.size(), 5u);
	}

	TEST_F(ConeBeamGeometryFiles, IsoMatricesRoundTrip)
	{
		ConeBeamGeometry g = circularRun();
		const int n = 3;
		g.m_frameIsoMatrices = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
		// One third has no finite decimal form, so this entry survives only if enough digits are
		// written.
		g.m_frameIsoMatrices[1](0, 3) = 1.0 / 3.0;
		g.m_frameIsoMatrices[2](1, 3) = -2.5;
		std::vector<Eigen::Matrix4d> before;
		// Taken before the load, while the placement still sits in the shared matrix. Loading
		// moves it into the per-frame matrices, and the products must stay the same.
		for (int i = 0; i < n; ++i)
			before.push_back(g.matrix(i, n));
		ASSERT_TRUE(g.saveMatrices(folder(), n, 400, 300, "", ConeBeamGeometry::IsoMatrices));

		LogRecorder rec(0);
		ASSERT_TRUE(g.loadMatrices(path("IsoMatrices.txt"), 400, 300, ConeBeamGeometry::IsoMatrices));
		EXPECT_TRUE(rec.contains(Log::WARNING, kConeBeamGeometryFilesTestCategory, "Per-frame additional motion has \"not\" been updated."));
		EXPECT_TRUE(g.isoMatrix().isApprox(Eigen::Matrix4d::Identity(), 1e-15));
		ASSERT_EQ(g.m_frameIsoMatrices.size(), size_t(n));
		// The per-frame matrices now carry the shared one: the frames' matrices are unchanged.
		for (int i = 0; i < n; ++i)
			EXPECT_TRUE(g.matrix(i, n).isApprox(before[size_t(i)], 1e-12)) << i;

		write("empty.txt", "");
		// An empty iso-matrix file is valid and means that there are no per-frame matrices. The
		// projection formats treat a file without matrices as an error.
		ASSERT_TRUE(g.loadMatrices(path("empty.txt"), 400, 300, ConeBeamGeometry::IsoMatrices));
		EXPECT_TRUE(g.m_frameIsoMatrices.empty());
	}

	TEST_F(ConeBeamGeometryFiles, IniTrackerFile)
	{
		const std::string fixture = std::string(OSTRELAN_TEST_DATA_DIR) + "/Legacy/tracker.dat";
		const int W = 100, H = 80;
		ConeBeamGeometry g;
		// One stored matrix is put in beforehand, so the size of 2 below shows that the list was
		// replaced and not extended.
		g.m_projMatrices = {Eigen::Matrix4d::Identity()};
		g.m_modelViewMatrices = {Eigen::Matrix4d::Identity()};
		LogRecorder rec(0);
		ASSERT_TRUE(g.loadMatrices(fixture, W, H, ConeBeamGeometry::IniFormat));
		EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamGeometryFilesTestCategory, "Loading ini geometry format."));
		ASSERT_EQ(g.m_projMatrices.size(), 2u);
		EXPECT_EQ(g.m_modelViewMatrices.size(), 2u);
		// The detector size is the image size times the pixel size: 100 × 0.5 = 50 and 80 × 0.5 =
		// 40.
		EXPECT_EQ(g.m_pars[2], 50.0);
		EXPECT_EQ(g.m_pars[3], 40.0);

		// X = A · B⁻¹ with A a quarter turn about z and a shift (10, 20, 30), B a shift of 5 along z.
		Eigen::Matrix4d X = Eigen::Matrix4d::Identity();
		X.block<3, 3>(0, 0) << 0, -1, 0, 1, 0, 0, 0, 0, 1;
		// B⁻¹ shifts by -5 along z, and the turn about z leaves that direction alone, so the z
		// shift is 30 - 5 = 25.
		X.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 25);
		// Takes a point given relative to the detector centre into world coordinates, so the
		// checks below can use plain detector positions. The corners are half the detector size
		// away, at ±25 and ±20.
		auto world = [&](double x, double y, double z) { return Eigen::Vector3d((X * Eigen::Vector4d(x, y, z, 1)).head<3>()); };
		const Eigen::Matrix4d P = g.matrix(1, 2);
		// The detector centre is the image centre; its corners are the image corners (y up).
		EXPECT_TRUE(ndc(P, world(0, 0, 0)).head<2>().isZero(1e-9));
		EXPECT_TRUE(ndc(P, world(-25, 20, 0)).head<2>().isApprox(Eigen::Vector2d(-1, 1), 1e-9));
		EXPECT_TRUE(ndc(P, world(25, -20, 0)).head<2>().isApprox(Eigen::Vector2d(1, -1), 1e-9));
		// The focal point is the source; the rotation centre lies half-way to it.
		EXPECT_NEAR((P * world(3, -2, 600).homogeneous()).w(), 0.0, 1e-9);
		// Half of the focal point (3, -2, 600) is (1.5, -1, 300). The quarter turn makes it (1,
		// 1.5, 300) and the shift (11, 21.5, 325).
		EXPECT_TRUE(g.m_isoMatRotCtr.isApprox(world(1.5, -1, 300), 1e-12));
	}

	TEST_F(ConeBeamGeometryFiles, IniTrackerFileErrorsChangeNothing)
	{
		const std::string good = [] {
			std::ifstream in(std::string(OSTRELAN_TEST_DATA_DIR) + "/Legacy/tracker.dat");
			std::stringstream s;
			s << in.rdbuf();
			return s.str();
		}();
		// Returns a copy of the good file with one line exchanged, so a case differs from a
		// loadable file in a single respect. The key must occur in the file: otherwise the
		// position is npos and replace throws. The line break itself is kept.
		auto replaceLine = [&](const std::string& key, const std::string& line)
		{
			std::string text = good;
			const size_t at = text.find(key + "=");
			text.replace(at, text.find('\n', at) - at, line);
			return text;
		};
		struct Case
		{
			std::string name, text, message;
		};
		// Holds 15 numbers, an identity matrix without its last 1. The cases complete it in
		// different ways, and substr(22) cuts off the key and its equals sign to leave only the
		// numbers.
		const std::string a16 = "CArmTrackerToCamTrafo=1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0";
		// In single.dat one tab stands where two separate the other numbers, so "0", tab, "1" is
		// read as one field and is not a number. In singular.dat a 0 completes the matrix and
		// leaves its last row zero. In upper.DAT the content is good and only the extension's
		// upper case is refused.
		const Case cases[] = {
			{"missing.dat", replaceLine("FocalPoint", "Focal=1, 2, 3"), "\"FocalPoint\" is missing"},
			{"letters.dat", replaceLine("SensorPixelSize", "SensorPixelSize=0.5mm"), "is not a number"},
			{"fifteen.dat", replaceLine("CArmTrackerToCamTrafo", a16), "holds 15 numbers instead of 16"},
			{"single.dat", replaceLine("CArmTrackerToCamTrafo", a16 + "\t1\t\t1"), "is not a number"},
			{"focal.dat", replaceLine("FocalPoint", "FocalPoint=1, 2"), "holds 2 numbers instead of 3"},
			{"pixel.dat", replaceLine("SensorPixelSize", "SensorPixelSize=0"), "pixel size 0"},
			{"singular.dat", replaceLine("CArmTrackerToImageTrafo", "CArmTrackerToImageTrafo=" + a16.substr(22) + "\t\t0"),
			 "is singular"},
			{"upper.DAT", good, "Incompatible file name for the ini geometry format: "},
		};
		for (const Case& c : cases)
		{
			write(c.name, c.text);
			ConeBeamGeometry g = circularRun();
			g.m_projMatrices = {Eigen::Matrix4d::Identity()};
			// Copied after the stored matrix was added, so the comparison also covers
			// m_projMatrices.
			const ConeBeamGeometry before = g;
			LogRecorder rec(0);
			EXPECT_FALSE(g.loadMatrices(path(c.name), 100, 80, ConeBeamGeometry::IniFormat)) << c.name;
			EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, c.message)) << c.name;
			expectSameState(g, before);
		}
		ConeBeamGeometry g;
		EXPECT_FALSE(g.loadMatrices(path("absent.dat"), 100, 80, ConeBeamGeometry::IniFormat));
	}

	// Save → load → save reproduces the file byte for byte, and the loaded geometry answers with the file's
	// own numbers; a later change of the placement is not hidden by them.
	TEST_F(ConeBeamGeometryFiles, OpenGLFilesReadBackBitIdentically)
	{
		const int n = 24, W = 400, H = 300;
		ConeBeamGeometry source = circularRun();
		source.m_pars[16] = 0;
		source.m_angles = {3.25, 17.0, 33.5};
		ASSERT_TRUE(source.saveMatrices(folder(), n, W, H, "first.txt", ConeBeamGeometry::OpenGL));

		ConeBeamGeometry g;
		g.m_pars[2] = 400;
		ASSERT_TRUE(g.loadMatrices(path("first.txt"), W, H, ConeBeamGeometry::OpenGL));
		const auto lines = readLines("first.txt");
		for (int i = 0; i < n; ++i)
		{
			// Compared for exact equality, unlike the 1e-12 of the earlier round trip: a product
			// rounded anew could differ in its last digit, and second.txt would then no longer
			// match first.txt.
			const Eigen::Matrix4d m = g.matrix(i, n);
			for (int k = 0; k < 16; ++k)
				EXPECT_EQ(m(k / 4, k % 4), lines[size_t(i)][size_t(k)]) << i << " " << k;
		}
		ASSERT_TRUE(g.saveMatrices(folder(), n, W, H, "second.txt", ConeBeamGeometry::OpenGL));
		EXPECT_EQ(read("second.txt"), read("first.txt"));
		// Copies and moves keep the exact numbers.
		ConeBeamGeometry copy = g;
		// Saving from the moved object tests both steps at once, since its numbers went through
		// the copy and then the move. The copy is not used afterwards.
		ConeBeamGeometry moved = std::move(copy);
		ASSERT_TRUE(moved.saveMatrices(folder(), n, W, H, "third.txt", ConeBeamGeometry::OpenGL));
		EXPECT_EQ(read("third.txt"), read("first.txt"));

		// Moving the volume afterwards moves the projection.
		Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
		shift(0, 3) = 10.0;
		// With this shift the volume's origin sits where the point (10, 0, 0) was, so the source's
		// projection of that point gives the expected position. Returning the file's numbers
		// unchanged here would ignore the new placement.
		g.setIsoMatrix(shift);
		const Eigen::Vector3d origin = ndc(g.matrix(5, n), Eigen::Vector3d::Zero());
		const Eigen::Vector3d expected = ndc(source.matrix(5, n), Eigen::Vector3d(10, 0, 0));
		EXPECT_TRUE(origin.head<2>().isApprox(expected.head<2>(), 1e-9)) << origin.transpose() << " / " << expected.transpose();
	}

	// A file with a non-finite number or a singular matrix describes no geometry: it is refused as a whole.
	TEST_F(ConeBeamGeometryFiles, NonFiniteAndSingularMatricesAreRefused)
	{
		const int n = 4, W = 400, H = 300;
		const ConeBeamGeometry source = circularRun();
		// Writes an n-matrix file with at most one defect in the given frame. The token replaces
		// the number at position entry, counted row by row; zeroRow clears the first three numbers
		// of the second row, which leaves the left 3 × 3 block without full rank. With -1 for
		// frame and entry the file stays intact.
		auto fileOf = [&](ConeBeamGeometry::MatrixSerializationFormat format, int frame, int entry, const std::string& token,
						  bool zeroRow)
		{
			std::ostringstream out;
			// With 17 significant digits a double reads back unchanged, so the planted defect is
			// the only difference from a good file.
			out.precision(17);
			for (int i = 0; i < n; ++i)
			{
				Eigen::Matrix4d m = format == ConeBeamGeometry::IsoMatrices ? Eigen::Matrix4d(source.isoMatrix()) : source.matrix(i, n);
				const int rows = format == ConeBeamGeometry::OpenCV ? 3 : 4;
				ProjectiveGeometry::Matrix3x4d cv = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(m, W, H);
				for (int r = 0; r < rows; ++r)
					for (int c = 0; c < 4; ++c)
					{
						const double v = format == ConeBeamGeometry::OpenCV ? cv(r, c) : m(r, c);
						if (i == frame && r * 4 + c == entry)
							out << ' ' << token;
						else if (i == frame && zeroRow && r == 1 && c < 3)
							out << " 0";
						else
							out << ' ' << v;
					}
				out << '\n';
			}
			return out.str();
		};
		struct Case
		{
			ConeBeamGeometry::MatrixSerializationFormat format;
			int frame, entry;
			std::string token;
			bool zeroRow;
			std::string message;
		};
		// Position 5 is row 1, column 1; 15 and 11 are the last numbers of a 4 × 4 and a 3 × 4
		// matrix, so the check has to reach the end. The messages count matrices from 0, as frame
		// does.
		const Case cases[] = {
			{ConeBeamGeometry::OpenGL, 2, 5, "nan", false, "matrix 2 holds the non-finite number"},
			{ConeBeamGeometry::OpenGL, 0, 15, "inf", false, "matrix 0 holds the non-finite number"},
			{ConeBeamGeometry::OpenGL, 1, -1, "", true, "matrix 1 is singular"},
			{ConeBeamGeometry::OpenCV, 3, 11, "-inf", false, "matrix 3 holds the non-finite number"},
			{ConeBeamGeometry::OpenCV, 2, -1, "", true, "matrix 2 is no projection"},
			{ConeBeamGeometry::IsoMatrices, 1, 0, "nan", false, "matrix 1 holds the non-finite number"},
			{ConeBeamGeometry::IsoMatrices, 3, -1, "", true, "matrix 3 is singular"},
		};
		for (const Case& c : cases)
		{
			write("bad.txt", fileOf(c.format, c.frame, c.entry, c.token, c.zeroRow));
			ConeBeamGeometry g = circularRun();
			g.m_frameIsoMatrices.assign(2, Eigen::Matrix4d::Identity() * 2);
			g.m_framePars.setIsoMatrix(1, Eigen::Matrix4d::Identity() * 3);
			g.m_projMatrices = {Eigen::Matrix4d::Identity()};
			const ConeBeamGeometry before = g;
			LogRecorder rec(0);
			EXPECT_FALSE(g.loadMatrices(path("bad.txt"), W, H, c.format)) << c.message;
			EXPECT_TRUE(rec.contains(Log::ERROR, kConeBeamGeometryFilesTestCategory, c.message)) << c.message;
			expectSameState(g, before);
			// The helper doesn't ask for the shared iso matrix, which a successful load would have
			// reset to the identity, so it is compared separately.
			EXPECT_EQ(g.isoMatrix(), before.isoMatrix());
		}
		// The unchanged file loads.
		write("good.txt", fileOf(ConeBeamGeometry::OpenGL, -1, -1, "", false));
		ConeBeamGeometry g;
		// The loader needs the detector width even for a good file; without this line the load
		// would fail for a reason that has nothing to do with the file's content.
		g.m_pars[2] = 400;
		EXPECT_TRUE(g.loadMatrices(path("good.txt"), W, H, ConeBeamGeometry::OpenGL));
	}
}
