// The per-image "geometry" text of plain X-ray shots: a refused text leaves the matrix lists as they were;
// an accepted one gives one finite projection and model-view matrix per image.

#include "ct/io/CornerShotGeometry.h"
#include "fuzz/common/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const std::vector<Eigen::Vector2i> sizes = {{64, 48}, {40, 36}};
	const std::vector<Eigen::Matrix4d> sentinel = {Eigen::Matrix4d::Constant(7.0)};
	std::vector<Eigen::Matrix4d> projections = sentinel, modelViews = sentinel;
	std::string error;
	if (!CT::CornerShotGeometry::read(std::string(Fuzz::bytesOf(data, size)), sizes, CT::CornerShotGeometry::kBorder, projections,
									  modelViews, error))
	{
		if (projections != sentinel || modelViews != sentinel || error.empty())
			std::abort();
		return 0;
	}
	if (projections.size() != sizes.size() || modelViews.size() != sizes.size())
		std::abort();
	for (size_t i = 0; i < sizes.size(); ++i)
		if (!projections[i].allFinite() || !modelViews[i].allFinite())
			std::abort();
	return 0;
}
