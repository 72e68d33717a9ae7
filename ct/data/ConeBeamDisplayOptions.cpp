/*
 * Holds the 3-D display settings of a projection set and forwards their changes. Each constructor
 * runs setup, which turns a change of any parameter into the component's signalChanged. Assignment
 * copies values one by one and leaves the connections of both objects alone.
 */
#include "ct/data/ConeBeamDisplayOptions.h"

#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	ConeBeamDisplayOptions::ConeBeamDisplayOptions()
	{
		setup();
	}

	ConeBeamDisplayOptions::ConeBeamDisplayOptions(const SharedImageSet&) : ConeBeamDisplayOptions() {}

	ConeBeamDisplayOptions::ConeBeamDisplayOptions(const ConeBeamDisplayOptions& other) : DataComponent<ConeBeamDisplayOptions>(other)
	{
		// The forwarding is tied to this object and has to be made anew for a copy. It is in place
		// before the values are assigned.
		setup();
		*this = other;
	}

	ConeBeamDisplayOptions& ConeBeamDisplayOptions::operator=(const ConeBeamDisplayOptions& other)
	{
		if (this != &other)
		{
			// Value assignments, so that only real changes are announced (a NaN opacity always counts).
			p_renderMode3d = other.p_renderMode3d.value();
			p_renderSource = other.p_renderSource.value();
			p_sliceOpacity = other.p_sliceOpacity.value();
		}
		return *this;
	}

	ConeBeamDisplayOptions::~ConeBeamDisplayOptions() = default;

	void ConeBeamDisplayOptions::setup()
	{
		signalParametersChanged.connect(nullptr, [this] { signalChanged.emitSignal(); });
	}

	bool ConeBeamDisplayOptions::operator==(const ConeBeamDisplayOptions& other) const
	{
		return p_renderMode3d.value() == other.p_renderMode3d.value() && p_renderSource.value() == other.p_renderSource.value() &&
			   p_sliceOpacity.value() == other.p_sliceOpacity.value();
	}

	ConeBeamDisplayOptions& ConeBeamDisplayOptions::getOrCreate(SharedImageSet& set)
	{
		return *set.components().getOrCreate<ConeBeamDisplayOptions>();
	}
}
