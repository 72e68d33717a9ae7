#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryGeneratorRegistration.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <memory>

namespace Ostrelan::CT::TestSets
{
	/// A cone-beam projection set of float frames of w x h pixels with the given pixel spacing (mm),
	/// its metadata in legacy mode.
	inline std::unique_ptr<SharedImageSet> makeProjections(int frames, int w = 16, int h = 12, double spacing = 0.5)
	{
		registerGeometryGenerators();
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, w, h));
			auto shared = std::make_shared<SharedImage>(std::move(image));
			shared->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), false);
			set->add(shared);
		}
		Utils::makeConeBeamData(*set);
		return set;
	}

	/// A legacy circular geometry with a detector of the given size (mm), every part of the frame
	/// matrix exercised (shears, offsets, tilt, volume rotation and offset).
	inline ConeBeamGeometry legacyGeometry(double detSizeX = 8.0, double detSizeY = 6.0, bool plain = false)
	{
		ConeBeamGeometry g;
		g.m_pars[0] = 1000.0; // source to detector
		g.m_pars[1] = 750.0;  // source to iso-centre
		g.m_pars[2] = detSizeX;
		g.m_pars[3] = detSizeY;
		g.m_pars[15] = 200.0; // angle range
		if (!plain)
		{
			g.m_pars[4] = 1.5;   // detector offset
			g.m_pars[6] = 0.7;   // shear x
			g.m_pars[7] = -0.4;  // shear y
			g.m_pars[9] = 3.0;   // volume offset x
			g.m_pars[10] = -2.0; // volume offset y
			g.m_pars[11] = 1.0;  // volume offset z
			g.m_pars[12] = 2.0;  // volume rotation x
			g.m_pars[13] = -1.5; // volume rotation y
			g.m_pars[14] = 30.0; // start angle
			g.m_pars[16] = 1.0;  // tilt
		}
		return g;
	}

	/// Legacy geometry converted to per-frame components, without any generator.
	inline std::unique_ptr<SharedImageSet> makeModernProjections(int frames, bool plain = true, int w = 16, int h = 12,
																  double spacing = 0.5)
	{
		auto set = makeProjections(frames, w, h, spacing);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		metadata.geometry() = legacyGeometry(w * spacing, h * spacing, plain);
		metadata.geometry().m_useMatrices = true; // no stored matrices: the parametric frustum, no generator
		metadata.syncToModernGeometry();
		return set;
	}
}
