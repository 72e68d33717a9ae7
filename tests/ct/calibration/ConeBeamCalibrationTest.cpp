// The calibration algorithm's frame: catalogue test, construction and reset, settings, the compute
// driver as far as it does not depend on the extraction or the run, and the point-list access.

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/plugin/CTAlgorithmFactory.h"

#include "tests/ct/calibration/ConeBeamCalibrationTestAccess.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using PointInfo = ConeBeamCalibration::PointInfo;
using PointLists = std::vector<std::vector<PointInfo>>;
using ProjectionFileTest::ScratchFolder;

namespace
{
	/// A cone-beam set of small float frames whose metadata gives an unattenuated intensity.
	std::unique_ptr<SharedImageSet> projections(int frames, double i0 = 1.0)
	{
		// The 16 × 12 size is what the construction test later expects as image width and height.
		// The intensity is written explicitly because the compatibility test depends on it.
		auto set = TestSets::makeProjections(frames, 16, 12);
		ConeBeamMetadata::get(*set).setI0(i0);
		return set;
	}

	/// Records whose text is exactly the given one.
	size_t countExact(const LogRecorder& log, int level, const std::string& category, const std::string& text)
	{
		// Level, category and the whole text must match, so one differing character makes the
		// count 0. Callers compare with an exact number, which also catches a message logged
		// twice.
		const auto records = log.records();
		return size_t(std::count_if(records.begin(), records.end(), [&](const Log::Record& r) {
			return r.level == level && r.category == category && r.text == text;
		}));
	}

	// Two points per frame, both with track id -1, which counts as no track. The positions move
	// with the frame, for example (5, 4) and (9, 7) in frame 2, so lists that got swapped or mixed
	// up would no longer compare equal.
	PointLists untrackedPoints(int frames)
	{
		PointLists lists(frames);
		for (int f = 0; f < frames; ++f)
			lists[f] = {PointInfo{Eigen::Vector2d(3.0 + f, 4.0), 2.0, -1}, PointInfo{Eigen::Vector2d(9.0, 5.0 + f), 2.5, -1}};
		return lists;
	}

	std::vector<std::string> sorted(std::vector<std::string> names)
	{
		std::sort(names.begin(), names.end());
		return names;
	}
}

TEST(ConeBeamCalibration, CreateCompatibleAcceptsOneConeBeamSetWithAnIntensity)
{
	auto withI0 = projections(3, 1.0);
	auto zeroI0 = projections(3, 0.0);
	// NaN is unequal to zero, and the table expects it to be accepted. A condition written as
	// "greater than zero" would refuse it and fail that row.
	auto nanI0 = projections(3, std::numeric_limits<double>::quiet_NaN());
	auto other = projections(3, 1.0);
	// An X-ray set of several frames without cone-beam metadata.
	auto plain = std::make_unique<SharedImageSet>();
	// Frames of the same size as the other sets, marked as X-ray below, so that the refusal comes
	// from the missing metadata and not from the size or the modality.
	for (int i = 0; i < 3; ++i)
		plain->add(MemImage::create(ImageDescriptor(PixelType::Float, 16, 12)));
	plain->setModality(Data::XRay);

	struct Case
	{
		const char* what;
		std::vector<Data*> data;
		bool compatible;
	};
	const std::vector<Case> cases = {
		{"i0 1", {withI0.get()}, true},
		{"i0 0", {zeroI0.get()}, false},
		{"i0 NaN", {nanI0.get()}, true},
		{"two items", {withI0.get(), other.get()}, false},
		{"X-ray set without cone-beam metadata", {plain.get()}, false},
		{"no item", {}, false},
	};
	for (const Case& c : cases)
	{
		const DataList data(c.data);
		EXPECT_EQ(ConeBeamCalibration::createCompatible(data), c.compatible) << c.what;
		// Starts as null so that a refused row can show that nothing was created. The first call
		// above passes no pointer and only asks; this one also creates the algorithm when the data
		// fit.
		Algorithm* created = nullptr;
		EXPECT_EQ(ConeBeamCalibration::createCompatible(data, &created), c.compatible) << c.what;
		EXPECT_EQ(created != nullptr, c.compatible) << c.what;
		if (created)
		{
			auto* calibration = dynamic_cast<ConeBeamCalibration*>(created);
			ASSERT_NE(calibration, nullptr);
			// The same pointer is expected, so the algorithm works on the set it was given and not
			// on a copy. Taking the front is valid here because an accepted row holds exactly one
			// item.
			EXPECT_EQ(calibration->coneBeamData(), c.data.front()) << c.what;
		}
		// The caller owns the created algorithm. For refused rows the pointer is still null, and
		// deleting null does nothing.
		delete created;
	}

	// The factory has to reach the same verdict as the direct test: a set with intensity 1 gives
	// an instance, the one with intensity 0 gives an empty pointer.
	CTAlgorithmFactory catalogue;
	const std::unique_ptr<Algorithm> fromCatalogue =
		catalogue.instantiateAlgorithm("CT.ConeBeamCalibration", DataList({withI0.get()}));
	ASSERT_TRUE(fromCatalogue);
	EXPECT_NE(dynamic_cast<ConeBeamCalibration*>(fromCatalogue.get()), nullptr);
	EXPECT_FALSE(catalogue.instantiateAlgorithm("CT.ConeBeamCalibration", DataList({zeroI0.get()})));
}

