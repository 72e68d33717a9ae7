#include "ct/reconstruction/handlers/CropFanEventHandler.h"

#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"

namespace Ostrelan::CT
{
	CropFanEventHandler::CropFanEventHandler(const Solver& solver)
		: m_solver(solver)
	{
		describe();
	}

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
	}

	void CropFanEventHandler::endImpl(SharedImageSet&, Event, Progress*)
	{
		LOG_ERROR("", "The fan crop is not available yet; the volume is left uncropped.");
		fail(Status::Failure);
	}
}
