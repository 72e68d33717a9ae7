#include "ct/calibration/PointExtraction.h"

#include "host/core/Log.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kPointTrackingCategory = "CT.Calibration.PointExtraction";

		using PointInfoInPointTracking = ConeBeamCalibration::PointInfo;
		using PointLists = std::vector<std::vector<PointInfoInPointTracking>>;
		using TrackPointList = std::vector<std::pair<Eigen::Vector2d, int>>;

		constexpr double kInfinity = std::numeric_limits<double>::infinity();

		Eigen::Vector2d position(const PointInfoInPointTracking& p) { return Eigen::Vector2d(p.center[0], p.center[1]); }

		double distance(const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return (a - b).norm(); }

		/// Index of the point of `list` nearest to `reference` (the first of equal minima) and its distance;
		/// an empty list gives none.
		std::optional<std::pair<size_t, double>> nearestInPointTracking(const std::vector<PointInfoInPointTracking>& list, const Eigen::Vector2d& reference)
		{
			std::optional<std::pair<size_t, double>> best;
			for (size_t i = 0; i < list.size(); ++i)
			{
				const double d = distance(position(list[i]), reference);
				if (!best || d < best->second)
					best = std::make_pair(i, d);
			}
			return best;
		}

		/// The first point of `list` carrying `id`, if any.
		const PointInfoInPointTracking* firstWithId(const std::vector<PointInfoInPointTracking>& list, int id)
		{
			for (const auto& p : list)
				if (p.trackId == id)
					return &p;
			return nullptr;
		}

		/// One point of a track under construction: the track's id and where the point stands.
		struct TrackEntry
		{
			int id;
			int frame;
			int index;
		};

		/// Gap-tolerant tracking: a track continues to the nearest point of a later frame when that point
		/// lies strictly within the threshold and at most `pointTolerance` frames after the track's last
		/// point. Points claimed by several tracks, and the points of tracks that stay too short, move to the
		/// removed lists.
		void trackWithGaps(PointLists& points, PointLists& removed, double matchingThreshold, int minTrackLength, int pointTolerance)
		{
			const int n = static_cast<int>(points.size());
			std::vector<std::vector<TrackEntry>> tracks;
			for (size_t j = 0; j < points[0].size(); ++j)
				tracks.push_back({{static_cast<int>(j), 0, static_cast<int>(j)}});
			int nextId = static_cast<int>(points[0].size());

			for (int h = 1; h < n; ++h)
			{
				std::vector<std::vector<size_t>> claims(points[h].size());
				for (size_t t = 0; t < tracks.size(); ++t)
				{
					const TrackEntry& last = tracks[t].back();
					const auto best = nearestInPointTracking(points[h], position(points[last.frame][last.index]));
					if (best && best->second < matchingThreshold && h - last.frame <= pointTolerance)
						claims[best->first].push_back(t);
				}
				for (size_t j = 0; j < claims.size(); ++j)
				{
					if (claims[j].empty())
						tracks.push_back({{nextId++, h, static_cast<int>(j)}});
					else if (claims[j].size() == 1)
						tracks[claims[j][0]].push_back({tracks[claims[j][0]].front().id, h, static_cast<int>(j)});
					else
						LOG_DEBUG(kPointTrackingCategory, "Duplicate track assignment. Point " << j << " in frame " << h);
				}
			}

			for (auto& list : points)
				for (auto& p : list)
					p.trackId = -1;
			for (const auto& track : tracks)
			{
				if (static_cast<int>(track.size()) < minTrackLength)
					continue;
				for (const auto& e : track)
					points[e.frame][e.index].trackId = e.id;
			}
			for (int f = 0; f < n; ++f)
			{
				auto& list = points[f];
				for (size_t k = list.size(); k-- > 0;)
				{
					if (list[k].trackId != -1)
						continue;
					removed[f].push_back(list[k]);
					list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
				}
			}
		}

		/// Each point of frame k takes the id of the nearest point of frame k − 1 when that lies within the
		/// threshold (inclusive), else a fresh id counted from `maxPoints` (above every id of frame 0).
		void matchConsecutive(PointLists& points, double matchingThreshold, size_t maxPoints)
		{
			int fresh = static_cast<int>(maxPoints);
			for (size_t k = 1; k < points.size(); ++k)
			{
				const auto& previous = points[k - 1];
				for (auto& p : points[k])
				{
					const auto best = nearestInPointTracking(previous, position(p));
					if (best && best->second <= matchingThreshold)
						p.trackId = previous[best->first].trackId;
					else
						p.trackId = fresh++;
				}
			}
		}

		/// A link of a chain of track pieces: the piece's id and whether the step onto it was judged
		/// consistent.
		struct Link
		{
			int id;
			bool consistent;
		};
		using Chain = std::vector<Link>;

		/// The first point of frame `frame` carrying `id`; none for a frame outside the sequence (−1).
		const PointInfoInPointTracking* firstWithId(const PointLists& points, int frame, int id)
		{
			return frame < 0 ? nullptr : firstWithId(points[static_cast<size_t>(frame)], id);
		}

		/// Joins the pieces of tracks that broke apart (ids 0 … count − 1) and returns the new number of
		/// tracks. In a closed sequence the frame after the last one is the first one; in an open one (a
		/// scan that does not come back to its start) the ends have no neighbours and no piece is joined
		/// across them.
		int joinPieces(PointLists& points, int count, int pointTolerance, bool checkConvexity, bool closed)
		{
			const int n = static_cast<int>(points.size());
			// −1: no frame.
			const auto before = [n, closed](int f) { return f > 0 ? f - 1 : closed ? n - 1 : -1; };
			const auto after = [n, closed](int f) { return f + 1 < n ? f + 1 : closed ? 0 : -1; };

			// Tracks with as many points as frames are complete and never joined.
			std::vector<int> pointCount(count, 0);
			for (const auto& list : points)
				for (const auto& p : list)
					if (p.trackId >= 0 && p.trackId < count)
						++pointCount[p.trackId];
			std::vector<char> excluded(count, 0), open(count, 0);
			for (int t = 0; t < count; ++t)
				excluded[t] = pointCount[t] == n;

			// Segment scan: where each track's (last) piece starts and where its open piece ends.
			std::vector<Eigen::Vector2d> start(count, Eigen::Vector2d(-1, -1)), end(count, Eigen::Vector2d(-1, -1));
			std::vector<int> startFrame(count, -1), endFrame(count, -1);
			for (int f = 0; f < n; ++f)
			{
				for (const auto& p : points[f])
				{
					const int t = p.trackId;
					if (t < 0 || t >= count)
						continue;
					if (!firstWithId(points, before(f), t) && !open[t] && !excluded[t])
					{
						if (startFrame[t] == f)
						{
							excluded[t] = 1;
							continue;
						}
						start[t] = position(p);
						startFrame[t] = f;
						open[t] = 1;
					}
					if (!firstWithId(points, after(f), t) && open[t] && !excluded[t])
					{
						end[t] = position(p);
						endFrame[t] = f;
						open[t] = 0;
					}
				}
			}

			// The points of every track from its start frame to its end frame, for the convexity test.
			std::vector<TrackPointList> trackPoints(count);
			for (int t = 0; t < count; ++t)
			{
				if (startFrame[t] < 0 || endFrame[t] < 0 || startFrame[t] > endFrame[t])
					continue;
				for (int f = startFrame[t]; f <= endFrame[t]; ++f)
					for (const auto& p : points[f])
						if (p.trackId == t)
							trackPoints[t].emplace_back(position(p), f);
			}

			// Candidate successors of every track that ends somewhere.
			std::vector<std::vector<Link>> candidates(count);
			for (int o = 0; o < count; ++o)
			{
				const int e = endFrame[o];
				if (e < 0)
					continue;
				const PointInfoInPointTracking* a = firstWithId(points[e], o);
				const PointInfoInPointTracking* b = firstWithId(points, before(e), o);
				if (!a || !b)
					continue;
				const Eigen::Vector2d vO = position(*a) - position(*b);
				const double sO = vO.norm();
				for (int pId = 0; pId < count; ++pId)
				{
					const int s = startFrame[pId];
					if (pId == o || s < 0)
						continue;
					const PointInfoInPointTracking* c = firstWithId(points[s], pId);
					const PointInfoInPointTracking* d = firstWithId(points, after(s), pId);
					if (!c || !d)
						continue;
					const Eigen::Vector2d vP = position(*d) - position(*c);
					const double sP = vP.norm();
					const double rMax = std::max(b->radius, d->radius);
					// Frames strictly between O's end and P's start; in an open sequence P must start after O ends.
					if (!closed && s <= e)
						continue;
					const int g = (s - e - 1 + n) % n;
					// P may continue O when its start lies near where O's motion leads, or within the distance
					// the faster of the two covers in the frames between them. Both tests apply whichever way
					// the marker moves on the detector, so that a mirrored acquisition joins the same pieces: a
					// marker that turns back at the edge of the phantom's silhouette while its points are lost
					// misses the prediction but not the distance bound, on either edge.
					const bool predicted = distance(start[pId], end[o] + g * vO) < 2.0 * rMax;
					const bool near = distance(start[pId], end[o]) < (pointTolerance + 1) * 1.1 * std::max(sO, sP);
					if (!(predicted || near) || g > pointTolerance || excluded[o] || excluded[pId])
						continue;
					candidates[o].push_back({pId, !checkConvexity || vO.dot(vP) > 0.0});
				}
			}

			// The best successor: the nearest consistent candidate unless an inconsistent one is at least as
			// near.
			bool inconsistentChosen = false;
			std::vector<std::optional<Link>> successor(count);
			for (int o = 0; o < count; ++o)
			{
				std::optional<Link> bestConsistent, bestInconsistent;
				double consistentDistance = kInfinity, inconsistentDistance = kInfinity;
				for (const auto& link : candidates[o])
				{
					const double d = distance(start[link.id], end[o]);
					if (link.consistent && (!bestConsistent || d < consistentDistance))
					{
						bestConsistent = link;
						consistentDistance = d;
					}
					else if (!link.consistent && (!bestInconsistent || d < inconsistentDistance))
					{
						bestInconsistent = link;
						inconsistentDistance = d;
					}
				}
				if (bestInconsistent && !(inconsistentDistance > consistentDistance))
				{
					successor[o] = bestInconsistent;
					inconsistentChosen = true;
				}
				else if (bestConsistent)
					successor[o] = bestConsistent;
			}

			// One predecessor per track: the one that ends nearest to the successor's start.
			for (int o = 0; o < count; ++o)
			{
				if (!successor[o])
					continue;
				const int y = successor[o]->id;
				for (int r = o + 1; r < count; ++r)
				{
					if (!successor[r] || successor[r]->id != y)
						continue;
					if (distance(end[r], start[y]) > distance(end[o], start[y]))
						successor[r].reset();
					else
					{
						successor[o].reset();
						break;
					}
				}
			}

			std::vector<Chain> chains;
			for (int o = 0; o < count; ++o)
				if (successor[o])
					chains.push_back({{o, true}, *successor[o]});

			// Merges chain B into chain A (B's links after its first) and removes B; `a` follows A's position.
			const auto absorb = [&chains](size_t& a, size_t b) {
				chains[a].insert(chains[a].end(), chains[b].begin() + 1, chains[b].end());
				chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(b));
				if (b < a)
					--a;
			};

			for (bool merged = true; merged;)
			{
				merged = false;
				for (size_t a = 0; a < chains.size(); ++a)
					for (size_t b = 0; b < chains.size(); ++b)
					{
						if (a == b || chains[a].back().id != chains[b].front().id || !chains[a].back().consistent)
							continue;
						absorb(a, b);
						merged = true;
						--b; // the next chain moved into place b
					}
			}

			if (inconsistentChosen)
			{
				const auto consistentIds = [](const Chain& chain) {
					std::vector<int> ids;
					for (const auto& link : chain)
						if (link.consistent)
							ids.push_back(link.id);
					return ids;
				};
				for (bool merged = true; merged;)
				{
					merged = false;
					for (size_t a = 0; a < chains.size(); ++a)
						for (size_t b = 0; b < chains.size(); ++b)
						{
							if (a == b || chains[a].empty() || chains[a].back().consistent || chains[a].back().id != chains[b].front().id)
								continue;
							if (PointExtraction::isConvex(consistentIds(chains[a]), consistentIds(chains[b]), trackPoints))
							{
								chains[a].back().consistent = true;
								absorb(a, b);
								merged = true;
								--b;
							}
							else
								chains[a].pop_back();
						}
				}
				for (auto& chain : chains)
				{
					if (chain.size() < 2 || chain.back().consistent)
						continue;
					std::vector<int> head;
					for (size_t k = 0; k + 1 < chain.size(); ++k)
						head.push_back(chain[k].id);
					if (PointExtraction::isConvex(head, {chain.back().id}, trackPoints))
						chain.back().consistent = true;
					else
						chain.pop_back();
				}
			}

			std::vector<std::vector<int>> groups;
			for (const auto& chain : chains)
			{
				std::vector<int> group;
				for (const auto& link : chain)
					group.push_back(link.id);
				groups.push_back(std::move(group));
			}
			return PointExtraction::joinTracks(points, groups);
		}

		/// The cross product (z component) of two plane vectors.
		double cross(const Eigen::Vector2d& u, const Eigen::Vector2d& v) { return u.x() * v.y() - u.y() * v.x(); }

		double turn(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) { return cross(b - a, c - b); }

		/// Whether the edges (a, b) and (c, d) cross, each edge's ends lying strictly on both sides of the
		/// other's line.
		bool edgesCross(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c, const Eigen::Vector2d& d)
		{
			return cross(b - a, c - b) * cross(b - a, d - b) < 0.0 && cross(d - c, b - d) * cross(d - c, a - d) < 0.0;
		}

		/// The positions of the listed tracks' points, track after track; indices outside the table add
		/// nothing.
		std::vector<Eigen::Vector2d> gather(const std::vector<int>& ids, const std::vector<TrackPointList>& tracks)
		{
			std::vector<Eigen::Vector2d> out;
			for (int id : ids)
			{
				if (id < 0 || static_cast<size_t>(id) >= tracks.size())
					continue;
				for (const auto& p : tracks[id])
					out.push_back(p.first);
			}
			return out;
		}

		// ---- Track completion ----

		struct TrackPoint
		{
			PointInfoInPointTracking point;
			PointInfoInPointTracking mirrored;
		};

		struct TrackConic
		{
			int id = 0;
			std::vector<TrackPoint> points;
			Eigen::VectorXd conic;
		};

		/// The value of the conic a·x·y + b·x² + c·y² + d·x + e·y at the point, negated for a hyperbola-type
		/// conic, so that a point on the conic has magnitude 1.
		double conicValue(const Eigen::VectorXd& k, const Eigen::Vector2d& p)
		{
			const double x = p.x(), y = p.y();
			const double sum = k[0] * x * y + k[1] * x * x + k[2] * y * y + k[3] * x + k[4] * y;
			const double discriminant = 4.0 * k[1] * k[2] - k[0] * k[0];
			return discriminant >= 0.0 ? sum : -sum;
		}

		Eigen::VectorXd fitConic(const std::vector<TrackPoint>& points)
		{
			if (points.empty())
				return Eigen::VectorXd::Zero(5);
			Eigen::MatrixXd a(static_cast<Eigen::Index>(points.size()), 5);
			for (size_t k = 0; k < points.size(); ++k)
			{
				const Eigen::Vector2d c = position(points[k].point);
				a.row(static_cast<Eigen::Index>(k)) << c.x() * c.y(), c.x() * c.x(), c.y() * c.y(), c.x(), c.y();
			}
			const Eigen::VectorXd ones = Eigen::VectorXd::Ones(a.rows());
			return Eigen::FullPivHouseholderQR<Eigen::MatrixXd>(a).solve(ones);
		}

		Eigen::Matrix2d shapeMatrix(const Eigen::VectorXd& k)
		{
			Eigen::Matrix2d m;
			m << 2.0 * k[1], k[0], k[0], 2.0 * k[2];
			return m;
		}

		bool isRealEllipse(const Eigen::Matrix2d& m)
		{
			const Eigen::Vector2d ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(m, Eigen::EigenvaluesOnly).eigenvalues();
			return (ev[0] > 0.0 && ev[1] > 0.0) || (ev[0] < 0.0 && ev[1] < 0.0);
		}

		/// Every non-negative id in a group; a negative one names no track.
		std::vector<int> validIds(const std::vector<int>& group)
		{
			std::vector<int> out;
			for (int id : group)
				if (id >= 0)
					out.push_back(id);
			return out;
		}
	}

	std::pair<int, std::vector<std::vector<ConeBeamCalibration::PointInfo>>> PointExtraction::trackPoints(PointLists& points,
		double matchingThreshold, bool removeIncomplete, int minTrackLength, int pointTolerance, bool matchConsecutiveFrames,
		bool joinBrokenTracks, bool sortResult, bool gapTolerantTracking, bool checkConvexity, bool closedSequence)
	{
		if (points.empty())
			return {0, {}};
		const size_t n = points.size();
		size_t maxPoints = 0;
		for (auto& list : points)
		{
			for (size_t j = 0; j < list.size(); ++j)
				list[j].trackId = static_cast<int>(j);
			maxPoints = std::max(maxPoints, list.size());
		}
		PointLists removed(n);

		if (gapTolerantTracking)
			trackWithGaps(points, removed, matchingThreshold, minTrackLength, pointTolerance);
		if (matchConsecutiveFrames && n > 1)
			matchConsecutive(points, matchingThreshold, maxPoints);
		int count = removeIncompleteTracks(points, minTrackLength, &removed);
		if (joinBrokenTracks)
			count = joinPieces(points, count, pointTolerance, checkConvexity, closedSequence);
		if (removeIncomplete)
			count = removeIncompleteTracks(points, minTrackLength, &removed);
		if (sortResult)
			sortTracks(points, true, false);
		return {count, std::move(removed)};
	}

	int PointExtraction::joinTracks(PointLists& points, const std::vector<std::vector<int>>& groups)
	{
		for (const auto& rawGroup : groups)
		{
			const std::vector<int> group = validIds(rawGroup);
			if (group.size() < 2)
				continue;
			for (auto& list : points)
				for (auto& p : list)
					if (p.trackId >= 0 && std::find(group.begin() + 1, group.end(), p.trackId) != group.end())
						p.trackId = group.front();
		}

		std::vector<int> ids;
		for (const auto& list : points)
			for (const auto& p : list)
				if (p.trackId >= 0)
					ids.push_back(p.trackId);
		std::sort(ids.begin(), ids.end());
		ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
		for (auto& list : points)
			for (auto& p : list)
				if (p.trackId >= 0)
					p.trackId = static_cast<int>(std::lower_bound(ids.begin(), ids.end(), p.trackId) - ids.begin());
		return static_cast<int>(ids.size());
	}

	int PointExtraction::removeIncompleteTracks(PointLists& points, int minTrackLength, PointLists* removedPoints)
	{
		const size_t n = points.size();
		if (n == 0)
			return 0;
		// A list of removed points shorter than the point lists would be written past its end.
		if (removedPoints && removedPoints->size() < n)
			removedPoints->resize(n);

		std::map<int, int> counts;
		for (const auto& list : points)
			for (const auto& p : list)
				if (p.trackId >= 0)
					++counts[p.trackId];
		const int limit = static_cast<int>(std::min<long long>(static_cast<long long>(n), minTrackLength));
		std::map<int, int> newIds;
		for (const auto& [id, number] : counts)
			if (number >= limit)
			{
				const int next = static_cast<int>(newIds.size());
				newIds[id] = next;
			}

		for (size_t f = 0; f < n; ++f)
		{
			auto& list = points[f];
			for (size_t k = list.size(); k-- > 0;)
			{
				const auto kept = list[k].trackId >= 0 ? newIds.find(list[k].trackId) : newIds.end();
				if (kept != newIds.end())
				{
					list[k].trackId = kept->second;
					continue;
				}
				if (removedPoints)
					(*removedPoints)[f].push_back(list[k]);
				list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
			}
		}
		return static_cast<int>(newIds.size());
	}

	void PointExtraction::sortTracks(PointLists& points, bool descending, bool angleWhenClose)
	{
		struct Record
		{
			int id = 0;
			int count = 0;
			Eigen::Vector2d first = Eigen::Vector2d::Zero();
			Eigen::Vector2d mean = Eigen::Vector2d::Zero();
		};
		std::map<int, Record> byId;
		for (const auto& list : points)
			for (const auto& p : list)
			{
				if (p.trackId < 0)
					continue;
				Record& r = byId[p.trackId];
				if (r.count == 0)
				{
					r.id = p.trackId;
					r.first = position(p);
				}
				++r.count;
				r.mean += position(p);
			}
		std::vector<Record> records;
		for (auto& [id, r] : byId)
		{
			r.mean /= r.count;
			records.push_back(r);
		}

		const auto angle = [](const Record& r) { return std::atan2(r.first.y() - r.mean.y(), r.first.x() - r.mean.x()); };
		const auto byRow = [descending](const Record& a, const Record& b) { return descending ? a.mean.y() > b.mean.y() : a.mean.y() < b.mean.y(); };
		const auto before = [&](const Record& a, const Record& b) {
			if (angleWhenClose && !(distance(a.mean, b.mean) > 50.0))
				return angle(a) < angle(b);
			return byRow(a, b);
		};
		// The close-tracks rule mixes two criteria and need not be a strict weak ordering: an insertion sort
		// stays within its range and ends for any comparison.
		for (size_t i = 1; i < records.size(); ++i)
			for (size_t j = i; j > 0 && before(records[j], records[j - 1]); --j)
				std::swap(records[j], records[j - 1]);

		std::map<int, int> newIds;
		for (size_t k = 0; k < records.size(); ++k)
			newIds[records[k].id] = static_cast<int>(k);
		for (auto& list : points)
			for (auto& p : list)
				if (p.trackId >= 0)
					p.trackId = newIds[p.trackId];
	}

	void PointExtraction::removeBigPoints(PointLists& points, double factor)
	{
		const int n = static_cast<int>(points.size());
		if (n == 0)
			return;
		const int window = std::min(n, 21);
		const int half = window / 2;
		int removedCount = 0;
		for (int j = 0; j < n; ++j)
		{
			auto& list = points[j];
			for (size_t k = 0; k < list.size();)
			{
				const PointInfoInPointTracking& p = list[k];
				double sum = 0.0;
				int number = 0;
				for (int l = 0; l < window; ++l)
					for (const auto& q : points[((j - half + l) % n + n) % n])
						if (q.trackId == p.trackId)
						{
							sum += q.radius;
							++number;
						}
				if (p.radius > factor * (sum / number))
				{
					list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
					++removedCount;
				}
				else
					++k;
			}
		}
		if (removedCount > 0)
			LOG_INFO(kPointTrackingCategory, removedCount << " points were removed due to large radius");
	}

	bool PointExtraction::isConvex(const std::vector<int>& first, const std::vector<int>& second, const std::vector<TrackPointList>& tracks)
	{
		const std::vector<Eigen::Vector2d> a = gather(first, tracks);
		const std::vector<Eigen::Vector2d> b = gather(second, tracks);
		// Without points on either side there is no hexagon to judge.
		if (a.empty() || b.empty())
			return false;
		const Eigen::Vector2d p[6] = {a.front(), a[a.size() / 2], a.back(), b.front(), b[b.size() / 2], b.back()};
		const bool clockwise = turn(p[0], p[1], p[2]) < 0.0;
		for (int j = 1; j < 6; ++j)
		{
			const double t = turn(p[j], p[(j + 1) % 6], p[(j + 2) % 6]);
			if (clockwise ? !(t < 0.0) : !(t > 0.0))
				return false;
		}
		static constexpr int kEdgePairs[6][2] = {{0, 2}, {0, 3}, {0, 4}, {1, 3}, {1, 4}, {2, 4}};
		for (const auto& pair : kEdgePairs)
		{
			const int e = pair[0], f = pair[1];
			if (edgesCross(p[e], p[e + 1], p[f], p[f + 1]))
				return false;
		}
		return true;
	}

	void PointExtraction::addPointsOnEllipsoid(PointLists& points, const PointLists& candidates, bool addPoints, bool mirror,
		bool removeDuplicates, float addTolerance, float duplicateDistance)
	{
		// Gather the tracks; the position of a track in the list is its id while it is built.
		std::vector<TrackConic> tracks;
		for (const auto& list : points)
			for (const auto& p : list)
			{
				if (p.trackId < 0)
					continue;
				while (tracks.size() <= static_cast<size_t>(p.trackId))
				{
					tracks.emplace_back();
					tracks.back().id = static_cast<int>(tracks.size()) - 1;
				}
				tracks[p.trackId].points.push_back({p, PointInfoInPointTracking{}});
			}

		// Only tracks with a vertical spread describe a conic that can be fitted.
		std::vector<TrackConic> fitted;
		for (auto& track : tracks)
		{
			// An empty track has neither mean nor variance; it stays and is fitted to zeros.
			double mean = std::numeric_limits<double>::quiet_NaN(), variance = mean;
			if (!track.points.empty())
			{
				const double number = static_cast<double>(track.points.size());
				mean = 0.0;
				for (const auto& tp : track.points)
					mean += tp.point.center[1];
				mean /= number;
				variance = 0.0;
				for (const auto& tp : track.points)
					variance += (mean - tp.point.center[1]) * (mean - tp.point.center[1]);
				variance /= number;
			}
			LOG_DEBUG(kPointTrackingCategory, "Track " << track.id << ": mean = " << mean << ", var = " << variance);
			if (variance < 1.0)
				continue;
			fitted.push_back(std::move(track));
		}

		for (auto& track : fitted)
			track.conic = fitConic(track.points);

		if (addPoints)
		{
			const size_t frames = std::min(candidates.size(), points.size());
			for (size_t i = 0; i < frames; ++i)
				for (const auto& candidate : candidates[i])
					for (auto& track : fitted)
					{
						const double v = conicValue(track.conic, position(candidate));
						if (!(static_cast<double>(addTolerance) > std::abs(std::abs(v) - 1.0)))
							continue;
						// Observations are paired with markers on the assumption of at most one point per
						// track and frame.
						if (firstWithId(points[i], track.id))
							continue;
						PointInfoInPointTracking copy = candidate;
						copy.trackId = track.id;
						track.points.push_back({copy, PointInfoInPointTracking{}});
						points[i].push_back(copy);
						LOG_DEBUG(kPointTrackingCategory, "Adding point (" << copy.center[0] << ", " << copy.center[1] << ") to track " << track.id
															  << ", with hyperparabola value = " << v);
					}
		}

		for (auto& track : fitted)
		{
			if (!mirror)
			{
				// Without mirroring the appended lists repeat the real points, which leaves every mean as
				// it is.
				for (auto& tp : track.points)
					tp.mirrored = tp.point;
				continue;
			}
			const Eigen::VectorXd& k = track.conic;
			const Eigen::Matrix2d m = shapeMatrix(k);
			const Eigen::Vector2d centre = Eigen::FullPivHouseholderQR<Eigen::Matrix2d>(m).solve(Eigen::Vector2d(-k[3], -k[4]));
			for (auto& tp : track.points)
			{
				const Eigen::Vector2d c = 2.0 * centre - position(tp.point);
				tp.mirrored = tp.point;
				tp.mirrored.center[0] = c.x();
				tp.mirrored.center[1] = c.y();
			}
			LOG_DEBUG(kPointTrackingCategory, "TRACK: " << track.id);
			LOG_DEBUG(kPointTrackingCategory, "Quadratic formula is: " << k[0] << "x*y + " << k[1] << " * x^2 + " << k[2] << " * y^2 + " << k[3]
														  << " * x + " << k[4] << " * y = 1");
			LOG_DEBUG(kPointTrackingCategory, "Level Set is an real valued ellipse: " << isRealEllipse(m));
			LOG_DEBUG(kPointTrackingCategory, "Found center of hyperbola at: " << ": (" << centre.x() << ", " << centre.y() << ")");

			if (removeDuplicates)
			{
				LOG_DEBUG(kPointTrackingCategory, "Removing points from track " << track.id << " with currently " << track.points.size() << " points ...");
				const std::vector<TrackPoint> original = track.points;
				std::vector<TrackPoint> kept;
				for (const auto& r : original)
				{
					const bool duplicate = std::any_of(original.begin(), original.end(), [&](const TrackPoint& q) {
						return distance(position(q.point), position(r.mirrored)) < static_cast<double>(duplicateDistance);
					});
					if (!duplicate)
						kept.push_back(r);
				}
				track.points = std::move(kept);
				LOG_DEBUG(kPointTrackingCategory, "... number of points after removal: " << track.points.size());
			}
		}

		size_t longest = 0;
		for (const auto& track : fitted)
			longest = std::max(longest, track.points.size());
		for (size_t k = 0; k < longest; ++k)
		{
			std::vector<PointInfoInPointTracking> list;
			for (const auto& track : fitted)
				if (track.points.size() > k)
					list.push_back(track.points[track.points.size() - 1 - k].mirrored);
			points.push_back(std::move(list));
		}
	}
}
