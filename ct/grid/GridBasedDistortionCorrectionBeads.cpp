// Bead images, refinement of detections and missing detections of the grid correction.

#include "ct/grid/GridBasedDistortionCorrection.h"

#include "ct/grid/GridBeadRefinement.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/LandmarksToImageAlgorithm.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/PointCloud.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"

#include <memory>

namespace Ostrelan::CT
{
	Algorithm::Status GridBasedDistortionCorrection::computeBeadImageHough()
	{
		if (!m_beadCenters)
			return Error;
		if (missingResampledProjections("Bead image"))
			return Error;
		// One cloud per frame (empty for a frame without detections), living until the drawing is done.
		std::vector<std::unique_ptr<PointCloud>> clouds;
		std::vector<std::vector<PointCloud*>> perFrame;
		for (const auto& frame : *m_beadCenters)
		{
			std::vector<Eigen::Vector3d> points;
			points.reserve(frame.size());
			for (const BeadDetection& d : frame)
				points.emplace_back(d.center.x(), d.center.y(), 0.0);
			clouds.push_back(std::make_unique<PointCloud>(std::move(points), ""));
			perFrame.push_back({clouds.back().get()});
		}
		LandmarksToImageAlgorithm landmarks(m_resampledProjections.get(), std::move(perFrame));
		landmarks.radius = 3;
		landmarks.subsamples = 3;
		landmarks.compute();
		m_beadImage = landmarks.takeOutput().extractFirstImage();
		if (!m_beadImage)
			Log::log(Log::ERROR, "", "No bead image created", "", -1);
		// A missing bead image is reported by the grid estimate that needs it.
		return Success;
	}

	Algorithm::Status GridBasedDistortionCorrection::computeBeadImageMorphologicalClosing(int size)
	{
		if (missingResampledProjections("Bead image"))
			return missingResampledStatus();
		// One frame at a time, so that a cancel is seen between frames; the bead image before stays until
		// every frame is closed.
		const int frames = m_resampledProjections->size();
		Progress::Task task(progress(), frames, "Grid correction: bead image (closing)");
		task.displayUpdates = true;
		std::unique_ptr<SharedImageSet> closed = m_resampledProjections->clone(SharedImageSet::WithoutImages);
		for (int k = 0; k < frames; ++k)
		{
			if (task.wasCanceled())
				return Cancelled;
			SharedImageSet one(m_resampledProjections->getShared(k));
			MorphologicalOperationsAlgorithm closing(&one);
			closing.setOpSize(size);
			closing.setOpMode(MorphologicalOperationsAlgorithm::Closing);
			closing.setDistance(MorphologicalOperationsAlgorithm::Disc);
			closing.setInPlace(false);
			if (computeWithin(closing, task, double(k) / frames, double(k + 1) / frames) == Cancelled)
				return Cancelled;
			std::unique_ptr<SharedImageSet> frame = closing.takeOutput().extractFirstImage();
			if (!frame || frame->size() != 1)
			{
				Log::log(Log::ERROR, "", "Failed to compute morphological closing", "", -1);
				return Error;
			}
			closed->add(frame->getShared(0));
			task.incrementStep();
		}
		m_beadImage = std::move(closed);
		// closing − frame: large at dark spots narrower than the element, the beads.
		ImageMath::Array<SharedImageSet> beadImage(m_beadImage.get());
		const ImageMath::Array<SharedImageSet> resampled(m_resampledProjections.get());
		beadImage = beadImage - resampled;
		return Success;
	}

	double GridBasedDistortionCorrection::medianRadius(const std::vector<BeadDetection>& detections)
	{
		return GridBeadRefinement::medianRadius(detections);
	}

	void GridBasedDistortionCorrection::cleanDetections()
	{
		if (!m_beadCenters || !p_cleanBeads.value())
			return;
		const std::vector<double> medians = GridBeadRefinement::medianRadii(*m_beadCenters);
		const auto refined = [&](size_t i) {
			return medians[i] != 0.0 && m_projections && int(i) < m_projections->size();
		};
		// One step per detection: a registration takes seconds on a large frame, and a frame holds hundreds.
		int steps = 0;
		for (size_t i = 0; i < m_beadCenters->size(); ++i)
			if (refined(i))
				steps += int((*m_beadCenters)[i].size());
		Progress::Task task(progress(), steps, "Grid correction: refining detections");
		task.displayUpdates = true;
		const auto afterEach = [&task] {
			task.incrementStep();
			return task.wasCanceled();
		};
		int done = 0;
		for (size_t i = 0; i < m_beadCenters->size(); ++i)
		{
			if (task.wasCanceled())
				return;
			if (!refined(i))
				continue;
			cleanDetectionsFrame(*m_projections->get(int(i)), (*m_beadCenters)[i], 1.2, medians[i], afterEach);
			// The caller sees the cancel and restores the detections from before the run.
			if (task.wasCanceled())
				return;
			// A frame whose template could not be made refines nothing but still counts as done.
			done += int((*m_beadCenters)[i].size());
			task.setCurrentStep(done);
		}
	}

	void GridBasedDistortionCorrection::cleanDetectionsFrame(SharedImage& image, std::vector<BeadDetection>& detections, double sizeFactor,
															 std::optional<double> radius, const std::function<bool()>& afterEach)
	{
		GridBeadRefinement::refineDetections(image, detections, sizeFactor, radius, afterEach);
	}

	Algorithm::Status GridBasedDistortionCorrection::addMissingDetections()
	{
		if (missingResampledProjections("Adding missing detections"))
			return Error;
		if (!m_beadCenters)
			return Error;
		const std::vector<double> medians = GridBeadRefinement::medianRadii(*m_beadCenters);
		for (size_t i = 0; i < m_beadCenters->size(); ++i)
		{
			// Frames beyond the lattice list (detections set by hand before any grid detection) have no map.
			if (i >= m_latticeToBeads.size() || !m_projections || int(i) >= m_projections->size())
				continue;
			std::vector<BeadDetection>& frame = (*m_beadCenters)[i];
			std::vector<BeadDetection> added = GridBeadRefinement::missingDetections(frame, m_latticeToBeads[i], medians[i]);
			if (added.empty())
				continue;
			cleanDetectionsFrame(*m_projections->get(int(i)), added, 1.2, medians[i]);
			frame.insert(frame.end(), added.begin(), added.end());
		}
		signalBeadsChanged.emitSignal();
		return Success;
	}
}
