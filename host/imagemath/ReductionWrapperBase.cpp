#include "host/imagemath/ReductionWrapperBase.h"

#include "host/imagemath/DispatchThread.h"

namespace Ostrelan::ImageMath::internal
{
	bool ReductionWrapperGl::reduceGl(Eigen::VectorXd&, std::vector<Eigen::Vector4i>*) const
	{
		return false;
	}
}
