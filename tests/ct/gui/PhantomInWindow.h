#pragma once

// A Shepp-Logan volume in the window's Data list, selected: the start of many window tests.

#include "ct/simulation/SheppLogan.h"
#include "host/core/PixelType.h"
#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Ostrelan::GuiTest
{
	/// Makes a float phantom of dim³ voxels of 4·dim/dim mm (a 4·dim mm field), adds it to the window's
	/// Data list under the name and selects it. The volume as the list holds it; null, with a test failure,
	/// when the phantom could not be made.
	inline SharedImageSet* addSelectedPhantom(MainWindowBase& window, int dim, const std::string& name)
	{
		CT::SheppLogan phantom;
		phantom.setParameters(0, PixelType::Float, dim, 4.0 * dim, 1.0, dim);
		phantom.compute();
		if (phantom.status() != 0)
		{
			ADD_FAILURE() << "the phantom was not made (status " << phantom.status() << ")";
			return nullptr;
		}
		OwningDataList output = phantom.takeOutput();
		std::unique_ptr<SharedImageSet> set = output.extractFirstImage();
		if (!set)
		{
			ADD_FAILURE() << "the phantom has no volume";
			return nullptr;
		}
		SharedImageSet* volume = set.get();
		window.dataModel()->add(std::move(set), name);
		window.selectData({volume});
		return volume;
	}
}
