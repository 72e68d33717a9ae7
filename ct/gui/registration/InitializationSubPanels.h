#pragma once

#include "ct/gui/registration/XRay2D3DRegistrationInitializationController.h"

#include <memory>

namespace Ostrelan
{
	class Interaction;
	class InteractiveView;
}

namespace Ostrelan::CT
{
	/// The built-in sub-panel of a slot of the X-ray registration panel: 0 the manual panel (on the
	/// point-and-direction object and the shots' legacy geometry), 1 the point-and-direction panel, 2 the
	/// key-point panel; null for any other slot or when the registration lacks the object of that slot.
	std::unique_ptr<XRay2D3DRegistrationInitializationController> createInitializationSubPanel(
		int slot, XRay2D3DRegistrationAlgorithm& registration, ImageView2D& shotsView, ViewGroup& viewGroup,
		MainWindowBase& mainWindow);

	/// The manual placement interaction for a shot view (which: the shot shown; −1 the shots' focus). It
	/// borrows the registration: the view must drop it before the registration goes.
	std::unique_ptr<Interaction> createManualInitializationInteraction(InteractiveView& view, XRay2D3DRegistrationAlgorithm& registration,
																	   MainWindowBase& mainWindow, int which = -1);
}