TEST(ConeBeamCalibration, ConstructionTakesFramesAndSizeAndResetKeepsTheSettings)
{
	auto set = projections(4);
	ConeBeamCalibration c(set.get());
	EXPECT_EQ(CalibrationAccess::numFrames(c), 4);
	EXPECT_EQ(CalibrationAccess::imageWidth(c), 16);
	EXPECT_EQ(CalibrationAccess::imageHeight(c), 12);
	// Four empty lists are expected, not an empty outer list: construction already provides one
	// list per frame, so a frame index is usable before any point is set.
	PointLists lists;
	c.imagePoints(lists);
	EXPECT_EQ(lists, PointLists(4));
	EXPECT_TRUE(c.phantomPoints().empty());
	EXPECT_EQ(c.verbosity(), 0);
	EXPECT_EQ(c.cylinderDiameter(), 0.0);
	EXPECT_EQ(c.pixelSize(), 0.24);
	EXPECT_TRUE(c.optimizePhantomPoints());
	EXPECT_TRUE(c.alignResultWithPhantomPoints());
	EXPECT_TRUE(c.alignMatricesToDeviceParameters());
	EXPECT_EQ(c.pointExtractionParams(), ConeBeamCalibration::PointExtractionParams());
	EXPECT_EQ(c.phantom(), ConeBeamCalibration::Phantom());

	// Settings stay; run options, points, markers and results go.
	c.setPixelSize(0.5);
	// The values given here differ from the defaults checked above wherever a default was checked.
	// Otherwise a setting that was kept could not be told from one that was put back.
	c.setOutputFolder("/somewhere");
	c.setAlignMatricesToDeviceParameters(false);
	c.setOptimizePhantomPoints(false);
	c.setFixPrincipalPoint(true);
	c.setFlipImagePoints(true, false);
	c.setVerbosity(2);
	c.setParameterMask({true, false});
	ASSERT_TRUE(c.setPhantom(ConeBeamCalibration::Phantom()));
	c.setImagePoints(0, {PointInfo{Eigen::Vector2d(1.0, 2.0), 3.0, 0}});
	// Results are planted directly because no computation runs in this test. Without them the
	// checks after the reset would also pass if the reset cleared no results.
	CalibrationAccess::X(c) = {Eigen::Vector3d(1.0, 2.0, 3.0)};
	CalibrationAccess::deviceParameters(c).sourceDetDistance = 1000.0;
	c.reset();
	EXPECT_EQ(c.pixelSize(), 0.5);
	EXPECT_EQ(c.outputFolder(), "/somewhere");
	EXPECT_FALSE(c.alignMatricesToDeviceParameters());
	EXPECT_TRUE(c.optimizePhantomPoints());
	EXPECT_FALSE(c.fixPrincipalPoint());
	EXPECT_FALSE(CalibrationAccess::flipX(c));
	EXPECT_EQ(c.verbosity(), 0);
	// The mask and its flag are separate state. The reset lowers the flag but leaves the stored
	// mask, so the value alone does not tell whether a mask is in force.
	EXPECT_FALSE(CalibrationAccess::parameterMaskSet(c));
	EXPECT_EQ(CalibrationAccess::parameterMask(c), (std::vector<bool>{true, false}));
	// After a reset the marker list is empty while the phantom's description still says 10
	// spheres. The two agree again only once a phantom is installed, by setPhantom or by
	// configure.
	EXPECT_TRUE(c.phantomPoints().empty());
	EXPECT_EQ(c.phantom().numSpheres, 10);
	c.imagePoints(lists);
	EXPECT_EQ(lists, PointLists(4));
	EXPECT_TRUE(CalibrationAccess::X(c).empty());
	EXPECT_EQ(c.getDeviceParameters().sourceDetDistance, 0.0);

	// A set without frames has no list; one frame cannot be extracted.
	SharedImageSet empty;
	ConeBeamCalibration none(&empty);
	// The lists still hold four entries from the check above, so finding them empty shows that the
	// call replaces the caller's content and does not append to it.
	none.imagePoints(lists);
	EXPECT_TRUE(lists.empty());
	EXPECT_EQ(CalibrationAccess::numFrames(none), 0);
	EXPECT_FALSE(none.extractPoints(0));
}

