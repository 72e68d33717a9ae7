#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/calibration/PhantomFiles.h"
#include "ct/calibration/TrackPairing.h"
#include "ct/data/ConeBeamMetadata.h"

#include "tests/ct/calibration/CalibrationTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <unistd.h>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

// Marker points of helices seen by a C-arm that shakes from frame to frame, as the extraction finds them:
// two markers whose discs touch in a frame are both lost there (they run together into one blob), and
// markers are hidden in runs of frames, as a hand or a tool passing over the phantom hides them. The
// tracking must never make one track of two markers, and the calibration on the tracks must not report
// success with cameras away from the true ones.

namespace Ostrelan::CT::PerturbedHelixTrackingTest
{
	using PointLists = std::vector<std::vector<ConeBeamCalibration::PointInfo>>;
	using CalibrationTest::Camera;

	constexpr int kSize = 512;
	constexpr double kPixel = 400.0 / kSize;
	constexpr double kSod = 700.0, kSdd = 1200.0;
	constexpr double kMarkerRadius = 2.5;

	/// n markers on the helix of the plug-in's phantom (radius 50, 8 per marker, 2π/23 per marker), centred
	/// on height 0. A wave moves the markers up to that far off the radius (irregularly), so that the helix
	/// no longer goes into itself by a turn and a shift of one marker.
	std::vector<Eigen::Vector3d> helixOf(int n, double wave = 0.0)
	{
		std::vector<Eigen::Vector3d> points;
		for (int k = 1; k <= n; ++k)
		{
			const double a = k * 2.0 * std::numbers::pi / 23.0;
			const double r = 50.0 + wave * std::sin(1.3 * k * k);
			points.emplace_back(r * std::cos(a), r * std::sin(a), 8.0 * (k - (n + 1) / 2.0));
		}
		return points;
	}

	struct Scan
	{
		int markers = 24;
		int frames = 48;
		double arc = 180.0;
		/// Largest shift (mm) and turn (degrees) of the C-arm about the isocentre drawn per frame and axis.
		double shift = 1.5, turn = 0.3;
		/// Fraction of the observations hidden in runs of 3 to 8 frames.
		double hidden = 0.0;
		/// Standard deviation of the found centres (pixels).
		double noise = 0.0;
		unsigned seed = 1;
		/// How far (mm) the markers lie off the helix's radius.
		double wave = 0.0;
		/// Every n-th marker hidden in turn (n > 0): marker k in the frames f with (k + f / 4) % n == 0, so
		/// that every frame misses markers, each for runs of four frames.
		int hiddenInTurn = 0;
		/// Markers per helix of the plug-in's double helix (two helices 180° apart, alternating in height),
		/// in place of the single helix (0).
		int doubleHelix = 0;
		/// The three draws of each turn and shift taken last to first: the shake that the same seed gave
		/// where the draws were made in that order (a GCC build of the test's first version).
		bool drawsReversed = false;
	};

	struct Observed
	{
		std::vector<Eigen::Vector3d> markers;
		std::vector<Camera> cameras;
		PointLists points;
		/// The marker of every point, by frame and position.
		std::map<std::tuple<int, double, double>, int> markerAt;
	};

	/// The true cameras: a short scan about the z axis, each frame's C-arm moved by a random turn and shift
	/// about the isocentre.
	std::vector<Camera> shakenCameras(const Scan& scan, std::mt19937& random)
	{
		ScanFixture::CircularScan circle;
		circle.sod = kSod;
		circle.sdd = kSdd;
		circle.width = circle.height = kSize;
		circle.pixel = kPixel;
		circle.frames = scan.frames;
		// Frames i · arc / (frames − 1) apart: the last frame lies at the end of the arc.
		circle.arc = scan.arc * scan.frames / (scan.frames - 1);
		std::uniform_real_distribution<double> unit(-1.0, 1.0);
		// The draws one by one: the order in which a call's arguments are evaluated is the compiler's
		// choice, and GCC and clang choose differently, so that draws written as arguments would shake the
		// C-arm differently in every build.
		const auto draw = [&]() {
			Eigen::Vector3d v;
			for (int axis = 0; axis < 3; ++axis)
				v[scan.drawsReversed ? 2 - axis : axis] = unit(random);
			return v;
		};
		std::vector<Camera> cameras = CalibrationTest::circleCameras(circle);
		for (Camera& c : cameras)
		{
			const Eigen::Vector3d angles = draw();
			const Eigen::Vector3d shift = draw();
			const Eigen::Matrix3d turn = (Eigen::AngleAxisd(scan.turn * std::numbers::pi / 180.0 * angles.x(), Eigen::Vector3d::UnitX()) *
										  Eigen::AngleAxisd(scan.turn * std::numbers::pi / 180.0 * angles.y(), Eigen::Vector3d::UnitY()) *
										  Eigen::AngleAxisd(scan.turn * std::numbers::pi / 180.0 * angles.z(), Eigen::Vector3d::UnitZ()))
											 .toRotationMatrix();
			// X ↦ R·(turn·X + shift) + t.
			c.t = c.R * (scan.shift * shift) + c.t;
			c.R = c.R * turn;
		}
		return cameras;
	}

