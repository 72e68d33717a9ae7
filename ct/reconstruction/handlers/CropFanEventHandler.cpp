/*
 * Crops the finished volume to what the projections cover. The work happens in the end hook, which
 * asks the solver for its measured set and hands it to cropVolumeToFan with the two settings; an
 * outcome other than Cropped is logged and reported through fail.
 */
#include "ct/reconstruction/handlers/CropFanEventHandler.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/imagemath/FanCropVolume.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	CropFanEventHandler::CropFanEventHandler(const Solver& solver)
		: m_solver(solver)
	{
		describe();
	}

	// The new handler refers to the same solver as the source, so that solver must outlive both.
	CropFanEventHandler::CropFanEventHandler(CropFanEventHandler&& other)
		: EventHandler(other)
		, cropRadius(other.cropRadius)
		, cropFanMode(other.cropFanMode)
		, m_solver(other.m_solver)
	{
	}

	CropFanEventHandler::~CropFanEventHandler() = default;

	void CropFanEventHandler::describe()
	{
		cropFanMode.setParamType(PropertiesDetail::TypeChoice);
		cropFanMode.setAttribute("values", "NONE, BOTH, TOPONLY, BOTTOMONLY");
		// A radius below 0 would crop every voxel.
		cropRadius.setAttribute("min", "0");
		// With the default 0.9 and a larger width of 200 mm, the kept radius is 0.9 * 100 = 90 mm.
		cropRadius.setAttribute("description", "The radius of the kept cylinder as a factor of half the volume's larger width; 0 keeps "
											   "the whole width.");
	}

	void CropFanEventHandler::endImpl(SharedImageSet& solution, Event, Progress*)
	{
		const SharedImageSet* projections = m_solver.measuredSet();
		if (!projections || !projections->components().get<ConeBeamMetadata>())
		{
			LOG_ERROR("", "Projections don't have ConeBeamMetadata");
			fail(Status::Failure);
			return;
		}
		// Success returns from inside the switch; the other results break out to the shared fail
		// below.
		switch (cropVolumeToFan(solution, *projections, cropFanMode.value(), cropRadius.value()))
		{
		case FanCropResult::Cropped:
			return;
		case FanCropResult::NotRendered:
			LOG_ERROR("CT.Solver", "The fan crop cannot be rendered on the GPU; the volume is left uncropped.");
			break;
		case FanCropResult::NotApplied:
			LOG_ERROR("CT.Solver", "The fan crop cannot be applied to the volume.");
			break;
		}
		fail(Status::Failure);
	}
}