TEST(ConeBeamCalibration, ConfigurationWritesEveryKeyButTheFiles)
{
	auto set = projections(2);
	ConeBeamCalibration c(set.get());
	Properties p;
	// Nothing has been configured yet, so no points file or phantom file is known and neither key
	// is written. Once such a file has been read, its key appears as well.
	c.configuration(&p);
	// The settings tree keeps its keys sorted, so the list is compared as a set.
	const std::vector<std::string> keys = {"pixelSize", "fixedSrcPatDist", "optimizePoints", "fitDeviceParameters",
		"alignMatricesToDeviceParameters", "pointExtractionRadThreshold", "pointExtractionMinDiameter",
		"pointExtractionMaxDiameter", "pointExtractionGradientThreshold", "pointExtractionIsoThreshold",
		"pointExtractionMinTrackLength", "pointExtractionMatchingThreshold", "pointExtractionContrastEnhancement",
		"pointExtractionPointTolerance", "pointExtractionPointContrast", "pointExtractionJoinTracks",
		"pointExtractionCheckConvexity", "contrastEnhancement", "completeTracksWithMirrorPoints",
		"deletedPointsMaxDist", "duplicatePointsMaxDist", "phantomSpheres", "phantomDeltaHeight", "phantomDeltaAngle",
		"phantomDiameter", "phantomDoubleHelix", "circularPhantom", "outputFolder"};
	// Guards the expected list itself: a key dropped from or added to the literal by mistake shows
	// up here, before the comparison with the written names.
	ASSERT_EQ(keys.size(), 28u);
	EXPECT_EQ(p.paramNames(), sorted(keys));
	float deleted = 0.0f;
	ASSERT_TRUE(p.param("deletedPointsMaxDist", deleted));
	// The float literal matters. The double 1e-4 is not the same number as the nearest float, so
	// an exact comparison against it would fail.
	EXPECT_EQ(deleted, 1e-4f);

	// "optimizeDeviceParameters" is read but never written; the short contrast key is written only.
	Properties in;
	in.setParam("optimizeDeviceParameters", true);
	in.setParam("contrastEnhancement", true);
	in.setParam("pointExtractionMinTrackLength", 5);
	c.configure(&in);
	EXPECT_TRUE(c.optimizeDeviceParameters());
	// The short key was passed in as true, yet the extraction setting stays false, which shows
	// that configure ignores that key.
	EXPECT_FALSE(c.pointExtractionParams().contrastEnhancement);
	EXPECT_EQ(c.pointExtractionParams().minTrackLength, 5);
	Properties out;
	c.configuration(&out);
	EXPECT_FALSE(out.contains("optimizeDeviceParameters"));
	// These properties lack the "optimizeDeviceParameters" key, and the option keeps its value of
	// true: an absent key leaves the current setting alone and does not restore a default.
	c.configure(&out);
	EXPECT_TRUE(c.optimizeDeviceParameters());

	// Both calls accept a null pointer. There is nothing to compare, so getting past them is the
	// check.
	c.configure(nullptr);
	c.configuration(nullptr);
}

