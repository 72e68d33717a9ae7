/*
 * Gives the sub-panel base neutral defaults, so a derived panel must supply only its name and
 * overrides just the hooks it needs, plus one checked lookup of the group's views.
 */
#include "ct/gui/registration/XRay2D3DRegistrationInitializationController.h"

#include "host/core/Log.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"

namespace Ostrelan::CT
{
	XRay2D3DRegistrationInitializationController::XRay2D3DRegistrationInitializationController(
		QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initAlg,
		MainWindowBase& mainWindow)
		: QWidget(parent)
		, m_view(view)
		, m_viewGroup(viewGroup)
		, m_initAlg(initAlg)
		, m_mainWindow(mainWindow)
	{
	}

	XRay2D3DRegistrationInitializationController::~XRay2D3DRegistrationInitializationController() = default;

	XRay2D3DRegistrationInitializationController::InitializationMode
	XRay2D3DRegistrationInitializationController::initializationMode() const
	{
		return InitializationMode::Custom;
	}

	// Empty rather than pure virtual, like the two hooks below: an override has no base work to
	// call.
	void XRay2D3DRegistrationInitializationController::afterInitialization() {}

	void XRay2D3DRegistrationInitializationController::onSceneChanged() {}

	void XRay2D3DRegistrationInitializationController::setAnnotationsVisible(bool) {}

	GUI::View* XRay2D3DRegistrationInitializationController::groupView(int index) const
	{
		GUI::View* view = m_viewGroup.view(index);
		// A missing view is only logged; the null still goes back to the caller, which must test
		// the result before using it.
		if (!view)
			LOG_ERROR("CT.XRay2D3DRegistration.Controller",
					  "The registration's view group has " << m_viewGroup.views().size() << " views; there is no view " << index);
		return view;
	}
}