	Observed observe(const Scan& scan)
	{
		Observed o;
		std::mt19937 random(scan.seed);
		if (scan.doubleHelix > 0)
		{
			ConeBeamCalibration::Phantom phantom;
			phantom.numSpheres = scan.doubleHelix;
			phantom.doubleHelix = true;
			o.markers = PhantomFiles::helixMarkers(phantom);
		}
		else
			o.markers = helixOf(scan.markers, scan.wave);
		o.cameras = shakenCameras(scan, random);
		const int frames = scan.frames, markers = scan.markers;

		// Hidden runs: 3 to 8 frames of one marker, runs of a marker at least four frames apart, none in
		// the first and last four frames.
		std::set<std::pair<int, int>> hidden;
		std::uniform_int_distribution<int> anyMarker(0, markers - 1), length(3, 8), anyStart(4, frames - 12);
		const size_t target = size_t(scan.hidden * frames * markers);
		while (hidden.size() < target)
		{
			const int marker = anyMarker(random), start = anyStart(random), n = length(random);
			bool clear = true;
			for (int f = start - 4; f < start + n + 4; ++f)
				clear = clear && !hidden.count({marker, f});
			if (!clear)
				continue;
			for (int f = start; f < start + n; ++f)
				hidden.insert({marker, f});
		}

		std::normal_distribution<double> noise(0.0, 1.0);
		o.points.resize(size_t(frames));
		for (int f = 0; f < frames; ++f)
		{
			const Camera& c = o.cameras[size_t(f)];
			std::vector<Eigen::Vector2d> centre;
			std::vector<double> radius;
			for (const Eigen::Vector3d& m : o.markers)
			{
				centre.push_back(c.project(m));
				radius.push_back(kMarkerRadius * kSdd / (c.R * m + c.t).z() / kPixel);
			}
			for (int k = 0; k < markers; ++k)
			{
				bool touches = false;
				for (int j = 0; j < markers; ++j)
					touches = touches || (j != k && (centre[size_t(k)] - centre[size_t(j)]).norm() < radius[size_t(k)] + radius[size_t(j)]);
				if (touches || hidden.count({k, f}) || (scan.hiddenInTurn > 0 && (k + f / 4) % scan.hiddenInTurn == 0))
					continue;
				ConeBeamCalibration::PointInfo p;
				p.center = centre[size_t(k)];
				if (scan.noise > 0.0)
				{
					const double dy = noise(random), dx = noise(random);
					p.center += scan.noise * Eigen::Vector2d(dx, dy);
				}
				p.radius = radius[size_t(k)];
				p.trackId = -1;
				o.points[size_t(f)].push_back(p);
				o.markerAt[{f, p.center.x(), p.center.y()}] = k;
			}
		}
		return o;
	}

