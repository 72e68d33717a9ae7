#pragma once

#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Ostrelan::CT::SimulationTest
{
	/// A float volume of n³ voxels of 1 mm holding a sphere of radius r (mm) about the volume's centre,
	/// with a one-voxel linear edge so that line integrals follow the sphere's chords closely.
	inline std::unique_ptr<SharedImageSet> sphereVolume(int n, double r)
	{
		auto image = TypedImage<float>::create(n, n, n, 1);
		image->setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		const double c = 0.5 * (n - 1);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
					image->at(x, y, z) = float(std::clamp(r - d + 0.5, 0.0, 1.0));
				}
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	/// The values of a frame, read back as floats.
	inline std::vector<float> frameValues(const SharedImageSet& set, int i)
	{
		const MemImage* mem = set.mem(i);
		std::vector<float> values(mem->size());
		for (size_t k = 0; k < values.size(); ++k)
			values[k] = float(mem->valueDouble(k));
		return values;
	}
}
