#pragma once

// Frames the grid correction's tests share: the bead-grid specifications of the refinement and of the
// small distorted scans, and flat frames of one value.

#include "tests/ct/grid/BeadGridPhantom.h"

#include "host/lib/ImageDescriptor.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace Ostrelan::CT::GridTestFrames
{
	/// A 256² frame of spacing 0.25 mm (turned and moved) with dark beads of radius 1 mm (4 px), period 24 px
	/// at 5°, a slight radial distortion and 1 % noise.
	inline BeadGrid::Spec refinementSpec()
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 256;
		spec.spacing = {0.25, 0.25};
		spec.imageToWorld.topLeftCorner<2, 2>() << std::cos(0.5), -std::sin(0.5), std::sin(0.5), std::cos(0.5);
		spec.imageToWorld.block<3, 1>(0, 3) << -20.0, 14.0, 0.0;
		spec.lattice = {{127.5 + 2.2, 127.5 - 4.1}, 24.0, 5.0};
		spec.distortion = BeadGrid::Distortion::radial({127.5, 127.5}, 1.0 / std::pow(127.5 * std::sqrt(2.0), 3));
		spec.radius = 4.0;
		spec.noiseSigma = 0.01;
		return spec;
	}

	/// A 256² frame of 1 mm pixels holding a slightly distorted bead grid (beads of radius 3 px, period 20 mm
	/// at 10° about the centre, 3 px of radial distortion at 120 px) with 1 % noise of the given seed.
	inline BeadGrid::Spec distortedGridSpec(uint64_t seed)
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 256;
		spec.spacing = {1.0, 1.0};
		spec.radius = 3.0;
		spec.lattice.period = 20.0;
		spec.lattice.angleDegrees = 10.0;
		spec.lattice.origin = {127.5, 127.5};
		spec.distortion = BeadGrid::Distortion::radial({127.5, 127.5}, 3.0 / (120.0 * 120.0 * 120.0));
		spec.noiseSigma = 0.01;
		spec.noiseSeed = seed;
		return spec;
	}

	/// An X-ray set of float frames of one value, square, of the given spacing, identity placement.
	inline std::unique_ptr<SharedImageSet> flatSet(int frames, int size, double spacing, float value = 1.0f)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		for (int k = 0; k < frames; ++k)
		{
			ImageDescriptor d(PixelType::Float, size, size);
			d.setSpacing(spacing, spacing, 1.0, true);
			auto typed = std::make_unique<TypedImage<float>>(d);
			std::fill(typed->pointer(), typed->pointer() + size_t(size) * size, value);
			set->add(std::unique_ptr<MemImage>(std::move(typed)));
		}
		return set;
	}
}
