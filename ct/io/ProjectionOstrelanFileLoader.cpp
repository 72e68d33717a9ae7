/*
 * Takes an acquisition out of a native file in two stages. Opening reads the file into a group and
 * a data list that the loader keeps, and sorts the group's items by usage into plain pointers.
 * Loading then shares the kept frames with the frame target and refills that target's legacy
 * matrices. Loading does nothing until a file has been opened with data in its group and a frame
 * target has been set.
 */
#include "ct/io/ProjectionOstrelanFileLoader.h"

#include "ct/data/ConeBeamMetadata.h"
#include "host/core/Properties.h"
#include "host/file/OstrelanFile.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/lib/DataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr uint32_t kProjectionOstrelanFileLoaderGroupId = 1234;

		enum Usage
		{
			Projections = 1,
			OffsetMap = 2,
			GainMap = 3,
			DefectMask = 4
		};

		template <typename T>
		TypedImage<T>* imageOf(const SharedImageSet& set)
		{
			// The cast gives null when the image has another pixel type, so callers test the
			// result before keeping it.
			return dynamic_cast<TypedImage<T>*>(set.mem(-1));
		}

		ConeBeamGeometry& legacyGeometryOf(SharedImageSet& set)
		{
			if (!set.components().get<ConeBeamMetadata>())
				set.components().add(std::make_unique<ConeBeamMetadata>());
			return ConeBeamMetadata::get(set).geometry();
		}
	}

	ProjectionOstrelanFileLoader::ProjectionOstrelanFileLoader(SharedImageSet& target)
		: ProjectionLoader(target)
	{
		addFormat(ImageDescriptor(PixelType::UShort, 992, 672, 1, 1));
		addFormat(ImageDescriptor(PixelType::UShort, 1480, 60, 1, 1));
	}

	// The configuration, group and data go before the file, as they were made after it.
	ProjectionOstrelanFileLoader::~ProjectionOstrelanFileLoader()
	{
		m_configuration.reset();
		m_group.reset();
		m_data.reset();
		m_file.reset();
	}

	void ProjectionOstrelanFileLoader::open()
	{
		if (m_fileName.empty())
			return;
		auto file = std::make_unique<OstrelanFile>(m_fileName, m_fileProgress);
		auto group = std::make_unique<OstrelanFileGroup>(kProjectionOstrelanFileLoaderGroupId);
		// The file gets a plain pointer while the `unique_ptr` keeps ownership; the group must be
		// registered before `load` so that it can be filled.
		file->addGroup(group.get());
		auto data = std::make_unique<DataList>();
		// The new objects are still locals here, so this return drops them and leaves the members
		// from an earlier file untouched.
		if (!file->load(*data, -1) || group->data().empty())
			return;
		// The maps point into the data read before; they are replaced together with it.
		m_offset = nullptr;
		m_gains.clear();
		m_mask = nullptr;
		m_configuration.reset();
		// Each assignment destroys the old object, so the old group goes first, then the old data,
		// then the old file, as in the destructor.
		m_group = std::move(group);
		m_data = std::move(data);
		m_file = std::move(file);
		takeItems();
		if (const Properties* config = m_group->properties().subProperties("Config"))
		{
			m_configuration = std::make_unique<Properties>("Properties");
			m_configuration->copyFrom(*config, 0);
		}
	}

	void ProjectionOstrelanFileLoader::takeItems()
	{
		m_frameCount = 0;
		for (Data* item : m_group->data())
		{
			const auto* set = dynamic_cast<const SharedImageSet*>(item);
			if (!set)
				continue;
			// Gain maps accumulate, while a later item of another known usage replaces the earlier
			// one. A map of the wrong pixel type is passed over.
			switch (m_group->usage(item))
			{
				case Projections: m_frameCount = set->size(); break;
				case OffsetMap:
					if (auto* image = imageOf<float>(*set))
						m_offset = image;
					break;
				case GainMap:
					if (auto* image = imageOf<float>(*set))
						m_gains.push_back(image);
					break;
				case DefectMask:
					if (auto* image = imageOf<unsigned char>(*set))
						m_mask = image;
					break;
				default: break;
			}
		}
	}

	void ProjectionOstrelanFileLoader::load(int frameSkip)
	{
		if (!m_frameTarget || !m_data || !m_group)
			return;
		// Negative skips count as 0, so the step is at least 1 and the loops advance. A skip of 2
		// gives step 3: frames 0, 3, 6 and so on.
		const int step = std::max(frameSkip, 0) + 1;
		int sourceFrames = 0;
		for (Data* item : m_group->data())
		{
			const auto* source = dynamic_cast<const SharedImageSet*>(item);
			if (!source || m_group->usage(item) != Projections)
				continue;
			loadFrames(*source, step);
			sourceFrames = source->size();
		}
		loadMatrices(sourceFrames, step);
	}

	void ProjectionOstrelanFileLoader::loadFrames(const SharedImageSet& source, int step)
	{
		const int n = source.size();
		// With a mask the steps count the frames that are appended and name the target's frame count, so
		// a step never names a frame that is not in the target.
		const bool masked = !m_validFrames.empty();
		int steps = (n - 1) / step + 1;
		if (masked)
		{
			steps = 0;
			for (int e = 0; e < n; e += step)
				steps += isValidFrame(e) ? 1 : 0;
		}
		Progress::Task task(m_progress, steps, "Loading Projections...");
		for (int e = 0; e < n; e += step)
		{
			if (isValidFrame(e))
			{
				{
					// The append and its record share one lock, which is released before progress
					// is reported.
					const auto lock = lockForAppend();
					m_frameTarget->add(source.getShared(e));
					noteLoaded(e);
				}
				if (masked)
					task.setCurrentStep(m_frameTarget->size());
			}
			if (!masked)
				task.setCurrentStep(e / step + 1);
			if (task.wasCanceled())
				break;
		}
	}

	void ProjectionOstrelanFileLoader::loadMatrices(int sourceFrames, int step)
	{
		const Properties* matrices = m_group->properties().subProperties("Matrices");
		const Properties* data = matrices ? matrices->subProperties("Data") : nullptr;
		// Without this block the target keeps the matrices it had; with it, both lists are emptied
		// even if only one sub-block exists.
		if (!data)
			return;
		const Properties* modelView = data->subProperties("ModelView");
		const Properties* projection = data->subProperties("Projection");
		ConeBeamGeometry& geometry = legacyGeometryOf(*m_frameTarget);
		geometry.m_modelViewMatrices.clear();
		geometry.m_projMatrices.clear();
		for (int k = 0; k < sourceFrames; k += step)
		{
			// Keys are source frame numbers, not positions in the target: step 3 asks for "0",
			// "3", "6". A missing key adds no entry.
			const std::string key = std::to_string(k);
			Eigen::Matrix4d matrix;
			if (modelView && modelView->param(key, matrix))
				geometry.m_modelViewMatrices.push_back(matrix);
			if (projection && projection->param(key, matrix))
				geometry.m_projMatrices.push_back(matrix);
		}
	}
}
