#pragma once

#include "host/core/Parameter.h"
#include "host/lib/DataComponent.h"

#include <Eigen/Core>

#include <string>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Per-frame component: the map from world into this frame's detector space, and the frame's place
	/// (index, count) in the sequence the geometry was set up for, (-1, -1) when unset.
	class DetectorDataComponent : public DataComponent<DetectorDataComponent>
	{
	public:
		DetectorDataComponent();
		DetectorDataComponent(const DetectorDataComponent& other);
		DetectorDataComponent& operator=(const DetectorDataComponent& other);
		~DetectorDataComponent() override;

		std::string id() const override { return "CT.Detector"; }

		/// Matrices equal within a relative tolerance of 1e-12 (Frobenius) and identical index pairs.
		bool operator==(const DetectorDataComponent& other) const;

		static DetectorDataComponent* get(SharedImageSet& set, int frame);
		static const DetectorDataComponent* get(const SharedImageSet& set, int frame);
		/// The frame's component, created with defaults when absent; null for a frame outside the set.
		static DetectorDataComponent* getOrCreate(SharedImageSet& set, int frame);

		Parameter<Eigen::Matrix4d> p_matrixWorldToDetector{"matrixWorldToDetector", Eigen::Matrix4d::Identity(), this};
		Parameter<Eigen::Vector2i> p_persistentIndexAndRange{"persistentIndexAndRange", Eigen::Vector2i(-1, -1), this};

	private:
		void forwardChanges();
	};
}
