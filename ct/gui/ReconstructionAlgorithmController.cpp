#include "ct/gui/ReconstructionAlgorithmController.h"

#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"

#include "ct/gui/GlProjectiveObject.h"

#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/reconstruction/handlers/EventHandler.h"
#include "ct/reconstruction/handlers/LoggingHandler.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/solvers/IterativeSolver.h"
#include "ct/reconstruction/solvers/Solver.h"

#include "host/gl/GlBox.h"
#include "host/gl/GlSlice.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/BoxAnnotationManipulator.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/GuiThread.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/Algorithm.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include <Eigen/Core>

#include <cmath>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kNone = "none";

		std::unique_ptr<ReconstructionAlgorithmController::Box> makeBox()
		{
			auto* box = new GlBox;
			return std::make_unique<ReconstructionAlgorithmController::Box>(
				box, std::make_unique<BoxAnnotationManipulator>(box), true);
		}

		/// Places the box on the grid: orientation, colours, centre, size and axes.
		void placeBox(ReconstructionAlgorithmController::Box& box, const ImageDescriptorWorld& grid,
			const Eigen::Vector4f& colour)
		{
			box.manipulator()->setDefaultOrientation(grid.pixelToWorldMatrix().block<3, 3>(0, 0));
			GlBox& glBox = *box.object();
			glBox.setWireframeColor(colour);
			glBox.setCrossSectionColor(colour);
			glBox.setCentre(grid.matrixToWorld().block<3, 1>(0, 3));
			glBox.setSize(grid.extent());
			glBox.setAxes(grid.matrixToWorld().block<3, 3>(0, 0));
		}

		/// Places the slices of the group through the centre of the box and the 3-D camera before it, with a
		/// margin of a tenth of the box around it; views that already show data keep their framing (a
		/// projection set's trajectory in the 3-D view).
		void fitViewsToBox(ViewGroup& group, const Geometry::AlignedBox& bounds)
		{
			if (bounds.isEmpty())
				return;
			const Eigen::Vector3d centre = bounds.center(), extent = bounds.extent() * 1.1;
			for (int i = 0; i < 3; ++i)
				if (GUI::View* view = group.view(i); view && view->visibleData().empty())
					if (auto* slice = dynamic_cast<GlSliceView*>(view->glView()))
					{
						Eigen::Matrix4d pose = slice->matrix();
						pose.block<3, 1>(0, 3) = centre;
						slice->setMatrix(pose);
						const Eigen::Matrix3d axes = pose.block<3, 3>(0, 0);
						slice->slice().slice().sizes =
							Eigen::Vector2d(std::abs(axes.col(0).dot(extent)), std::abs(axes.col(1).dot(extent))) / 2.0;
						view->requestUpdate();
					}
			if (GUI::View* view = group.view(3); view && view->visibleData().empty())
				if (auto* volume = dynamic_cast<GlVolumeView*>(view->glView()))
				{
					volume->lookAt(Geometry::AlignedBox(centre - extent / 2.0, centre + extent / 2.0));
					view->requestUpdate();
				}
		}

		/// Whether a slice view that shows no data no longer frames the box well: the box sticks out of it,
		/// or fills less than half of it both ways on the screen (a grid made much smaller, on one axis or on
		/// all). The view fits the slice's sizes into its widget, so along the widget's longer side it shows
		/// more than the sizes say: a grid narrowed only along the side the sizes bound is drawn small too.
		bool boxOutgrowsViews(ViewGroup& group, const Geometry::AlignedBox& bounds)
		{
			if (bounds.isEmpty())
				return false;
			const Eigen::Vector3d extent = bounds.extent() * 1.1;
			for (int i = 0; i < 3; ++i)
				if (GUI::View* view = group.view(i); view && view->visibleData().empty())
					if (auto* slice = dynamic_cast<GlSliceView*>(view->glView()))
					{
						const Eigen::Matrix3d axes = slice->matrix().block<3, 3>(0, 0);
						const Eigen::Vector2d needed(std::abs(axes.col(0).dot(extent)) / 2.0, std::abs(axes.col(1).dot(extent)) / 2.0);
						const Eigen::Vector2d sizes = slice->slice().slice().sizes;
						const Eigen::Vector3d centre = slice->matrix().block<3, 1>(0, 3);
						const Eigen::Vector3d offset = bounds.center() - centre;
						const Eigen::Vector2d shift(std::abs(axes.col(0).dot(offset)), std::abs(axes.col(1).dot(offset)));
						// Half of what the widget shows, in millimetres (the sizes alone before it has a size).
						Eigen::Vector2d shown = sizes;
						if (view->width() > 0 && view->height() > 0 && sizes.minCoeff() > 0.0)
						{
							const Eigen::Vector2d widget(view->width(), view->height());
							const double perMillimetre = (widget.array() / (2.0 * sizes.array())).minCoeff();
							shown = widget / (2.0 * perMillimetre);
						}
						if (((needed + shift).array() > sizes.array() * 1.0001).any() || (needed.array() < shown.array() * 0.5).all())
							return true;
					}
			return false;
		}

		/// The grid with its placement and spacing taken from the box: a pure translation to the box's
		/// centre (the box's own turn is not taken over), the spacing that makes the grid's extent the
		/// box's size; the voxel counts stay.
		ImageDescriptorWorld gridOfBox(ImageDescriptorWorld grid, const GlBox& box)
		{
			Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
			toWorld.block<3, 1>(0, 3) = box.centre();
			grid.setMatrixToWorld(toWorld);
			const Eigen::Vector3d counts = grid.dimensions().cast<double>();
			grid.setSpacing(box.size().cwiseQuotient(counts), grid.isMetric);
			return grid;
		}
	}

	ReconstructionAlgorithmController::ReconstructionAlgorithmController(ReconstructionAlgorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(""), true, false)
		, m_algorithm(algorithm)
	{
		if (!m_algorithm)
			return;
		// The panel is not built yet: the choices below need no refresh of it.
		SignalBlocker blocker(m_algorithm->signalParametersChanged, this);
		if (m_algorithm->p_problem.value() == kNone)
		{
			// The algorithm answers the problem by building it and resetting "solver" to "none".
			m_algorithm->p_problem = std::string("LeastSquaresProblem");
			m_algorithm->p_solver = std::string("FDK");
		}
	}

	ReconstructionAlgorithmController::~ReconstructionAlgorithmController()
	{
		// Out of the places they were added to, then deleted: plot, projected box (before the box it draws),
		// region of interest box, volume box.
		if (m_viewGroup && m_volumeBox)
			m_viewGroup->removeObject(m_volumeBox.get());
		if (m_view2D && m_projectedVolumeBox)
			m_view2D->glView()->removeObject(m_projectedVolumeBox.get());
		if (m_viewGroup && m_regionOfInterestBox)
			m_viewGroup->removeObject(m_regionOfInterestBox.get());
		if (m_display && m_costPlot)
			m_display->takePlotWidget(m_costPlot.get());
		m_costPlot.reset();
		m_projectedVolumeBox.reset();
		m_regionOfInterestBox.reset();
		m_volumeBox.reset();
		if (m_display)
			m_display->requestUpdate();
	}

	std::vector<const ParameterBase*> ReconstructionAlgorithmController::partParameters(const std::string& blockPath) const
	{
		std::vector<const ParameterBase*> typed;
		const auto add = [&typed](const Configurable* part) {
			if (part)
				for (const ParameterBase* p : part->parameters())
					typed.push_back(p);
		};
		// A functional writes the settings of its residual's operator (the projector) as its own.
		const auto addFunctional = [&add](const Functional* functional) {
			if (!functional)
				return;
			add(functional);
			if (const LinearResidual* residual = functional->residual())
				add(residual->A());
		};
		if (!m_algorithm)
			return typed;
		const auto* problem = static_cast<const OptimizationProblem*>(m_algorithm->problem());
		if (blockPath.empty())
			add(m_algorithm->solver());
		else if (blockPath == "OptimizationProblem")
			add(problem);
		else if (blockPath == "OptimizationProblem/DataTerm" && problem && problem->hasDataTerm())
			addFunctional(&problem->dataTerm());
		else if (blockPath == "OptimizationProblem/RegTerm" && problem)
		{
			// Every term writes a block of the same name: the settings of all of them, and the on/off switch
			// the problem writes without a parameter of its own.
			typed.push_back(&m_regTermEnabled);
			for (const OptimizationProblem::RegTerm& term : problem->regTerms())
				addFunctional(term.functional);
		}
		else if (blockPath == "EventHandlers" && m_algorithm->solver())
			// The solver's enabled handlers write their settings into this one block.
			for (const auto& handler : m_algorithm->solver()->eventHandlers())
				if (handler->getEnabled())
					add(handler.get());
		return typed;
	}

	void ReconstructionAlgorithmController::init()
	{
		// The run hands its volume over itself (onOutputChanged), not through the window.
		setExpectsNewData(false);
		DefaultAlgorithmController::init();
		if (!m_algorithm)
			return;

		m_volumeBox = makeBox();
		m_projectedVolumeBox = std::make_unique<GlProjectiveObject>(*m_volumeBox->object(), m_algorithm->measurements());
		m_volumeBox->manipulator()->setAdjustToViewAxis(false);
		m_regionOfInterestBox = makeBox();
		m_regionOfInterestBox->object()->setVisible(false);

		m_display = display();
		if (m_display)
		{
			// The projections are shown in the first 2-D view: the box is drawn into them there.
			m_view2D = m_display->view2D(0);
			if (m_view2D)
				m_view2D->glView()->addObject(m_projectedVolumeBox.get());
			m_viewGroup = m_display->viewGroup(0);
			if (m_viewGroup)
			{
				m_viewGroup->addObject(m_volumeBox.get());
				m_viewGroup->addObject(m_regionOfInterestBox.get());
			}
			// The slice views and the 3-D view of the first group together.
			m_display->showMPRViews();
		}

		m_volumeBox->object()->signalChanged.connect(this, [this] { onVolumeBoxEdited(); });
		m_regionOfInterestBox->object()->signalChanged.connect(this, [this] { onRegionOfInterestBoxEdited(); });

		if (!m_costPlot)
		{
			auto plot = std::make_unique<GlPlotView>();
			plot->setLabels("iterations", "cost function");
			plot->setGrid(true, false, true, true);
			plot->setLogarithmicAxes(2, false);
			m_costPlot = std::make_unique<PlotView>(std::move(plot), nullptr, false);
			m_costPlot->setObjectName("costPlot");
			// Below the views, high enough to read the curve; in the display only while the solver iterates.
			m_costPlot->setMinimumHeight(140);
		}

		// The feed follows every new solver; the current one is fed from now on. (Firing the "solver"
		// signal here would make the algorithm build its solver anew and lose the solver's settings.)
		m_algorithm->p_solver.signalValueChanged.connect(this, [this] { GuiThread::call(this, [this] { onSolverChanged(); }); });
		onSolverChanged();

		// The boxes come from the grids alone: no volume is made for them.
		refreshRegionOfInterestBox();
		refreshVolumeBox();
		// Views that show nothing yet look at the box the user is to drag.
		if (m_viewGroup)
			fitViewsToBox(*m_viewGroup, m_volumeBox->object()->bounds());

		// The algorithm's signals may come from a background run's worker: the panel answers them on the
		// GUI thread (after the run's work, for a run).
		m_algorithm->p_regionOfInterestEnabled.signalValueChanged.connect(this, [this] {
			// The white box follows the switch at once, in both directions.
			GuiThread::call(this, [this] {
				refreshRegionOfInterestBox();
				refreshVolumeBox();
			});
		});
		m_algorithm->signalVolumeChanged.connect(this, [this] {
			GuiThread::call(this, [this] {
				SignalBlocker blocker(m_volumeBox->object()->signalChanged, this);
				refreshRegionOfInterestBox();
				refreshVolumeBox();
			});
		});
		// The generic panel refreshes its widgets on the parameters-changed signal by itself; the boxes
		// follow every grid change, whoever made it (the algorithm announces setVolumeDescriptor there).
		m_algorithm->signalParametersChanged.connect(this, [this] {
			GuiThread::call(this, [this] {
				refreshRegionOfInterestBox();
				refreshVolumeBox();
			});
		});
		// The set the run wrote is taken where the signal is emitted (a background run's worker), so that
		// the calls kept for the GUI thread know which set each one is about.
		m_algorithm->signalOutputChanged.connect(this, [this] {
			Data* written = m_algorithm->reconstruction();
			GuiThread::call(this, [this, written] { onOutputChanged(written); });
		});
		if (MainWindowBase* window = mainWindow())
		{
			connect(window->dataModel(), &DataModel::dataAboutToBeRemoved, this,
				[this](Data* data) { onDataAboutToBeRemoved(data); });
			// The window has shown the new selection by now (its own slot was connected first): views it left
			// empty show what empty views show while the panel is open, the box framed as on opening, not
			// the framing of the data they showed last.
			connect(window, &MainWindowBase::selectedDataChanged, this, [this] {
				if (m_viewGroup && m_volumeBox)
					fitViewsToBox(*m_viewGroup, m_volumeBox->object()->bounds());
			});
		}

		m_showBoxesCheck = new QCheckBox(tr("Show bounding boxes"), this);
		m_showBoxesCheck->setObjectName("showBoundingBoxes");
		m_showBoxesCheck->setChecked(m_showBoxes);
		connect(m_showBoxesCheck, &QCheckBox::clicked, this, [this](bool checked) { onShowBoxes(checked); });
		layout()->addWidget(m_showBoxesCheck);
	}

	void ReconstructionAlgorithmController::refreshVolumeBox()
	{
		if (!m_volumeBox)
			return;
		// Placing the box is no edit of the user's: nothing goes back to the algorithm.
		SignalBlocker blocker(m_volumeBox->object()->signalChanged, this);
		placeBox(*m_volumeBox, m_algorithm->volumeDescriptor(), Eigen::Vector4f(1.f, 1.f, 0.f, 1.f));
		// A grid resized (in the panel or by the algorithm) is framed again in the empty slice views.
		if (m_viewGroup && boxOutgrowsViews(*m_viewGroup, m_volumeBox->object()->bounds()))
			fitViewsToBox(*m_viewGroup, m_volumeBox->object()->bounds());
		applyVisibility();
	}

	void ReconstructionAlgorithmController::refreshRegionOfInterestBox()
	{
		if (!m_regionOfInterestBox)
			return;
		SignalBlocker blocker(m_regionOfInterestBox->object()->signalChanged, this);
		placeBox(*m_regionOfInterestBox, m_algorithm->outerRegionVolumeDescriptor(), Eigen::Vector4f(1.f, 1.f, 1.f, 1.f));
		applyVisibility();
	}

	void ReconstructionAlgorithmController::applyVisibility()
	{
		// An unchecked "Show bounding boxes" stays honoured by every refresh.
		if (m_volumeBox)
			m_volumeBox->object()->setVisible(m_showBoxes);
		if (m_regionOfInterestBox)
			m_regionOfInterestBox->object()->setVisible(m_showBoxes && m_algorithm->p_regionOfInterestEnabled.value());
		if (m_display)
			m_display->requestUpdate();
	}

	void ReconstructionAlgorithmController::onVolumeBoxEdited()
	{
		// An initial volume fixes the grid.
		if (m_algorithm->initReconstruction())
			return;
		m_algorithm->setVolumeDescriptor(gridOfBox(m_algorithm->volumeDescriptor(), *m_volumeBox->object()), true);
	}

	void ReconstructionAlgorithmController::onRegionOfInterestBoxEdited()
	{
		// A second initial image fixes the region of interest; one initial image leaves it free.
		if (SharedImageSet* initial = m_algorithm->initReconstruction(); initial && initial->size() != 1)
			return;
		m_algorithm->setOuterRegionVolumeDescriptor(
			gridOfBox(m_algorithm->outerRegionVolumeDescriptor(), *m_regionOfInterestBox->object()), true);
	}

	void ReconstructionAlgorithmController::onShowBoxes(bool checked)
	{
		m_showBoxes = checked;
		applyVisibility();
	}

	void ReconstructionAlgorithmController::showCostPlot(bool shown)
	{
		if (!m_costPlot || !m_display)
			return;
		if (shown)
		{
			// Plots in the shared band are told apart by their panels' names; the window names only the
			// plots a panel adds while it opens, and this one joins when an iterating solver is chosen.
			if (m_costPlot->view()->title().empty())
				m_costPlot->view()->setTitle(title());
			m_display->addPlotWidget(m_costPlot.get());
			m_costPlot->show();
		}
		else
			m_display->takePlotWidget(m_costPlot.get());
	}

	void ReconstructionAlgorithmController::onSolverChanged()
	{
		Solver* solver = m_algorithm->p_solver.value() == kNone ? nullptr : m_algorithm->solver();
		// Only a solver that iterates logs a cost worth a curve: a direct one (FDK) leaves the centre to
		// the views.
		showCostPlot(dynamic_cast<IterativeSolver*>(solver) != nullptr);
		if (!solver)
			return;
		LoggingHandler* handler = nullptr;
		for (const auto& h : solver->eventHandlers())
			if ((handler = dynamic_cast<LoggingHandler*>(h.get())))
				break;
		if (!handler)
			return;
		// The feed is a connection to the handler's own signal: it ends with the handler, so a replaced
		// solver's feed never reaches a freed handler.
		struct Feed
		{
			LoggingHandler* handler;
			int id = -1;
			bool created = false;
		};
		auto feed = std::make_shared<Feed>(Feed{handler});
		// The handler logs on the thread that solves (a background run's worker): the values are taken
		// there and the plot is fed on the GUI thread.
		handler->valueLogged.connect(this, [this, feed] {
			std::vector<double> values = feed->handler->loggedData();
			GuiThread::call(this, [this, feed, values = std::move(values)] {
				if (!m_costPlot)
					return;
				GlPlotView* plot = m_costPlot->view();
				if (!feed->created)
				{
					feed->id = plot->addPlot2d(values, "r-", false, true);
					feed->created = true;
				}
				else if (!values.empty())
					plot->addValuePlot2d(feed->id, values.back());
				m_costPlot->requestUpdate();
			});
		});
	}

	void ReconstructionAlgorithmController::onOutputChanged(Data* written)
	{
		// A successful run's volume joins the data model as a row of its own, once (a run that calls the
		// algorithm several times, as a decorator's does, reports the same set each time); a run that failed
		// or was cancelled hands nothing over. Only the set the algorithm still owns is handed over.
		MainWindowBase* window = mainWindow();
		// The window's run is this reconstruction's or that of an algorithm it is one step of: when that
		// run did not succeed (cancelled after a pass of the reconstruction finished), nothing is handed
		// over either.
		const std::optional<int> run = window ? window->finishingRunStatus() : std::nullopt;
		if (!window || !written || m_algorithm->status() != Algorithm::Success || (run && *run != Algorithm::Success) ||
			m_algorithm->survivesDataDeletion(written))
		{
			if (m_display)
				m_display->requestUpdate();
			return;
		}
		OwningDataList output = m_algorithm->takeOutput();
		std::unique_ptr<Data> volume = output.extractFirst();
		if (!volume)
			return;
		m_handedOver = volume.get();
		// A finished result is never written again: the algorithm lets go of it, so that a grid change or
		// the next run works on a new volume, and a failed or cancelled run leaves this one as it is. During
		// a window's run that is done once the run has returned (the window would take the new set as the
		// run's output otherwise).
		m_letGoAfterRun = true;
		if (!window->runningAlgorithm())
			letGoOfHandedOverVolume();
		// The data list shows the object's own name; a nameless row would be a sliver the user cannot find,
		// and each row is told apart from the others in the list ("Reconstruction 2").
		if (volume->name().empty() || window->dataModel()->uniqueName(volume->name()) != volume->name())
			volume->setName(window->dataModel()->uniqueName(m_resultName));
		// Shown windowed onto its own values, not on the level and window the solver started from.
		if (auto* set = dynamic_cast<SharedImageSet*>(m_handedOver))
			Ostrelan::Utils::autoWindow(*set, LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set));
		window->dataModel()->add(std::move(volume), "", "");
		// The new volume alone is selected: the slice views and the Display dock are about it.
		window->selectData({m_handedOver});
		if (m_display)
			m_display->requestUpdate();
	}

	void ReconstructionAlgorithmController::letGoOfHandedOverVolume()
	{
		if (!m_letGoAfterRun)
			return;
		m_letGoAfterRun = false;
		m_algorithm->dropReconstruction();
	}

	int ReconstructionAlgorithmController::onCompute()
	{
		const int status = DefaultAlgorithmController::onCompute();
		letGoOfHandedOverVolume();
		return status;
	}

	void ReconstructionAlgorithmController::onDataAboutToBeRemoved(Data* data)
	{
		// The user deletes the last volume handed over; the algorithm let go of it when it was handed over.
		if (data && data == m_handedOver)
			m_handedOver = nullptr;
	}
}
