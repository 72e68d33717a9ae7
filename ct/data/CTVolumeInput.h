#pragma once

#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	/// The CT volume of an input list, as the algorithms that work on a volume take it: a volume, else a
	/// set of volumes, else a 2-D image, which is how a volume of one slice (a reconstruction of one slice)
	/// is held. Null when the list holds none of them.
	inline SharedImageSet* ctVolumeInput(const DataList& data)
	{
		if (SharedImageSet* volume = data.getImage(Data::Volume, Data::CT))
			return volume;
		if (SharedImageSet* volumes = data.getImage(Data::VolumeSet, Data::CT))
			return volumes;
		return data.getImage(Data::Image2D, Data::CT);
	}
}
