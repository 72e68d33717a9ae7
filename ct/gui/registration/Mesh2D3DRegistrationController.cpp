/*
 * Puts the panel of the synthetic-CT step beside the X-ray registration panel inherited from the
 * base class. init() builds the step's panel first and then the base panel; the destructor takes
 * the step's panel away before the base tears down its own.
 */
#include "ct/gui/registration/Mesh2D3DRegistrationController.h"

#include "ct/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	// Null views leave the choice to the base init(), which borrows the display's first ones or
	// adds its own.
	Mesh2D3DRegistrationController::Mesh2D3DRegistrationController(Mesh2D3DRegistrationAlgorithm* algorithm)
		: XRay2D3DRegistrationAlgorithmController(algorithm ? algorithm->registration() : nullptr, nullptr, nullptr)
		, m_meshAlg(algorithm)
	{
	}

	Mesh2D3DRegistrationController::~Mesh2D3DRegistrationController()
	{
		if (DefaultAlgorithmController* panel = m_syntheticCTController.data())
		{
			m_syntheticCTController.clear();
			// Deleted here only when no window took the panel, as otherwise it would be destroyed
			// twice.
			if (!mainWindow() || !mainWindow()->removeController(panel))
				delete panel;
		}
		if (m_meshAlg && m_meshAlg->syntheticCT() && display())
			display()->hideData(m_meshAlg->syntheticCT());
	}

	void Mesh2D3DRegistrationController::init()
	{
		if (m_meshAlg)
		{
			std::unique_ptr<AlgorithmController> made(
				FactoryRegistry::get().createAlgorithmController(&m_meshAlg->syntheticCTFromMeshAlgorithm()));
			if (auto* panel = dynamic_cast<DefaultAlgorithmController*>(made.get()))
			{
				// A repeated init() replaces this panel, whereas the base init() returns at once
				// the second time.
				if (DefaultAlgorithmController* earlier = m_syntheticCTController.data())
				{
					m_syntheticCTController.clear();
					if (!mainWindow() || !mainWindow()->removeController(earlier))
						delete earlier;
				}
				// Ownership passes to the window below, or without one to the destructor.
				made.release();
				m_syntheticCTController = panel;
				if (MainWindowBase* window = mainWindow())
				{
					panel->setMainWindow(window);
					if (panel->title().empty())
						panel->setTitle("Synthetic CT from Mesh");
					panel->init();
					if (DefaultControllerDecorator* frame = window->addController(std::unique_ptr<AlgorithmController>(panel)))
						frame->setExpanded(false);
				}
				else
					panel->init();
			}
		}
		XRay2D3DRegistrationAlgorithmController::init();
	}
}
