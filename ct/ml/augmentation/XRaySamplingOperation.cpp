#include "ct/ml/augmentation/XRaySamplingOperation.h"

#include "host/core/PixelType.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	XRaySamplingOperation::XRaySamplingOperation()
		: ML::Operation("XRaySamplingOperation", Everything)
		, m_resampler(std::make_unique<ML::ImageResampler>())
	{
	}

	XRaySamplingOperation::XRaySamplingOperation(XRaySamplingOperation&& other)
		: ML::Operation(std::move(other))
		, m_directionFieldName(std::move(other.m_directionFieldName))
		, m_rotation(std::move(other.m_rotation))
		, m_centerTex(std::move(other.m_centerTex))
		, m_sideStretching(std::move(other.m_sideStretching))
		, m_resampler(std::move(other.m_resampler))
	{
	}

	XRaySamplingOperation& XRaySamplingOperation::operator=(XRaySamplingOperation&& other)
	{
		if (this == &other)
			return *this;
		ML::Operation::operator=(std::move(other));
		m_directionFieldName = std::move(other.m_directionFieldName);
		m_rotation = std::move(other.m_rotation);
		m_centerTex = std::move(other.m_centerTex);
		m_sideStretching = std::move(other.m_sideStretching);
		m_resampler = std::move(other.m_resampler);
		return *this;
	}

	XRaySamplingOperation::~XRaySamplingOperation()
	{
		m_resampler.reset();
	}

	void XRaySamplingOperation::process(ML::DataItem& item)
	{
		// Everything that can refuse the item is checked before the first change, so that a refused item
		// is left exactly as it came (the direction field included).
		const std::string fieldName = m_directionFieldName.value();
		ML::VectorElement* field = nullptr;
		if (!fieldName.empty())
		{
			ML::DataElement* element = item.get(fieldName);
			if (!element)
				throwOperationError("Missing direction field");
			field = dynamic_cast<ML::VectorElement*>(element);
			if (!field)
				throwOperationError("Direction field must be a vector element");
			if (const auto& vectors = field->sis())
				for (int i = 0; i < vectors->size(); ++i)
				{
					SharedImage* image = vectors->get(i);
					if (!image || image->descriptor().pixelType != PixelType::Float || !image->syncMem() ||
						!dynamic_cast<TypedImage<float>*>(image->mem()))
						throwOperationError("Direction field must be of type float");
				}
		}

		// The image elements to resample, in item order; the first is the reference. The direction field
		// is a vector element and never among them. Elements without images have nothing to resample.
		std::vector<std::string> names;
		for (const auto& [name, element] : item.elements())
		{
			if (!isActiveField(name) || name == fieldName || element->type() != ML::ElementType::Image)
				continue;
			const auto& images = static_cast<const ML::ImageElement&>(*element).sis();
			if (images && images->size() > 0)
				names.push_back(name);
		}
		if (names.empty())
			throwOperationError("No image elements found in input data item");
		if (!m_resampler)
			throwOperationError("The operation has no resampler (it was moved from)");

		const auto& reference = static_cast<const ML::ImageElement&>(*item.get(names.front())).sis();
		const ImageDescriptorWorld source = reference->get(-1)->descriptorWorld();
		ImageDescriptorWorld grid = source;
		grid.height = grid.width;

		const Eigen::Vector2d stretching = m_sideStretching.value();
		const Eigen::Vector3d squareExtent = grid.extent();
		Eigen::Vector3d spacing = grid.spacing;
		spacing.x() = squareExtent.x() * stretching.x() / grid.width;
		spacing.y() = squareExtent.y() * stretching.y() / grid.height;
		grid.spacing = spacing;

		const Eigen::Vector2d margin = (source.extent().head<2>() - grid.extent().head<2>()).cwiseMax(0.0);
		const Eigen::Vector2d offset = (m_centerTex.value() - Eigen::Vector2d(0.5, 0.5)).cwiseProduct(margin);

		// The offset is in the reference image's own coordinates: the new grid's placement already holds
		// the reference's placement in the world, so the offset is applied after it, not mapped through it.
		const double rotation = m_rotation.value();
		Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
		turn.topLeftCorner<3, 3>() = Pose::eulerToMat(Eigen::Vector3d(0.0, 0.0, rotation));
		turn(0, 3) = offset.x();
		turn(1, 3) = offset.y();
		grid.setMatrixToWorld(grid.matrixToWorld() * turn);

		// Resample everything first; the item changes only when every element could be resampled.
		std::vector<std::shared_ptr<SharedImageSet>> resampled;
		for (const auto& name : names)
		{
			const auto& images = static_cast<const ML::ImageElement&>(*item.get(name)).sis();
			const std::vector<ImageDescriptorWorld> grids(size_t(images->size()), grid);
			std::shared_ptr<SharedImageSet> result = m_resampler->resample(*images, grids, false);
			if (!result)
				throwOperationError("Cannot resample the image element '" + name + "'");
			resampled.push_back(std::move(result));
		}
		for (size_t k = 0; k < names.size(); ++k)
			static_cast<ML::ImageElement&>(*item.get(names[k])).setContent(resampled[k]);

		if (!field || !field->sis())
			return;
		const float angle = static_cast<float>(rotation / 180.0 * std::numbers::pi);
		const float c = std::cos(angle);
		const float s = std::sin(angle);
		const auto& vectors = field->sis();
		for (int i = 0; i < vectors->size(); ++i)
		{
			SharedImage* image = vectors->get(i);
			auto& values = dynamic_cast<TypedImage<float>&>(*image->mem());
			float* v = values.pointer();
			const size_t pairs = image->size() / 2;
			for (size_t p = 0; p < pairs; ++p)
			{
				const float x = v[2 * p];
				const float y = v[2 * p + 1];
				v[2 * p] = x * c + y * s;
				v[2 * p + 1] = y * c - x * s;
			}
			image->setDirtyMem();
		}
	}
}
