// The marker phantom of the calibration (helix descriptions and phantom files) and the points file.

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/data/ConeBeamMetadata.h"

#include "tests/ct/calibration/ConeBeamCalibrationTestAccess.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"
#include "tests/common/FileText.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace PhantomFilesTest
{
	using Phantom = ConeBeamCalibration::Phantom;
	using PointInfo = ConeBeamCalibration::PointInfo;
	using PointLists = std::vector<std::vector<PointInfo>>;
	using ProjectionFileTest::ScratchFolder;

	namespace
	{

		using Ostrelan::TestSupport::readFile;

		// Matches the whole text, not a part of it, and accepts only records at error level under
		// "CT.Calibration". Tests that look for an information message use log.contains instead.
		bool logged(const LogRecorder& log, const std::string& text)
		{
			for (const Log::Record& r : log.records())
				if (r.level == Log::ERROR && r.category == "CT.Calibration" && r.text == text)
					return true;
			return false;
		}

		/// The helix written down directly: marker i at angle i·Δα on the circle, heights from +(n − 1)h/2
		/// down; the second helix opposite and half a step lower; all turned about z by the angle that takes
		/// the last marker (of the height-ordered list) to −y.
		std::vector<Eigen::Vector3d> referenceHelix(int n, double h, double deltaAngle, double diameter, bool doubleHelix)
		{
			std::vector<Eigen::Vector3d> first, second, all;
			const double r = diameter / 2.0;
			for (int i = 0; i < n; ++i)
			{
				const double a = i * deltaAngle * std::numbers::pi / 180.0;
				// The heights are centred on zero: with n = 10 and h = 5 they run from 22.5 down
				// to -22.5. The second helix lies h/2 lower and is not centred again, so a double
				// helix with n = 3 ends at -7.5.
				const double z = (n - 1) * h / 2.0 - i * h;
				first.emplace_back(r * std::cos(a), r * std::sin(a), z);
				second.emplace_back(r * std::cos(a + std::numbers::pi), r * std::sin(a + std::numbers::pi), z - h / 2.0);
			}
			for (int i = 0; i < n; ++i)
			{
				// Taking the two helices in turn keeps the list ordered by falling height, since
				// each twin lies half a step below its partner. That order decides which marker is
				// the last one, and so the turn below.
				all.push_back(first[i]);
				if (doubleHelix)
					all.push_back(second[i]);
			}
			const Eigen::Vector3d& last = all.back();
			// Worked out before the loop because last refers into the list that the loop
			// overwrites. For the default helix the last marker is at 9 · 12.5 = 112.5 degrees, so
			// the turn is -90 - 112.5 = -202.5 degrees, and the first marker goes from 0 to 157.5
			// degrees.
			const double turn = -std::numbers::pi / 2.0 - std::atan2(last.y(), last.x());
			for (Eigen::Vector3d& p : all)
				p = Eigen::Vector3d(std::cos(turn) * p.x() - std::sin(turn) * p.y(),
									std::sin(turn) * p.x() + std::cos(turn) * p.y(), p.z());
			return all;
		}

		class PhantomFiles : public ::testing::Test
		{
		protected:
			// Must stay declared before m_calibration, which is built from its raw pointer.
			// Members are destroyed in reverse order, so the set also outlives the calibration
			// that was given it.
			std::unique_ptr<SharedImageSet> m_set = TestSets::makeProjections(2, 16, 12);
			ConeBeamCalibration m_calibration{m_set.get()};
			ScratchFolder m_folder{"calibration-phantom"};
		};
	}

	TEST_F(PhantomFiles, HelixMarkersFollowTheHelixFormula)
	{
		struct Case
		{
			const char* what;
			int n;
			double h, deltaAngle, diameter;
			bool doubleHelix;
		};
		// The cases reach the turn from different sides. With one marker or no angle step the last
		// marker starts on +x and turns by -90 degrees. In the last case it is the twin at 160 +
		// 180 = 340 degrees, which atan2 gives as -20, so the turn is -70.
		for (const Case& k : {Case{"default helix", 10, 5.0, 12.5, 120.0, false},
							  Case{"double helix", 3, 5.0, 12.5, 120.0, true},
							  Case{"one marker", 1, 5.0, 12.5, 120.0, false},
							  Case{"no angle step: last marker generated on +x", 4, 2.0, 0.0, 50.0, false},
							  Case{"double helix, larger steps", 5, 7.5, 40.0, 80.0, true}})
		{
			Phantom d;
			d.numSpheres = k.n;
			d.deltaHeight = k.h;
			d.deltaAngle = k.deltaAngle;
			d.diameter = k.diameter;
			d.doubleHelix = k.doubleHelix;
			ASSERT_TRUE(m_calibration.setPhantom(d)) << k.what;
			const auto markers = m_calibration.phantomPoints();
			const auto expected = referenceHelix(k.n, k.h, k.deltaAngle, k.diameter, k.doubleHelix);
			ASSERT_EQ(markers.size(), expected.size()) << k.what;
			// After a successful call the description holds the number of markers made, not the
			// number asked for: the double helix with 3 reports 6.
			EXPECT_EQ(m_calibration.phantom().numSpheres, int(expected.size())) << k.what;
			EXPECT_FALSE(m_calibration.phantom().fromFile) << k.what;
			for (size_t i = 0; i < markers.size(); ++i)
				EXPECT_LT((markers[i] - expected[i]).norm(), 1e-9) << k.what << " marker " << i;
			// The last marker on −y.
			EXPECT_NEAR(markers.back().x(), 0.0, 1e-9) << k.what;
			EXPECT_NEAR(markers.back().y(), -k.diameter / 2.0, 1e-9) << k.what;
		}

		// The figures of the default helix and of the small double helix.
		ASSERT_TRUE(m_calibration.setPhantom(Phantom()));
		auto markers = m_calibration.phantomPoints();
		// The first marker is at 157.5 degrees on radius 60: 60 · cos gives -55.4328 and 60 · sin
		// gives 22.961. These figures are rounded, hence the wider tolerance than for the last
		// marker, whose position is exact.
		EXPECT_LT((markers.front() - Eigen::Vector3d(-55.4328, 22.961, 22.5)).norm(), 1e-4);
		EXPECT_LT((markers.back() - Eigen::Vector3d(0.0, -60.0, -22.5)).norm(), 1e-9);
		Phantom twin;
		twin.numSpheres = 3;
		twin.doubleHelix = true;
		ASSERT_TRUE(m_calibration.setPhantom(twin));
		markers = m_calibration.phantomPoints();
		ASSERT_EQ(markers.size(), 6u);
		// Only the count and the twin flag were set, so these heights also pin the default step of
		// 5: the first helix has 5, 0, -5 and its twins 2.5, -2.5, -7.5.
		const double heights[] = {5.0, 2.5, 0.0, -2.5, -5.0, -7.5};
		for (int i = 0; i < 6; ++i)
			EXPECT_DOUBLE_EQ(markers[i].z(), heights[i]) << i;
		EXPECT_EQ(m_calibration.phantom().numSpheres, 6);
		Phantom one;
		one.numSpheres = 1;
		ASSERT_TRUE(m_calibration.setPhantom(one));
		EXPECT_LT((m_calibration.phantomPoints().front() - Eigen::Vector3d(0.0, -60.0, 0.0)).norm(), 1e-9);
	}

	TEST_F(PhantomFiles, InvalidDescriptionChangesNothing)
	{
		// Four markers instead of the default ten, so that falling back to the default phantom
		// would not pass for leaving things unchanged.
		Phantom d;
		d.numSpheres = 4;
		ASSERT_TRUE(m_calibration.setPhantom(d));
		const auto markers = m_calibration.phantomPoints();
		const Phantom before = m_calibration.phantom();
		Phantom noMarkers, noDiameter, nanDiameter, tooMany, tooManyTwins;
		noMarkers.numSpheres = 0;
		noDiameter.diameter = 0.0;
		// NaN compares false with everything, so a plain test for a diameter of zero or less would
		// let it through. It needs a case of its own.
		nanDiameter.diameter = std::nan("");
		// More markers than a phantom file can hold.
		tooMany.numSpheres = 10000;
		// The limit counts the markers after doubling: 2 · 5000 = 10000 is one too many, although
		// 5000 alone would be allowed. The expected message therefore names 10000 as well.
		tooManyTwins.numSpheres = 5000;
		tooManyTwins.doubleHelix = true;
		Phantom negative, million, nanHeight, infiniteAngle, infiniteDiameter;
		negative.numSpheres = -3;
		million.numSpheres = 1000000;
		nanHeight.deltaHeight = std::nan("");
		infiniteAngle.deltaAngle = std::numeric_limits<double>::infinity();
		infiniteDiameter.diameter = std::numeric_limits<double>::infinity();
		struct Case
		{
			const char* what;
			Phantom phantom;
			const char* reason; // a part of the message that names the cause
		};
		const Case cases[] = {
			{"no markers", noMarkers, "at least one marker (0 given)"},
			{"negative count", negative, "at least one marker (-3 given)"},
			{"a million markers", million, "1000000 markers"},
			{"too many", tooMany, "10000 markers"},
			{"too many twins", tooManyTwins, "10000 markers"},
			{"no diameter", noDiameter, "diameter"},
			{"NaN diameter", nanDiameter, "diameter"},
			{"infinite diameter", infiniteDiameter, "diameter"},
			{"NaN height step", nanHeight, "steps must be finite"},
			{"infinite angle step", infiniteAngle, "steps must be finite"},
		};
		for (const Case& c : cases)
		{
			// A new recorder for each case, so that a message from an earlier case cannot pass for
			// this one's.
			LogRecorder log;
			EXPECT_FALSE(m_calibration.setPhantom(c.phantom)) << c.what;
			EXPECT_EQ(m_calibration.phantomPoints(), markers) << c.what;
			EXPECT_EQ(m_calibration.phantom(), before) << c.what;
			// Searches for a part of the text, unlike logged(), because the table holds just the
			// words that name the cause.
			bool said = false;
			for (const Log::Record& r : log.records())
				said = said || (r.level == Log::ERROR && r.category == "CT.Calibration" && r.text.find(c.reason) != std::string::npos);
			EXPECT_TRUE(said) << c.what;
		}
		// The largest double helix that fits: 2 · 4999 = 9998, while one more marker per helix
		// would give 10000.
		Phantom most;
		most.numSpheres = 4999;
		most.doubleHelix = true;
		ASSERT_TRUE(m_calibration.setPhantom(most));
		EXPECT_EQ(m_calibration.phantom().numSpheres, 9998);
	}

	TEST_F(PhantomFiles, SavedPhantomHasItsTextFormAndReadsBackAsItIs)
	{
		const std::string file = m_folder / "phantom.txt";
		m_calibration.setPhantomPoints({Eigen::Vector3d(1.5, -2.0, 120.5), Eigen::Vector3d(1234567.0, 1.5e-7, 0.0)}, false);
		ASSERT_TRUE(m_calibration.savePhantom(file));
		// The first line is the count, then comes one line per marker with two spaces before z.
		// Numbers carry six significant digits, so 1234567 becomes 1.23457e+06. This compares the
		// exact text, so any change of spacing or precision shows here.
		EXPECT_EQ(readFile(file), "2\n1.5 -2  120.5\n1.23457e+06 1.5e-07  0\n");

		// Read back: six digits, not turned or centred, the count from the file.
		const std::vector<Eigen::Vector3d> points = {Eigen::Vector3d(10.123456789, 3.0, -4.25), Eigen::Vector3d(7.0, 8.0, 9.0),
													 Eigen::Vector3d(-1.0, 0.5, 2.0)};
		m_calibration.setPhantomPoints(points, false);
		ASSERT_TRUE(m_calibration.savePhantom(file));
		// Empties the markers first, so that the ones found afterwards can only come from the
		// file.
		m_calibration.setPhantomPoints({}, false);
		ASSERT_TRUE(m_calibration.setPhantom(file));
		const auto read = m_calibration.phantomPoints();
		ASSERT_EQ(read.size(), 3u);
		// The saved text is 10.1235, and reading it gives the same double as this literal, so an
		// exact comparison works. The other two points have few enough digits to survive
		// unchanged.
		EXPECT_EQ(read[0], Eigen::Vector3d(10.1235, 3.0, -4.25));
		EXPECT_EQ(read[1], points[1]);
		EXPECT_EQ(read[2], points[2]);
		// Loading replaces the description too: it is marked as coming from a file, its count is
		// the file's, and the path is kept.
		EXPECT_TRUE(m_calibration.phantom().fromFile);
		EXPECT_EQ(m_calibration.phantom().numSpheres, 3);
		EXPECT_EQ(CalibrationAccess::phantomFile(m_calibration), file);
	}

	TEST_F(PhantomFiles, BrokenPhantomFilesAreRefusedWithTheirMessage)
	{
		ASSERT_TRUE(m_calibration.setPhantom(Phantom()));
		const auto markers = m_calibration.phantomPoints();
		const Phantom before = m_calibration.phantom();
		struct Case
		{
			const char* name;
			const char* content; // null: no file
			const char* message;
		};
		// The message tells which stage failed: opening, the count, or the points. A count must
		// lie between 1 and 9999. In "no-line-break.txt" all three numbers are present, yet it is
		// refused because the last line does not end in a line break; in "short.txt" the second
		// point lacks its z.
		for (const Case& k : {Case{"missing.txt", nullptr, "Could not open file:"},
							  Case{"zero.txt", "0\n", "Could not load number of points from file:"},
							  Case{"many.txt", "10000\n1 2  3\n", "Could not load number of points from file:"},
							  Case{"negative.txt", "-3\n", "Could not load number of points from file:"},
							  Case{"words.txt", "three\n", "Could not load number of points from file:"},
							  Case{"empty.txt", "", "Could not load number of points from file:"},
							  Case{"no-line-break.txt", "1\n1 2  3", "Could not load points for phantom from file:"},
							  Case{"short.txt", "2\n1 2  3\n4 5\n", "Could not load points for phantom from file:"},
							  Case{"bad-number.txt", "1\n1 x  3\n", "Could not load points for phantom from file:"}})
		{
			const std::string path = m_folder / k.name;
			if (k.content)
				ProjectionFileTest::writeFile(path, k.content);
			LogRecorder log;
			EXPECT_FALSE(m_calibration.setPhantom(path)) << k.name;
			// The path follows the colon directly, with no space between, and the comparison is
			// exact.
			EXPECT_TRUE(logged(log, k.message + path)) << k.name;
			EXPECT_EQ(m_calibration.phantomPoints(), markers) << k.name;
			EXPECT_EQ(m_calibration.phantom(), before) << k.name;
		}
		// The largest count is accepted.
		std::string large = "9999\n";
		// The file really holds as many lines as it announces, since a shorter one would be
		// refused for its points and say nothing about the limit.
		for (int i = 0; i < 9999; ++i)
			large += "1 2  3\n";
		ProjectionFileTest::writeFile(m_folder / "large.txt", large);
		EXPECT_TRUE(m_calibration.setPhantom(m_folder / "large.txt"));
		EXPECT_EQ(m_calibration.phantom().numSpheres, 9999);
	}

	TEST_F(PhantomFiles, PointsFileRoundTripsInTrackOrder)
	{
		// The track ids stand out of order (2, 0, 1) to show the sorting. An empty list in the
		// middle must keep its place, and the id -1 must survive.
		const PointLists lists = {
			{PointInfo{Eigen::Vector2d(10.123456789, 20.5), 3.25, 2}, PointInfo{Eigen::Vector2d(1.0, 2.0), 4.0, 0},
			 PointInfo{Eigen::Vector2d(1e-7, 1234567.0), 5.0, 1}},
			{},
			{PointInfo{Eigen::Vector2d(-3.0, 0.0), 1.0, -1}}};
		m_calibration.setImagePoints(lists);
		const std::string file = m_folder / "points.txt";
		ASSERT_TRUE(m_calibration.saveImagePoints(file));
		// The file gives the number of lists, then for each list its number of points and one line
		// per point: x, y, the value, the track id. The lone 0 is the empty middle list.
		EXPECT_EQ(readFile(file), "3\n3\n1 2 4 0\n1e-07 1.23457e+06 5 1\n10.1235 20.5 3.25 2\n0\n1\n-3 0 1 -1\n");
		// Saving sorted the object's own lists too.
		PointLists own;
		m_calibration.imagePoints(own);
		EXPECT_EQ(own[0][0].trackId, 0);
		EXPECT_EQ(own[0][2].trackId, 2);

		m_calibration.clearImagePoints();
		ASSERT_TRUE(m_calibration.loadImagePoints(file));
		PointLists read;
		m_calibration.imagePoints(read);
		ASSERT_EQ(read.size(), 3u);
		ASSERT_EQ(read[0].size(), 3u);
		EXPECT_TRUE(read[1].empty());
		EXPECT_EQ(read[0][0], (PointInfo{Eigen::Vector2d(1.0, 2.0), 4.0, 0}));
		EXPECT_EQ(read[0][1], (PointInfo{Eigen::Vector2d(1e-7, 1.23457e6), 5.0, 1}));
		EXPECT_EQ(read[0][2], (PointInfo{Eigen::Vector2d(10.1235, 20.5), 3.25, 2}));
		EXPECT_EQ(read[2][0], lists[2][0]);

		// Any whitespace separates the numbers; the lists are sorted when read.
		ProjectionFileTest::writeFile(file, "1 2\t5 6 1.5 3\n1 2 2.5 1");
		// One list of two points, ids 3 and 1, which come back as 1 and 3. Here the missing line
		// break at the end does no harm, unlike in a phantom file.
		ASSERT_TRUE(m_calibration.loadImagePoints(file));
		// The variable still holds the three lists read before, so the comparison also shows that
		// imagePoints replaces its argument's contents instead of appending.
		m_calibration.imagePoints(read);
		EXPECT_EQ(read, (PointLists{{PointInfo{Eigen::Vector2d(1.0, 2.0), 2.5, 1}, PointInfo{Eigen::Vector2d(5.0, 6.0), 1.5, 3}}}));

		ProjectionFileTest::writeFile(file, "0\n");
		// Zero lists is a valid points file and leaves no lists, whereas a phantom file with a
		// count of zero is refused.
		ASSERT_TRUE(m_calibration.loadImagePoints(file));
		m_calibration.imagePoints(read);
		EXPECT_TRUE(read.empty());
	}

	TEST_F(PhantomFiles, RefusedPointsFilesLeaveTheListsAsTheyWere)
	{
		// Lists as a user may have edited them by hand: a refused file must not take them away.
		const PointLists edited = {{PointInfo{Eigen::Vector2d(4.0, 5.0), 3.0, 0}}, {}, {PointInfo{Eigen::Vector2d(7.0, 8.0), 2.5, 1}}};
		struct Case
		{
			const char* what;
			const char* content; // null: no file at all
		};
		// Each content breaks at a different depth: the number of lists, a list's count, or a
		// point's numbers. The id 1.5 must not be taken as 1. The count 2000000000 still fits a
		// 32-bit int, so the refusal cannot rest on the number being unreadable.
		const Case cases[] = {
			{"missing", nullptr},
			{"empty", ""},
			{"text", "x\n"},
			{"negative count", "-1\n"},
			{"truncated list", "2\n1\n1 2 3 0\n"},
			{"truncated point", "1\n2\n1 2 3 0\n1 2 3\n"},
			{"negative points", "1\n-2\n"},
			{"text id", "1\n1\n1 2 3 x\n"},
			{"fractional id", "1\n1\n1 2 3 1.5\n"},
			{"NaN coordinate", "1\n1\nnan 2 3 0\n"},
			{"huge count", "2000000000\n0\n"},
			{"huge list", "1\n2000000000\n1 2 3 0\n"},
		};
		for (const Case& c : cases)
		{
			// Every case has its own file name, so the "missing" case cannot find a file written
			// for another one.
			const std::string file = m_folder / (std::string("broken-") + c.what + ".txt");
			if (c.content)
				ProjectionFileTest::writeFile(file, c.content);
			// Set again for each case, so that a load that did damage the lists would not spoil
			// the cases after it.
			m_calibration.setImagePoints(edited);
			LogRecorder log;
			EXPECT_FALSE(m_calibration.loadImagePoints(file)) << c.what;
			EXPECT_TRUE(logged(log, "Could not read from file:" + file)) << c.what;
			PointLists lists;
			m_calibration.imagePoints(lists);
			EXPECT_EQ(lists, edited) << c.what;
		}
	}

	// A phantom or points path that is no file (a pipe would block the opening until a writer comes, a device
	// be read without end) is refused unopened with the reason, and what was held stays.
	TEST_F(PhantomFiles, PathsThatAreNotFilesAreRefusedUnopened)
	{
		const std::string fifo = m_folder / "pipe.txt";
		// Nothing ever writes to this pipe, so an ordinary open for reading would hang the test
		// instead of failing it.
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		ASSERT_TRUE(m_calibration.setPhantom(Phantom()));
		const auto markers = m_calibration.phantomPoints();
		const PointLists edited = {{PointInfo{Eigen::Vector2d(4.0, 5.0), 3.0, 0}}};
		m_calibration.setImagePoints(edited);
		for (const std::string& path : {fifo, std::string("/dev/zero")})
		{
			SCOPED_TRACE(path);
			LogRecorder log;
			EXPECT_FALSE(m_calibration.setPhantom(path));
			EXPECT_FALSE(m_calibration.loadImagePoints(path));
			EXPECT_TRUE(logged(log, "The file " + path + " is not read: it is not a regular file (a device, a pipe or a socket)"));
			EXPECT_EQ(m_calibration.phantomPoints(), markers);
			PointLists lists;
			m_calibration.imagePoints(lists);
			EXPECT_EQ(lists, edited);
		}
	}

	TEST_F(PhantomFiles, SavingCreatesTheOutputFolder)
	{
		// Neither "results" nor "run" has been made by this test, so saving has to create both
		// levels.
		m_calibration.setOutputFolder(m_folder / "results/run");
		LogRecorder log;
		// The file lies elsewhere; the output folder is made all the same.
		ASSERT_TRUE(m_calibration.saveImagePoints(m_folder / "points.txt"));
		EXPECT_TRUE(std::filesystem::is_directory(m_folder / "results/run"));
		EXPECT_TRUE(log.contains(Log::INFO, "CT.Calibration", "Creating directory " + (m_folder / "results/run")));
		EXPECT_TRUE(log.contains(Log::INFO, "CT.Calibration", "Saving points to filename" + (m_folder / "points.txt")));

		// A folder that cannot be made is reported; the file is still written where it can be.
		ProjectionFileTest::writeFile(m_folder / "blocker", "x");
		// "blocker" is a regular file, so no folder can be created below it.
		m_calibration.setOutputFolder(m_folder / "blocker/sub");
		log.clear();
		EXPECT_TRUE(m_calibration.savePhantom(m_folder / "phantom.txt"));
		EXPECT_TRUE(logged(log, "Error creating directory for saving phantom"));
		log.clear();
		EXPECT_TRUE(m_calibration.saveImagePoints(m_folder / "points.txt"));
		EXPECT_TRUE(logged(log, "Error creating directory for calibration results"));
		// A file that cannot be opened (its folder is a file) is refused, saying why.
		log.clear();
		// Here the target itself lies below the regular file, so the save fails. In the two saves
		// above only the output folder could not be made, which is logged as an error while the
		// call still returns true.
		EXPECT_FALSE(m_calibration.savePhantom(m_folder / "blocker/phantom.txt"));
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.Calibration",
			"Cannot write the phantom to \"" + (m_folder / "blocker/phantom.txt") + "\": cannot create a file beside it: Not a directory"));
		log.clear();
		EXPECT_FALSE(m_calibration.saveImagePoints(m_folder / "blocker/points.txt"));
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.Calibration",
			"Cannot write the image points to \"" + (m_folder / "blocker/points.txt") + "\": cannot create a file beside it: Not a directory"));
	}

	TEST_F(PhantomFiles, CentringMovesTheMeanToTheOrigin)
	{
		ASSERT_TRUE(m_calibration.setPhantom(Phantom()));
		m_calibration.setPhantomPoints({Eigen::Vector3d(0.0, 0.0, 0.0), Eigen::Vector3d(2.0, 4.0, 6.0)}, true);
		EXPECT_EQ(m_calibration.phantomPoints(),
				  (std::vector<Eigen::Vector3d>{Eigen::Vector3d(-1.0, -2.0, -3.0), Eigen::Vector3d(1.0, 2.0, 3.0)}));
		// The mean (1, 2, 3) was taken off both points. Setting points directly leaves the
		// description alone: it still says 10 markers although two are held.
		EXPECT_EQ(m_calibration.phantom().numSpheres, 10);
		// Centring an empty list has no mean to take off, and the result is simply empty.
		m_calibration.setPhantomPoints({}, true);
		EXPECT_TRUE(m_calibration.phantomPoints().empty());
	}
}
