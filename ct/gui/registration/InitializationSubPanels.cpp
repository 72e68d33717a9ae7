/*
 * Maps a slot number to a newly made sub-panel of the X-ray registration panel, and makes the
 * manual placement interaction for a view. Both functions hand ownership of the new object to the
 * caller, while the registration's own objects are only passed on and stay with the registration.
 */
#include "ct/gui/registration/InitializationSubPanels.h"

#include "ct/gui/registration/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "ct/gui/registration/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "ct/gui/registration/XRay2D3DRegistrationManualInitializationController.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"

namespace Ostrelan::CT
{
	std::unique_ptr<XRay2D3DRegistrationInitializationController> createInitializationSubPanel(
		int slot, XRay2D3DRegistrationAlgorithm& registration, ImageView2D& shotsView, ViewGroup& viewGroup,
		MainWindowBase& mainWindow)
	{
		// Either pointer may be null. Each case tests just the one it dereferences, so a
		// registration without the key-point object still gets slots 0 and 1, which share the
		// point-and-direction object.
		XRay2D3DRegistrationInitializationPointDirection* pd = registration.initPointDirection();
		XRay2D3DRegistrationInitializationKeyPoints* kp = registration.initKeyPoints();
		switch (slot)
		{
		case 0:
			if (!pd)
				return nullptr;
			return std::make_unique<XRay2D3DRegistrationManualInitializationController>(registration.shotsWithGeomGeom(), nullptr, shotsView,
																						 viewGroup, *pd, mainWindow);
		case 1:
			if (!pd)
				return nullptr;
			return std::make_unique<XRay2D3DRegistrationInitializationPointDirectionController>(nullptr, shotsView, viewGroup, *pd, mainWindow);
		case 2:
			if (!kp)
				return nullptr;
			return std::make_unique<XRay2D3DRegistrationInitializationKeyPointsController>(nullptr, shotsView, viewGroup, *kp, mainWindow);
		default:
			return nullptr;
		}
	}

	std::unique_ptr<Interaction> createManualInitializationInteraction(InteractiveView& view, XRay2D3DRegistrationAlgorithm& registration,
																	   MainWindowBase& mainWindow, int which)
	{
		return std::make_unique<XRay2D3DRegistrationManualInitializationController::ManualInitializationViewInteraction>(view, registration,
																														  mainWindow, which);
	}
}