	/// The markers' indices in the order the track sorting numbers them (descending mean row over the true
	/// frames).
	std::vector<size_t> trackOrder(const Observed& o)
	{
		std::vector<double> meanRow(o.markers.size(), 0.0);
		for (size_t k = 0; k < o.markers.size(); ++k)
			for (const Camera& c : o.cameras)
				meanRow[k] += c.project(o.markers[k]).y();
		std::vector<size_t> order(o.markers.size());
		std::iota(order.begin(), order.end(), 0);
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return meanRow[a] > meanRow[b]; });
		return order;
	}

	struct Outcome
	{
		int tracks = 0;
		int mixed = 0; ///< tracks holding points of two markers
		int split = 0; ///< markers spread over two tracks
		int wronglyPaired = 0; ///< observations the run paired with another marker than their own
		int leftOut = 0;       ///< observations the run left out
		int status = -1;
		double error = -1.0;       ///< reported reprojection error (px)
		double source = 0.0;       ///< worst distance of a calibrated source from the true one (mm)
		double reprojection = 0.0; ///< worst distance of a marker through the calibrated and the true camera (px)
		double warnedSource = 0.0; ///< the uncertainty of the sources the run warned about (mm), 0 without
		double warnedMarkers = 0.0; ///< how far the run warned its markers moved from the phantom (mm), 0 without
		/// The warning on the sources says its figure is an estimate the true error may exceed.
		bool sourceStatedAsEstimate = false;
		std::string errors; ///< the errors the run logged
	};

	/// The figure that follows `lead` in a message, 0 where the message does not hold `lead`.
	double figureAfter(const std::string& text, const std::string& lead)
	{
		const size_t at = text.find(lead);
		return at == std::string::npos ? 0.0 : std::stod(text.substr(at + lead.size()));
	}

	std::ostream& operator<<(std::ostream& os, const Outcome& o)
	{
		return os << o.tracks << " tracks, " << o.mixed << " mixing two markers, " << o.split << " markers split; " << o.wronglyPaired << " observations paired wrongly, "
				  << o.leftOut << " left out; status " << o.status
				  << ", reported error " << o.error << " px, sources off by up to " << o.source << " mm, true markers off by up to "
				  << o.reprojection << " px; warned: sources to within " << o.warnedSource << " mm, markers moved "
				  << o.warnedMarkers << " mm" << (o.errors.empty() ? "" : "; errors: ") << o.errors;
	}

	Outcome trackAndCalibrate(const Scan& scan)
	{
		const Observed o = observe(scan);
		Outcome out;
		auto set = TestSets::makeProjections(scan.frames, kSize, kSize, kPixel);
		// The set's geometry tells the tracking that the scan does not close on itself.
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
		geometry = TestSets::legacyGeometry(kSize * kPixel, kSize * kPixel, true);
		geometry.m_pars[ConeBeamGeometry::SourceDetDistance] = kSdd;
		geometry.m_pars[ConeBeamGeometry::SourcePatDistance] = kSod;
		geometry.m_pars[ConeBeamGeometry::AngleRange] = scan.arc;

		const std::filesystem::path folder =
			std::filesystem::temp_directory_path() / ("ostrelan-perturbed-helix-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		const std::string phantomFile = (folder / "phantom.txt").string();
		const std::vector<size_t> order = trackOrder(o);
		{
			std::vector<Eigen::Vector3d> sorted;
			for (size_t k : order)
				sorted.push_back(o.markers[k]);
			std::ofstream file(phantomFile);
			PhantomFiles::writePhantom(file, sorted);
		}

		ConeBeamCalibration calibration(set.get());
		Properties p;
		p.setParam("pixelSize", kPixel);
		p.setParam("phantomFile", phantomFile);
		calibration.configure(&p);
		calibration.setOutputFolder("");
		calibration.setVerbosity(-1);
		calibration.setImagePoints(o.points);
		out.tracks = calibration.trackPoints();
		PointLists tracked;
		calibration.imagePoints(tracked);
		std::map<int, std::set<int>> markersOfTrack, tracksOfMarker;
		for (int f = 0; f < scan.frames; ++f)
			for (const auto& q : tracked[size_t(f)])
			{
				const auto m = o.markerAt.find({f, q.center.x(), q.center.y()});
				EXPECT_NE(m, o.markerAt.end());
				if (m == o.markerAt.end())
					continue;
				markersOfTrack[q.trackId].insert(m->second);
				tracksOfMarker[m->second].insert(q.trackId);
			}
		for (const auto& [track, markers] : markersOfTrack)
			out.mixed += markers.size() > 1;
		for (const auto& [marker, tracks] : tracksOfMarker)
			out.split += tracks.size() > 1;

		const int sink = Log::addSink([&out](const Log::Record& r) {
			if (r.level < Log::WARNING)
				return;
			if (r.level >= Log::ERROR)
				out.errors += r.text + " ";
			out.warnedSource = std::max(out.warnedSource, figureAfter(r.text, "determine the source positions only to within about "));
			if (r.text.find("determine the source positions only to within") != std::string::npos)
				out.sourceStatedAsEstimate = r.text.find("an estimate") != std::string::npos && r.text.find("may be larger") != std::string::npos;
			out.warnedMarkers = std::max(out.warnedMarkers, figureAfter(r.text, "The refined markers lie up to "));
		});
		calibration.compute();
		Log::removeSink(sink);
		out.status = calibration.status();
		// The run's marker indices: every observation it kept must be paired with its own marker.
		std::vector<int> indexOfMarker(order.size());
		for (size_t i = 0; i < order.size(); ++i)
			indexOfMarker[order[i]] = int(i);
		PointLists used;
		calibration.imagePoints(used);
		out.leftOut = int(std::accumulate(tracked.begin(), tracked.end(), size_t(0), [](size_t n, const auto& l) { return n + l.size(); }));
		for (int f = 0; f < scan.frames && size_t(f) < used.size(); ++f)
			for (const auto& q : used[size_t(f)])
			{
				--out.leftOut;
				const auto m = o.markerAt.find({f, q.center.x(), q.center.y()});
				out.wronglyPaired += m == o.markerAt.end() || q.trackId != indexOfMarker[size_t(m->second)];
			}
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t, X;
		calibration.getResults(K, R, t, X, out.error);
		if (out.status == 0 && R.size() == o.cameras.size())
			for (size_t i = 0; i < R.size(); ++i)
			{
				Camera c;
				c.K = K;
				c.R = R[i];
				c.t = t[i];
				out.source = std::max(out.source, (c.source() - o.cameras[i].source()).norm());
				for (const Eigen::Vector3d& m : o.markers)
					out.reprojection = std::max(out.reprojection, (c.project(m) - o.cameras[i].project(m)).norm());
			}
		std::filesystem::remove_all(folder);
		return out;
	}

	struct Row
	{
		const char* name;
		int markers;
		double hidden;
		double noise;
		unsigned seed;
		/// Every marker one track: reached where markers are lost only where they touch a neighbour (one
		/// piece of one marker stays apart yet in the 24-marker scan of seed 2); with markers hidden for runs
		/// of frames some pieces stay apart, and the run pairs them with the markers they reproject onto.
		bool whole;
		int frames = 48;
		double arc = 180.0;
		double wave = 0.0;
		int hiddenInTurn = 0;
		/// Tracks that may hold two markers (a short piece joined to another marker's across a gap): the run
		/// must leave them out, so that no observation is paired wrongly.
		int mixedAllowed = 0;
		bool drawsReversed = false;
	};
}

