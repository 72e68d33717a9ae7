#pragma once

#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A 3-D scene object with its own placement (the object matrix, object to world).
	class Gl3DObject : public GlObject
	{
	};
}
