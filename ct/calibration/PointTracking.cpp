#include "ct/calibration/PointExtraction.h"

#include "host/core/Log.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>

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

		using PointLists = PointExtraction::PointLists;
		using TrackPointList = std::vector<std::pair<Eigen::Vector2d, int>>;

		Eigen::Vector2d position(const PointExtraction::PointInfo& p) { return Eigen::Vector2d(p.center[0], p.center[1]); }

		double distance(const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return (a - b).norm(); }

		namespace pointTracking
		{
			/// Index of the point of `list` nearest to `reference` (the first of equal minima) and its
			/// distance; an empty list gives none.
			std::optional<std::pair<size_t, double>> nearest(const std::vector<PointExtraction::PointInfo>& list, const Eigen::Vector2d& reference)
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
		}

		/// The first point of `list` carrying `id`, if any.
		const PointExtraction::PointInfo* firstWithId(const std::vector<PointExtraction::PointInfo>& list, int id)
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
					const auto best = pointTracking::nearest(points[h], position(points[last.frame][last.index]));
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
		/// threshold (inclusive), else a fresh id counted from `maxPoints` (above every id of frame 0). A
		/// point of frame k − 1 hands its id to one point only, the nearest of those it is nearest to (the
		/// first of equal ones): two markers close together, one of them hidden in the frame before, would
		/// otherwise share one track from there on. The others take fresh ids, pieces the join may attach
		/// to the track they belong to.
		void matchConsecutive(PointLists& points, double matchingThreshold, size_t maxPoints)
		{
			int fresh = static_cast<int>(maxPoints);
			for (size_t k = 1; k < points.size(); ++k)
			{
				const auto& previous = points[k - 1];
				auto& current = points[k];
				// For every point of frame k − 1, the nearest point of frame k that chose it.
				std::vector<std::optional<std::pair<size_t, double>>> taker(previous.size());
				std::vector<std::optional<size_t>> choice(current.size());
				for (size_t j = 0; j < current.size(); ++j)
				{
					const auto best = pointTracking::nearest(previous, position(current[j]));
					if (!best || !(best->second <= matchingThreshold))
						continue;
					choice[j] = best->first;
					auto& t = taker[best->first];
					if (!t || best->second < t->second)
						t = std::make_pair(j, best->second);
				}
				for (size_t j = 0; j < current.size(); ++j)
				{
					if (choice[j] && taker[*choice[j]]->first == j)
						current[j].trackId = previous[*choice[j]].trackId;
					else
					{
						if (choice[j])
							LOG_DEBUG(kPointTrackingCategory,
								"Point " << j << " in frame " << k << " starts a new track: a nearer point continues the one it is nearest to");
						current[j].trackId = fresh++;
					}
				}
			}
		}

		// ---- Joining the pieces of broken tracks ----

		/// Points at the end of a piece that its motion is fitted to.
		constexpr int kMotionWindow = 8;

		/// One piece of a broken track: the first point of its id in each frame where it has one, in
		/// frame order.
		struct Piece
		{
			int id = -1;
			std::vector<int> frames;
			std::vector<Eigen::Vector2d> positions;
			double meanRadius = 0.0;
			/// A point in every frame: the track is whole and never joined.
			bool complete = false;

			int first() const { return frames.front(); }
			int last() const { return frames.back(); }
		};

		/// The pieces of the tracks 0 … count − 1.
		std::vector<Piece> collectPieces(const PointLists& points, int count)
		{
			const int frameCount = static_cast<int>(points.size());
			std::vector<Piece> pieces(static_cast<size_t>(count));
			std::vector<int> pointCount(static_cast<size_t>(count), 0);
			for (int f = 0; f < frameCount; ++f)
				for (const auto& p : points[static_cast<size_t>(f)])
				{
					if (p.trackId < 0 || p.trackId >= count)
						continue;
					++pointCount[static_cast<size_t>(p.trackId)];
					Piece& piece = pieces[static_cast<size_t>(p.trackId)];
					if (!piece.frames.empty() && piece.frames.back() == f)
						continue;
					piece.frames.push_back(f);
					piece.positions.push_back(position(p));
					piece.meanRadius += p.radius;
				}
			for (int id = 0; id < count; ++id)
			{
				Piece& piece = pieces[static_cast<size_t>(id)];
				piece.id = id;
				piece.complete = pointCount[static_cast<size_t>(id)] == frameCount;
				if (!piece.frames.empty())
					piece.meanRadius /= static_cast<double>(piece.frames.size());
			}
			return pieces;
		}

		/// How the C-arm shook in every frame: a shift that moves every marker of the frame alike, left
		/// after the smooth motion of the tracks is taken out. The shifts and the motions are fitted
		/// together: every piece of three or more points moves along polynomials in the frame number over
		/// windows of up to `kMotionWindow` points (cubic from six points on, quadratic from four, linear
		/// from three), the windows of a long piece overlapping by half, so that the motion is one smooth
		/// curve through it; the shifts are what the points of all pieces leave over alike. Fitted jointly,
		/// short pieces tell as well as long ones: a frame is steadied as soon as one piece of three points
		/// runs through it. Markers hidden in turn and lost where they touch leave few pieces that run
		/// several frames on either side of a frame, and a shake left in the points leads a marker's
		/// prediction across a gap onto a neighbour's piece. Points far off their pieces' motion (a piece
		/// that holds two markers) are weighed down, and a frame no piece runs through keeps no shift.
		struct FrameShake
		{
			std::vector<Eigen::Vector2d> shift;
			/// Spread (pixels, per axis) of the steadied points about the smooth motion of their pieces: what
			/// the shake does not move alike in all markers (a turn of the C-arm moves them by different
			/// amounts) and the noise of the centres. Robust (from the median absolute deviation).
			double scatter = 0.0;
		};

		/// A run of the points of one piece with one polynomial motion.
		struct MotionWindow
		{
			const Piece* piece;
			size_t begin, end;
			int terms;
		};

		std::vector<MotionWindow> motionWindows(const std::vector<Piece>& pieces)
		{
			constexpr size_t kHalf = kMotionWindow / 2;
			std::vector<MotionWindow> windows;
			const auto termsFor = [](size_t points) { return points >= 6 ? 4 : points >= 4 ? 3 : 2; };
			for (const Piece& piece : pieces)
			{
				const size_t size = piece.frames.size();
				if (size < 3)
					continue;
				if (size <= size_t(kMotionWindow))
				{
					windows.push_back({&piece, 0, size, termsFor(size)});
					continue;
				}
				for (size_t begin = 0;; begin += kHalf)
				{
					const size_t first = std::min(begin, size - kMotionWindow);
					windows.push_back({&piece, first, first + kMotionWindow, termsFor(kMotionWindow)});
					if (first + kMotionWindow == size)
						break;
				}
			}
			return windows;
		}

		FrameShake estimateFrameShake(const std::vector<Piece>& pieces, int frameCount)
		{
			const std::vector<MotionWindow> windows = motionWindows(pieces);
			const auto median = [](std::vector<double> v) {
				std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
				return v[v.size() / 2];
			};
			// The design of a window's motion, in frames about its middle, scaled to about ±1.
			const auto design = [](const MotionWindow& w) {
				const Piece& piece = *w.piece;
				const double middle = 0.5 * (piece.frames[w.begin] + piece.frames[w.end - 1]);
				const double half = std::max(1.0, 0.5 * (piece.frames[w.end - 1] - piece.frames[w.begin]));
				Eigen::MatrixXd a(static_cast<Eigen::Index>(w.end - w.begin), w.terms);
				for (size_t k = w.begin; k < w.end; ++k)
				{
					const double u = (piece.frames[k] - middle) / half;
					double power = 1.0;
					for (int t = 0; t < w.terms; ++t, power *= u)
						a(static_cast<Eigen::Index>(k - w.begin), t) = power;
				}
				return a;
			};

			// The designs stay; only the weights change from round to round.
			std::vector<Eigen::MatrixXd> designs;
			std::vector<Eigen::VectorXd> weights;
			for (const MotionWindow& w : windows)
			{
				designs.push_back(design(w));
				weights.push_back(Eigen::VectorXd::Ones(static_cast<Eigen::Index>(w.end - w.begin)));
			}
			Eigen::MatrixX2d shake = Eigen::MatrixX2d::Zero(frameCount, 2);
			std::vector<double> standardized;
			for (int round = 0; round < 4; ++round)
			{
				// Each window's motion taken out leaves the projection P = W − W·A·(AᵀWA)⁻¹·AᵀW of its
				// points; the shifts minimise Σ (x − s)ᵀ P (x − s) over all windows. A faint pull towards
				// no shift settles what no window sees (a frame without pieces, a motion every piece would
				// take up alike).
				std::vector<Eigen::Triplet<double>> entries;
				Eigen::MatrixX2d rhs = Eigen::MatrixX2d::Zero(frameCount, 2);
				for (int f = 0; f < frameCount; ++f)
					entries.emplace_back(f, f, 1e-2);
				for (size_t i = 0; i < windows.size(); ++i)
				{
					const MotionWindow& w = windows[i];
					const Eigen::MatrixXd& a = designs[i];
					const Eigen::MatrixXd wa = weights[i].asDiagonal() * a;
					const Eigen::MatrixXd p =
						Eigen::MatrixXd(weights[i].asDiagonal()) - wa * (a.transpose() * wa).ldlt().solve(wa.transpose());
					for (Eigen::Index r = 0; r < p.rows(); ++r)
					{
						const int fr = w.piece->frames[w.begin + size_t(r)];
						for (Eigen::Index c = 0; c < p.cols(); ++c)
						{
							entries.emplace_back(fr, w.piece->frames[w.begin + size_t(c)], p(r, c));
							rhs.row(fr) += p(r, c) * w.piece->positions[w.begin + size_t(c)].transpose();
						}
					}
				}
				Eigen::SparseMatrix<double> normal(frameCount, frameCount);
				normal.setFromTriplets(entries.begin(), entries.end());
				const Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(normal);
				if (solver.info() != Eigen::Success)
					break;
				shake = solver.solve(rhs);

				// Residuals about the motions, each divided by √(1 − leverage) so that points of short
				// pieces, which their own fit follows closely, count as much as those of long ones.
				standardized.clear();
				std::vector<std::vector<double>> distances(windows.size());
				for (size_t i = 0; i < windows.size(); ++i)
				{
					const MotionWindow& w = windows[i];
					const Eigen::MatrixXd& a = designs[i];
					const Eigen::MatrixXd wa = weights[i].asDiagonal() * a;
					const Eigen::LDLT<Eigen::MatrixXd> m(a.transpose() * wa);
					Eigen::MatrixX2d x(a.rows(), 2);
					for (Eigen::Index r = 0; r < a.rows(); ++r)
						x.row(r) = w.piece->positions[w.begin + size_t(r)].transpose() - shake.row(w.piece->frames[w.begin + size_t(r)]);
					const Eigen::MatrixX2d residual = x - a * m.solve(wa.transpose() * x);
					for (Eigen::Index r = 0; r < a.rows(); ++r)
					{
						const double free = 1.0 - weights[i](r) * a.row(r).dot(m.solve(a.row(r).transpose()));
						const double d = residual.row(r).norm() / std::sqrt(std::max(free, 1e-3));
						distances[i].push_back(d);
						if (free > 0.05 && weights[i](r) == 1.0)
						{
							standardized.push_back(std::abs(residual(r, 0)) / std::sqrt(free));
							standardized.push_back(std::abs(residual(r, 1)) / std::sqrt(free));
						}
					}
				}
				if (standardized.empty())
					break;
				// Points more than three spreads off their motion weigh in less (Huber).
				const double spread = std::max(1.4826 * median(standardized), 1e-3);
				for (size_t i = 0; i < windows.size(); ++i)
					for (size_t r = 0; r < distances[i].size(); ++r)
						weights[i](static_cast<Eigen::Index>(r)) = std::min(1.0, 3.0 * spread * std::sqrt(2.0) / std::max(distances[i][r], 1e-12));
			}
			FrameShake out;
			out.shift.assign(static_cast<size_t>(frameCount), Eigen::Vector2d::Zero());
			for (int f = 0; f < frameCount; ++f)
				out.shift[static_cast<size_t>(f)] = shake.row(f).transpose();
			if (!standardized.empty())
				out.scatter = 1.4826 * median(standardized);
			return out;
		}

		/// The pieces with the frame's shake taken out of every point.
		std::vector<Piece> steadied(std::vector<Piece> pieces, const std::vector<Eigen::Vector2d>& shake)
		{
			for (Piece& piece : pieces)
				for (size_t k = 0; k < piece.frames.size(); ++k)
					piece.positions[k] -= shake[static_cast<size_t>(piece.frames[k])];
			return pieces;
		}

		/// The motion of a piece near one of its ends: a polynomial in the frame number (quadratic from four
		/// points on, else linear) fitted to up to `kMotionWindow` points there.
		struct Motion
		{
			Eigen::Matrix<double, 3, 2> coefficients = Eigen::Matrix<double, 3, 2>::Zero();
			/// (AᵀA)⁻¹ of the fit's design A: how the scatter of the fitted points carries into a prediction.
			Eigen::MatrixXd normalInverse;
			double origin = 0.0;
			int points = 0;

			/// The spread of a point of this motion about its prediction at `frame`, in units of the scatter of
			/// single points: the point's own scatter and the fit's, which grows the farther the prediction
			/// reaches beyond the fitted points.
			double spread(double frame) const
			{
				const double u = frame - origin;
				Eigen::VectorXd x(normalInverse.rows());
				x(0) = 1.0;
				x(1) = u;
				if (x.size() == 3)
					x(2) = u * u;
				return std::sqrt(1.0 + x.dot(normalInverse * x));
			}

			Eigen::Vector2d at(double frame) const
			{
				const double u = frame - origin;
				return coefficients.row(0).transpose() + u * coefficients.row(1).transpose() + u * u * coefficients.row(2).transpose();
			}
		};

		/// The motion of the piece at its end (`atEnd`) or at its start; `frameShift` is added to every frame
		/// (the piece seen one turn later in a closed sequence).
		Motion fitMotion(const Piece& piece, bool atEnd, int frameShift)
		{
			const int size = static_cast<int>(piece.frames.size());
			const int used = std::min(size, kMotionWindow);
			const int begin = atEnd ? size - used : 0;
			Motion motion;
			motion.points = used;
			motion.origin = static_cast<double>((atEnd ? piece.last() : piece.first()) + frameShift);
			const int terms = used >= 4 ? 3 : 2;
			Eigen::MatrixXd design(used, terms);
			Eigen::MatrixXd values(used, 2);
			for (int k = 0; k < used; ++k)
			{
				const size_t index = static_cast<size_t>(begin + k);
				const double u = static_cast<double>(piece.frames[index] + frameShift) - motion.origin;
				design(k, 0) = 1.0;
				design(k, 1) = u;
				if (terms == 3)
					design(k, 2) = u * u;
				values.row(k) = piece.positions[index].transpose();
			}
			motion.coefficients.topRows(terms) = design.colPivHouseholderQr().solve(values);
			motion.normalInverse = (design.transpose() * design).inverse();
			return motion;
		}

		/// How far piece `next` misses the place where the motion of piece `track` leads (pixels), when it
		/// may continue it: it starts after `track` ends (one turn later in a closed sequence) at most
		/// `maxGap` frames later, and the two do not overlap. The prediction comes from the piece with
		/// more points near the gap, from both (the larger share of its tolerance) when they have as many.
		struct Miss
		{
			double distance;
			/// The spread of the prediction in units of the scatter of single points (see Motion::spread).
			double spread;
		};

		/// The frames to add to piece `next` so that it follows piece `track` (a turn in a closed sequence),
		/// when it may continue it: it starts after `track` ends at most `maxGap` frames later, and the two
		/// do not overlap.
		std::optional<int> continuationShift(const Piece& track, const Piece& next, int frameCount, bool closed, int maxGap)
		{
			if (track.frames.size() < 2 || next.frames.size() < 2)
				return std::nullopt;
			int shift = 0;
			if (next.first() <= track.last())
			{
				if (!closed)
					return std::nullopt;
				shift = frameCount;
			}
			if (next.last() + shift >= track.first() + frameCount)
				return std::nullopt;
			const int gap = next.first() + shift - track.last() - 1;
			if (gap > maxGap)
				return std::nullopt;
			return shift;
		}

		std::optional<Miss> predictionMiss(const Piece& track, const Piece& next, int frameCount, bool closed, int maxGap)
		{
			const std::optional<int> shift = continuationShift(track, next, frameCount, closed, maxGap);
			if (!shift)
				return std::nullopt;
			const Motion forward = fitMotion(track, true, 0);
			const Motion backward = fitMotion(next, false, *shift);
			const Miss forwardMiss{distance(forward.at(next.first() + *shift), next.positions.front()), forward.spread(next.first() + *shift)};
			const Miss backwardMiss{distance(backward.at(track.last()), track.positions.back()), backward.spread(track.last())};
			if (forward.points > backward.points)
				return forwardMiss;
			if (backward.points > forward.points)
				return backwardMiss;
			return forwardMiss.distance / forwardMiss.spread > backwardMiss.distance / backwardMiss.spread ? forwardMiss : backwardMiss;
		}

		/// Where the motions of both pieces meet in the middle of the gap between them: how far apart they
		/// put the marker there (pixels) and how far apart their velocities are (pixels per frame). Each
		/// side reaches only half-way across the gap, so a marker hidden for several frames is found again
		/// where the prediction from one side alone has drifted off its path. Needs three points on each
		/// side, so that each motion has a velocity of its own.
		struct Bridge
		{
			double distance;
			double velocity;
		};

		std::optional<Bridge> bridgeMiss(const Piece& track, const Piece& next, int frameCount, bool closed, int maxGap)
		{
			const std::optional<int> shift = continuationShift(track, next, frameCount, closed, maxGap);
			if (!shift || track.frames.size() < 3 || next.frames.size() < 3)
				return std::nullopt;
			const Motion forward = fitMotion(track, true, 0);
			const Motion backward = fitMotion(next, false, *shift);
			const double middle = 0.5 * (track.last() + next.first() + *shift);
			const Eigen::Vector2d forwardStep = forward.at(middle + 0.5) - forward.at(middle - 0.5);
			const Eigen::Vector2d backwardStep = backward.at(middle + 0.5) - backward.at(middle - 0.5);
			return Bridge{distance(forward.at(middle), backward.at(middle)), distance(forwardStep, backwardStep)};
		}

		/// A possible successor of a piece: its id, how far it missed the prediction (as a share of the
		/// tolerance) and whether the direction of motion goes on (always, without the convexity check).
		struct Link
		{
			int id;
			double miss;
			bool consistent;
		};
		using Chain = std::vector<Link>;

		/// The successor of every piece: of the pieces that land within the tolerance of the prediction, the
		/// nearest (relative to its tolerance) consistent one, unless an inconsistent one lands at least as
		/// near. The tolerance is three times the spread of the prediction (the scatter of the steadied points,
		/// grown by how far the fit reaches across the gap and how few points it has; the scatter taken as at
		/// least half a marker radius, which a turn of the C-arm leaves unsteadied), at least one marker
		/// radius and at most one and a half: a neighbour's piece, whose motion differs, lies farther off.
		std::vector<std::optional<Link>> chooseSuccessors(const std::vector<Piece>& pieces, int frameCount, bool closed, int maxGap,
			bool checkConvexity, double scatter)
		{
			std::vector<std::optional<Link>> successor(pieces.size());
			for (const Piece& track : pieces)
			{
				if (track.complete || track.frames.size() < 2)
					continue;
				std::optional<Link> bestConsistent, bestInconsistent;
				for (const Piece& next : pieces)
				{
					if (next.id == track.id || next.complete)
						continue;
					const std::optional<Miss> miss = predictionMiss(track, next, frameCount, closed, maxGap);
					if (!miss)
						continue;
					const double radius = std::max(track.meanRadius, next.meanRadius);
					const double tolerance = std::clamp(std::max(3.0 * scatter, 0.5 * radius) * miss->spread, radius, 1.5 * radius);
					double share = miss->distance / tolerance;
					if (!(share < 1.0))
					{
						// Across a gap of several frames the prediction from one side drifts off the path
						// of a marker that is still on it. Both motions meeting half-way with one velocity
						// tell the marker from a neighbour, whose path lies two radii or more away, or
						// crosses this one at a different velocity.
						const std::optional<Bridge> bridge = bridgeMiss(track, next, frameCount, closed, maxGap);
						const double bridgeTolerance = 1.5 * radius;
						if (!bridge || !(bridge->distance < bridgeTolerance) || !(bridge->velocity < 0.75 * radius))
							continue;
						share = bridge->distance / bridgeTolerance;
					}
					const Eigen::Vector2d trackStep = track.positions.back() - track.positions[track.positions.size() - 2];
					const Eigen::Vector2d nextStep = next.positions[1] - next.positions[0];
					const Link link{next.id, share, !checkConvexity || trackStep.dot(nextStep) > 0.0};
					std::optional<Link>& best = link.consistent ? bestConsistent : bestInconsistent;
					// The piece that starts first: a later one of the same marker is reached through it, and
					// taken directly it would leave the one in between on a track of its own.
					const int start = next.first() < track.first() ? next.first() + frameCount : next.first();
					const auto startOf = [&](const Link& l) {
						const int f = pieces[static_cast<size_t>(l.id)].first();
						return f < track.first() ? f + frameCount : f;
					};
					if (!best || start < startOf(*best) || (start == startOf(*best) && link.miss < best->miss))
						best = link;
				}
				if (bestInconsistent && !(bestConsistent && bestConsistent->miss < bestInconsistent->miss))
					successor[static_cast<size_t>(track.id)] = bestInconsistent;
				else
					successor[static_cast<size_t>(track.id)] = bestConsistent;
			}

			// A piece continues one track only: the one whose prediction it fits best.
			for (size_t track = 0; track < successor.size(); ++track)
				for (size_t rival = track + 1; rival < successor.size() && successor[track]; ++rival)
				{
					if (!successor[rival] || successor[rival]->id != successor[track]->id)
						continue;
					if (successor[rival]->miss < successor[track]->miss)
						successor[track].reset();
					else
						successor[rival].reset();
				}
			return successor;
		}

		/// What `mergeChains` does with a chain whose last piece starts another chain.
		enum class MergeStep
		{
			Skip,   ///< leave both
			Merge,  ///< append the other chain
			DropLast ///< take the last piece off the chain
		};

		/// Appends chains to the chain whose last piece they start with, as `decide` says, until nothing
		/// changes.
		template <typename Decide>
		void mergeChains(std::vector<Chain>& chains, Decide decide)
		{
			for (bool merged = true; merged;)
			{
				merged = false;
				for (size_t head = 0; head < chains.size(); ++head)
					for (size_t tail = 0; tail < chains.size();)
					{
						if (head == tail || chains[head].empty() || chains[head].back().id != chains[tail].front().id)
						{
							++tail;
							continue;
						}
						const MergeStep step = decide(chains[head], chains[tail]);
						if (step == MergeStep::DropLast)
							chains[head].pop_back();
						if (step != MergeStep::Merge)
						{
							++tail;
							continue;
						}
						chains[head].back().consistent = true;
						chains[head].insert(chains[head].end(), chains[tail].begin() + 1, chains[tail].end());
						chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(tail));
						if (tail < head)
							--head;
						merged = true;
						// The next chain moved into place `tail`.
					}
			}
		}

		/// The ids of the links whose step onto them was judged consistent.
		std::vector<int> consistentIds(const Chain& chain)
		{
			std::vector<int> ids;
			for (const auto& link : chain)
				if (link.consistent)
					ids.push_back(link.id);
			return ids;
		}

		/// Joins the pieces of tracks that broke apart (ids 0 … count − 1) and returns the new number of
		/// tracks. In a closed sequence the frame after the last one is the first one; in an open one (a
		/// scan that does not come back to its start) the ends have no neighbours and no piece is joined
		/// across them.
		int joinPieces(PointLists& points, int count, int maxGap, bool checkConvexity, bool closed)
		{
			const int frameCount = static_cast<int>(points.size());
			const std::vector<Piece> pieces = collectPieces(points, count);
			// The motion is judged on steadied points: a shaking C-arm moves every marker of a frame alike.
			const FrameShake shake = estimateFrameShake(pieces, frameCount);
			const std::vector<std::optional<Link>> successor =
				chooseSuccessors(steadied(pieces, shake.shift), frameCount, closed, maxGap, checkConvexity, shake.scatter);

			std::vector<Chain> chains;
			bool anyInconsistent = false;
			for (const Piece& piece : pieces)
				if (const auto& next = successor[static_cast<size_t>(piece.id)])
				{
					chains.push_back({{piece.id, 0.0, true}, *next});
					anyInconsistent = anyInconsistent || !next->consistent;
				}

			mergeChains(chains, [](const Chain& head, const Chain&) { return head.back().consistent ? MergeStep::Merge : MergeStep::Skip; });

			if (anyInconsistent)
			{
				// A step that reverses the motion stands when the pieces before and after it make a convex
				// hexagon.
				std::vector<TrackPointList> piecePoints(pieces.size());
				for (const Piece& piece : pieces)
					for (size_t k = 0; k < piece.frames.size(); ++k)
						piecePoints[static_cast<size_t>(piece.id)].emplace_back(piece.positions[k], piece.frames[k]);
				mergeChains(chains, [&piecePoints](const Chain& head, const Chain& tail) {
					if (head.back().consistent)
						return MergeStep::Skip;
					return PointExtraction::isConvex(consistentIds(head), consistentIds(tail), piecePoints) ? MergeStep::Merge
																											: MergeStep::DropLast;
				});
				for (auto& chain : chains)
				{
					if (chain.size() < 2 || chain.back().consistent)
						continue;
					std::vector<int> head;
					for (size_t k = 0; k + 1 < chain.size(); ++k)
						head.push_back(chain[k].id);
					if (PointExtraction::isConvex(head, {chain.back().id}, piecePoints))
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
			PointExtraction::PointInfo point;
			PointExtraction::PointInfo mirrored;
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

		/// The tracks of the lists, each with its points in list order; the position of a track in the
		/// result is its id (ids without points give empty tracks).
		std::vector<TrackConic> gatherTracks(const PointLists& points)
		{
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
					tracks[p.trackId].points.push_back({p, PointExtraction::PointInfo{}});
				}
			return tracks;
		}

		/// The tracks whose rows vary (variance of at least one square pixel): only they describe a conic
		/// that can be fitted.
		std::vector<TrackConic> tracksWithVerticalSpread(std::vector<TrackConic> tracks)
		{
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
			return fitted;
		}

		/// Adds every candidate whose conic value lies within `tolerance` of magnitude 1 to each fitted track
		/// that has no point yet in the candidate's frame, both to the track and to the frame's list.
		void addCandidatesOnConics(PointLists& points, const PointLists& candidates, std::vector<TrackConic>& fitted, float tolerance)
		{
			const size_t frames = std::min(candidates.size(), points.size());
			for (size_t i = 0; i < frames; ++i)
				for (const auto& candidate : candidates[i])
					for (auto& track : fitted)
					{
						const double v = conicValue(track.conic, position(candidate));
						if (!(static_cast<double>(tolerance) > std::abs(std::abs(v) - 1.0)))
							continue;
						// Observations are paired with markers on the assumption of at most one point per
						// track and frame.
						if (firstWithId(points[i], track.id))
							continue;
						PointExtraction::PointInfo copy = candidate;
						copy.trackId = track.id;
						track.points.push_back({copy, PointExtraction::PointInfo{}});
						points[i].push_back(copy);
						LOG_DEBUG(kPointTrackingCategory, "Adding point (" << copy.center[0] << ", " << copy.center[1] << ") to track " << track.id
															  << ", with hyperparabola value = " << v);
					}
		}

		/// Sets the mirror image of every point of the track through the centre of its conic.
		void mirrorThroughConicCentre(TrackConic& track)
		{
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
		}

		/// Drops the points of the track whose mirror image lies within `duplicateDistance` of a real point of
		/// the track: their mirror would stand on a point that is there already.
		void dropMirrorsOnRealPoints(TrackConic& track, float duplicateDistance)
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

		/// Appends after the last list as many lists as the longest track has points: list k holds the
		/// mirror of the k-th last point of every track that has that many.
		void appendMirrorLists(PointLists& points, const std::vector<TrackConic>& fitted)
		{
			size_t longest = 0;
			for (const auto& track : fitted)
				longest = std::max(longest, track.points.size());
			for (size_t k = 0; k < longest; ++k)
			{
				std::vector<PointExtraction::PointInfo> list;
				for (const auto& track : fitted)
					if (track.points.size() > k)
						list.push_back(track.points[track.points.size() - 1 - k].mirrored);
				points.push_back(std::move(list));
			}
		}
	}

	std::pair<int, std::vector<std::vector<ConeBeamCalibration::PointInfo>>> PointExtraction::trackPoints(PointLists& points,
		const TrackingOptions& options)
	{
		if (points.empty())
			return {0, {}};
		const size_t frameCount = points.size();
		size_t mostPoints = 0;
		for (auto& list : points)
		{
			for (size_t j = 0; j < list.size(); ++j)
				list[j].trackId = static_cast<int>(j);
			mostPoints = std::max(mostPoints, list.size());
		}
		PointLists removed(frameCount);

		if (options.gapTolerantTracking)
			trackWithGaps(points, removed, options.matchingThreshold, options.minTrackLength, options.pointTolerance);
		if (options.matchConsecutiveFrames && frameCount > 1)
			matchConsecutive(points, options.matchingThreshold, mostPoints);
		int count = removeIncompleteTracks(points, options.minTrackLength, &removed);
		if (options.joinBrokenTracks)
			count = joinPieces(points, count, 2 * options.pointTolerance, options.checkConvexity, options.closedSequence);
		if (options.removeIncomplete)
			count = removeIncompleteTracks(points, options.minTrackLength, &removed);
		if (options.sortResult)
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
				const PointExtraction::PointInfo& p = list[k];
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

	void PointExtraction::addPointsOnEllipsoid(PointLists& points, const PointLists& candidates, const CompletionOptions& options)
	{
		std::vector<TrackConic> fitted = tracksWithVerticalSpread(gatherTracks(points));
		for (auto& track : fitted)
			track.conic = fitConic(track.points);
		if (options.addCandidates)
			addCandidatesOnConics(points, candidates, fitted, options.addTolerance);
		for (auto& track : fitted)
		{
			if (!options.mirror)
			{
				// Without mirroring the appended lists repeat the real points, which leaves every mean as
				// it is.
				for (auto& tp : track.points)
					tp.mirrored = tp.point;
				continue;
			}
			mirrorThroughConicCentre(track);
			if (options.removeDuplicates)
				dropMirrorsOnRealPoints(track, options.duplicateDistance);
		}
		appendMirrorLists(points, fitted);
	}
}
