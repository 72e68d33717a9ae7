#pragma once

#include "host/core/PackedResources.h"

/// The files of tests/support/testplugin/resources, packed by the build with its resource key.
extern const Ostrelan::Resource::PackedTable ostrelanTestResources;