TEST(ConeBeamCalibration, ConfigureInstallsAPhantomAndMakesTheFolderAbsolute)
{
	auto set = projections(2);
	ConeBeamCalibration c(set.get());
	c.setPixelSize(0.3);
	Properties empty;
	// Even without a single key, configure builds the phantom and its 10 markers, while the pixel
	// size set before stays. Other tests rely on this when they configure with empty properties
	// just to have markers before computing.
	c.configure(&empty);
	EXPECT_EQ(c.pixelSize(), 0.3);
	EXPECT_EQ(c.phantomPoints().size(), 10u);
	EXPECT_EQ(c.phantom(), ConeBeamCalibration::Phantom());

	Properties relative;
	relative.setParam("outputFolder", std::string("results/run1"));
	c.configure(&relative);
	// The expected path is built from the working directory at run time. The normalisation is
	// purely textual, so the folder does not have to exist.
	EXPECT_EQ(c.outputFolder(), (std::filesystem::current_path() / "results/run1").lexically_normal().string());

	// A phantom that the keys describe wrongly leaves the previous phantom in place.
	Properties bad;
	// Four spheres are a valid phantom and replace the 10 from before. When the zero diameter is
	// refused afterwards, a fall back to the default phantom would show as 10 markers instead of
	// 4.
	bad.setParam("phantomSpheres", 4);
	c.configure(&bad);
	ASSERT_EQ(c.phantomPoints().size(), 4u);
	bad.setParam("phantomDiameter", 0.0);
	c.configure(&bad);
	EXPECT_EQ(c.phantomPoints().size(), 4u);
}

TEST(ConeBeamCalibration, ReadablePhantomFileWinsOverThePhantomKeys)
{
	ScratchFolder folder("calibration-frame");
	const std::string file = folder / "phantom.txt";
	// The first line gives the number of markers, followed by one marker per line with uneven
	// spacing. Three markers in the file against seven in the key make it plain which source was
	// used.
	ProjectionFileTest::writeFile(file, "3\n1 2  3\n4 5  6\n7 8  9\n");
	auto set = projections(2);
	ConeBeamCalibration c(set.get());
	Properties p;
	p.setParam("phantomFile", file);
	p.setParam("phantomSpheres", 7);
	c.configure(&p);
	EXPECT_EQ(c.phantom().numSpheres, 3);
	EXPECT_TRUE(c.phantom().fromFile);
	EXPECT_EQ(c.phantomPoints().back(), Eigen::Vector3d(7.0, 8.0, 9.0));

	// A phantom read from a file is written as its file name alone. The keys that describe a
	// generated phantom are left out, so the written settings do not carry a second, conflicting
	// description.
	Properties out;
	c.configuration(&out);
	std::string written;
	EXPECT_TRUE(out.param("phantomFile", written));
	EXPECT_EQ(written, file);
	for (const char* key : {"phantomSpheres", "phantomDeltaHeight", "phantomDeltaAngle", "phantomDiameter",
							"phantomDoubleHelix", "circularPhantom"})
		EXPECT_FALSE(out.contains(key)) << key;

	// A phantom file that cannot be read falls back to the keys.
	LogRecorder log;
	Properties missing;
	missing.setParam("phantomFile", folder / "none.txt");
	missing.setParam("phantomSpheres", 7);
	c.configure(&missing);
	// The failed file is reported once as an error, but configure still goes on to build the
	// phantom from the keys, so the calibration does not end up without markers.
	EXPECT_EQ(c.phantom().numSpheres, 7);
	EXPECT_FALSE(c.phantom().fromFile);
	EXPECT_EQ(countExact(log, Log::ERROR, "CT.Calibration", "Could not open file:" + (folder / "none.txt")), 1u);
}

