#include "ct/calibration/TrackPairing.h"

#include "ct/calibration/PoseEstimation.h"

#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace Ostrelan::CT::detail
{
	namespace trackPairing
	{
		using PointInfo = ConeBeamCalibration::PointInfo;
		using PointLists = std::vector<std::vector<PointInfo>>;

		/// Seed frames tried, and the most choices of absent markers tried in one of them.
		constexpr int kSeedFramesTried = 6;
		constexpr int kMostAbsentInSeed = 3;
		constexpr size_t kMostSeedChoices = 2100;
		/// Rounds of pairing, and passes of camera estimates in all (a pass pairs or leaves out a track).
		constexpr int kPairingRounds = 4;
		constexpr int kMostPasses = 16;
		/// A track takes a marker whose projections lie within this many of its radii of all its points,
		/// when no other marker's lie within kApartRadii of them all.
		constexpr double kFitRadii = 1.0;
		constexpr double kApartRadii = 3.0;
		/// Fewest paired markers of a frame: its pose needs three.
		constexpr int kFewestPerFrame = 3;

		struct Track
		{
			int id = 0;
			/// Frame and centre (as found, not mirrored) of every point.
			std::vector<std::pair<int, Eigen::Vector2d>> points;
			/// Median radius of the points (at least one pixel).
			double radius = 1.0;
			int marker = -1;
		};

		struct Cameras
		{
			Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
			std::vector<Eigen::Matrix3d> R;
			std::vector<Eigen::Vector3d> t;

			Eigen::Vector2d project(int frame, const Eigen::Vector3d& X) const
			{
				const Eigen::Vector3d x = K * (R[size_t(frame)] * X + t[size_t(frame)]);
				return x.head<2>() / x.z();
			}
		};

		double binomial(int n, int k)
		{
			double value = 1.0;
			for (int i = 1; i <= k; ++i)
				value = value * double(n - k + i) / double(i);
			return value;
		}

		/// Largest distance of the points from the projections of their markers under the linear camera
		/// fitted to them; infinity where no camera fits.
		double linearFitError(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x)
		{
			ProjectiveGeometry::Matrix3x4d P;
			if (!ProjectiveGeometry::computeProjectionMatrix(X, x, P))
				return std::numeric_limits<double>::infinity();
			double worst = 0.0;
			for (size_t i = 0; i < X.size(); ++i)
			{
				const Eigen::Vector3d p = P * X[i].homogeneous();
				const double d = (p.head<2>() / p.z() - x[i]).norm();
				worst = std::max(worst, std::isfinite(d) ? d : std::numeric_limits<double>::infinity());
			}
			return worst;
		}

		/// Pairs the tracks seen in one frame with the markers, or returns false when the frame's points fit
		/// no choice of absent markers unambiguously.
		bool pairInSeedFrame(const std::vector<std::pair<size_t, Eigen::Vector2d>>& seen, const std::vector<Eigen::Vector3d>& markers,
							 std::vector<Track>& tracks)
		{
			const int M = int(markers.size());
			const int absent = M - int(seen.size());
			if (absent < 0 || absent > kMostAbsentInSeed || binomial(M, absent) > double(kMostSeedChoices))
				return false;
			std::vector<std::pair<size_t, Eigen::Vector2d>> byRow = seen;
			std::stable_sort(byRow.begin(), byRow.end(), [](const auto& a, const auto& b) { return a.second.y() > b.second.y(); });
			std::vector<Eigen::Vector2d> x;
			double radius = 0.0;
			for (const auto& [track, centre] : byRow)
			{
				x.push_back(centre);
				radius += tracks[track].radius;
			}
			radius /= double(byRow.size());

			// Every choice of absent markers, as a mask over the markers in order (true: absent).
			std::vector<bool> isAbsent(size_t(M), false);
			std::fill(isAbsent.end() - absent, isAbsent.end(), true);
			double best = std::numeric_limits<double>::infinity(), second = best;
			std::vector<bool> bestChoice;
			std::vector<Eigen::Vector3d> X;
			do
			{
				X.clear();
				for (int k = 0; k < M; ++k)
					if (!isAbsent[size_t(k)])
						X.push_back(markers[size_t(k)]);
				const double error = linearFitError(X, x);
				if (error < best)
				{
					second = best;
					best = error;
					bestChoice = isAbsent;
				}
				else
					second = std::min(second, error);
			} while (std::next_permutation(isAbsent.begin(), isAbsent.end()));

			if (!(best <= 0.5 * radius) || !(second >= std::max(radius, 2.0 * best)))
				return false;
			size_t next = 0;
			for (int k = 0; k < M; ++k)
				if (!bestChoice[size_t(k)])
					tracks[byRow[next++].first].marker = k;
			return true;
		}

		bool estimateCameras(const std::vector<Track>& tracks, const std::vector<Eigen::Vector3d>& markers, int frames,
							 const PointMirroring& mirroring, Cameras& cameras)
		{
			std::vector<std::map<int, Eigen::Vector2d>> byMarker(static_cast<size_t>(frames));
			for (const Track& track : tracks)
				if (track.marker >= 0)
					for (const auto& [frame, centre] : track.points)
						byMarker[size_t(frame)][track.marker] = mirroring.apply(centre);
			ConeBeamCalibration::ObservationLists observations(static_cast<size_t>(frames));
			ConeBeamCalibration::VisibilityMatrix visibility =
				ConeBeamCalibration::VisibilityMatrix::Zero(frames, Eigen::Index(markers.size()));
			for (int f = 0; f < frames; ++f)
				for (const auto& [marker, centre] : byMarker[size_t(f)])
				{
					observations[size_t(f)].push_back(centre);
					visibility(f, marker) = 1;
				}
			PoseStageSettings settings;
			settings.verbosity = -1;
			return estimateInitialPoses(observations, visibility, markers, settings, cameras.K, cameras.R, cameras.t);
		}

		/// Largest distance of the track's points from the projections of marker X.
		double farthestFrom(const Track& track, const Eigen::Vector3d& X, const Cameras& cameras, const PointMirroring& mirroring)
		{
			double worst = 0.0;
			for (const auto& [frame, centre] : track.points)
			{
				const double d = (cameras.project(frame, X) - mirroring.apply(centre)).norm();
				worst = std::isfinite(d) ? std::max(worst, d) : std::numeric_limits<double>::infinity();
			}
			return worst;
		}

		/// The marker whose projections lie within kFitRadii of the track's radius of all its points, or
		/// −1 where none does, another marker comes within kApartRadii of them all, or the marker holds a
		/// point of another track in one of the track's frames.
		int fittingMarker(const Track& track, const std::vector<Eigen::Vector3d>& markers, const Cameras& cameras,
						  const PointMirroring& mirroring, const std::vector<std::vector<bool>>& taken)
		{
			double best = std::numeric_limits<double>::infinity(), second = best;
			int chosen = -1;
			for (size_t k = 0; k < markers.size(); ++k)
			{
				const double worst = farthestFrom(track, markers[k], cameras, mirroring);
				if (!std::isfinite(worst))
					continue;
				if (worst < best)
				{
					second = best;
					best = worst;
					chosen = int(k);
				}
				else
					second = std::min(second, worst);
			}
			if (chosen < 0 || !(best <= kFitRadii * track.radius) || !(second > kApartRadii * track.radius))
				return -1;
			for (const auto& [frame, centre] : track.points)
				if (taken[size_t(chosen)][size_t(frame)])
					return -1;
			return chosen;
		}
	}

	bool pairTracksWithMarkers(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points,
							   const std::vector<Eigen::Vector3d>& markers, const PointMirroring& mirroring,
							   TrackPairing& outcome, std::string& why)
	{
		using namespace trackPairing;
		const int frames = int(points.size());
		const int M = int(markers.size());
		outcome = TrackPairing();

		// The tracks, each with its points in frame order.
		std::map<int, size_t> indexOf;
		std::vector<Track> tracks;
		for (int f = 0; f < frames; ++f)
			for (const PointInfo& p : points[size_t(f)])
			{
				if (p.trackId < 0)
					continue;
				auto [at, added] = indexOf.try_emplace(p.trackId, tracks.size());
				if (added)
				{
					tracks.emplace_back();
					tracks.back().id = p.trackId;
				}
				Track& track = tracks[at->second];
				if (!track.points.empty() && track.points.back().first == f)
				{
					why = "frame " + std::to_string(f) + " holds two points of track " + std::to_string(p.trackId);
					return false;
				}
				track.points.emplace_back(f, p.center);
			}
		outcome.tracks = int(tracks.size());
		if (outcome.tracks < kFewestPairedMarkers || M < kFewestPairedMarkers)
		{
			why = "too few tracks or markers to pair them (" + std::to_string(outcome.tracks) + " tracks, " + std::to_string(M) +
				  " markers; " + std::to_string(kFewestPairedMarkers) + " of each needed)";
			return false;
		}
		{
			std::vector<std::vector<double>> radii(tracks.size());
			for (int f = 0; f < frames; ++f)
				for (const PointInfo& p : points[size_t(f)])
					if (p.trackId >= 0 && std::isfinite(p.radius))
						radii[indexOf[p.trackId]].push_back(p.radius);
			for (size_t i = 0; i < tracks.size(); ++i)
				if (!radii[i].empty())
				{
					auto middle = radii[i].begin() + std::ptrdiff_t(radii[i].size() / 2);
					std::nth_element(radii[i].begin(), middle, radii[i].end());
					tracks[i].radius = std::max(1.0, *middle);
				}
		}

		// Step 1: the seed frame, among the frames with the most tracked points.
		std::vector<std::vector<std::pair<size_t, Eigen::Vector2d>>> seenIn(static_cast<size_t>(frames));
		for (size_t i = 0; i < tracks.size(); ++i)
			for (const auto& [frame, centre] : tracks[i].points)
				seenIn[size_t(frame)].emplace_back(i, centre);
		std::vector<int> byCount(static_cast<size_t>(frames));
		for (int f = 0; f < frames; ++f)
			byCount[size_t(f)] = f;
		std::stable_sort(byCount.begin(), byCount.end(), [&](int a, int b) { return seenIn[size_t(a)].size() > seenIn[size_t(b)].size(); });
		bool seeded = false;
		for (int i = 0; i < frames && i < kSeedFramesTried && !seeded; ++i)
		{
			const auto& seen = seenIn[size_t(byCount[size_t(i)])];
			if (int(seen.size()) < kFewestPairedMarkers)
				break;
			seeded = pairInSeedFrame(seen, markers, tracks);
		}
		if (!seeded)
		{
			why = "no frame's points fit the phantom's markers unambiguously";
			return false;
		}

		// Step 2: the other tracks by the markers they reproject onto.
		std::vector<size_t> longestFirst(tracks.size());
		for (size_t i = 0; i < tracks.size(); ++i)
			longestFirst[i] = i;
		std::stable_sort(longestFirst.begin(), longestFirst.end(),
						 [&](size_t a, size_t b) { return tracks[a].points.size() > tracks[b].points.size(); });
		// A paired track (the seed's too) whose points do not all lie on its marker under the cameras of
		// all paired tracks holds another marker's points, or is no marker: it is left out, not averaged in,
		// and never paired again. One such track skews the cameras near its points, so only the worst is
		// left out before the cameras are estimated anew.
		std::vector<bool> rejected(tracks.size(), false);
		const auto rejectWorstMisfit = [&](const Cameras& cameras) {
			double worst = kFitRadii;
			size_t misfit = tracks.size();
			for (size_t i = 0; i < tracks.size(); ++i)
				if (tracks[i].marker >= 0)
				{
					const double d = farthestFrom(tracks[i], markers[size_t(tracks[i].marker)], cameras, mirroring) / tracks[i].radius;
					if (!(d <= worst))
					{
						worst = std::isfinite(d) ? d : std::numeric_limits<double>::max();
						misfit = i;
					}
				}
			if (misfit == tracks.size())
				return false;
			tracks[misfit].marker = -1;
			rejected[misfit] = true;
			return true;
		};
		bool settled = false;
		int rounds = 0;
		for (int pass = 0; pass < kMostPasses && !settled; ++pass)
		{
			Cameras cameras;
			if (!estimateCameras(tracks, markers, frames, mirroring, cameras))
				break;
			if (rejectWorstMisfit(cameras))
				continue;
			settled = rounds == kPairingRounds;
			if (settled)
				break;
			++rounds;
			std::vector<std::vector<bool>> taken(size_t(M), std::vector<bool>(size_t(frames), false));
			for (const Track& track : tracks)
				if (track.marker >= 0)
					for (const auto& [frame, centre] : track.points)
						taken[size_t(track.marker)][size_t(frame)] = true;
			bool paired = false;
			for (size_t i : longestFirst)
			{
				Track& track = tracks[i];
				if (track.marker >= 0 || rejected[i])
					continue;
				track.marker = fittingMarker(track, markers, cameras, mirroring, taken);
				if (track.marker < 0)
					continue;
				for (const auto& [frame, centre] : track.points)
					taken[size_t(track.marker)][size_t(frame)] = true;
				paired = true;
			}
			settled = !paired;
		}
		if (!settled)
		{
			why = "the tracks do not settle on one rigid phantom under any cameras";
			return false;
		}

		// Step 3: marker indices for the paired tracks, the rest left out.
		std::vector<bool> hasTrack(size_t(M), false);
		for (const Track& track : tracks)
			if (track.marker >= 0)
				hasTrack[size_t(track.marker)] = true;
			else
			{
				++outcome.leftOutTracks;
				outcome.leftOutObservations += int(track.points.size());
			}
		outcome.pairedMarkers = int(std::count(hasTrack.begin(), hasTrack.end(), true));
		if (outcome.pairedMarkers < kFewestPairedMarkers)
		{
			why = "only " + std::to_string(outcome.pairedMarkers) + " markers could be paired with tracks (" +
				  std::to_string(kFewestPairedMarkers) + " needed)";
			return false;
		}
		std::vector<int> pairedIn(static_cast<size_t>(frames), 0);
		for (const Track& track : tracks)
			if (track.marker >= 0)
				for (const auto& [frame, centre] : track.points)
					++pairedIn[size_t(frame)];
		for (int f = 0; f < frames; ++f)
			if (pairedIn[size_t(f)] < kFewestPerFrame)
			{
				why = "frame " + std::to_string(f) + " keeps " + std::to_string(pairedIn[size_t(f)]) + " paired markers (" +
					  std::to_string(kFewestPerFrame) + " needed for its pose)";
				return false;
			}
		for (auto& list : points)
		{
			std::vector<PointInfo> kept;
			for (PointInfo p : list)
			{
				const int marker = p.trackId >= 0 ? tracks[indexOf[p.trackId]].marker : -1;
				if (marker < 0)
				{
					// Untracked points are left out with the tracks that fit no marker.
					outcome.leftOutObservations += p.trackId < 0;
					continue;
				}
				p.trackId = marker;
				kept.push_back(p);
			}
			list = std::move(kept);
		}
		return true;
	}
}
