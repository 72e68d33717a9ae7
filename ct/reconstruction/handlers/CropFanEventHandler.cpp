#include "ct/reconstruction/handlers/CropFanEventHandler.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/imagemath/CropFan.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	namespace
	{
		/// 1 inside the crop region, 0 outside, on the volume's grid; null when the GPU cannot render it.
		std::shared_ptr<SharedImage> renderCropMask(const CropFan& leaf, const ImageDescriptorWorld& volume)
		{
			ImageDescriptor descriptor = volume.descriptor();
			descriptor.pixelType = PixelType::Float;
			descriptor.channels = 1;
			descriptor.shift = 0.0;
			descriptor.scale = 1.0;
			auto mask = std::make_shared<SharedImage>(MemImage::create(descriptor));
			if (!mask->syncGl())
				return nullptr;
			ImageMath::Array<SharedImage> target(mask.get());
			if (!target.assignGl(leaf))
				return nullptr;
			return mask;
		}

		/// solution <- solution x mask. A float volume reads the float mask as it is, on the GPU where the
		/// volume lives there; any other type reads it through a float view, on the CPU.
		bool applyMask(SharedImageSet& solution, SharedImageSet& mask)
		{
			ImageMath::Array<SharedImageSet> x(&solution);
			const SharedImage* focused = solution.get(-1);
			const PixelType type = focused->descriptor().pixelType;
			if (type == PixelType::Float || type == PixelType::HFloat)
				return (x * ImageMath::Array<SharedImageSet>(&mask)).polyWrapper().eval(x);
			return (x * ImageMath::Array<SharedImageSet, float, 0>(&mask)).polyWrapper().eval(x);
		}
	}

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

	void CropFanEventHandler::endImpl(SharedImageSet& solution, Event, Progress*)
	{
		const SharedImageSet* projections = m_solver.measuredSet();
		if (!projections || !projections->components().get<ConeBeamMetadata>())
		{
			LOG_ERROR("", "Projections don't have ConeBeamMetadata");
			fail(Status::Failure);
			return;
		}
		const SharedImage* focused = solution.get(-1);
		if (!focused)
			return;
		const ImageDescriptorWorld volume = focused->descriptorWorld();
		const CropFan leaf(*projections, volume, cropFanMode.value(), cropRadius.value());
		std::shared_ptr<SharedImage> mask = renderCropMask(leaf, volume);
		if (!mask)
		{
			LOG_ERROR("CT.Solver", "The fan crop cannot be rendered on the GPU; the volume is left uncropped.");
			fail(Status::Failure);
			return;
		}
		SharedImageSet maskSet(mask);
		if (!applyMask(solution, maskSet))
		{
			LOG_ERROR("CT.Solver", "The fan crop cannot be applied to the volume.");
			fail(Status::Failure);
		}
	}
}