TEST(ConeBeamCalibration, ConfigurationRoundTripsIncludingADoubleHelix)
{
	auto set = projections(2);
	struct Case
	{
		const char* what;
		int perHelix;
		bool doubleHelix;
		size_t markers;
	};
	// The key counts spheres per helix, whereas the phantom's own count is the total: 10 per helix
	// gives 20 markers for a double helix. Writing must halve it again. If 20 were written,
	// reading it back would produce 40 markers.
	for (const Case& k : {Case{"single helix", 12, false, 12}, Case{"double helix", 10, true, 20}})
	{
		ConeBeamCalibration a(set.get());
		Properties in;
		in.setParam("phantomSpheres", k.perHelix);
		in.setParam("phantomDoubleHelix", k.doubleHelix);
		in.setParam("phantomDeltaAngle", 20.0);
		in.setParam("circularPhantom", true);
		in.setParam("pixelSize", 0.154);
		in.setParam("pointExtractionMaxDiameter", 22.5);
		in.setParam("duplicatePointsMaxDist", 0.25f);
		in.setParam("outputFolder", std::string("/tmp/calibration-results"));
		a.configure(&in);
		ASSERT_EQ(a.phantomPoints().size(), k.markers) << k.what;
		EXPECT_EQ(a.phantom().numSpheres, int(k.markers)) << k.what;

		Properties first;
		a.configuration(&first);
		int spheres = 0;
		ASSERT_TRUE(first.param("phantomSpheres", spheres));
		EXPECT_EQ(spheres, k.perHelix) << k.what;

		ConeBeamCalibration b(set.get());
		b.configure(&first);
		Properties second;
		b.configuration(&second);
		EXPECT_EQ(first, second) << k.what;
		// A key forgotten when writing would be missing from both property sets, which would still
		// compare equal. Comparing the two calibrations directly catches that loss.
		EXPECT_EQ(b.phantomPoints(), a.phantomPoints()) << k.what;
		EXPECT_EQ(b.phantom(), a.phantom()) << k.what;
		EXPECT_EQ(b.pointExtractionParams(), a.pointExtractionParams()) << k.what;
	}
}

TEST(ConeBeamCalibration, UnreadablePointsFileKeepsTheListsAndTheirFileName)
{
	ScratchFolder folder("calibration-frame");
	const std::string good = folder / "points.txt";
	// Two lists are announced: the first holds one point, the second holds none. The truncated
	// file below ends before the count of the second list, so the reader meets the error only
	// after a complete first list, which must not be taken over.
	ProjectionFileTest::writeFile(good, "2\n1\n1 2 3 0\n0\n");
	const std::string truncated = folder / "truncated.txt";
	ProjectionFileTest::writeFile(truncated, "2\n1\n1 2 3 0\n");
	auto set = projections(2);
	ConeBeamCalibration c(set.get());
	Properties p;
	p.setParam("pointsFile", good);
	c.configure(&p);
	EXPECT_EQ(CalibrationAccess::pointsFile(c), good);
	Properties out;
	c.configuration(&out);
	EXPECT_TRUE(out.contains("pointsFile"));
	PointLists loaded;
	c.imagePoints(loaded);
	ASSERT_EQ(loaded.size(), 2u);

	// The refused file changes nothing: the lists and the name of the file they came from stay.
	p.setParam("pointsFile", truncated);
	c.configure(&p);
	PointLists lists;
	c.imagePoints(lists);
	EXPECT_EQ(lists, loaded);
	EXPECT_EQ(CalibrationAccess::pointsFile(c), good);
	// The written settings also keep the earlier name. Had the refused name been stored, the saved
	// configuration would point to a file that the current lists did not come from.
	Properties after;
	c.configuration(&after);
	std::string written;
	EXPECT_TRUE(after.param("pointsFile", written));
	EXPECT_EQ(written, good);
}

TEST(ConeBeamCalibration, ComputeWithUntrackedPointsReportsTheMismatch)
{
	ScratchFolder folder("calibration-frame");
	auto set = projections(3);
	ConeBeamCalibration c(set.get());
	Properties p;
	p.setParam("outputFolder", folder / "out");
	// Configuring installs the 10 markers that the expected message counts as beads.
	c.configure(&p);
	const PointLists given = untrackedPoints(3);
	c.setImagePoints(given);

	LogRecorder log;
	c.compute();
	// The track count is the highest id plus one, so ids of -1 give 0. It is padded to two
	// characters, hence the blank in "( 0)", and the text is compared exactly.
	EXPECT_EQ(countExact(log, Log::ERROR, "CT.Calibration",
						 "Cannot run calibration. Number of tracks ( 0) and beads (10) does not match."),
			  1u);
	EXPECT_EQ(c.status(), Algorithm::InvalidInput);
	// No extraction: the given points are still there.
	PointLists after;
	c.imagePoints(after);
	EXPECT_EQ(after, given);
	// The point and phantom files come first, the results never.
	EXPECT_TRUE(std::filesystem::exists(folder / "out/points.txt"));
	EXPECT_TRUE(std::filesystem::exists(folder / "out/phantom.txt"));
	EXPECT_FALSE(std::filesystem::exists(folder / "out/P.txt"));

	// Without an output folder nothing is written, and a huge track id does not overflow the count.
	ConeBeamCalibration d(set.get());
	Properties none;
	d.configure(&none);
	d.setOutputFolder("");
	// The largest 32-bit id, 2147483647, gives a count of 2147483648, which no longer fits an int.
	// The sum needs a wider type, or the message would show a negative number.
	d.setImagePoints(PointLists{{PointInfo{Eigen::Vector2d(1.0, 1.0), 1.0, std::numeric_limits<int>::max()}}});
	log.clear();
	d.compute();
	EXPECT_EQ(countExact(log, Log::ERROR, "CT.Calibration",
						 "Cannot run calibration. Number of tracks ( 2147483648) and beads (10) does not match."),
			  1u);
	EXPECT_EQ(d.status(), Algorithm::InvalidInput);
}

