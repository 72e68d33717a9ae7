#pragma once

#include "host/core/Parameter.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/InteractiveObject.h"

#include <QPointer>

#include <memory>
#include <string>

class QCheckBox;

namespace Ostrelan
{
	class BoxAnnotationManipulator;
	class Data;
	class DisplayWidgetMulti;
	class GlBox;
	class ImageView2D;
	class PlotView;
	class ViewGroup;
}

namespace Ostrelan::CT
{
	class GlProjectiveObject;
	class ReconstructionAlgorithm;

	/// The panel in which the user runs a CT reconstruction: the generic parameter panel of the algorithm
	/// (problem, solver, region of interest and the nested settings; Compute runs it), plus
	/// - a default problem and solver ("LeastSquaresProblem", "FDK") for an algorithm that has no problem yet;
	/// - the reconstruction volume in the host's data model once a run has made it (opening the panel
	///   allocates no volume): each successful run adds a row of its own, named apart from every other
	///   row ("Reconstruction", "Reconstruction 2", ...; an embedded panel's after the algorithm that runs
	///   it), selected alone and windowed onto its values; a window's run that did not succeed adds
	///   nothing, also when it is an enclosing algorithm's run whose inner reconstruction finished; the
	///   algorithm lets go of a volume once it is handed over, so neither a grid change nor a later run
	///   (failed, cancelled or not) ever writes it again;
	/// - a yellow box of the volume and a white box of the region of interest in the display's first view
	///   group, which the user drags and resizes to set the algorithm's grids; the yellow box is also drawn
	///   into the projections shown in the display's first 2-D view;
	/// - a check box "Show bounding boxes";
	/// - a plot of the cost function over the iterations, fed by the solver's logging handler while its
	///   "enable logging" is on; each chosen solver starts a new curve. It is in the display only while an
	///   iterative solver is chosen: a direct one (FDK) has no iterations to plot.
	/// Everything it adds to the display is taken out again when the panel goes; the volume stays in the
	/// data model.
	class ReconstructionAlgorithmController : public DefaultAlgorithmController
	{
	public:
		using Box = Interactive<GlBox, BoxAnnotationManipulator>;

		/// Borrows the algorithm; chooses problem and solver when the problem is "none".
		explicit ReconstructionAlgorithmController(ReconstructionAlgorithm* algorithm);
		~ReconstructionAlgorithmController() override;

		/// Builds the panel, the boxes and the plot, and connects to the algorithm; once.
		void init() override;

	protected:
		/// The typed settings of the parts that write the blocks, so that their yes/no settings are check
		/// boxes: the solver's (written beside the algorithm's own), the problem's ("OptimizationProblem"),
		/// its data term's and projector's ("OptimizationProblem/DataTerm"), its regularisation terms'
		/// ("OptimizationProblem/RegTerm") and the solver's event handlers' ("EventHandlers").
		std::vector<const ParameterBase*> partParameters(const std::string& blockPath) const override;

	public:

		ReconstructionAlgorithm* reconstructionAlgorithm() const { return m_algorithm; }
		/// The boxes and the plot (also while the plot is out of the display); null before init.
		Box* volumeBox() const { return m_volumeBox.get(); }
		Box* regionOfInterestBox() const { return m_regionOfInterestBox.get(); }
		/// The volume box drawn into the projections of the display's first 2-D view; null before init.
		GlProjectiveObject* projectedVolumeBox() const { return m_projectedVolumeBox.get(); }
		PlotView* costPlot() const { return m_costPlot.get(); }
		QCheckBox* showBoxesCheckBox() const { return m_showBoxesCheck; }
		bool showBoxes() const { return m_showBoxes; }
		/// The volume set this panel last handed to the data model, while it is still there; null before.
		Data* handedOverVolume() const { return m_handedOver; }
		/// After a window's run that handed a volume over: the algorithm lets go of it, so that nothing
		/// writes it again (the panel's Compute does it; a decorator panel that runs the algorithm calls
		/// it after its run).
		void letGoOfHandedOverVolume();
		/// The name of the volumes it hands over, numbered when the data list has it already
		/// ("Reconstruction" unless set).
		void setResultName(const std::string& name) { m_resultName = name; }

	protected:
		int onCompute() override;

	public:

	private:
		void refreshVolumeBox();
		void refreshRegionOfInterestBox();
		void applyVisibility();
		void onVolumeBoxEdited();
		void onRegionOfInterestBoxEdited();
		void onShowBoxes(bool checked);
		/// Puts the cost plot into the display's centre or takes it out.
		void showCostPlot(bool shown);
		void onSolverChanged();
		/// `written`: the output set the algorithm held when it announced its output.
		void onOutputChanged(Data* written);
		void onDataAboutToBeRemoved(Data* data);

		bool m_showBoxes = true;
		ReconstructionAlgorithm* m_algorithm = nullptr;
		std::unique_ptr<Box> m_volumeBox;
		std::unique_ptr<Box> m_regionOfInterestBox;
		std::unique_ptr<GlProjectiveObject> m_projectedVolumeBox;
		std::unique_ptr<PlotView> m_costPlot;
		QCheckBox* m_showBoxesCheck = nullptr;
		/// Where the boxes and the plot were added, so that they are taken out of the same places.
		QPointer<DisplayWidgetMulti> m_display;
		QPointer<ViewGroup> m_viewGroup;
		QPointer<ImageView2D> m_view2D;
		Data* m_handedOver = nullptr;
		std::string m_resultName = "Reconstruction";
		/// A volume was handed over during a run: the algorithm lets go of it once the run has returned.
		bool m_letGoAfterRun = false;
		/// Stands for the on/off switch of a regularisation term, which the problem writes as a plain
		/// yes/no value: it tells the panel the switch's type and is never read or written.
		Parameter<bool> m_regTermEnabled{"enabled", true};
	};
}
