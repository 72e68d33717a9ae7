#pragma once

#include "host/core/Parameter.h"
#include "host/lib/DataComponent.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Set-wide component: the shape of the detector (flat, cylindrical or fan-flat), with per-frame
	/// curved offsets and optional per-frame radii of a cylindrical detector (mm).
	class DetectorPropertiesDataComponent : public DataComponent<DetectorPropertiesDataComponent>
	{
	public:
		enum Curvature
		{
			FLAT = 0,
			CYLINDRICAL = 1,
			FANFLAT = 2
		};

		DetectorPropertiesDataComponent();
		DetectorPropertiesDataComponent(const DetectorPropertiesDataComponent& other);
		/// Copies the three settings with their attributes; each announces a change, changed or not.
		DetectorPropertiesDataComponent& operator=(const DetectorPropertiesDataComponent& other);
		~DetectorPropertiesDataComponent() override;

		std::string id() const override { return "DetectorPropertiesDataComponent"; }

		/// Same curvature and exactly equal curved offsets; the radii do not take part.
		bool operator==(const DetectorPropertiesDataComponent& other) const;

		/// The horizontal-and-vertical offset of frame i, (0, 0) when the list has no entry for it.
		Eigen::Vector2d curvedOffset(int frame) const;
		/// The radius of frame i when the radius list is present and has that entry.
		std::optional<double> radius(int frame) const;

		static DetectorPropertiesDataComponent* get(SharedImageSet& set);
		static const DetectorPropertiesDataComponent* get(const SharedImageSet& set);
		static DetectorPropertiesDataComponent& getOrCreate(SharedImageSet& set);
		/// Adds the component to a set that is otherwise only read: the component list is the set's own.
		static DetectorPropertiesDataComponent& getOrCreate(const SharedImageSet& set);

		Parameter<Curvature> p_curvature{"curvature", FLAT, this};
		Parameter<std::vector<Eigen::Vector2d>> p_curvedOffsets{"curvedOffsets", {}, this};
		Parameter<std::optional<std::vector<float>>> p_radius{"radius", std::nullopt, this};

	private:
		void setup();
	};
}
