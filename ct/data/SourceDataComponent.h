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
	/// Per-frame component: where the X-ray source of this frame was, in the frame's detector space
	/// (origin at the detector image centre, z from the source towards the detector, detector plane z = 0).
	class SourceDataComponent : public DataComponent<SourceDataComponent>
	{
	public:
		SourceDataComponent();
		SourceDataComponent(const SourceDataComponent& other);
		SourceDataComponent& operator=(const SourceDataComponent& other);
		~SourceDataComponent() override;

		std::string id() const override { return "CT.Source"; }

		/// Equal within a relative tolerance of 1e-12 on the source location (two zero vectors are equal).
		bool operator==(const SourceDataComponent& other) const;

		/// The frame's component, null when the frame has none (or the frame is outside the set).
		static SourceDataComponent* get(SharedImageSet& set, int frame);
		static const SourceDataComponent* get(const SharedImageSet& set, int frame);
		/// The frame's component, created with defaults when absent; null for a frame outside the set.
		static SourceDataComponent* getOrCreate(SharedImageSet& set, int frame);

		Parameter<Eigen::Vector3d> p_locationSourceInDetectorSpace{"locationSourceInDetectorSpace",
																	Eigen::Vector3d::Zero(), this};

	private:
		void forwardChanges();
	};
}
