#pragma once

#include "host/core/Parameter.h"
#include "host/lib/DataComponent.h"

#include <string>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Set-wide component: how a cone-beam projection set is drawn in 3-D views (render mode, source
	/// positions, opacity of the projection images). Every setter announces a change only when the value
	/// changes.
	class ConeBeamDisplayOptions : public DataComponent<ConeBeamDisplayOptions>
	{
	public:
		enum RenderMode3d
		{
			Off = 0,
			Outline = 1,
			Trajectory = 2,
			Image = 3,
			Selection = 4,
			Everything = 5,
			Images = 6
		};

		ConeBeamDisplayOptions();
		/// The same defaults; the set is not read.
		explicit ConeBeamDisplayOptions(const SharedImageSet& set);
		ConeBeamDisplayOptions(const ConeBeamDisplayOptions& other);
		/// Copies the three values in key order; each announces a change only when it differs.
		ConeBeamDisplayOptions& operator=(const ConeBeamDisplayOptions& other);
		~ConeBeamDisplayOptions() override;

		std::string id() const override { return "ConeBeamDisplayOptions"; }

		/// Equal modes, equal source switches and opacities that compare equal (NaN never does).
		bool operator==(const ConeBeamDisplayOptions& other) const;

		/// The set's component, added with the defaults when it has none.
		static ConeBeamDisplayOptions& getOrCreate(SharedImageSet& set);

		Parameter<RenderMode3d> p_renderMode3d{"renderMode3d", Image, this};
		Parameter<bool> p_renderSource{"renderSource", true, this};
		Parameter<double> p_sliceOpacity{"sliceOpacity", 1.0, this};

	private:
		void setup();
	};
}
