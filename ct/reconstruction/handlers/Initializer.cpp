#include "ct/reconstruction/handlers/Initializer.h"

#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace Ostrelan::CT
{
	namespace
	{
		/// frame <- v where the mask admits a voxel; the mask is evaluated into an explicit image first, from
		/// the values before the fill, so the fill is one expression over the frame.
		bool fillMasked(SharedImage& frame, const Mask& mask, float v)
		{
			std::unique_ptr<TypedImage<uint8_t>> explicitMask = mask.createExplicitMask(frame);
			if (!explicitMask)
				return false;
			SharedImage admitted{std::unique_ptr<MemImage>(std::move(explicitMask))};
			ImageMath::Array<SharedImage> target(&frame);
			// The mask keeps its own 8-bit type whatever the frame's type is.
			const auto fill = ImageMath::select(ImageMath::Array<SharedImage, uint8_t, 0>(&admitted) != 0, ImageMath::Scalar<float>(v),
				ImageMath::Array<SharedImage>(&frame));
			return fill.polyWrapper().eval(target);
		}

		/// v moved into the range an integer frame can store with its value mapping: the fill stores with the
		/// engine's rule, which wraps, so a start value of 0 below an unsigned volume's range would start every
		/// voxel near the top of it.
		float storable(const SharedImage& frame, float v)
		{
			const ImageDescriptor& d = frame.descriptor();
			float out = v;
			dispatchPixelType(d.pixelType, [&](auto tag) {
				using T = decltype(tag);
				if constexpr (std::is_integral_v<T>)
				{
					const double a = d.storageToOriginal(double(std::numeric_limits<T>::lowest()));
					const double b = d.storageToOriginal(double(std::numeric_limits<T>::max()));
					out = float(std::clamp(double(v), std::min(a, b), std::max(a, b)));
				}
			});
			return out;
		}

		bool fill(SharedImage& frame, float v)
		{
			ImageMath::Array<SharedImage> target(&frame);
			return ImageMath::Scalar<float>(v).polyWrapper().eval(target);
		}
	}

	Initializer::Initializer(const Solver& solver)
		: m_solver(solver)
	{
		describe();
	}

	Initializer::Initializer(const Initializer& other)
		: EventHandler(other)
		, initialization(other.initialization)
		, m_solver(other.m_solver)
	{
	}

	Initializer::~Initializer() = default;

	void Initializer::describe()
	{
		initialization.setParamType(PropertiesDetail::TypeChoice);
		initialization.setAttribute("values", "Default,None");
	}

	void Initializer::startImpl(SharedImageSet& solution, Event, Progress*)
	{
		const float v = m_solver.defaultInitValue();
		if (initialization.value() != Default)
			return;
		const Selection selection = solution.selection();
		for (int i = 0; i < solution.size(); ++i)
		{
			if (!selection.isSelected(i, Selection::EmptyIsAll))
				continue;
			SharedImage* frame = solution.get(i);
			const std::shared_ptr<Mask> mask = solution.mask(i);
			const float value = storable(*frame, v);
			const bool written = mask ? fillMasked(*frame, *mask, value) : fill(*frame, value);
			if (!written)
			{
				LOG_ERROR("CT.Solver", "The start value cannot be written into frame " << i << " of the solution.");
				fail(Status::Failure);
				return;
			}
		}
	}
}
