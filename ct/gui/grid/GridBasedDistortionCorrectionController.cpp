#include "ct/gui/grid/GridBasedDistortionCorrectionController.h"

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/grid/GridBasedDistortionCorrectionUtils.h"

#include "host/gl/GlCircle.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlView.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/GuiThread.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/PlotView.h"
#include "host/gui/PointBasedAnnotationManipulator.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/Tensor.h"

#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		/// A circle over a bead: in the detector plane (z = 0), label hidden, not editable.
		std::unique_ptr<GlCircle> beadCircle(const Eigen::Vector2d& centre, double radius, bool visible)
		{
			auto circle = std::make_unique<GlCircle>();
			circle->setAxes(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0));
			circle->setCenter(Eigen::Vector3d(centre.x(), centre.y(), 0.0));
			circle->setRadius(radius);
			circle->setVisible(visible);
			circle->setLabelVisible(false);
			circle->setEditable(false);
			return circle;
		}
	}

	GridBasedDistortionCorrectionController::GridBasedDistortionCorrectionController(GridBasedDistortionCorrection* algorithm)
		: DefaultAlgorithmController(algorithm, "", true, false)
		, m_algorithm(algorithm)
	{
	}

	GridBasedDistortionCorrectionController::~GridBasedDistortionCorrectionController()
	{
		removeOverlays();
		m_circles.clear();
		m_gridPoints.clear();
		// The plot view takes itself back from the display when it goes.
		m_similarityPlot.reset();
		if (GlView* view = overlayView())
			for (const auto& picked : m_picked)
				view->removeObject(picked.get());
		m_picked.clear();
	}

	void GridBasedDistortionCorrectionController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_algorithm)
			return;
		// The runs go on a worker thread, which announces the beads and the lattice it found between its
		// steps: the overlays follow the run, redrawn on the GUI thread while the worker waits at the
		// announcement (the detections are not touched meanwhile).
		m_algorithm->signalBeadsChanged.connect(this, [this]() { GuiThread::follow(this, [this]() { updateCircles(); }); });
		m_algorithm->signalLatticeChanged.connect(this, [this]() { GuiThread::follow(this, [this]() { updateCircles(); }); });
		if (SharedImageSet* projections = m_algorithm->projections())
			projections->signalSelectionChanged.connect(this, [this]() { GuiThread::follow(this, [this]() { showFocusedOverlays(); }); });

		auto plot = std::make_unique<GlPlotView>();
		plot->setLabels("T", "Similarity");
		plot->setGrid(true, false, true, true);
		m_similarityPlot = std::make_unique<PlotView>(std::move(plot), display(), false);
		// The display gives its extra views no room of their own: the plot asks for a readable height.
		m_similarityPlot->setMinimumHeight(160);
		// Empty until the first grid search of a debug run draws into it.
		m_similarityPlot->setVisible(false);
		// Each search's curve is read when the search announces it (on the thread that searches, before the
		// next search replaces it) and drawn on the GUI thread as the run goes on.
		m_algorithm->signalRadonTransformChanged.connect(this, [this]() {
			const auto [values, abscissa] = m_algorithm->radonTransformPrincipalIntensity();
			if (!values || !abscissa)
				return;
			const auto read = [](const Tensor<1>& tensor) {
				const Tensor<1>::ConstAccess access(tensor);
				return std::vector<double>(access.data(), access.data() + access.size());
			};
			GuiThread::follow(this, [this, x = read(*abscissa), y = read(*values)]() { plotGridSearch(x, y); });
		});

		m_selectButton = new QPushButton(tr("Select Missing Detection"), this);
		m_selectButton->setObjectName("selectMissingDetection");
		connect(m_selectButton, &QPushButton::clicked, this, [this]() { selectMissingDetection(); });
		layout()->addWidget(m_selectButton);

		// Detections or grid maps the algorithm already holds.
		if (m_algorithm->beadCenters() || !m_algorithm->latticeToBeads().empty())
			updateCircles();
	}

	GlView* GridBasedDistortionCorrectionController::overlayView() const
	{
		DisplayWidgetMulti* multi = display();
		ImageView2D* view = multi ? multi->view2D(0) : nullptr;
		return view ? view->glView() : nullptr;
	}

	void GridBasedDistortionCorrectionController::requestRepaint()
	{
		if (DisplayWidgetMulti* multi = display())
			if (ImageView2D* view = multi->view2D(0))
				view->requestUpdate();
	}

	void GridBasedDistortionCorrectionController::removeOverlays()
	{
		GlView* view = overlayView();
		if (!view)
			return;
		for (const auto& frame : m_circles)
			for (const auto& circle : frame)
				view->removeObject(circle.get());
		for (const auto& frame : m_gridPoints)
			for (const auto& point : frame)
				view->removeObject(point.get());
	}

	void GridBasedDistortionCorrectionController::updateCircles()
	{
		// Called at every announcement of a run (a detection announces each frame): the overlays that are
		// still right stay in the view and the circles are moved, not made anew, so a frame's announcement
		// costs the GUI thread little more than that frame's overlays. (A view removes an object in time
		// proportional to all it holds, and each grid position takes a crop test.)
		++m_rebuilds;
		SharedImageSet* projections = m_algorithm->projections();
		const int frames = projections ? projections->size() : 0;
		const int focus = projections ? projections->focus() : -1;
		GlView* view = overlayView();
		const auto drop = [view](auto& objects, size_t from) {
			if (view)
				for (size_t k = from; k < objects.size(); ++k)
					view->removeObject(objects[k].get());
			objects.resize(std::min(from, objects.size()));
		};
		for (size_t f = size_t(frames); f < m_circles.size(); ++f)
			drop(m_circles[f], 0);
		for (size_t f = size_t(frames); f < m_gridPoints.size(); ++f)
			drop(m_gridPoints[f], 0);
		m_circles.resize(size_t(frames));
		m_gridPoints.resize(size_t(frames));
		m_drawnMaps.resize(size_t(frames));

		const auto& beads = m_algorithm->beadCenters();
		for (int f = 0; f < frames; ++f)
		{
			auto& circles = m_circles[size_t(f)];
			const size_t count = beads && f < int(beads->size()) ? (*beads)[size_t(f)].size() : 0;
			drop(circles, count);
			for (size_t k = 0; k < count; ++k)
			{
				const GridBasedDistortionCorrectionUtils::BeadDetection& detection = (*beads)[size_t(f)][k];
				m_circleRadius = detection.radius;
				if (k < circles.size())
				{
					circles[k]->setCenter(Eigen::Vector3d(detection.center.x(), detection.center.y(), 0.0));
					circles[k]->setRadius(detection.radius);
					circles[k]->setVisible(f == focus);
					continue;
				}
				circles.push_back(beadCircle(detection.center, detection.radius, f == focus));
				if (view)
					view->addObject(circles.back().get());
			}
		}

		const auto& maps = m_algorithm->latticeToBeads();
		for (int f = 0; f < frames; ++f)
		{
			const std::optional<Eigen::Matrix3d> map = f < int(maps.size()) ? maps[size_t(f)] : std::nullopt;
			auto& points = m_gridPoints[size_t(f)];
			if (map == m_drawnMaps[size_t(f)])
			{
				for (const auto& point : points)
					point->setVisible(f == focus);
				continue;
			}
			drop(points, 0);
			m_drawnMaps[size_t(f)] = map;
			if (!map)
				continue;
			const Eigen::Matrix3d& h = *map;
			for (int i = -20; i < 20; ++i)
				for (int j = -20; j < 20; ++j)
				{
					const double w = h(2, 0) * i + h(2, 1) * j + h(2, 2);
					const Eigen::Vector2d p((h(0, 0) * i + h(0, 1) * j + h(0, 2)) / w, (h(1, 0) * i + h(1, 1) * j + h(1, 2)) / w);
					if (!p.allFinite() || !m_algorithm->isInsideCropRadius(p, f))
						continue;
					auto point = std::make_unique<GlPoint>(Eigen::Vector3d(p.x(), p.y(), 0.0));
					// Cyan, apart from the (yellow) bead circles.
					point->setColor(Eigen::Vector4f(0.f, 1.f, 1.f, 1.f));
					point->setVisible(f == focus);
					if (view)
						view->addObject(point.get());
					points.push_back(std::move(point));
				}
		}
		requestRepaint();
	}

	void GridBasedDistortionCorrectionController::showFocusedOverlays()
	{
		SharedImageSet* projections = m_algorithm->projections();
		const int focus = projections ? projections->focus() : -1;
		for (size_t f = 0; f < m_circles.size(); ++f)
			for (const auto& circle : m_circles[f])
				circle->setVisible(int(f) == focus);
		for (size_t f = 0; f < m_gridPoints.size(); ++f)
			for (const auto& point : m_gridPoints[f])
				point->setVisible(int(f) == focus);
		requestRepaint();
	}

	void GridBasedDistortionCorrectionController::plotGridSearch(const std::vector<double>& abscissa, const std::vector<double>& values)
	{
		if (!m_similarityPlot)
			return;
		m_similarityPlot->setVisible(true);
		m_similarityPlot->view()->addPlot2d(abscissa, values, "r-", false, true);
		m_similarityPlot->requestUpdate();
	}

	void GridBasedDistortionCorrectionController::selectMissingDetection()
	{
		// A bead can only be added to detections that exist: before the first detection there is no list
		// to extend, and the radius would be a guess.
		if (!m_algorithm->beadCenters())
		{
			showMessage(tr("Detect the grid first: there are no bead detections to add a missing one to"), true);
			return;
		}
		DisplayWidgetMulti* multi = display();
		ImageView2D* view2D = multi ? multi->view2D(0) : nullptr;
		if (!view2D)
		{
			showMessage(tr("There is no 2-D view to place the missing detection in"), true);
			return;
		}
		auto* point = new GlPoint();
		auto manipulator = std::make_unique<PointBasedAnnotationManipulator>(point);
		PointBasedAnnotationManipulator* placer = manipulator.get();
		auto picked = std::make_unique<Interactive<GlPoint, PointBasedAnnotationManipulator>>(point, std::move(manipulator), true);
		InteractiveObject* pickedObject = picked.get();
		m_picked.push_back(std::move(picked));
		placer->setInteractionMode(Manipulator::Place, false);
		placer->signalPointPlaced.connect(this, [this, pickedObject](int, const Eigen::Vector3d&) { missingDetectionPlaced(pickedObject); });
		view2D->glView()->addObject(pickedObject);
		view2D->requestUpdate();
	}

	void GridBasedDistortionCorrectionController::missingDetectionPlaced(InteractiveObject* picked)
	{
		GlView* view = overlayView();
		if (view)
			view->removeObject(picked);
		auto* point = dynamic_cast<GlPoint*>(picked->object());
		if (!point || point->points().empty() || !m_algorithm->beadCenters())
			return;
		const Eigen::Vector3d position = point->points().front();
		SharedImageSet* projections = m_algorithm->projections();
		const int frames = projections ? projections->size() : 0;
		const int focus = projections ? projections->focus() : -1;
		if (focus < 0 || focus >= frames)
			return;

		auto circle = beadCircle(position.head<2>(), m_circleRadius, true);
		if (view)
			view->addObject(circle.get());
		if (size_t(focus) >= m_circles.size())
			m_circles.resize(size_t(focus) + 1);
		m_circles[size_t(focus)].push_back(std::move(circle));

		GridBasedDistortionCorrection::BeadLists beads = *m_algorithm->beadCenters();
		if (beads.size() <= size_t(focus))
			beads.resize(size_t(frames));
		GridBasedDistortionCorrectionUtils::BeadDetection detection;
		detection.center = position.head<2>();
		detection.radius = m_circleRadius;
		beads[size_t(focus)].push_back(detection);
		// The algorithm announces the change, which redraws every circle, the new one included.
		m_algorithm->setBeadsCenters(std::move(beads));
	}
}