using namespace Ostrelan::CT::PerturbedHelixTrackingTest;

class PerturbedHelixTracking : public testing::TestWithParam<Row>
{
};

// No track holds two markers; the calibration runs, pairs every observation it keeps with its own marker
// and ends with cameras near the truth; where markers are lost only where they touch, every marker is one
// track.
TEST_P(PerturbedHelixTracking, NoTrackMixesTwoMarkersAndNoSuccessWithWrongCameras)
{
	const Row& row = GetParam();
	Scan scan;
	scan.markers = row.markers;
	scan.hidden = row.hidden;
	scan.noise = row.noise;
	scan.seed = row.seed;
	scan.frames = row.frames;
	scan.arc = row.arc;
	scan.wave = row.wave;
	scan.hiddenInTurn = row.hiddenInTurn;
	scan.drawsReversed = row.drawsReversed;
	const Outcome o = trackAndCalibrate(scan);
	std::cout << row.name << ": " << o << std::endl;
	EXPECT_LE(o.mixed, row.mixedAllowed);
	EXPECT_GE(o.tracks, row.markers);
	if (row.whole)
	{
		EXPECT_EQ(o.tracks, row.markers);
		EXPECT_EQ(o.split, 0);
	}
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.wronglyPaired, 0);
	if (o.status == 0)
	{
		EXPECT_LT(o.error, 0.5 + row.noise);
		// Cameras off the truth are a success only with a warning that says by how much they may be off.
		if (o.warnedSource == 0.0)
		{
			EXPECT_LT(o.source, 3.0);
			EXPECT_LT(o.reprojection, 1.0);
		}
		else
		{
			EXPECT_GT(o.warnedSource, 0.5 * o.source);
			// The figure is linearised from the fit's scatter, and the true error may exceed it (here: the
			// sources' true distance from the calibrated ones): the warning must not state it as a bound.
			EXPECT_TRUE(o.sourceStatedAsEstimate) << "stated " << o.warnedSource << " mm, true error " << o.source << " mm";
		}
	}
	if (row.noise == 0.0)
		EXPECT_EQ(o.warnedSource + o.warnedMarkers, 0.0);
	else
	{
		// 0.5 px on the centres of this small phantom leave the sources several millimetres uncertain even
		// with the markers where they are; the free markers take up part of the noise.
		EXPECT_GT(o.warnedSource, 3.0);
		EXPECT_GT(o.warnedMarkers, 0.1);
	}
}

