#pragma once

#include <cstdint>

namespace Ostrelan::CT
{
	/// Which edges of the scanned cone crop a reconstructed volume: none, both, only the top (above the larger
	/// edge angle) or only the bottom (below the smaller edge angle). Its parameter text is
	/// "NONE, BOTH, TOPONLY, BOTTOMONLY". The volume post-processing names it CBCTPostProcessing::CropFanMode.
	enum class CropFanMode : int32_t
	{
		NONE = 0,
		BOTH = 1,
		TOPONLY = 2,
		BOTTOMONLY = 3
	};
}
