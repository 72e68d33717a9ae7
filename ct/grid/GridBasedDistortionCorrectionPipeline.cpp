// Grid detection and the compute pipeline of the grid correction.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/grid/GridDeformationFit.h"

#include "ct/simulation/RadonTransformAlgorithm.h"
#include "host/core/Log.h"
#include "host/lib/BakeDeformationAlgorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/TypedImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"
#include "host/lib/Tensor.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <utility>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		/// The grid correction logs with the empty category, as log filters expect of it; frames are
		/// counted from 1 in its messages, as the views count them.
		const char* const kDetectionCategory = "";

		/// Pixels per world unit of an isotropic frame: the root of the determinant of the 2-D block of its
		/// world-to-pixel matrix.
		double pixelScale(const SharedImage& frame)
		{
			const Eigen::Matrix4d m = frame.worldToPixelMatrix();
			return std::sqrt(std::abs(m(0, 0) * m(1, 1) - m(1, 0) * m(0, 1)));
		}

		/// Element n/2 of a partially sorted copy (the upper median for even n); 0 for none.
		double medianOf(std::vector<double> values)
		{
			if (values.empty())
				return 0.0;
			auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
			std::nth_element(values.begin(), middle, values.end());
			return *middle;
		}

		/// Searched bead radii in pixels around a median radius r (pixels): [max(⌊r⌋ − 2, lowest), ⌈r⌉ + 2].
		Eigen::Vector2i radiusRange(double r, int lowest)
		{
			return {std::max(int(std::floor(r)) - 2, lowest), int(std::ceil(r)) + 2};
		}

		/// One sinogram of a one-frame set over [minimum, maximum] in steps of `step` degrees, as the part
		/// [begin, end] of the task: a sinogram of a resampled frame takes seconds, and a cancel stops it between
		/// two groups of angles. Null when the transform gave no set or was cancelled (then `cancelled` is set).
		std::unique_ptr<SharedImageSet> sinogram(RadonTransformAlgorithm& radon, double minimum, double maximum, double step,
			Progress::Task& task, double begin, double end, bool& cancelled)
		{
			radon.p_maximumAngle = maximum;
			radon.p_minimumAngle = minimum;
			radon.p_stepAngle = step;
			cancelled = computeWithin(radon, task, begin, end) == Algorithm::Cancelled;
			std::unique_ptr<SharedImageSet> out = radon.takeOutput().extractFirstImage();
			if (cancelled || (out && out->size() == 0))
				out.reset();
			return out;
		}

		/// The values of one column of a float sinogram frame, first row to last; empty when the frame has no
		/// float CPU copy.
		std::vector<double> column(SharedImage& frame, int c)
		{
			auto* image = dynamic_cast<TypedImage<float>*>(frame.mem());
			if (!image || image->channels() != 1)
				return {};
			std::vector<double> values(size_t(image->height()));
			for (int r = 0; r < image->height(); ++r)
				values[size_t(r)] = image->at(c, r, 0, 0);
			return values;
		}
	}

	void GridBasedDistortionCorrection::compute()
	{
		// Resampling, closing and the sinograms take minutes per frame: projections in which no grid can be
		// detected are refused before them.
		if (!m_beadCenters)
			if (const Status checked = checkBeforeDetection(); checked != Success)
			{
				setStatus(checked);
				return;
			}
		if (missingResampledProjections("Grid correction"))
		{
			setStatus(missingResampledStatus());
			return;
		}
		if (!m_beadCenters)
		{
			// Every way the detection fails has logged its cause, which is the message to end with.
			const Status detected = detectGridOnResampled();
			setStatus(detected);
			if (detected != Success)
				return;
		}
		// The frames are changed only from here on: a cancel until now leaves them as they were.
		if (cancelRequested())
		{
			setStatus(Cancelled);
			return;
		}
		if (p_addMissingDetections.value())
		{
			const Status added = addMissingDetections();
			setStatus(added);
			if (added != Success)
			{
				Log::log(Log::ERROR, "", "Failed to add missing detections");
				return;
			}
			updateCorrespondences(false);
		}
		if (p_inpaintBeads.value())
		{
			const Status inpainted = inpaintBeads();
			setStatus(inpainted);
			if (inpainted != Success)
				return;
		}
		const Status deformed = createDeformation();
		setStatus(deformed);
		if (deformed != Success)
		{
			Log::log(Log::ERROR, "", "Failed to create deformation");
			return;
		}
		if (!p_applyDeformation.value())
		{
			setStatus(Success);
			return;
		}
		// The bake's optional mask set is not asked for: handing it the projection set would only have its
		// frames replaced by masks before they are replaced again by the baked frames.
		BakeDeformationAlgorithm bake(*m_projections);
		bake.compute();
		const Status baked = Status(bake.status());
		std::unique_ptr<SharedImageSet> bakedSet = bake.takeOutput().extractFirstImage();
		if (baked == Success && !bakedSet)
		{
			Log::log(Log::ERROR, "", "Failed to bake deformation");
			setStatus(Error);
			return;
		}
		setStatus(baked);
		if (baked != Success)
		{
			Log::log(Log::ERROR, "", "Failed to bake deformation");
			return;
		}
		m_projections->clear();
		for (int i = 0; i < bakedSet->size(); ++i)
			m_projections->add(bakedSet->getShared(i));

		if (m_beadCenters)
		{
			for (size_t f = 0; f < m_beadCenters->size() && f < m_latticeToBeads.size(); ++f)
			{
				if (!m_latticeToBeads[f])
					continue;
				const Eigen::Matrix3d& h = *m_latticeToBeads[f];
				for (BeadDetection& d : (*m_beadCenters)[f])
				{
					if (!d.gridIndex)
						continue;
					const Eigen::Vector3d p = h * Eigen::Vector3d(d.gridIndex->x(), d.gridIndex->y(), 1.0);
					d.center = p.head<2>() / p.z();
				}
			}
		}
		signalBeadsChanged.emitSignal();
		setStatus(Success);
	}

	Algorithm::Status GridBasedDistortionCorrection::detectGrid()
	{
		if (const Status checked = checkBeforeDetection(); checked != Success)
			return checked;
		if (missingResampledProjections("Grid detection"))
			return missingResampledStatus();
		return detectGridOnResampled();
	}

	Algorithm::Status GridBasedDistortionCorrection::checkBeforeDetection()
	{
		if (m_resamplingPending && !m_resampledProjections && unusableProjections())
			return Error;
		const int frames = m_projections->size();
		// With one frame the detection itself stops before its long stages; a scan is tried on its first
		// frame before every frame is resampled, closed and searched.
		if (frames < 2)
			return Success;
		Progress::Task task(progress(), 1, "Grid correction: looking for a bead grid in frame 1");
		task.displayUpdates = true;
		SubProgress sub(task, 0.0, 1.0);
		std::unique_ptr<SharedImageSet> first = m_projections->clone(SharedImageSet::WithoutImages);
		first->add(m_projections->getShared(0));
		GridBasedDistortionCorrection probe(*first);
		probe.p_beadDetectionMode = p_beadDetectionMode.value();
		probe.p_maxRelativeDistortion = p_maxRelativeDistortion.value();
		// A frame already resampled (or installed) is taken as it is.
		if (m_resampledProjections && !m_resampledProjections->empty())
		{
			probe.m_resampledProjections = m_resampledProjections->clone(SharedImageSet::WithoutImages);
			probe.m_resampledProjections->add(m_resampledProjections->getShared(0));
			probe.m_resamplingPending = false;
		}
		probe.setProgress(&sub);
		Status status = Success;
		if (probe.missingResampledProjections("Grid detection"))
			status = probe.missingResampledStatus();
		else
			status = probe.detectBeadCandidates();
		if (status == Success && probe.frameWithoutGridBeforeRefinement())
			status = Error;
		probe.setProgress(nullptr);
		if (status == Cancelled || cancelRequested())
			return Cancelled;
		if (status != Success)
		{
			// A warning, so that the window's log shows it beside the frame's refusal.
			LOG_WARN(kDetectionCategory, "Grid correction: frame 1 was searched first; the other " << frames - 1
																							<< " frames were not searched and no frame was changed");
			// As after a detection that finds no grid: what was known before is not kept for a later compute.
			if (m_beadCenters)
			{
				m_beadCenters.reset();
				signalBeadsChanged.emitSignal();
			}
			return status;
		}
		task.setCurrentStep(1);
		return Success;
	}

	Algorithm::Status GridBasedDistortionCorrection::detectGridOnResampled()
	{
		// A cancelled detection puts back what was known before it.
		std::optional<BeadLists> beadsBefore = m_beadCenters;
		std::vector<std::optional<Eigen::Matrix3d>> latticeBefore = m_latticeToBeads;
		const Status status = detectGridSteps();
		if (status == Cancelled || (status != Success && cancelRequested()))
		{
			m_beadCenters = std::move(beadsBefore);
			m_latticeToBeads = std::move(latticeBefore);
			signalBeadsChanged.emitSignal();
			signalLatticeChanged.emitSignal();
			return Cancelled;
		}
		return status;
	}

	Algorithm::Status GridBasedDistortionCorrection::detectGridSteps()
	{
		if (const Status s = detectBeadCandidates(); s != Success)
			return s;

		// The refinement registers a template at every detection, seconds each on a large frame: a frame in
		// which the detections form no regular grid is refused before it, as it would be after it.
		if (p_cleanBeads.value() && frameWithoutGridBeforeRefinement())
		{
			m_beadCenters.reset();
			signalBeadsChanged.emitSignal();
			return Error;
		}
		cleanDetections();
		if (cancelRequested())
			return Cancelled;
		updateCorrespondences(false);
		fitFromCorrespondences();
		updateCorrespondences(true);
		// Without a grid the detectors still find blobs near some nodes of whatever lattice the estimate
		// gave; baking a field fitted to them would rewrite the frame. Dropped, they are not baked by a
		// later compute either.
		if (frameWithoutGrid())
		{
			m_beadCenters.reset();
			signalBeadsChanged.emitSignal();
			return Error;
		}
		return Success;
	}

	Algorithm::Status GridBasedDistortionCorrection::detectBeadCandidates()
	{
		const BeadDetectionMode mode = p_beadDetectionMode.value();
		if (mode == HoughTransform)
		{
			if (const Status s = detectBeadsHoughTransform(); s != Success)
				return s;
			if (const Status s = computeBeadImageHough(); s != Success)
				return s;
		}
		else if (mode == MorphologicalClosing)
		{
			// A missing bead image is reported by the grid estimate.
			if (computeBeadImageMorphologicalClosing(15) == Cancelled)
				return Cancelled;
		}

		if (const Status s = getGridParams(); s != Success)
			return s;

		if (mode == MorphologicalClosing)
		{
			if (const Status s = detectBeadsBasedOnGridParams(); s != Success)
				return s;
			updateCorrespondences(false);
			fitFromCorrespondences();
			std::vector<double> medians;
			if (m_beadCenters)
				for (const auto& frame : *m_beadCenters)
					medians.push_back(medianRadius(frame));
			const double r = medianOf(medians);
			const int size = int(std::ceil(r * pixelScale(*m_resampledProjections->get(0)) * 1.2));
			// No candidates in most frames leave no bead size to close with; those frames hold no grid.
			if (size < 1 && frameWithoutGrid())
			{
				m_beadCenters.reset();
				signalBeadsChanged.emitSignal();
				return Error;
			}
			if (const Status s = computeBeadImageMorphologicalClosing(size); s != Success)
				return s;
			if (const Status s = detectBeadsBasedOnGridParams(); s != Success)
				return s;
		}
		else if (mode == HoughTransform && m_beadCenters)
		{
			const int frames = std::min(m_resampledProjections->size(), int(m_beadCenters->size()));
			Progress::Task task(progress(), frames, "Grid correction: bead detection (Hough, second pass)");
			task.displayUpdates = true;
			for (int k = 0; k < frames; ++k)
			{
				if (task.wasCanceled())
					return Cancelled;
				SharedImage& frame = *m_resampledProjections->get(k);
				const double r = medianRadius((*m_beadCenters)[size_t(k)]) * pixelScale(frame);
				std::vector<BeadDetection> found =
					GridBasedDistortionCorrectionUtils::houghDetectPoints(frame, radiusRange(r, m_minBeadRadiusPxOnResampled), 0.2f, 0.6f, 5);
				filterToInsideCircle(k, found);
				for (BeadDetection& d : found)
				{
					d.score = double(0.6f);
					(*m_beadCenters)[size_t(k)].push_back(d);
				}
				task.incrementStep();
			}
			updateCorrespondences(true);
		}
		return Success;
	}

	std::optional<int> GridBasedDistortionCorrection::frameWithoutGridBeforeRefinement()
	{
		const std::optional<BeadLists> beads = m_beadCenters;
		const std::vector<std::optional<Eigen::Matrix3d>> lattices = m_latticeToBeads;
		updateCorrespondences(false, false);
		fitFromCorrespondences(false);
		updateCorrespondences(true, false);
		const std::optional<int> frame = frameWithoutGrid(beads ? &*beads : nullptr);
		m_beadCenters = beads;
		m_latticeToBeads = lattices;
		return frame;
	}

	std::optional<int> GridBasedDistortionCorrection::frameWithoutGrid(const BeadLists* found) const
	{
		// Nodes within this share of the exposed circle's radius are counted: beads at the rim are cut.
		constexpr double kInner = 0.85;
		// A bead grid's detections follow the lattice from node to node: along a row or column of three
		// nodes the second difference of their positions is what the distortion bends, a few hundredths of
		// a period. Blobs that merely lie within the tolerated distance of their nodes scatter over it, and
		// three of them line up this well about once in twenty. The bound scales with that distance, as the
		// scatter does.
		const double lineTolerance = 0.4 * p_maxRelativeDistortion.value();
		const int frames = m_resampledProjections ? m_resampledProjections->size() : 0;
		for (int f = 0; f < frames; ++f)
		{
			int nodes = 0, held = 0, inLine = 0;
			const std::optional<Eigen::Matrix3d>& map = f < int(m_latticeToBeads.size()) ? m_latticeToBeads[size_t(f)] : std::nullopt;
			const SharedImage& resampled = *m_resampledProjections->get(f);
			const Eigen::Matrix4d toTexture = resampled.worldToTextureMatrix();
			const auto textureRadius = [&](const Eigen::Vector2d& world) {
				const Eigen::Vector4d t = toTexture * Eigen::Vector4d(world.x(), world.y(), 0.0, 1.0);
				return (Eigen::Vector2d(t.x(), t.y()) - Eigen::Vector2d(0.5, 0.5)).norm();
			};
			if (map && map->allFinite() && std::abs(map->determinant()) > 0.0 && m_beadCenters && f < int(m_beadCenters->size()))
			{
				const Eigen::Matrix3d& m = *map;
				const Eigen::Matrix4d toWorld = resampled.textureToWorldMatrix();
				const Eigen::Vector2d centre = (toWorld * Eigen::Vector4d(0.5, 0.5, 0.0, 1.0)).head<2>();
				const Eigen::Vector2d rim = (toWorld * Eigen::Vector4d(0.9, 0.5, 0.0, 1.0)).head<2>();
				const double period = Eigen::Vector2d(m(0, 0), m(1, 0)).norm();
				const double reach = (rim - centre).norm() / period + 2.0;
				const Eigen::Vector3d l = m.inverse() * Eigen::Vector3d(centre.x(), centre.y(), 1.0);
				// A lattice finer than this is no bead grid of the phantom (its period is a few beads per
				// frame width); counting its nodes would only take long.
				if (std::isfinite(reach) && reach < 500.0 && std::isfinite(l.x() / l.z()) && std::isfinite(l.y() / l.z()))
				{
					std::map<std::pair<int, int>, Eigen::Vector2d> inliers;
					for (const BeadDetection& d : (*m_beadCenters)[size_t(f)])
						if (d.withinTolerance && d.gridIndex)
							inliers.emplace(std::pair{d.gridIndex->x(), d.gridIndex->y()}, d.center);
					std::set<std::pair<int, int>> lined;
					for (const auto& [node, c] : inliers)
						for (const std::pair<int, int>& e : {std::pair{1, 0}, std::pair{0, 1}})
						{
							const auto before = inliers.find({node.first - e.first, node.second - e.second});
							const auto after = inliers.find({node.first + e.first, node.second + e.second});
							if (before == inliers.end() || after == inliers.end())
								continue;
							if ((before->second - 2.0 * c + after->second).norm() <= lineTolerance * period)
								lined.insert({node, before->first, after->first});
						}
					const int ci = int(std::lround(l.x() / l.z())), cj = int(std::lround(l.y() / l.z()));
					const int r = int(std::ceil(reach));
					for (int i = ci - r; i <= ci + r; ++i)
						for (int j = cj - r; j <= cj + r; ++j)
						{
							const Eigen::Vector3d h = m * Eigen::Vector3d(i, j, 1.0);
							if (!(textureRadius(h.head<2>() / h.z()) <= kInner * 0.4))
								continue;
							++nodes;
							held += int(inliers.count({i, j}));
							inLine += int(lined.count({i, j}));
						}
				}
			}
			// The field has 21 Zernike terms per axis: fewer measured nodes leave it undetermined. On a frame
			// without a grid the estimate gives some lattice and the detectors find blobs near many of its
			// nodes, but not in line.
			if (inLine < GridDeformationFit::kTerms || 2 * inLine < nodes)
			{
				const BeadLists* lists = found ? found : (m_beadCenters ? &*m_beadCenters : nullptr);
				const size_t candidates = lists && f < int(lists->size()) ? (*lists)[size_t(f)].size() : 0;
				LOG_ERROR(kDetectionCategory, "Frame " << f + 1 << ": no regular bead grid found (" << candidates << " bead candidates; " << inLine
										<< " of " << nodes << " lattice nodes inside the exposed circle hold a bead in line with its "
										<< "neighbours, " << held << " hold one at all; at least " << GridDeformationFit::kTerms
										<< " and half of the nodes are needed)");
				return f;
			}
		}
		return std::nullopt;
	}

	Algorithm::Status GridBasedDistortionCorrection::detectBeadsHoughTransform()
	{
		if (missingResampledProjections("Hough bead detection"))
			return missingResampledStatus();
		BeadLists lists;
		Progress::Task task(progress(), m_resampledProjections->size(), "Grid correction: bead detection (Hough)");
		task.displayUpdates = true;
		for (int k = 0; k < m_resampledProjections->size(); ++k)
		{
			if (task.wasCanceled())
				return Cancelled;
			SharedImage& frame = *m_resampledProjections->get(k);
			std::vector<BeadDetection> first = GridBasedDistortionCorrectionUtils::houghDetectPoints(
				frame, Eigen::Vector2i(m_minBeadRadiusPxOnResampled, m_maxBeadRadiusPxOnResampled), 0.2f, 0.8f, 5);
			filterToInsideCircle(k, first);
			const double r = medianRadius(first);
			if (!(r > 0.0))
			{
				Log::log(Log::ERROR, "", "Failed to get any detections on frame " + std::to_string(k));
				return Error;
			}
			std::vector<BeadDetection> second = GridBasedDistortionCorrectionUtils::houghDetectPoints(
				frame, radiusRange(r * pixelScale(frame), m_minBeadRadiusPxOnResampled), 0.2f, 0.8f, 5);
			filterToInsideCircle(k, second);
			lists.push_back(std::move(second));
			task.incrementStep();
		}
		m_beadCenters = std::move(lists);
		signalBeadsChanged.emitSignal();
		return Success;
	}

	Algorithm::Status GridBasedDistortionCorrection::getGridParams()
	{
		if (!m_beadImage)
		{
			Log::log(Log::ERROR, "", "Missing bead image");
			return Error;
		}
		if (missingResampledProjections("Grid estimate"))
			return missingResampledStatus();
		m_radonTransforms = m_beadImage->clone(SharedImageSet::WithoutImages);
		m_latticeToBeads.assign(size_t(m_resampledProjections->size()), std::nullopt);
		if (m_beadImage->size() == 0)
		{
			signalLatticeChanged.emitSignal();
			return Success;
		}

		const int firstPeriod = m_resampledSize / m_maxBeadsPerFullRow;
		const int endPeriod = m_resampledSize / m_minBeadsPerFullRow;
		Progress::Task task(progress(), m_beadImage->size(), "Grid correction: grid estimate");
		task.displayUpdates = true;
		for (int r = 0; r < m_beadImage->size(); ++r)
		{
			if (r > 0)
				task.incrementStep();
			if (task.wasCanceled())
				return Cancelled;
			if (m_beadCenters && r < int(m_beadCenters->size()))
				for (BeadDetection& d : (*m_beadCenters)[size_t(r)])
					d.gridIndex.reset();
			const Eigen::Vector3d spacing = m_beadImage->get(r)->spacing();
			if (spacing.x() != spacing.y())
			{
				Log::log(Log::ERROR, "", "Non-isotropic spacing detected");
				return Error;
			}
			const std::string failedRadon = "Radon transform failed for image " + std::to_string(r);

			SharedImageSet one(m_beadImage->getShared(r));
			RadonTransformAlgorithm radon(one);
			// The frame's share of the bar, split by the angles of the three sinograms (360, 200 and 200).
			const double frames = double(m_beadImage->size());
			const auto share = [&](double part) { return (r + part) / frames; };
			bool cancelled = false;
			std::unique_ptr<SharedImageSet> coarse = sinogram(radon, 0.0, 180.0, 0.5, task, share(0.0), share(0.47), cancelled);
			if (cancelled)
				return Cancelled;
			if (!coarse)
			{
				Log::log(Log::ERROR, "", failedRadon);
				return Error;
			}
			m_radonTransforms->add(coarse->getShared(0));
			const std::optional<RadonPeak> coarsePeak = radonPeak(*m_radonTransforms->get(m_radonTransforms->size() - 1));
			if (!coarsePeak)
			{
				Log::log(Log::ERROR, "", "Radon transform line fitting failed");
				return Error;
			}

			const double thetaC = coarsePeak->angle;
			std::unique_ptr<SharedImageSet> fine = sinogram(radon, thetaC - 5.0, thetaC + 5.0, 0.05, task, share(0.47), share(0.74), cancelled);
			if (cancelled)
				return Cancelled;
			if (!fine)
			{
				Log::log(Log::ERROR, "", failedRadon);
				return Error;
			}
			const std::optional<RadonPeak> peak1 = radonPeak(*fine->get(0));
			if (!peak1)
			{
				Log::log(Log::ERROR, "", "Radon transform line fitting failed");
				return Error;
			}
			const std::vector<double> p1 = column(*fine->get(0), peak1->column);

			std::unique_ptr<SharedImageSet> perpendicular =
				sinogram(radon, peak1->angle + 90.0 - 5.0, peak1->angle + 90.0 + 5.0, 0.05, task, share(0.74), share(1.0), cancelled);
			if (cancelled)
				return Cancelled;
			if (!perpendicular)
			{
				Log::log(Log::ERROR, "", failedRadon);
				return Error;
			}
			const std::optional<RadonPeak> peak2 = radonPeak(*perpendicular->get(0));
			if (!peak2)
			{
				Log::log(Log::ERROR, "", "Radon transform line fitting failed");
				return Error;
			}
			const std::vector<double> p2 = column(*perpendicular->get(0), peak2->column);
			if (p1.empty() || p1.size() != p2.size())
			{
				Log::log(Log::ERROR, "", "Failed to get transformed bead image as float image");
				return Error;
			}

			std::vector<double> s(p1.size());
			for (size_t l = 0; l < s.size(); ++l)
				s[l] = p1[l] + p2[l];

			int bestPeriod = firstPeriod;
			double bestMagnitude = -1.0;
			for (int t = firstPeriod; t < endPeriod; ++t)
			{
				double re = 0.0, im = 0.0;
				for (size_t l = 0; l < s.size(); ++l)
				{
					const double phase = -2.0 * std::numbers::pi * double(l) / double(t);
					re += s[l] * std::cos(phase);
					im += s[l] * std::sin(phase);
				}
				const double magnitude = std::hypot(re, im);
				if (magnitude > bestMagnitude)
				{
					bestMagnitude = magnitude;
					bestPeriod = t;
				}
			}

			auto profile = std::make_unique<Tensor<1>>(int64_t(s.size()));
			{
				Tensor<1>::Access access(*profile);
				for (size_t l = 0; l < s.size(); ++l)
					access[int64_t(l)] = s[l];
			}
			auto periods = std::make_unique<Tensor<1>>(int64_t(endPeriod - firstPeriod));
			{
				Tensor<1>::Access access(*periods);
				for (int t = firstPeriod; t < endPeriod; ++t)
					access[t - firstPeriod] = double(t);
			}
			m_radonTransformPrincipalIntensity = {std::move(profile), std::move(periods)};
			if (p_debugMode.value())
				signalRadonTransformChanged.emitSignal();

			if (r >= m_resampledProjections->size())
				continue;
			const SharedImage& resampled = *m_resampledProjections->get(r);
			const double w = resampled.descriptor().width, h = resampled.descriptor().height;
			const double theta1 = peak1->angle * std::numbers::pi / 180.0;
			const double theta2 = peak2->angle * std::numbers::pi / 180.0;
			const Eigen::Vector2d a = Eigen::Vector2d(w / 2.0, h / 2.0) + peak1->offset * Eigen::Vector2d(-std::sin(theta1), std::cos(theta1)) +
									  peak2->offset * Eigen::Vector2d(-std::sin(theta2), std::cos(theta2));
			const Eigen::Matrix4d pixelToWorld = resampled.pixelToWorldMatrix();
			Eigen::Matrix3d p = Eigen::Matrix3d::Identity();
			p.block<2, 2>(0, 0) = pixelToWorld.block<2, 2>(0, 0);
			p.block<2, 1>(0, 2) = pixelToWorld.block<2, 1>(0, 3);
			// Translation to the origin, rotation and scaling about it: (i, j) ↦ a + T·R(θ1)·(i, j).
			Eigen::Matrix3d lattice = Eigen::Matrix3d::Identity();
			lattice.block<2, 2>(0, 0) = double(bestPeriod) * Eigen::Rotation2Dd(theta1).toRotationMatrix();
			lattice.block<2, 1>(0, 2) = a;
			m_latticeToBeads[size_t(r)] = p * lattice;
		}
		task.setCurrentStep(m_beadImage->size());
		signalLatticeChanged.emitSignal();
		return Success;
	}

	Algorithm::Status GridBasedDistortionCorrection::detectBeadsBasedOnGridParams()
	{
		if (!m_beadImage)
		{
			Log::log(Log::ERROR, "", "Missing bead image");
			return Error;
		}
		if (m_beadImage->size() == 0)
			return Success;
		Progress::Task task(progress(), m_beadImage->size(), "Grid correction: bead detection");
		task.displayUpdates = true;
		for (int i = 0; i < m_beadImage->size(); ++i)
		{
			if (i > 0)
				task.incrementStep();
			if (task.wasCanceled())
				return Cancelled;
			if (i >= int(m_latticeToBeads.size()) || !m_latticeToBeads[size_t(i)])
				continue;
			if (!m_beadCenters)
				m_beadCenters = BeadLists(size_t(m_projections ? m_projections->size() : 0));
			if (i >= int(m_beadCenters->size()))
				m_beadCenters->resize(size_t(i) + 1);
			(*m_beadCenters)[size_t(i)].clear();
			std::optional<std::vector<BeadDetection>> found = GridBasedDistortionCorrectionUtils::morphologicalOpeningDetectPoints(
				*m_beadImage->get(i), p_maxRelativeDistortion.value(), *m_latticeToBeads[size_t(i)]);
			if (!found)
			{
				Log::log(Log::ERROR, "", "Initial center detection failed");
				return Error;
			}
			// Outside the exposed circle the resampled frame holds only the smooth fill, whose streaks the
			// opening can take for beads; the Hough path drops those the same way.
			if (m_resampledProjections && i < m_resampledProjections->size())
				filterToInsideCircle(i, *found);
			(*m_beadCenters)[size_t(i)] = std::move(*found);
			signalBeadsChanged.emitSignal();
		}
		task.setCurrentStep(m_beadImage->size());
		return Success;
	}

	void GridBasedDistortionCorrection::filterToInsideCircle(int frame, std::vector<BeadDetection>& detections)
	{
		if (!m_resampledProjections || frame < 0 || frame >= m_resampledProjections->size())
		{
			detections.clear();
			return;
		}
		const Eigen::Matrix4d toTexture = m_resampledProjections->get(frame)->worldToTextureMatrix();
		std::erase_if(detections, [&](const BeadDetection& d) {
			const Eigen::Vector4d t = toTexture * Eigen::Vector4d(d.center.x(), d.center.y(), 0.0, 1.0);
			return !((Eigen::Vector2d(t.x(), t.y()) - Eigen::Vector2d(0.5, 0.5)).norm() <= 0.4);
		});
	}

	std::optional<GridBasedDistortionCorrection::RadonPeak> GridBasedDistortionCorrection::radonPeak(SharedImage& sinogram)
	{
		auto* image = dynamic_cast<TypedImage<float>*>(sinogram.mem());
		if (!image || image->channels() != 1)
		{
			Log::log(Log::ERROR, "", "Failed to get transformed bead image as float image");
			return std::nullopt;
		}
		const int columns = image->width(), rows = image->height();
		// Without rows there is no mean and without columns no peak.
		if (columns <= 0 || rows <= 0)
			return std::nullopt;
		int best = 0;
		float bestVariance = -1.0f;
		for (int c = 0; c < columns; ++c)
		{
			float sum = 0.0f;
			for (int r = 0; r < rows; ++r)
				sum += image->at(c, r, 0, 0);
			const float mean = sum / float(rows);
			float variance = 0.0f;
			for (int r = 0; r < rows; ++r)
			{
				const float d = image->at(c, r, 0, 0) - mean;
				variance += d * d;
			}
			if (variance > bestVariance)
			{
				bestVariance = variance;
				best = c;
			}
		}
		int bestRow = 0;
		for (int r = 1; r < rows; ++r)
			if (image->at(best, r, 0, 0) > image->at(best, bestRow, 0, 0))
				bestRow = r;
		RadonPeak peak;
		peak.column = best;
		peak.angle = sinogram.pixelToWorld(Eigen::Vector3d(best, 0.0, 0.0)).x();
		peak.offset = sinogram.pixelToWorld(Eigen::Vector3d(0.0, bestRow, 0.0)).y();
		return peak;
	}
}
