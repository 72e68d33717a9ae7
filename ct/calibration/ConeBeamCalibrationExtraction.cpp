#include "ct/calibration/ConeBeamCalibration.h"

#include "ct/calibration/PointExtraction.h"

#include "host/core/LogAndRefuse.h"
#include "host/lib/Mask.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <omp.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// Replaces the frame's list by the markers found in the frame.
		void extractFrame(const SharedImageSet& set, int frame, const ConeBeamCalibration::PointExtractionParams& params,
						  std::vector<ConeBeamCalibration::PointInfo>& points)
		{
			points.clear();
			const std::shared_ptr<Mask> mask = set.mask(-1);
			const MemImage* image = set.mem(frame);
			PointExtraction::extractPoints(image, points, params.minDiameter, params.maxDiameter, params.gradientThreshold,
										   params.isoThreshold, params.pointContrast, true, params.contrastEnhancement, mask.get());
		}
	}

	bool ConeBeamCalibration::extractPoints(int frame)
	{
		if (!m_coneBeamData)
			return false;
		const SharedImageSet& set = *m_coneBeamData;
		const int count = set.size();
		if (frame >= 0)
		{
			if (frame >= count)
				return logAndRefuse(false, kCategory, "Cannot extract points of frame " + std::to_string(frame) + ": the set has " +
														 std::to_string(count) + " frames.");
			if (int(m_imagePoints.size()) < count)
				m_imagePoints.resize(size_t(count));
			extractFrame(set, frame, m_pointExtractionParams, m_imagePoints[size_t(frame)]);
			return true;
		}

		Progress::Task task(progress(), count, "Extracting Points...");
		m_imagePoints.resize(size_t(count));

		// The worker threads have no GL context, and a frame whose GPU copy is newer can only be read back on
		// a thread that has one: bring every CPU copy up to date here, on the calling thread.
		for (int i = 0; i < count; ++i)
			if (SharedImage* image = set.get(i))
				image->syncMem();

		// One counter per thread, written only by its thread and summed by the master for the display.
		std::vector<std::atomic<int>> done(size_t(std::max(omp_get_max_threads(), 1)));
		for (std::atomic<int>& d : done)
			d.store(0, std::memory_order_relaxed);
		std::atomic<bool> cancelled{false};
		const PointExtractionParams params = m_pointExtractionParams;
		Progress* const reporter = progress();
		std::vector<std::vector<PointInfo>>& lists = m_imagePoints;
		SharedImageSet* data = m_coneBeamData;

#pragma omp parallel for schedule(static)
		for (int i = 0; i < count; ++i)
		{
			if (cancelled.load(std::memory_order_relaxed))
				continue;
			extractFrame(*data, i, params, lists[size_t(i)]);
			const int thread = omp_get_thread_num();
			if (size_t(thread) < done.size())
				done[size_t(thread)].fetch_add(1, std::memory_order_relaxed);
			if (thread == 0 && reporter)
			{
				int sum = 0;
				for (const std::atomic<int>& d : done)
					sum += d.load(std::memory_order_relaxed);
				data->setFocus(i);
				task.setCurrentStep(sum);
				cancelled.store(task.wasCanceled(), std::memory_order_relaxed);
			}
		}
		return !cancelled.load();
	}
}
