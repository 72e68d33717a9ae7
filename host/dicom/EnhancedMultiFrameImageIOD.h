#pragma once

#include "host/dicom/MultiFrameImageIOD.h"

namespace Ostrelan::Dicom
{
	/// The IOD of enhanced multi-frame images. Pixel data are read as by `MultiFrameImageIOD` (whose
	/// spacing look-up also finds Pixel Spacing inside the functional-group sequences); every frame becomes
	/// one image.
	class EnhancedMultiFrameImageIOD : public MultiFrameImageIOD
	{
	public:
		using MultiFrameImageIOD::MultiFrameImageIOD;
		~EnhancedMultiFrameImageIOD() override;
	};
}
