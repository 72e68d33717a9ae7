// The calibration's trajectory statistics and its result folder.

#include "ct/calibration/ConeBeamCalibration.h"

#include "tests/ct/calibration/ConeBeamCalibrationTestAccess.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"
#include "tests/common/FileText.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace CalibrationResultsTest
{
	using ProjectionFileTest::ScratchFolder;

	namespace
	{

		using Ostrelan::TestSupport::readFile;

		// Splits text the way getline does: a final newline adds no empty entry, so "a\nb\n" gives
		// two lines and an empty text gives none. The row counts checked below rest on this.
		std::vector<std::string> lines(const std::string& text)
		{
			std::vector<std::string> result;
			std::istringstream in(text);
			std::string line;
			while (std::getline(in, line))
				result.push_back(line);
			return result;
		}

		// Reads until the first token that is no number, and trailing blanks are harmless. A row
		// with stray text therefore comes back short, which the size checks of the callers catch.
		std::vector<double> numbers(const std::string& line)
		{
			std::istringstream in(line);
			std::vector<double> result;
			double v;
			while (in >> v)
				result.push_back(v);
			return result;
		}

		// Level, category and the whole text must match; a message that merely contains the text
		// does not count.
		bool loggedError(const LogRecorder& log, const std::string& text)
		{
			for (const Log::Record& r : log.records())
				if (r.level == Log::ERROR && r.category == "CT.Calibration" && r.text == text)
					return true;
			return false;
		}

		/// Cameras every `step` degrees on a circle of the given radius about an axis tilted from z by `tilt`
		/// degrees, each looking at the circle's centre, with the principal point at the image centre.
		struct Circle
		{
			// World to camera: a point X is seen at K * (R[i] * X + t[i]), so the source of frame
			// i lies at -R[i]^T * t[i]. R and t run in parallel, one entry per frame.
			Eigen::Matrix3d K;
			std::vector<Eigen::Matrix3d> R;
			std::vector<Eigen::Vector3d> t;
		};
		// Builds each pose from geometry alone: the source is placed on the circle, the camera
		// axes are derived from the view to the centre, and the translation follows from both. The
		// expected step and the zero deviations are thus known without running any calibration
		// code.
		Circle cameraCircle(int frames, double step, double radius, double tilt, double focal, int width, int height)
		{
			// Off the origin, so that a circle fit which took the origin for the centre would show
			// large deviations.
			const Eigen::Vector3d centre(10.0, -20.0, 30.0);
			// Turning z about x by 10 degrees gives roughly (0, -0.17, 0.98).
			const Eigen::Vector3d axis = Eigen::AngleAxisd(tilt * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()) * Eigen::Vector3d::UnitZ();
			// The tilt turns about x, so x stays perpendicular to the axis for any tilt, and e1,
			// e2 and axis are orthonormal without normalising.
			const Eigen::Vector3d e1 = Eigen::Vector3d::UnitX();
			const Eigen::Vector3d e2 = axis.cross(e1);
			Circle c;
			c.K << focal, 0.0, width / 2.0, 0.0, focal, height / 2.0, 0.0, 0.0, 1.0;
			for (int i = 0; i < frames; ++i)
			{
				const double a = i * step * std::numbers::pi / 180.0;
				const Eigen::Vector3d source = centre + radius * (std::cos(a) * e1 + std::sin(a) * e2);
				const Eigen::Vector3d z = (centre - source).normalized();
				// The viewing direction z is perpendicular to the axis, so y = z × x comes out as
				// the axis itself: image rows run along the circle and columns along its axis. The
				// order of the cross products keeps R right-handed, with determinant +1.
				const Eigen::Vector3d x = axis.cross(z).normalized();
				const Eigen::Vector3d y = z.cross(x);
				Eigen::Matrix3d R;
				R.row(0) = x;
				R.row(1) = y;
				R.row(2) = z;
				c.R.push_back(R);
				// Maps the source to the camera's origin; the circle's centre then lands at (0, 0,
				// radius).
				c.t.push_back(-R * source);
			}
			return c;
		}

		class CalibrationResults : public ::testing::Test
		{
		protected:
			// Declared before the calibration, which is built from its pointer: members are
			// initialised in this order and destroyed in reverse, so the set outlives its user.
			std::unique_ptr<SharedImageSet> m_set = TestSets::makeProjections(2, 16, 12);
			ConeBeamCalibration m_calibration{m_set.get()};
			ScratchFolder m_folder{"calibration-results"};
		};
	}

	TEST_F(CalibrationResults, StatisticsOfACircularTrajectory)
	{
		// 36 frames of a 1024 × 768 detector; the set itself has tiny frames, only the size counts here.
		CalibrationAccess::numFrames(m_calibration) = 36;
		CalibrationAccess::imageWidth(m_calibration) = 1024;
		CalibrationAccess::imageHeight(m_calibration) = 768;
		const Circle circle = cameraCircle(36, 5.0, 700.0, 10.0, 1000.0, 1024, 768);
		ASSERT_TRUE(m_calibration.setInitialPoses(circle.K, circle.R, circle.t));

		const auto statistics = m_calibration.computeStatistics();
		ASSERT_TRUE(statistics);
		ASSERT_EQ(statistics->radialDeviationSource.size(), 36u);
		// One angle per pair of neighbouring frames: 36 sources from 0 to 175 degrees have 35
		// steps, and the gap from the last back to the first is not counted.
		ASSERT_EQ(statistics->deltaAngleSource.size(), 35u);
		ASSERT_EQ(statistics->deltaAngleDetector.size(), 35u);
		for (const auto* list : {&statistics->radialDeviationSource, &statistics->axialDeviationSource,
								 &statistics->radialDeviationDetector, &statistics->axialDeviationDetector})
			for (double v : *list)
				EXPECT_LT(std::abs(v), 1e-6);
		// Every camera looks through the centre, so the detector side turns by the same 5 degrees
		// as the source.
		for (const auto* list : {&statistics->deltaAngleSource, &statistics->deltaAngleDetector})
			for (double v : *list)
				EXPECT_NEAR(v, 5.0, 1e-6);

		ASSERT_TRUE(m_calibration.saveCalibration(m_folder.path()));
		const auto tree = PropertiesIO::loadFromXML(Filesystem::Path(m_folder / "deviceParameters.xml"));
		ASSERT_TRUE(tree);
		const Properties* block = tree->subProperties("Statistics");
		ASSERT_NE(block, nullptr);
		// Exactly six names, together with the six lookups below, rule out any further entry in
		// the block.
		EXPECT_EQ(block->paramNames().size(), 6u);
		for (const char* key : {"meanDeltaAngleSource", "minDeltaAngleSource", "maxDeltaAngleSource",
								"meanDeltaAngleDetector", "minDeltaAngleDetector", "maxDeltaAngleDetector"})
		{
			// Reset for each key, so a value left from the previous one cannot pass.
			double v = 0.0;
			ASSERT_TRUE(block->param(key, v)) << key;
			EXPECT_NEAR(v, 5.0, 1e-6) << key;
		}

		// Lists that disagree with the frame count give no statistics.
		CalibrationAccess::t(m_calibration).pop_back();
		EXPECT_FALSE(m_calibration.computeStatistics());
		// The full list goes back first, so that the frame count is the only disagreement in the
		// next check.
		CalibrationAccess::t(m_calibration) = circle.t;
		CalibrationAccess::numFrames(m_calibration) = 37;
		EXPECT_FALSE(m_calibration.computeStatistics());
		// Too few frames for a circle.
		CalibrationAccess::numFrames(m_calibration) = 2;
		// Both lists shrink with the count; otherwise the mismatch, not the small number of
		// frames, could be the reason for the refusal.
		CalibrationAccess::R(m_calibration).resize(2);
		CalibrationAccess::t(m_calibration).resize(2);
		EXPECT_FALSE(m_calibration.computeStatistics());
	}

	TEST_F(CalibrationResults, ResultFilesHaveTheirTextForms)
	{
		Eigen::Matrix3d K;
		K << 1000.0, 0.0, 512.5, 0.0, 1000.0, 384.0, 0.0, 0.0, 1.0;
		const std::vector<Eigen::Matrix3d> R = {Eigen::Matrix3d::Identity(),
												Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()).toRotationMatrix()};
		const std::vector<Eigen::Vector3d> t = {Eigen::Vector3d(1.0, 2.0, 700.0), Eigen::Vector3d(-0.5, 1e-7, 701.25)};
		ASSERT_TRUE(m_calibration.setInitialPoses(K, R, t));
		CalibrationAccess::X(m_calibration) = {Eigen::Vector3d(1.5, -2.0, 3.0), Eigen::Vector3d(0.0, 60.0, -22.5),
											   Eigen::Vector3d(1234567.0, 0.25, 8.0)};
		CalibrationAccess::meanReprojectionError(m_calibration) = 0.3124557;
		CalibrationAccess::deviceParameters(m_calibration).angleRange = 200.0;
		CalibrationAccess::deviceParameters(m_calibration).reconSize = 5.0;

		// An existing folder is reused: old results are replaced, other files stay.
		ProjectionFileTest::writeFile(m_folder / "K.txt", "old content that is longer than the new one, and more");
		ProjectionFileTest::writeFile(m_folder / "notes.txt", "keep");
		LogRecorder log;
		ASSERT_TRUE(m_calibration.saveCalibration(m_folder.path()));

		// Row by row with a blank after every number and no newline. The exact comparison also
		// fails if a tail of the longer old content survives.
		EXPECT_EQ(readFile(m_folder / "K.txt"), "1000 0 512.5 0 1000 384 0 0 1 ");
		EXPECT_EQ(readFile(m_folder / "info.txt"), "MRE: 0.312456");
		EXPECT_EQ(readFile(m_folder / "notes.txt"), "keep");
		// Six significant digits, the stream default: 1234567 becomes 1.23457e+06.
		EXPECT_EQ(readFile(m_folder / "X.txt"), "1.5 -2 3 \n0 60 -22.5 \n1.23457e+06 0.25 8 \n");
		EXPECT_EQ(readFile(m_folder / "t.txt"), "1 2 700 \n-0.5 1e-07 701.25 \n");

		// P and R against the products computed here, to the six digits written.
		const auto pLines = lines(readFile(m_folder / "P.txt"));
		const auto rLines = lines(readFile(m_folder / "R.txt"));
		ASSERT_EQ(pLines.size(), 2u);
		ASSERT_EQ(rLines.size(), 2u);
		for (int i = 0; i < 2; ++i)
		{
			for (const std::string* line : {&pLines[i], &rLines[i]})
			{
				// Must stop the test here, since back() on an empty string is undefined.
				ASSERT_FALSE(line->empty());
				EXPECT_EQ(line->back(), ' ') << *line;
			}
			Eigen::Matrix<double, 3, 4> Rt;
			Rt << R[i], t[i];
			const Eigen::Matrix<double, 3, 4> P = K * Rt;
			const auto p = numbers(pLines[i]);
			const auto r = numbers(rLines[i]);
			ASSERT_EQ(p.size(), 12u);
			ASSERT_EQ(r.size(), 9u);
			// k runs row by row: k = 7 is row 1, column 3. The tolerance grows with the entry
			// because the digits are significant ones: 358890.625 in frame 1 is written as 358891,
			// off by 0.375 and within the allowed 3.59.
			for (int k = 0; k < 12; ++k)
				EXPECT_NEAR(p[k], P(k / 4, k % 4), 1e-5 * std::max(1.0, std::abs(P(k / 4, k % 4)))) << i << " " << k;
			// Rotation entries never exceed 1 in size, so an absolute tolerance is enough.
			for (int k = 0; k < 9; ++k)
				EXPECT_NEAR(r[k], R[i](k / 3, k % 3), 1e-6) << i << " " << k;
		}

		const auto tree = PropertiesIO::loadFromXML(Filesystem::Path(m_folder / "deviceParameters.xml"));
		ASSERT_TRUE(tree);
		EXPECT_EQ(tree->name(), "Properties");
		const Properties* geometry = tree->subProperties("Geometry");
		ASSERT_NE(geometry, nullptr);
		std::vector<std::string> keys = {"angleRange", "angleTilt", "detOffsetX", "detRotation", "detShearX", "detShearY",
										 "detSizeX", "detSizeY", "angleStart", "reconOffsetX", "reconOffsetY",
										 "reconOffsetZ", "reconRotX", "reconRotY", "sourceDetDistance",
										 "sourcePatDistance", "reconSize", "intensityScale"};
		// The comparison is by position and paramNames() is expected in sorted order; equality
		// means no key is missing and none is extra.
		std::sort(keys.begin(), keys.end());
		EXPECT_EQ(geometry->paramNames(), keys);
		double value = 0.0;
		EXPECT_TRUE(geometry->param("reconSize", value));
		// Not the 5.0 set above: the file is expected to hold this value whatever the device
		// parameters say, while angleRange does come through from them.
		EXPECT_EQ(value, 196.2);
		EXPECT_TRUE(geometry->param("intensityScale", value));
		EXPECT_EQ(value, 1.0);
		EXPECT_TRUE(geometry->param("angleRange", value));
		EXPECT_EQ(value, 200.0);
		// Two frames span no circle.
		EXPECT_EQ(tree->subProperties("Statistics"), nullptr);
		// Missing statistics are logged as an error, yet the save above still returned true.
		EXPECT_TRUE(loggedError(log, "Failed to compute statistics"));
	}

	TEST_F(CalibrationResults, WithoutRotationsTheTextFilesAreStillWritten)
	{
		CalibrationAccess::K(m_calibration) = Eigen::Matrix3d::Identity();
		LogRecorder log;
		// Neither level exists yet, so the save has to create the parent as well.
		const std::string folder = m_folder / "new/nested";
		ASSERT_TRUE(m_calibration.saveCalibration(folder));
		for (const char* name : {"P.txt", "R.txt", "t.txt", "X.txt"})
			EXPECT_EQ(readFile(folder + "/" + name), "") << name;
		EXPECT_EQ(readFile(folder + "/K.txt"), "1 0 0 0 1 0 0 0 1 ");
		EXPECT_EQ(readFile(folder + "/info.txt"), "MRE: 0");
		EXPECT_TRUE(loggedError(log, "Failed to compute statistics"));
		const auto tree = PropertiesIO::loadFromXML(Filesystem::Path(folder + "/deviceParameters.xml"));
		ASSERT_TRUE(tree);
		EXPECT_NE(tree->subProperties("Geometry"), nullptr);
		EXPECT_EQ(tree->subProperties("Statistics"), nullptr);
	}

	TEST_F(CalibrationResults, FilesThatCannotBeWrittenAreReported)
	{
		// A folder that cannot be made: nothing is written.
		ProjectionFileTest::writeFile(m_folder / "blocker", "x");
		LogRecorder log;
		// The parent is a regular file, so no directory can be created beneath it.
		EXPECT_FALSE(m_calibration.saveCalibration(m_folder / "blocker/results"));
		EXPECT_TRUE(loggedError(log, "Error creating directory for calibration results"));

		// A result file that cannot be written: false and its path logged; the others are written.
		std::filesystem::create_directories(m_folder / "K.txt");
		// A directory under the result's name makes opening it for writing fail, even for a user
		// whom permission bits would not stop.
		std::filesystem::create_directories(m_folder / "deviceParameters.xml");
		// Drops the errors of the first attempt, so the checks below see only this save.
		log.clear();
		EXPECT_FALSE(m_calibration.saveCalibration(m_folder.path()));
		EXPECT_TRUE(loggedError(log, "Could not write file:" + (m_folder / "K.txt")));
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.Calibration", m_folder / "deviceParameters.xml"));
		for (const char* name : {"P.txt", "R.txt", "t.txt", "X.txt", "info.txt"})
			EXPECT_TRUE(std::filesystem::is_regular_file(m_folder / name)) << name;

		// Rotations without their translations end both pose files early rather than read past the list.
		std::filesystem::remove_all(m_folder / "K.txt");
		// With both obstacles gone, the last save can succeed and only the uneven pose lists are
		// left to handle.
		std::filesystem::remove_all(m_folder / "deviceParameters.xml");
		CalibrationAccess::R(m_calibration).assign(3, Eigen::Matrix3d::Identity());
		CalibrationAccess::t(m_calibration).assign(1, Eigen::Vector3d(1.0, 2.0, 3.0));
		EXPECT_TRUE(m_calibration.saveCalibration(m_folder.path()));
		// A row of P needs both R and t, so it stops after the single translation; R.txt needs no
		// translation and keeps its three rows.
		EXPECT_EQ(lines(readFile(m_folder / "P.txt")).size(), 1u);
		EXPECT_EQ(lines(readFile(m_folder / "R.txt")).size(), 3u);
		EXPECT_EQ(readFile(m_folder / "t.txt"), "1 2 3 \n");
	}
}
