#include "ct/gui/calibration/ConeBeamCalibrationSimulationAlgorithmController.h"

#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"

#include "host/core/Signal.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlSliceView.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GuiThread.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	ConeBeamCalibrationSimulationAlgorithmController::ConeBeamCalibrationSimulationAlgorithmController(
		ConeBeamCalibrationSimulationAlgorithm* algorithm)
		// Compute stays: the host's panels run their algorithm with it. The simulated sets stay with the
		// algorithm (the panel shows them from there).
		: DefaultAlgorithmController(algorithm, "", true, false)
		, m_simAlg(algorithm)
	{
		// Runs go on a worker thread; the marker view shows the simulated sets once the run has settled.
	}

	ConeBeamCalibrationSimulationAlgorithmController::~ConeBeamCalibrationSimulationAlgorithmController()
	{
		m_setWatch.reset();
		m_focusFollower.reset();
		clear();
		if (m_geometryController && mainWindow() && m_geometryController != m_ownedGeometryController.get())
			mainWindow()->removeController(m_geometryController);
		m_geometryController = nullptr;
		m_ownedGeometryController.reset();
		if (m_markerView)
		{
			if (DisplayWidgetMulti* multi = display())
				multi->takeExtraView(m_markerView.get());
			m_markerView.reset();
		}
	}

	bool ConeBeamCalibrationSimulationAlgorithmController::showsParameter(const std::string& key) const
	{
		return key != "Geometry" && key.rfind("Geometry/", 0) != 0;
	}

	void ConeBeamCalibrationSimulationAlgorithmController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_simAlg)
			return;

		// The panel of the embedded geometry comes from the host's controller registry; it joins the
		// controller area as a panel of its own, expanded, and leaves with this one.
		ConeBeamGeometryAlgorithm& geometry = m_simAlg->coneBeamGeomAlg();
		if (AlgorithmController* controller = FactoryRegistry::get().createAlgorithmController(&geometry))
		{
			std::unique_ptr<AlgorithmController> owned(controller);
			controller->setMainWindow(mainWindow());
			controller->init();
			m_geometryController = controller;
			if (mainWindow() && controller->widget())
			{
				mainWindow()->addController(std::move(owned));
				if (DefaultControllerDecorator* decorator = m_geometryController->getDecorator())
					decorator->setExpanded(true);
			}
			else
				m_ownedGeometryController = std::move(owned);
		}

		if (DisplayWidgetMulti* multi = display())
		{
			multi->show3DView();
			m_markerView = std::make_unique<ImageView2D>(multi);
			m_markerView->setObjectName("calibrationSimulationMarkerView");
			multi->addExtraView(m_markerView.get());
			m_markerView->setVisible(true);
		}
		onAlgorithmOutputChanged();
	}

	std::pair<SharedImageSet*, SharedImageSet*> ConeBeamCalibrationSimulationAlgorithmController::simulatedSets()
	{
		if (m_simAlg && m_simAlg->projData() && m_simAlg->projDataNoDistortion())
			rememberSets(m_simAlg->projData(), m_simAlg->projDataNoDistortion());
		return {m_distorted, m_undistorted};
	}

	void ConeBeamCalibrationSimulationAlgorithmController::rememberSets(SharedImageSet* distorted, SharedImageSet* undistorted)
	{
		if (distorted == m_distorted && undistorted == m_undistorted)
			return;
		m_distorted = distorted;
		m_undistorted = undistorted;
		m_setWatch = std::make_unique<SignalReceiver>();
		for (SharedImageSet* set : {distorted, undistorted})
			set->signalDeleted.connect(m_setWatch.get(), [this](Data*) {
				// The sets are going (deleted from the data model, or replaced by the next simulation on a
				// run's worker thread): they are forgotten at once, and the view and its markers are
				// emptied on the GUI thread.
				m_focusFollower.reset();
				m_distorted = m_undistorted = nullptr;
				GuiThread::call(this, [this] {
					clear();
					if (m_markerView)
						m_markerView->setVisibleData({});
				});
			});
	}

	int ConeBeamCalibrationSimulationAlgorithmController::onCompute()
	{
		int status = Algorithm::Error;
		if (mainWindow() && algorithm())
		{
			// As the generic panel runs it, but the simulated sets are noted before the host hands them over.
			MainWindowBase::RunOptions options;
			options.takeOutput = true;
			options.addToHistory = addAlgorithmToHistory();
			options.what = tr("Compute");
			options.background = runsInBackground();
			status = mainWindow()->runAlgorithm(algorithm(), options, [this]() {
				algorithm()->compute();
				// Noted on the GUI thread after the work, before the host takes the output.
				GuiThread::call(this, [this] { simulatedSets(); });
				return algorithm()->status();
			});
			updatePropertiesWidget();
		}
		else
			status = DefaultAlgorithmController::onCompute();
		if (DisplayWidgetMulti* multi = display())
		{
			multi->show3DView();
			if (m_markerView)
				m_markerView->setVisible(true);
			multi->update();
		}
		onAlgorithmOutputChanged();
		return status;
	}

	void ConeBeamCalibrationSimulationAlgorithmController::onAlgorithmOutputChanged()
	{
		// Named variables rather than a structured binding: the lambda below captures them.
		const auto sets = simulatedSets();
		SharedImageSet* const distorted = sets.first;
		SharedImageSet* const undistorted = sets.second;
		if (!distorted || !undistorted)
			return;
		if (m_markerView)
		{
			// The slice shows the frames' extent about their centre.
			const Geometry::AlignedBox box = GUI::View::worldBounds(*distorted);
			if (!box.isEmpty())
			{
				Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
				pose.block<3, 1>(0, 3) = box.center();
				m_markerView->sliceView()->setMatrix(pose);
				m_markerView->sliceView()->slice().slice().sizes = box.extent().head<2>() / 2.0;
			}
			// A set shown for the first time gets a window that fits its values, as the display gives its own views.
			for (SharedImageSet* set : {distorted, undistorted})
				if (!set->empty() && !LazyInstantiatedDataComponent<DisplayOptions2d>::find(*set))
					Utils::autoWindow(*set, LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set));
			m_markerView->setVisibleData({distorted, undistorted});
		}
		updateMarkerProjections(distorted);
		undistorted->setFocus(distorted->focus());

		// One follower per shown set: a new simulation's set replaces the connection to the old one.
		m_focusFollower = std::make_unique<SignalReceiver>();
		distorted->signalSelectionChanged.connect(m_focusFollower.get(), [this, distorted, undistorted]() {
			undistorted->setFocus(distorted->focus());
			updateMarkerProjections(distorted);
		});
	}

	void ConeBeamCalibrationSimulationAlgorithmController::styleMarker(InteractiveObject& marker, const Eigen::Vector2d& position,
		const Eigen::Vector3d& colour, int label)
	{
		auto* point = dynamic_cast<GlPoint*>(marker.object());
		if (!point)
			return;
		point->setLabelText(std::to_string(label));
		point->setEditable(false);
		point->setShowAsCrossHair(true);
		point->setLineWidth(2);
		point->setPoint(Eigen::Vector3d(position.x(), position.y(), 0.0));
		point->setColor(colour);
		point->setAlpha(0.5);
		point->setLabelVisible(label >= 0);
	}

	void ConeBeamCalibrationSimulationAlgorithmController::updateMarkerProjections(SharedImageSet* set)
	{
		if (!m_simAlg || !set)
			return;
		const int frame = std::max(0, set->focus());
		const std::vector<std::vector<Eigen::Vector2d>>* kinds[3] = {&m_simAlg->markerProjectionNoDistortion(),
			&m_simAlg->markerProjectionDistortion(), &m_simAlg->markerInitialEstimationProjection()};
		const Eigen::Vector3d colours[3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
		// A kind without frames is not drawn; neither is one that lacks the focused frame (never read past a list).
		auto markersOf = [&](int kind) -> const std::vector<Eigen::Vector2d>* {
			const auto& list = *kinds[kind];
			return size_t(frame) < list.size() ? &list[size_t(frame)] : nullptr;
		};
		size_t total = 0;
		for (int kind = 0; kind < 3; ++kind)
			if (const auto* markers = markersOf(kind))
				total += markers->size();

		GlView* view = m_markerView ? m_markerView->glView() : nullptr;
		for (size_t i = total; i < m_markers.size(); ++i)
			if (m_markers[i] && view)
				view->removeObject(m_markers[i].get());
		m_markers.resize(total);

		size_t slot = 0;
		for (int kind = 0; kind < 3; ++kind)
		{
			const auto* markers = markersOf(kind);
			if (!markers)
				continue;
			for (const Eigen::Vector2d& position : *markers)
			{
				std::unique_ptr<InteractiveObject>& marker = m_markers[slot++];
				if (!marker)
				{
					marker = std::make_unique<Interactive<GlPoint, Manipulator>>(new GlPoint());
					if (view)
						view->addObject(marker.get());
				}
				styleMarker(*marker, position, colours[kind], -1);
			}
		}
		if (m_markerView)
			m_markerView->requestUpdate();
	}

	void ConeBeamCalibrationSimulationAlgorithmController::clear()
	{
		GlView* view = m_markerView ? m_markerView->glView() : nullptr;
		for (const auto& marker : m_markers)
			if (marker && view)
				view->removeObject(marker.get());
		m_markers.clear();
	}
}
