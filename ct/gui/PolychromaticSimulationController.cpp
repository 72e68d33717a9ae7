/*
 * Builds the simulation's additional panels and its 3-D geometry drawing, and takes them down
 * again. init() has one panel made per sub-algorithm, passes each to the main window if there is
 * one, and keeps raw pointers to them; the drawing is owned here and only lent to a view. Later
 * parameter changes switch how the drawing is rendered, without taking it out of the view.
 */
#include "ct/gui/PolychromaticSimulationController.h"

#include "ct/data/GeometryAlgorithm.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/simulation/spectral/SpectralXRaySimulation.h"
#include "host/core/Log.h"
#include "host/gl/GlView.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/View.h"
#include "host/lib/FactoryRegistry.h"

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kPolychromaticSimulationControllerCategory = "CT.SpectralXRaySimulation.Controller";
	}

	SpectralXRaySimulationController::SpectralXRaySimulationController(SpectralXRaySimulation* simulation)
		: DefaultAlgorithmController(simulation, "", true, false)
		, m_simulation(simulation)
	{
	}

	SpectralXRaySimulationController::~SpectralXRaySimulationController()
	{
		// The drawing goes first, while everything it reads is still there.
		if (m_visualisation && m_visualisationView)
			m_visualisationView->glView()->removeObject(m_visualisation.get());
		m_visualisation.reset();
		removeSubController(m_matrixIoController);
		removeSubController(m_geometryController);
	}

	GeometryAlgorithmController* SpectralXRaySimulationController::geometryPlotController() const
	{
		// Null both without a panel and with one of another type; init() tests the pointer first
		// to tell the two apart.
		return dynamic_cast<GeometryAlgorithmController*>(m_geometryController);
	}

	AlgorithmController* SpectralXRaySimulationController::addSubController(Algorithm* algorithm, const char* what)
	{
		std::unique_ptr<AlgorithmController> panel(FactoryRegistry::get().createAlgorithmController(algorithm));
		if (!panel)
		{
			LOG_ERROR(kPolychromaticSimulationControllerCategory, "No " << what << " controller was made for the simulation's " << what << " algorithm.");
			return nullptr;
		}
		AlgorithmController* raw = panel.get();
		// Set before init(), because a panel's init() may already need its window, as the one in
		// this class does.
		raw->setMainWindow(mainWindow());
		raw->init();
		if (MainWindowBase* window = mainWindow())
		{
			// Ownership leaves with the move. Without a decorator the result is null, so that no
			// caller keeps a pointer to a panel that may be gone.
			DefaultControllerDecorator* decorator = window->addController(std::move(panel));
			if (!decorator)
				return nullptr;
			decorator->setExpanded(false);
			return raw;
		}
		// Without a main window the panel stays with this one (a test, an embedding without a window).
		panel.release();
		// From here removeSubController() is what frees the panel.
		return raw;
	}

	void SpectralXRaySimulationController::removeSubController(AlgorithmController*& controller)
	{
		if (!controller)
			return;
		MainWindowBase* window = mainWindow();
		// A panel the window reports as removed is not deleted again here; one it does not know,
		// or one made without a window, is. Clearing the caller's pointer afterwards makes a
		// second call do nothing.
		if (!window || !window->removeController(controller))
			delete controller;
		controller = nullptr;
	}

	void SpectralXRaySimulationController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_simulation)
			return;
		if (!m_simulation->p_matrixIOAlg)
		{
			LOG_ERROR(kPolychromaticSimulationControllerCategory, "Matrix IO algorithm was not created. Abort creating matrix IO controller.");
			return;
		}
		// A repeated init() replaces the earlier panel instead of adding a second one.
		removeSubController(m_matrixIoController);
		m_matrixIoController = addSubController(m_simulation->p_matrixIOAlg.get(), "matrix IO");
		if (m_matrixIoController && !dynamic_cast<DefaultAlgorithmController*>(m_matrixIoController))
			LOG_WARN(kPolychromaticSimulationControllerCategory, "The matrix IO controller is not a generic parameter panel; it is shown as made.");

		if (!m_simulation->p_geometryAlg)
		{
			LOG_ERROR(kPolychromaticSimulationControllerCategory, "Geometry algorithm was not created. Abort creating geometry controller.");
			return;
		}
		removeSubController(m_geometryController);
		m_geometryController = addSubController(m_simulation->p_geometryAlg.get(), "geometry");
		if (m_geometryController && !geometryPlotController())
			LOG_WARN(kPolychromaticSimulationControllerCategory, "The geometry controller is not a geometry plot panel; it is shown as made.");

		if (m_simulation->projections() && m_simulation->p_visualizeGeometry.value())
		{
			// The view holds a plain pointer, so the old drawing has to leave it before the
			// assignment below destroys that drawing.
			if (m_visualisation && m_visualisationView)
				m_visualisationView->glView()->removeObject(m_visualisation.get());
			m_visualisation = std::make_unique<ConeBeamGeometryVisualisation>(*m_simulation->projections());
			m_visualisation->setRenderMode(ConeBeamGeometryVisualisation::RenderMode3d::Outline);
			m_visualisation->setRenderSource(true);
			// Without a display or a 3-D view the drawing is still kept, just not added anywhere.
			m_visualisationView = display() ? display()->view3D(0) : nullptr;
			if (m_visualisationView)
				m_visualisationView->glView()->addObject(m_visualisation.get());
		}
	}

	void SpectralXRaySimulationController::onParameterChanged(const std::string& key)
	{
		DefaultAlgorithmController::onParameterChanged(key);
		if (!m_simulation || key != m_simulation->p_visualizeGeometry.name() || !m_visualisation)
			return;
		const bool on = m_simulation->p_visualizeGeometry.value();
		// Switching off hides the drawing but keeps it, so switching on again needs no rebuild.
		m_visualisation->setRenderMode(on ? ConeBeamGeometryVisualisation::RenderMode3d::Outline
										  : ConeBeamGeometryVisualisation::RenderMode3d::Off);
		m_visualisation->setRenderSource(on);
		if (DisplayWidgetMulti* d = display())
			d->update();
	}
}
