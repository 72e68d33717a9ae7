#pragma once

// The store rule is shared with the image operations of the lower layers; it lives in the core layer.
#include "host/core/StoreRules.h"
