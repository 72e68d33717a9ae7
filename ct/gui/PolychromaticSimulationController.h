#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include "host/gui/View.h"

#include <QPointer>

#include <memory>

namespace Ostrelan
{
	class GlView;
	namespace GUI
	{
		class View;
	}
}

namespace Ostrelan::CT
{
	class ConeBeamGeometryVisualisation;
	class GeometryAlgorithmController;
	class SpectralXRaySimulation;

	/// The panel of the spectral X-ray simulation: the generic parameter panel, the panels of its two
	/// sub-algorithms (matrix input/output and the per-frame geometry with its plot), handed to the main
	/// window collapsed, and the acquisition geometry drawn in the first 3-D view while
	/// "visualizeGeometry" is on.
	class SpectralXRaySimulationController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		explicit SpectralXRaySimulationController(SpectralXRaySimulation* simulation);
		~SpectralXRaySimulationController() override;

		void init() override;
		void onParameterChanged(const std::string& key) override;

		/// The panel the registry made for "geometryAlg" (null when none was made).
		AlgorithmController* geometryController() const { return m_geometryController; }
		/// The same panel when it is the geometry plot panel.
		GeometryAlgorithmController* geometryPlotController() const;
		AlgorithmController* matrixIoController() const { return m_matrixIoController; }
		ConeBeamGeometryVisualisation* visualisation() const { return m_visualisation.get(); }

	private:
		/// Asks the registry for the sub-algorithm's panel and hands it to the main window collapsed; null
		/// (with the message) when the registry has none.
		AlgorithmController* addSubController(Algorithm* algorithm, const char* what);
		void removeSubController(AlgorithmController*& controller);

		SpectralXRaySimulation* m_simulation = nullptr;
		AlgorithmController* m_geometryController = nullptr;
		AlgorithmController* m_matrixIoController = nullptr;
		std::unique_ptr<ConeBeamGeometryVisualisation> m_visualisation;
		/// The view the visualisation was added to (null when it was not, or once the view is gone).
		QPointer<GUI::View> m_visualisationView;
	};
}