// Tracks that cannot be paired with the phantom's markers are refused with the reason the pairing found,
// whatever stage it stopped at: here a frame holding two points of one track, found before the tracks are
// counted, and too few tracks to pair.
TEST(ConeBeamCalibration, RefusedPairingNamesItsReason)
{
	auto set = projections(2);
	struct Case
	{
		const char* name;
		int tracks;
		const char* reason;
	};
	// The reasons are matched as fragments of the logged error, which is why the second one can
	// end inside an open bracket. Its 10 markers come from the default phantom that the empty
	// configuration installs.
	for (const Case& c : {Case{"two points of one track", 12, "frame 1 holds two points of track 3"},
						  Case{"too few tracks", 4, "too few tracks or markers to pair them (4 tracks, 10 markers"}})
	{
		SCOPED_TRACE(c.name);
		PointLists lists(2);
		for (int f = 0; f < 2; ++f)
			for (int k = 0; k < c.tracks; ++k)
				lists[size_t(f)].push_back(PointInfo{Eigen::Vector2d(2.0 + k, 3.0 + f), 0.5, k});
		// Only the first case has 12 tracks. Track 3 already has a point at (5, 4) in frame 1, so
		// this adds a second one there. Frame 0 stays valid, and the message has to name frame 1,
		// counted from zero.
		if (c.tracks == 12)
			lists[1].push_back(PointInfo{Eigen::Vector2d(9.5, 9.0), 0.5, 3});
		ConeBeamCalibration calibration(set.get());
		Properties none;
		calibration.configure(&none);
		calibration.setOutputFolder("");
		calibration.setImagePoints(lists);
		// A new recorder for each case, so that an error from the first case cannot satisfy the
		// check of the second.
		LogRecorder log;
		calibration.compute();
		EXPECT_EQ(calibration.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.Calibration", c.reason)) << "no error names the reason";
		PointLists after;
		calibration.imagePoints(after);
		EXPECT_EQ(after, lists);
	}
}

TEST(ConeBeamCalibration, ComputeStopsAfterACancelledExtraction)
{
	ScratchFolder folder("calibration-frame");
	auto set = projections(2);
	ConeBeamCalibration c(set.get());
	Properties p;
	p.setParam("outputFolder", folder / "out");
	c.configure(&p);
	Progress progress;
	// Cancelling before the computation starts makes the outcome independent of timing. No points
	// were set, so the computation has to begin with the extraction, which is where the
	// cancellation takes effect.
	progress.cancel();
	c.setProgress(&progress);
	LogRecorder log;
	c.compute();
	EXPECT_EQ(c.status(), Algorithm::Cancelled);
	// With no tracks and 10 markers, going on after the cancellation would end in the mismatch
	// error and the status InvalidInput. The driver therefore has to leave before the pairing and
	// before it writes the point file.
	EXPECT_FALSE(log.contains("Cannot run calibration"));
	EXPECT_FALSE(std::filesystem::exists(folder / "out/points.txt"));
}

TEST(ConeBeamCalibration, PointListAccessChecksTheFrame)
{
	auto set = projections(2);
	ConeBeamCalibration c(set.get());
	const std::vector<PointInfo> frame = {PointInfo{Eigen::Vector2d(1.5, 2.5), 3.0, 1}};
	c.setImagePoints(1, frame);
	std::vector<PointInfo> out;
	c.imagePoints(1, out);
	EXPECT_EQ(out, frame);

	LogRecorder log;
	const std::vector<PointInfo> sentinel = {PointInfo{Eigen::Vector2d(9.0, 9.0), 9.0, 9}};
	// The two indices lie directly outside the valid range 0 to 1. The output is preset each time
	// to show that a refused read leaves the caller's list untouched.
	for (int bad : {-1, 2})
	{
		out = sentinel;
		c.imagePoints(bad, out);
		EXPECT_EQ(out, sentinel) << bad;
		c.setImagePoints(bad, sentinel);
	}
	EXPECT_EQ(countExact(log, Log::ERROR, "CT.Calibration", "Invalid value of parameter image in imagePoints"), 2u);
	EXPECT_EQ(countExact(log, Log::ERROR, "CT.Calibration", "Invalid value of parameter image in setImagePoints"), 2u);
	PointLists lists;
	c.imagePoints(lists);
	// Frame 1 still holds what was set at the start and frame 0 is still empty, so the refused
	// writes went nowhere. The extra parentheses keep the macro from splitting the braced list at
	// its comma.
	EXPECT_EQ(lists, (PointLists{{}, frame}));

	// The whole-list form sets the number of lists; clearing leaves none.
	c.setImagePoints(PointLists(5));
	// Five lists are accepted although the set has two frames: this form takes the number of lists
	// from its argument.
	c.imagePoints(lists);
	EXPECT_EQ(lists.size(), 5u);
	c.clearImagePoints();
	c.imagePoints(lists);
	EXPECT_TRUE(lists.empty());
}

TEST(ConeBeamCalibration, InitialPosesNeedOneEntryPerFrame)
{
	auto set = projections(3);
	ConeBeamCalibration c(set.get());
	const Eigen::Matrix3d K = Eigen::Vector3d(1000.0, 1000.0, 1.0).asDiagonal();
	const std::vector<Eigen::Matrix3d> R(3, Eigen::Matrix3d::Identity());
	// Three rotations against four translations. The call is refused as a whole, so the camera
	// matrix and the rotations stay unset although they would have fitted.
	EXPECT_FALSE(c.setInitialPoses(K, R, std::vector<Eigen::Vector3d>(4, Eigen::Vector3d::Zero())));
	EXPECT_EQ(CalibrationAccess::K(c), Eigen::Matrix3d::Zero());
	EXPECT_TRUE(CalibrationAccess::R(c).empty());
	EXPECT_FALSE(CalibrationAccess::initialPosesSet(c));

	const std::vector<Eigen::Vector3d> t = {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6), Eigen::Vector3d(7, 8, 9)};
	ASSERT_TRUE(c.setInitialPoses(K, R, t));
	EXPECT_TRUE(CalibrationAccess::initialPosesSet(c));
	// Before a run the results are the initial poses.
	Eigen::Matrix3d outK;
	std::vector<Eigen::Matrix3d> outR;
	std::vector<Eigen::Vector3d> outT, outX;
	// Starts at -1 so that the zero expected below must have been written by getResults.
	double error = -1.0;
	c.getResults(outK, outR, outT, outX, error);
	EXPECT_EQ(outK, K);
	EXPECT_EQ(outR, R);
	EXPECT_EQ(outT, t);
	EXPECT_EQ(error, 0.0);
	c.clearInitialPoses();
	EXPECT_FALSE(CalibrationAccess::initialPosesSet(c));
	// Clearing lowers only the flag; the translations are still stored afterwards.
	EXPECT_EQ(CalibrationAccess::t(c), t);

	// Flags beside stored values: clearing keeps the value.
	c.setParameterMask({true, true, false});
	c.clearParamMask();
	EXPECT_FALSE(CalibrationAccess::parameterMaskSet(c));
	EXPECT_EQ(CalibrationAccess::parameterMask(c), (std::vector<bool>{true, true, false}));
	// The mask passed in is the one already stored. Setting it again must still raise the flag,
	// even though the value does not change.
	c.setParameterMask(CalibrationAccess::parameterMask(c));
	EXPECT_TRUE(CalibrationAccess::parameterMaskSet(c));
	c.setInitialK(K);
	EXPECT_TRUE(CalibrationAccess::initialKSet(c));
	c.clearInitialK();
	EXPECT_FALSE(CalibrationAccess::initialKSet(c));
	// Two different values, so that exchanged axes would be noticed.
	c.setFlipImagePoints(true, false);
	EXPECT_TRUE(CalibrationAccess::flipX(c));
	EXPECT_FALSE(CalibrationAccess::flipY(c));
}
