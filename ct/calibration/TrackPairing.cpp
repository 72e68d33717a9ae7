#include "ct/calibration/TrackPairing.h"

#include "ct/calibration/PoseEstimation.h"

#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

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
		/// Beyond those, the most absent markers of a seed frame whose likely choices are tried (a absent
		/// markers take (a + 6)! / (a! 6!) cameras through six anchors), and the fewest points it needs:
		/// more than the camera's eleven unknowns, so that every choice is judged beyond its own fit.
		constexpr int kMostAbsentByAnchors = 8;
		constexpr int kFewestPointsByAnchors = 12;
		/// How far (root mean square, in marker radii) a frame's points may lie from the markers projected by
		/// the camera through six anchors for the choice to be judged: that camera fits the anchors exactly
		/// and the other points only roughly.
		constexpr double kLikelyReachRadii = 2.0;
		/// Rounds of pairing, and passes of camera estimates in all (a pass pairs or leaves out a track).
		constexpr int kPairingRounds = 40;
		constexpr int kMostPasses = 64;
		/// Fewest points of a track a marker is judged on, where it has more.
		constexpr int kFewestJudgedPoints = 2;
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
			/// The radius of every point, as points.
			std::vector<double> pointRadii;
			/// Median radius of the points (at least one pixel).
			double radius = 1.0;
			int marker = -1;
		};

		struct Cameras
		{
			Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
			std::vector<Eigen::Matrix3d> R;
			std::vector<Eigen::Vector3d> t;
			/// Paired markers seen in every frame. A frame with kFewestPerFrame of them or fewer has a camera
			/// of its own only through its neighbours', which tells nothing about a point's marker.
			std::vector<int> support;

			bool supported(int frame) const { return support[size_t(frame)] > kFewestPerFrame; }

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

		/// The error (linearFitError) of one choice of absent markers (true: absent) for the points x, taken
		/// in order.
		double choiceError(const std::vector<bool>& isAbsent, const std::vector<Eigen::Vector3d>& markers,
						   const std::vector<Eigen::Vector2d>& x)
		{
			std::vector<Eigen::Vector3d> X;
			for (size_t k = 0; k < markers.size(); ++k)
				if (!isAbsent[k])
					X.push_back(markers[k]);
			return linearFitError(X, x);
		}

		/// The choices of absent markers worth trying when there are too many to try them all. Six anchor
		/// points spread over the frame's points take markers in order, each shifted by at most `absent`
		/// from its place and no less than the anchor before; the camera through the six anchors projects
		/// every marker, and the points take markers in order by least squared distance to those
		/// projections. A choice whose points lie within `reach` (root mean square) of their projections
		/// comes once. A choice that fits the points well is among them: the anchors on its own markers give
		/// a camera near its own.
		std::vector<std::vector<bool>> likelyChoices(const std::vector<Eigen::Vector3d>& markers, const std::vector<Eigen::Vector2d>& x,
													 int absent, double reach)
		{
			const int M = int(markers.size()), n = int(x.size());
			constexpr int kAnchors = 6;
			std::vector<int> anchor(kAnchors);
			for (int j = 0; j < kAnchors; ++j)
				anchor[size_t(j)] = int(std::lround(double(j) * (n - 1) / (kAnchors - 1)));
			std::set<std::vector<bool>> choices;
			std::vector<int> shift(kAnchors, 0);
			std::vector<Eigen::Vector3d> X(kAnchors);
			std::vector<Eigen::Vector2d> anchorPoints(kAnchors);
			for (int j = 0; j < kAnchors; ++j)
				anchorPoints[size_t(j)] = x[size_t(anchor[size_t(j)])];
			// cost[i][m]: least sum of squared distances of points 0 … i with point i on marker m.
			std::vector<std::vector<double>> cost(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(M)));
			std::vector<std::vector<int>> from(static_cast<size_t>(n), std::vector<int>(static_cast<size_t>(M), -1));
			while (true)
			{
				for (int j = 0; j < kAnchors; ++j)
					X[size_t(j)] = markers[size_t(anchor[size_t(j)] + shift[size_t(j)])];
				ProjectiveGeometry::Matrix3x4d P;
				if (ProjectiveGeometry::computeProjectionMatrix(X, anchorPoints, P))
				{
					std::vector<Eigen::Vector2d> q(static_cast<size_t>(M));
					for (int m = 0; m < M; ++m)
					{
						const Eigen::Vector3d p = P * markers[size_t(m)].homogeneous();
						q[size_t(m)] = p.head<2>() / p.z();
					}
					const double inf = std::numeric_limits<double>::infinity();
					for (int i = 0; i < n; ++i)
					{
						double bestBefore = inf;
						int bestAt = -1;
						for (int m = 0; m < M; ++m)
						{
							double c = inf;
							// Point i takes a marker from i to i + absent, after the marker of point i − 1.
							if (m >= i && m <= i + absent)
							{
								const double d = (q[size_t(m)] - x[size_t(i)]).squaredNorm();
								c = i == 0 ? d : bestBefore + d;
								from[size_t(i)][size_t(m)] = i == 0 ? -1 : bestAt;
							}
							if (!std::isfinite(c))
								c = inf;
							if (i > 0 && cost[size_t(i - 1)][size_t(m)] < bestBefore)
							{
								bestBefore = cost[size_t(i - 1)][size_t(m)];
								bestAt = m;
							}
							cost[size_t(i)][size_t(m)] = c;
						}
					}
					int last = -1;
					for (int m = 0; m < M; ++m)
						if (std::isfinite(cost[size_t(n - 1)][size_t(m)]) && (last < 0 || cost[size_t(n - 1)][size_t(m)] < cost[size_t(n - 1)][size_t(last)]))
							last = m;
					if (last >= 0 && cost[size_t(n - 1)][size_t(last)] <= double(n) * reach * reach)
					{
						std::vector<bool> isAbsent(size_t(M), true);
						for (int i = n - 1, m = last; i >= 0 && m >= 0; m = from[size_t(i)][size_t(m)], --i)
							isAbsent[size_t(m)] = false;
						if (int(std::count(isAbsent.begin(), isAbsent.end(), true)) == absent)
							choices.insert(isAbsent);
					}
				}
				// The next non-decreasing shifts.
				int j = kAnchors - 1;
				while (j >= 0 && shift[size_t(j)] == absent)
					--j;
				if (j < 0)
					break;
				++shift[size_t(j)];
				for (int k = j + 1; k < kAnchors; ++k)
					shift[size_t(k)] = shift[size_t(j)];
			}
			return {choices.begin(), choices.end()};
		}

		/// The choices one step away from a choice of absent markers: an absent marker and a present
		/// neighbour swapped, the choices most easily taken for it.
		std::vector<std::vector<bool>> neighbouringChoices(const std::vector<bool>& choice)
		{
			std::vector<std::vector<bool>> out;
			for (size_t k = 0; k + 1 < choice.size(); ++k)
				if (choice[k] != choice[k + 1])
				{
					std::vector<bool> neighbour = choice;
					neighbour[k] = choice[k + 1];
					neighbour[k + 1] = choice[k];
					out.push_back(std::move(neighbour));
				}
			return out;
		}

		/// A point of a frame that may seed the pairing: its track, centre and radius in that frame.
		struct SeedPoint
		{
			size_t track = 0;
			Eigen::Vector2d centre = Eigen::Vector2d::Zero();
			double radius = 1.0;
		};

		/// The points in descending image row: the order of the phantom's markers, as long as the rows
		/// of the markers keep the order of their heights.
		std::vector<SeedPoint> inRowOrder(std::vector<SeedPoint> seen)
		{
			std::stable_sort(seen.begin(), seen.end(), [](const SeedPoint& a, const SeedPoint& b) { return a.centre.y() > b.centre.y(); });
			return seen;
		}

		/// The points in descending height seen from the source: a marker nearer the source is magnified
		/// more, so its row lies farther from the row `centreRow` of the principal point than a far marker's
		/// of the same height, and two markers of almost the same height (on the two sides of a double
		/// helix, or at the ends of a tall phantom) can swap rows. The radius of a marker's image grows by
		/// the same magnification: the row's distance from the centre divided by the radius is the height in
		/// marker radii whatever the magnification.
		std::vector<SeedPoint> inHeightOrder(std::vector<SeedPoint> seen, double centreRow)
		{
			const auto height = [centreRow](const SeedPoint& p) { return (p.centre.y() - centreRow) / p.radius; };
			std::stable_sort(seen.begin(), seen.end(), [&](const SeedPoint& a, const SeedPoint& b) { return height(a) > height(b); });
			return seen;
		}

		/// Pairs the tracks seen in one frame with the markers, the points taken in the order given, or
		/// returns false when the frame's points fit no choice of absent markers unambiguously. Where the
		/// choices are few they are all tried; else those the frame's points make likely (likelyChoices)
		/// and the neighbours of the best of them.
		bool pairInSeedFrame(const std::vector<SeedPoint>& ordered, const std::vector<Eigen::Vector3d>& markers, std::vector<Track>& tracks)
		{
			const int M = int(markers.size());
			const int absent = M - int(ordered.size());
			if (absent < 0)
				return false;
			const bool tryAll = absent <= kMostAbsentInSeed && binomial(M, absent) <= double(kMostSeedChoices);
			if (!tryAll && (absent > kMostAbsentByAnchors || int(ordered.size()) < kFewestPointsByAnchors))
				return false;
			std::vector<Eigen::Vector2d> x;
			double radius = 0.0;
			for (const SeedPoint& p : ordered)
			{
				x.push_back(p.centre);
				radius += tracks[p.track].radius;
			}
			radius /= double(ordered.size());

			// Choices of absent markers, as masks over the markers in order (true: absent).
			double best = std::numeric_limits<double>::infinity(), second = best;
			std::vector<bool> bestChoice;
			const auto judge = [&](const std::vector<bool>& isAbsent) {
				const double error = choiceError(isAbsent, markers, x);
				if (error < best)
				{
					second = best;
					best = error;
					bestChoice = isAbsent;
				}
				else
					second = std::min(second, error);
			};
			if (tryAll)
			{
				std::vector<bool> isAbsent(size_t(M), false);
				std::fill(isAbsent.end() - absent, isAbsent.end(), true);
				do
					judge(isAbsent);
				while (std::next_permutation(isAbsent.begin(), isAbsent.end()));
			}
			else
			{
				const std::vector<std::vector<bool>> likely = likelyChoices(markers, x, absent, kLikelyReachRadii * radius);
				for (const auto& choice : likely)
					judge(choice);
				if (!bestChoice.empty())
					for (const auto& choice : neighbouringChoices(bestChoice))
						if (!std::binary_search(likely.begin(), likely.end(), choice))
							judge(choice);
			}
			if (bestChoice.empty())
				return false;

			if (!(best <= 0.5 * radius) || !(second >= std::max(radius, 2.0 * best)))
				return false;
			size_t next = 0;
			for (int k = 0; k < M; ++k)
				if (!bestChoice[size_t(k)])
					tracks[ordered[next++].track].marker = k;
			return true;
		}

		/// Step 1 of the pairing: the first of the frames with the most tracked points (kSeedFramesTried of
		/// them) whose points, in descending row, fit the markers unambiguously; where none does, the first
		/// whose points fit them in descending height (inHeightOrder, about the detector's middle row when
		/// the image height is known, and about the mean row of the frame's points). Returns false with the
		/// frames tried and the reason in why.
		bool pairSeedFrame(std::vector<Track>& tracks, const std::vector<Eigen::Vector3d>& markers, int frames,
						   const PointMirroring& mirroring, std::string& why)
		{
			std::vector<std::vector<SeedPoint>> seenIn(static_cast<size_t>(frames));
			for (size_t i = 0; i < tracks.size(); ++i)
				for (size_t k = 0; k < tracks[i].points.size(); ++k)
					seenIn[size_t(tracks[i].points[k].first)].push_back({i, tracks[i].points[k].second, tracks[i].pointRadii[k]});
			std::vector<int> byCount(static_cast<size_t>(frames));
			for (int f = 0; f < frames; ++f)
				byCount[size_t(f)] = f;
			std::stable_sort(byCount.begin(), byCount.end(), [&](int a, int b) { return seenIn[size_t(a)].size() > seenIn[size_t(b)].size(); });
			std::vector<int> candidates;
			for (int i = 0; i < frames && i < kSeedFramesTried; ++i)
			{
				if (int(seenIn[size_t(byCount[size_t(i)])].size()) < kFewestPairedMarkers)
					break;
				candidates.push_back(byCount[size_t(i)]);
			}
			for (int f : candidates)
				if (pairInSeedFrame(inRowOrder(seenIn[size_t(f)]), markers, tracks))
					return true;
			for (int f : candidates)
			{
				const std::vector<SeedPoint>& seen = seenIn[size_t(f)];
				std::vector<double> centreRows;
				if (mirroring.height > 0)
					centreRows.push_back(0.5 * (mirroring.height - 1));
				double meanRow = 0.0;
				for (const SeedPoint& p : seen)
					meanRow += p.centre.y() / double(seen.size());
				centreRows.push_back(meanRow);
				for (double centreRow : centreRows)
					if (pairInSeedFrame(inHeightOrder(seen, centreRow), markers, tracks))
						return true;
			}
			std::ostringstream text;
			text << "no frame's points fit the phantom's markers unambiguously (";
			if (candidates.empty())
				text << "no frame holds " << kFewestPairedMarkers << " tracked points";
			else
			{
				text << "frames";
				for (int f : candidates)
					text << ' ' << f;
				text << " tried: their points, taken in the phantom's order of height (by image row, and by row "
						"about the middle corrected for each marker's magnification), fit no choice of absent "
						"markers with every point on its marker and no other choice near";
			}
			text << ")";
			why = text.str();
			return false;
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
			cameras.support.assign(static_cast<size_t>(frames), 0);
			for (int f = 0; f < frames; ++f)
				for (const auto& [marker, centre] : byMarker[size_t(f)])
				{
					observations[size_t(f)].push_back(centre);
					visibility(f, marker) = 1;
					++cameras.support[size_t(f)];
				}
			PoseStageSettings settings;
			settings.verbosity = -1;
			return estimateInitialPoses(observations, visibility, markers, settings, cameras.K, cameras.R, cameras.t);
		}

		/// Largest distance of the track's points in supported frames (Cameras::supported) from the
		/// projections of marker X; judged (when given) receives how many points that is.
		double farthestFrom(const Track& track, const Eigen::Vector3d& X, const Cameras& cameras, const PointMirroring& mirroring,
							int* judged = nullptr)
		{
			double worst = 0.0;
			int count = 0;
			for (const auto& [frame, centre] : track.points)
			{
				if (!cameras.supported(frame))
					continue;
				++count;
				const double d = (cameras.project(frame, X) - mirroring.apply(centre)).norm();
				worst = std::isfinite(d) ? std::max(worst, d) : std::numeric_limits<double>::infinity();
			}
			if (judged)
				*judged = count;
			return worst;
		}

		/// The marker whose projections lie within kFitRadii of the track's radius of all its points in
		/// supported frames (at least kFewestJudgedPoints of them, or all its points), or −1 where none
		/// does, another marker comes within kApartRadii of them all, or the marker holds a point of
		/// another track in one of the track's frames.
		int fittingMarker(const Track& track, const std::vector<Eigen::Vector3d>& markers, const Cameras& cameras,
						  const PointMirroring& mirroring, const std::vector<std::vector<bool>>& taken)
		{
			int judged = 0;
			farthestFrom(track, markers.front(), cameras, mirroring, &judged);
			if (judged < std::min(int(track.points.size()), kFewestJudgedPoints))
				return -1;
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
		/// The tracks of the lists, each with its points in frame order, and where each track id's track
		/// stands; false with why when a frame holds two points of one track.
		bool collectTracks(const PointLists& points, std::vector<Track>& tracks, std::map<int, size_t>& indexOf, std::string& why)
		{
			for (int f = 0; f < int(points.size()); ++f)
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
					track.pointRadii.push_back(std::isfinite(p.radius) && p.radius > 0.0 ? p.radius : 1.0);
				}
			return true;
		}

		/// Every track's radius: the median of its points' finite radii, at least one pixel.
		void setMedianRadii(const PointLists& points, const std::map<int, size_t>& indexOf, std::vector<Track>& tracks)
		{
			std::vector<std::vector<double>> radii(tracks.size());
			for (const auto& list : points)
				for (const PointInfo& p : list)
					if (p.trackId >= 0 && std::isfinite(p.radius))
						radii[indexOf.at(p.trackId)].push_back(p.radius);
			for (size_t i = 0; i < tracks.size(); ++i)
				if (!radii[i].empty())
				{
					auto middle = radii[i].begin() + std::ptrdiff_t(radii[i].size() / 2);
					std::nth_element(radii[i].begin(), middle, radii[i].end());
					tracks[i].radius = std::max(1.0, *middle);
				}
		}

		/// A paired track (the seed's too) whose points do not all lie on its marker under the cameras of
		/// all paired tracks holds another marker's points, or is no marker: the worst such track is left
		/// out (rejected, never paired again), not averaged in. One such track skews the cameras near its
		/// points, so only the worst is left out before the cameras are estimated anew. False when every
		/// paired track fits.
		bool rejectWorstMisfit(std::vector<Track>& tracks, const std::vector<Eigen::Vector3d>& markers, const Cameras& cameras,
							   const PointMirroring& mirroring, std::vector<bool>& rejected)
		{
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
		}

		/// For every marker, the frames in which a paired track holds a point of it.
		std::vector<std::vector<bool>> framesTaken(const std::vector<Track>& tracks, int markers, int frames)
		{
			std::vector<std::vector<bool>> taken(size_t(markers), std::vector<bool>(size_t(frames), false));
			for (const Track& track : tracks)
				if (track.marker >= 0)
					for (const auto& [frame, centre] : track.points)
						taken[size_t(track.marker)][size_t(frame)] = true;
			return taken;
		}

		/// One round of step 2: every track not yet paired (longer tracks first) takes the marker it fits
		/// under the cameras (fittingMarker), if any. Returns whether a track was paired.
		bool pairFittingTracks(std::vector<Track>& tracks, const std::vector<size_t>& longestFirst, const std::vector<bool>& rejected,
							   const std::vector<Eigen::Vector3d>& markers, int frames, const Cameras& cameras,
							   const PointMirroring& mirroring)
		{
			std::vector<std::vector<bool>> taken = framesTaken(tracks, int(markers.size()), frames);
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
			return paired;
		}

		/// Step 2: cameras from the paired tracks, the worst misfit left out or a round of pairing, and the
		/// cameras estimated anew, until a round pairs nothing (kPairingRounds rounds, kMostPasses camera
		/// estimates at most). False when the pairing does not settle.
		///
		/// The two limits end differently on purpose. The round limit is looked at only right after a camera
		/// estimate that found no misfit among the paired tracks: every pair then fits one rigid phantom,
		/// and what stays unpaired is left out as any unpaired track is, so the pairing stands. The pass
		/// limit can end the loop right after a track was left out or a round paired new tracks, before
		/// cameras from the pairs as they stand were checked: those pairs may still hold a misfit, so the
		/// pairing is refused.
		bool pairByReprojection(std::vector<Track>& tracks, const std::vector<Eigen::Vector3d>& markers, int frames,
								const PointMirroring& mirroring)
		{
			std::vector<size_t> longestFirst(tracks.size());
			for (size_t i = 0; i < tracks.size(); ++i)
				longestFirst[i] = i;
			std::stable_sort(longestFirst.begin(), longestFirst.end(),
							 [&](size_t a, size_t b) { return tracks[a].points.size() > tracks[b].points.size(); });
			std::vector<bool> rejected(tracks.size(), false);
			bool settled = false;
			int rounds = 0;
			for (int pass = 0; pass < kMostPasses && !settled; ++pass)
			{
				Cameras cameras;
				if (!estimateCameras(tracks, markers, frames, mirroring, cameras))
					break;
				if (rejectWorstMisfit(tracks, markers, cameras, mirroring, rejected))
					continue;
				settled = rounds == kPairingRounds;
				if (settled)
					break;
				++rounds;
				settled = !pairFittingTracks(tracks, longestFirst, rejected, markers, frames, cameras, mirroring);
			}
			return settled;
		}

		/// Step 3's check: six markers or more paired, and three paired markers in every frame; counts the
		/// paired markers and the tracks left out into outcome. False with why otherwise.
		bool enoughMarkersRemain(const std::vector<Track>& tracks, int markers, int frames, TrackPairing& outcome, std::string& why)
		{
			std::vector<bool> hasTrack(size_t(markers), false);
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
			return true;
		}

		/// Step 3: every point of a paired track takes its marker's index as track id; the points of the
		/// other tracks, and untracked points, are taken out of the lists (and counted).
		void relabelPoints(PointLists& points, const std::vector<Track>& tracks, const std::map<int, size_t>& indexOf,
						   TrackPairing& outcome)
		{
			for (auto& list : points)
			{
				std::vector<PointInfo> kept;
				for (PointInfo p : list)
				{
					const int marker = p.trackId >= 0 ? tracks[indexOf.at(p.trackId)].marker : -1;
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

		std::map<int, size_t> indexOf;
		std::vector<Track> tracks;
		if (!collectTracks(points, tracks, indexOf, why))
			return false;
		outcome.tracks = int(tracks.size());
		if (outcome.tracks < kFewestPairedMarkers || M < kFewestPairedMarkers)
		{
			why = "too few tracks or markers to pair them (" + std::to_string(outcome.tracks) + " tracks, " + std::to_string(M) +
				  " markers; " + std::to_string(kFewestPairedMarkers) + " of each needed)";
			return false;
		}
		setMedianRadii(points, indexOf, tracks);

		// Step 1: the seed frame, among the frames with the most tracked points.
		if (!pairSeedFrame(tracks, markers, frames, mirroring, why))
			return false;
		// Step 2: the other tracks by the markers they reproject onto.
		if (!pairByReprojection(tracks, markers, frames, mirroring))
		{
			why = "the tracks do not settle on one rigid phantom under any cameras";
			return false;
		}
		// Step 3: marker indices for the paired tracks, the rest left out.
		if (!enoughMarkersRemain(tracks, M, frames, outcome, why))
			return false;
		relabelPoints(points, tracks, indexOf, outcome);
		return true;
	}
}
