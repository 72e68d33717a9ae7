/*
 * Recognises cone-beam image sets, turns sets into them and reads a few values off them. A set
 * counts as cone-beam data through its metadata component, its modality and its "topDown"
 * property, and makeConeBeamData sets those same three things. The accessors pass straight through
 * to the component classes, while getDetectorScaling is plain matrix work on a legacy projection.
 */
#include "ct/data/ConeBeamDataUtils.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/LegacyGeometryAccess.h"

#include "host/core/Properties.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

namespace Ostrelan::CT::Utils
{
	std::optional<std::vector<Eigen::Vector2i>> frameSizes(const SharedImageSet& set)
	{
		std::vector<Eigen::Vector2i> sizes;
		// An empty set gives an empty list, not nullopt. One missing frame discards the sizes
		// gathered so far, so that an index into the list is always a frame number.
		for (int i = 0; i < set.size(); ++i)
		{
			const SharedImage* frame = set.get(i);
			if (!frame)
				return std::nullopt;
			sizes.push_back(frame->dimensions().head<2>());
		}
		return sizes;
	}

	bool isConeBeamData(const SharedImageSet& set)
	{
		if (!set.components().get<ConeBeamMetadata>())
			return false;
		if (set.modality() != Data::XRay)
			return false;
		// Starts as true, so a set without the property counts as top-down.
		bool topDown = true;
		set.properties().param("topDown", topDown);
		return topDown;
	}

	void makeConeBeamData(SharedImageSet& set)
	{
		set.properties().setParam("topDown", true);
		set.setModalityOverride(Data::XRay);
		// Metadata already present is kept, with its generators and settings.
		if (!set.components().get<ConeBeamMetadata>())
			set.components().add(std::make_unique<ConeBeamMetadata>());
	}

	std::unique_ptr<SharedImageSet> makeConeBeamData()
	{
		auto set = std::make_unique<SharedImageSet>();
		makeConeBeamData(*set);
		return set;
	}

	ConeBeamMetadata& getConeBeamMetadata(SharedImageSet& set) { return ConeBeamMetadata::get(set); }
	const ConeBeamMetadata& getConeBeamMetadata(const SharedImageSet& set) { return ConeBeamMetadata::get(set); }

	DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(SharedImageSet& set)
	{
		return DetectorPropertiesDataComponent::get(set);
	}

	const DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(const SharedImageSet& set)
	{
		return DetectorPropertiesDataComponent::get(set);
	}

	DetectorPropertiesDataComponent& createCurvedDetectorDataComponent(SharedImageSet& set)
	{
		return DetectorPropertiesDataComponent::getOrCreate(set);
	}

	DetectorPropertiesDataComponent& createCurvedDetectorDataComponent(const SharedImageSet& set)
	{
		return DetectorPropertiesDataComponent::getOrCreate(set);
	}

	std::pair<double, double> getDetectorScaling(Eigen::Matrix4d M, const ConeBeamGeometry& g)
	{
		// Back-projects normalised image points to world space. The image points x = -1 and x = 1
		// span the detector width, and the direction (0, 0, 1, 0) maps back to the source.
		const Eigen::Matrix4d inv = M.inverse();
		auto point = [&](const Eigen::Vector4d& p) {
			const Eigen::Vector4d h = inv * p;
			return Eigen::Vector3d(h.head<3>() / h.w());
		};
		const Eigen::Vector3d p1 = point(Eigen::Vector4d(-1, 0, 1, 1));
		const Eigen::Vector3d p2 = point(Eigen::Vector4d(1, 0, 1, 1));
		const Eigen::Vector3d source = point(Eigen::Vector4d(0, 0, 1, 0));
		const double w = (p2 - p1).norm();
		// The last row of M holds the normal of the planes parallel to the detector, so d is
		// measured at right angles to the detector even when p1 lies off centre.
		Eigen::Vector3d n(M(3, 0), M(3, 1), M(3, 2));
		if (n.squaredNorm() > 0.0)
			n.normalize();
		const double d = std::abs(n.dot(source) - n.dot(p1));
		// The matrix fixes only the ratio of w to d, and one known length sets the scale: w = 2, d
		// = 5 and a detSizeX of 400 give a factor of 200 and the result (400, 1000).
		double factor = 1.0;
		if (LegacyGeometryAccess::detSizeX(g) > 0.0 && !g.m_useFanBeam)
			factor = LegacyGeometryAccess::detSizeX(g) / w;
		else if (LegacyGeometryAccess::sourceDetDistance(g) > 0.0)
			factor = LegacyGeometryAccess::sourceDetDistance(g) / d;
		return {w * factor, d * factor};
	}
}