INSTANTIATE_TEST_SUITE_P(Helices, PerturbedHelixTracking,
	testing::Values(Row{"Markers24Seed1", 24, 0.0, 0.0, 1, true}, Row{"Markers24Seed2", 24, 0.0, 0.0, 2, false},
		Row{"Markers20Seed3", 20, 0.0, 0.0, 3, true}, Row{"Markers20FivePercentHiddenInRuns", 20, 0.05, 0.0, 5, false},
		Row{"Markers24TwentyPercentHiddenInRuns", 24, 0.20, 0.0, 7, false},
		// Noise of 0.5 px on the found centres, on a short scan (16 frames over 60°).
		Row{"Markers20NoisyCentres", 20, 0.0, 0.5, 3, false, 16, 60.0},
		Row{"Markers20NoisyCentresFivePercentHidden", 20, 0.05, 0.5, 5, false, 16, 60.0},
		// A quarter of the markers hidden in turn, so that no frame sees more than fifteen of the twenty,
		// on a helix whose markers lie off its radius (which a frame's points then determine).
		Row{"Markers20WavyQuarterHiddenInTurn", 20, 0.0, 0.0, 11, false, 32, 180.0, 4.0, 4, 1},
		// The same scan shaken otherwise: its pieces are short (markers hidden in turn and lost where they
		// touch), and a shake steadied only where several long pieces tell left a marker's prediction on a
		// neighbour's piece in three places.
		Row{"Markers20WavyQuarterHiddenInTurnOtherShake", 20, 0.0, 0.0, 11, false, 32, 180.0, 4.0, 4, 1, true}),
	[](const auto& info) { return std::string(info.param.name); });

