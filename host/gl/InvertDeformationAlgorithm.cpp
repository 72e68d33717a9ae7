/*
 * Fills a dense displacement field, voxel by voxel in main memory, with the inverse of a forward
 * deformation. compute() chooses the deformation and the grid, iterates in world coordinates and
 * hands the field to inverseDeformation() only once the whole grid is done.
 */
#include "host/gl/InvertDeformationAlgorithm.h"

#include "host/gl/GlDenseDeformation.h"
#include "host/lib/Deformation.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>

namespace Ostrelan
{
	InvertDeformationAlgorithm::InvertDeformationAlgorithm(const SharedImageSet& set, const Deformation* deformation)
		: m_set(set)
		, m_deformation(deformation)
	{
	}

	InvertDeformationAlgorithm::~InvertDeformationAlgorithm() = default;

	void InvertDeformationAlgorithm::compute()
	{
		setStatus(Running);
		// Dropping the old result first means a failed run leaves null, not a stale inverse.
		m_inverse.reset();
		// Holding the shared pointer keeps the set's deformation alive during the loops.
		const std::shared_ptr<Deformation> setDeformation = m_set.deformation(-1);
		const Deformation* forward = m_deformation ? m_deformation : setDeformation.get();
		const SharedImage* reference = m_set.get(-1);
		if (!forward || !reference)
		{
			setStatus(InvalidInput);
			return;
		}
		const ImageDescriptorWorld grid = reference->descriptorWorld();
		auto inverse = std::make_shared<GlDenseDeformation>(grid);
		auto* field = static_cast<TypedImage<float>*>(inverse->displacementField().mem());
		const int iterations = std::max(0, p_iterations.value());
		for (int z = 0; z < grid.slices; ++z)
			for (int y = 0; y < grid.height; ++y)
				for (int x = 0; x < grid.width; ++x)
				{
					const Eigen::Vector3d point = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					Eigen::Vector3d v = Eigen::Vector3d::Zero();
					// For a constant displacement of 2 the first step gives v = -2 and later steps
					// keep it. Zero iterations leave a zero field.
					for (int i = 0; i < iterations; ++i)
						v = -forward->displacement(Eigen::Vector3d(point + v));
					if (!v.allFinite())
					{
						setStatus(Failure);
						return;
					}
					for (int c = 0; c < 3; ++c)
						field->at(x, y, z, c) = float(v[c]);
				}
		inverse->displacementField().setDirtyMem();
		m_inverse = std::move(inverse);
		setStatus(Success);
	}
}
