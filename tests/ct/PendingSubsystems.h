#pragma once

#include <algorithm>
#include <initializer_list>

/// The subsystems whose code has not landed yet. The tables that hold the plug-in's full lists (the
/// algorithm catalogue, the shaders it serves) tag each row with the subsystem that brings it; a row of a
/// subsystem listed here may be missing, every other row must be there. When a subsystem lands, remove it
/// from kPending: its rows are then required.
namespace Ostrelan::CT::Pending
{
	enum class Subsystem
	{
		Landed, ///< the row's class exists today
		Calibration,
		Grid,
		Registration,
		ML,
		GUI
	};

	inline constexpr Subsystem kPending[] = {Subsystem::GUI};

	/// Whether rows of the subsystem may still be missing.
	inline bool isPending(Subsystem s)
	{
		return std::find(std::begin(kPending), std::end(kPending), s) != std::end(kPending);
	}
}