// Tracks that do not match the markers one to one are paired with the markers they reproject onto: the
// ids say nothing (they are scrambled here), a marker's two pieces and a two-point piece each find their
// marker, and a track that fits no marker, or holds two markers, is left out and counted; with fewer than
// six markers, or a frame with fewer than three, there is nothing to calibrate on and the lists stay as
// they were.
TEST(PairingTracksWithMarkers, PiecesTakeTheirMarkersAndTracksThatFitNoneAreLeftOut)
{
	Scan scan;
	scan.markers = 20;
	scan.frames = 24;
	scan.seed = 3;
	const Observed o = observe(scan);
	const std::vector<size_t> order = trackOrder(o);
	std::vector<int> indexOfMarker(order.size());
	for (size_t i = 0; i < order.size(); ++i)
		indexOfMarker[order[i]] = int(i);
	const auto markerOf = [&](int f, const ConeBeamCalibration::PointInfo& p) {
		return o.markerAt.at({f, p.center.x(), p.center.y()});
	};

	// Ids scrambled; marker 5 in two pieces (frames 0–11, 12–23); marker 9's frames 14 and 15 a piece of
	// two points; a stray track of three points four marker radii beside marker 2; one track holding
	// marker 3 in frames 0–11 and marker 4 in frames 12–23, the other halves pieces of their own.
	PointLists points = o.points;
	int mixedPoints = 0;
	for (int f = 0; f < scan.frames; ++f)
	{
		std::vector<ConeBeamCalibration::PointInfo> stray;
		for (auto& p : points[size_t(f)])
		{
			const int k = markerOf(f, p);
			p.trackId = 7 * k + 3;
			if (k == 5 && f >= 12)
				p.trackId = 1000;
			if (k == 9 && (f == 14 || f == 15))
				p.trackId = 1001;
			if (k == 3 || k == 4)
			{
				const bool mixed = (k == 3) == (f < 12);
				p.trackId = mixed ? 2000 : 2001 + k;
				mixedPoints += mixed;
			}
			if (k == 2 && f >= 4 && f < 7)
			{
				ConeBeamCalibration::PointInfo q = p;
				q.center.x() += 4.0 * p.radius;
				q.trackId = 1002;
				stray.push_back(q);
			}
		}
		points[size_t(f)].insert(points[size_t(f)].end(), stray.begin(), stray.end());
	}
	std::vector<Eigen::Vector3d> markers;
	for (size_t k : order)
		markers.push_back(o.markers[k]);

	PointLists paired = points;
	CT::detail::TrackPairing pairing;
	std::string why;
	ASSERT_TRUE(CT::detail::pairTracksWithMarkers(paired, markers, {}, pairing, why)) << why;
	EXPECT_EQ(pairing.tracks, 24);
	EXPECT_EQ(pairing.pairedMarkers, 20);
	EXPECT_EQ(pairing.leftOutTracks, 2);
	EXPECT_EQ(pairing.leftOutObservations, 3 + mixedPoints);
	size_t kept = 0, wrong = 0;
	for (int f = 0; f < scan.frames; ++f)
		for (const auto& p : paired[size_t(f)])
		{
			++kept;
			const auto m = o.markerAt.find({f, p.center.x(), p.center.y()});
			wrong += m == o.markerAt.end() || p.trackId != indexOfMarker[size_t(m->second)];
		}
	EXPECT_EQ(wrong, 0u);
	EXPECT_EQ(kept, o.markerAt.size() - size_t(mixedPoints));

	// Five tracks are too few to pair, and a frame with two points has no pose: refused, nothing changed.
	PointLists few = points;
	for (auto& list : few)
		std::erase_if(list, [](const auto& p) { return p.trackId >= 5 * 7; });
	PointLists sparse = points;
	sparse[10].resize(2);
	for (auto [lists, message] : {std::pair{&few, "too few tracks"}, std::pair{&sparse, "frame 10 keeps"}})
	{
		const PointLists unchanged = *lists;
		EXPECT_FALSE(CT::detail::pairTracksWithMarkers(*lists, markers, {}, pairing, why)) << message;
		EXPECT_NE(why.find(message), std::string::npos) << why;
		EXPECT_EQ(*lists, unchanged) << message;
	}
}


// A scan where every frame misses several markers (a quarter hidden in runs of four frames, more lost
// where two touch) still determines the pairing: the points of a frame with five markers absent fit one
// choice of absent markers, so the true pieces of every marker (ids scrambled) are paired with their
// markers and none is left out.
TEST(PairingTracksWithMarkers, SeedFrameWithManyMarkersAbsentIsFound)
{
	Scan scan;
	scan.markers = 20;
	scan.frames = 32;
	scan.seed = 11;
	scan.wave = 4.0;
	scan.hiddenInTurn = 4;
	const Observed o = observe(scan);
	const std::vector<size_t> order = trackOrder(o);
	std::vector<int> indexOfMarker(order.size());
	for (size_t i = 0; i < order.size(); ++i)
		indexOfMarker[order[i]] = int(i);
	std::vector<Eigen::Vector3d> markers;
	for (size_t k : order)
		markers.push_back(o.markers[k]);

	// Every run of frames in which a marker is seen is one track.
	PointLists points = o.points;
	std::map<int, int> lastFrame, piece;
	size_t mostSeen = 0;
	for (int f = 0; f < scan.frames; ++f)
	{
		mostSeen = std::max(mostSeen, points[size_t(f)].size());
		for (auto& p : points[size_t(f)])
		{
			const int k = o.markerAt.at({f, p.center.x(), p.center.y()});
			if (lastFrame.count(k) && lastFrame[k] != f - 1)
				++piece[k];
			lastFrame[k] = f;
			p.trackId = 31 * (piece[k] * scan.markers + k) % 997;
		}
	}
	// The fixture shows the case: no frame sees all but three markers or fewer.
	ASSERT_LE(mostSeen + 4, size_t(scan.markers));

	CT::detail::TrackPairing pairing;
	std::string why;
	ASSERT_TRUE(CT::detail::pairTracksWithMarkers(points, markers, {}, pairing, why)) << why;
	EXPECT_EQ(pairing.pairedMarkers, scan.markers);
	EXPECT_EQ(pairing.leftOutTracks, 0);
	size_t wrong = 0, kept = 0;
	for (int f = 0; f < scan.frames; ++f)
		for (const auto& p : points[size_t(f)])
		{
			++kept;
			wrong += p.trackId != indexOfMarker[size_t(o.markerAt.at({f, p.center.x(), p.center.y()}))];
		}
	EXPECT_EQ(wrong, 0u);
	EXPECT_EQ(kept, o.markerAt.size());
}


