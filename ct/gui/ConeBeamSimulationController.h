#pragma once

#include "host/gui/Controller.h"
#include "host/gui/Manipulator.h"

#include "host/gui/View.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace Ostrelan
{
	class Data;
	class GlPoint;
	class GlView;
	namespace GUI
	{
		class View;
	}
	class ViewGroup;
	template <typename T, typename M>
	class Interactive;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometryController;
	class ConeBeamGeometryVisualisation;
	class ConeBeamSimulation;

	/// The panel of the cone-beam simulation: image size, frames, pixel type, projection kind, air
	/// intensity and noise; a geometry preset and a motion preset with the motion parameters and an offset
	/// point the user places in the views; and its own Compute, whose result joins the data model. A
	/// simulation made on a volume alone also gets the geometry editor of its own geometry as a second
	/// panel and that geometry drawn in the first 3-D view; with reference projections the geometry comes
	/// from them and its choices are hidden.
	class ConeBeamSimulationController : public QWidget, public AlgorithmController, public ManipulatorListener
	{
		Q_OBJECT
	public:
		using OffsetPoint = Interactive<GlPoint, Manipulator>;
		struct Form;

		explicit ConeBeamSimulationController(ConeBeamSimulation* simulation);
		~ConeBeamSimulationController() override;

		void init() override;
		void onManipulatorEvent(Manipulator* manipulator, void* data) override;

		/// Fills the widgets from the simulation without their signals.
		void updateGUI();

		ConeBeamSimulation* simulation() const { return m_simulation; }
		ConeBeamGeometryController* geometryEditor() const { return m_editor; }
		ConeBeamGeometryVisualisation* visualisation() const { return m_visualisation.get(); }
		OffsetPoint* offsetPoint() const { return m_offsetPoint.get(); }

	public slots:
		void onBasicParsChanged();
		void onMotionParsChanged();
		void onMotionChanged();
		void onGeometryModeChanged();
		void onChooseOffset();
		void onCompute();
		void onDataDeleting(Ostrelan::Data* data);

	private:
		/// The embedded editor changed the geometry (G) or switched stored matrices on or off (U).
		void onEditorGeometryChanged();
		void onEditorUseMatrices();
		void onShowGeometry(bool on);
		void onContinuousOutput(bool on);
		/// Shows the offset point at the position (made when missing, without a manipulator).
		void showOffsetPoint(const Eigen::Vector3d& position);
		void removeOffsetPoint();
		/// Takes the visualisation out of the 3-D view and the editor out of the main window.
		void removeGeometryViews();
		ViewGroup* viewGroup() const;
		/// Whether stored matrices are in use and both kinds are there: the geometry then comes from them.
		bool matricesInUse() const;

		std::unique_ptr<Form> m_form;
		ConeBeamSimulation* m_simulation = nullptr;
		std::unique_ptr<OffsetPoint> m_offsetPoint;
		QPointer<ViewGroup> m_offsetGroup;
		QPointer<ConeBeamGeometryController> m_editor;
		bool m_editorInWindow = false;
		std::unique_ptr<ConeBeamGeometryVisualisation> m_visualisation;
		QPointer<GUI::View> m_visualisationView;
	};
}