// A 28-marker double helix seen at a C-arm's magnification: a near marker's image is magnified more than a
// far one's, so that in many frames two markers of the two helices at almost the same height appear in the
// other order by image row than the phantom lists them. The points still determine the pairing: every
// piece of every marker (ids scrambled) is paired with its own marker, checked against the phantom's known
// markers.
TEST(PairingTracksWithMarkers, DoubleHelixWhoseNearMarkersAreMagnifiedMoreIsPaired)
{
	Scan scan;
	scan.doubleHelix = 14;
	scan.markers = 28;
	scan.frames = 24;
	scan.arc = 200.0;
	scan.seed = 4;
	const Observed o = observe(scan);
	ASSERT_EQ(o.markers.size(), 28u);
	// The phantom's order: by height, in the direction in which the rows descend.
	const Camera& first = o.cameras.front();
	const bool upIsDescending = first.project(Eigen::Vector3d(0, 0, 50)).y() > first.project(Eigen::Vector3d(0, 0, -50)).y();
	std::vector<size_t> order(o.markers.size());
	std::iota(order.begin(), order.end(), 0);
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		return upIsDescending ? o.markers[a].z() > o.markers[b].z() : o.markers[a].z() < o.markers[b].z();
	});
	std::vector<int> indexOfMarker(order.size());
	std::vector<Eigen::Vector3d> markers;
	for (size_t i = 0; i < order.size(); ++i)
	{
		indexOfMarker[order[i]] = int(i);
		markers.push_back(o.markers[order[i]]);
	}

	// Every run of frames in which a marker is seen is one track; count the frames whose rows put two
	// markers out of the phantom's order.
	PointLists points = o.points;
	std::map<int, int> lastFrame, piece;
	int framesOutOfOrder = 0;
	for (int f = 0; f < scan.frames; ++f)
	{
		std::vector<std::pair<double, int>> rows;
		for (auto& p : points[size_t(f)])
		{
			const int k = o.markerAt.at({f, p.center.x(), p.center.y()});
			if (lastFrame.count(k) && lastFrame[k] != f - 1)
				++piece[k];
			lastFrame[k] = f;
			p.trackId = 37 * (piece[k] * 28 + k) % 1009;
			rows.emplace_back(-p.center.y(), indexOfMarker[size_t(k)]);
		}
		std::sort(rows.begin(), rows.end());
		framesOutOfOrder += !std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
	}
	// The fixture shows the case: most frames put markers out of the phantom's order.
	ASSERT_GT(framesOutOfOrder, scan.frames / 2);

	CT::detail::TrackPairing pairing;
	std::string why;
	ASSERT_TRUE(CT::detail::pairTracksWithMarkers(points, markers, {}, pairing, why)) << why;
	EXPECT_EQ(pairing.pairedMarkers, 28);
	// A piece of a point or two beside a frame where two markers touch has another marker's projection
	// within three radii: such pieces may be left out, never paired with the wrong marker.
	EXPECT_LE(pairing.leftOutObservations, 2 * pairing.leftOutTracks);
	EXPECT_LE(size_t(pairing.leftOutObservations), o.markerAt.size() / 50);
	size_t wrong = 0, kept = 0;
	for (int f = 0; f < scan.frames; ++f)
		for (const auto& p : points[size_t(f)])
		{
			++kept;
			wrong += p.trackId != indexOfMarker[size_t(o.markerAt.at({f, p.center.x(), p.center.y()}))];
		}
	EXPECT_EQ(wrong, 0u);
	EXPECT_EQ(kept + size_t(pairing.leftOutObservations), o.markerAt.size());
}
