#include "ct/gui/GeometryAlgorithmController.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/MotionModelGenerator.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/gui/GeometryEdits.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotLegend.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/GuiThread.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <QLabel>
#include <QRect>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <cmath>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		/// A curve of the plot and its value axis: millimetres on the left one, degrees on the right one.
		struct Curve
		{
			const char* name;
			const char* style;
			int valueAxis;
		};
		constexpr int kMillimetres = 0, kDegrees = 1;
		constexpr std::array<Curve, 9> kCurves = {{{"Translation X", "r-", kMillimetres}, {"Translation Y", "y-", kMillimetres},
			{"Translation Z", "w-", kMillimetres}, {"Rotation X", "m-", kDegrees}, {"Rotation Y", "b-", kDegrees},
			{"Rotation Z", "g-", kDegrees}, {"Source X", "r.", kMillimetres}, {"Source Y", "y.", kMillimetres},
			{"Source Z", "m.", kMillimetres}}};
	}

	GeometryAlgorithmController::GeometryAlgorithmController(GeometryAlgorithm* algorithm)
		: DefaultAlgorithmController(algorithm, "", true, false)
		, m_geometryAlgorithm(algorithm)
	{
		// The geometry's work is in its action buttons; a Compute could only report that it did nothing.
		omitComputeButton();
	}

	GeometryAlgorithmController::~GeometryAlgorithmController()
	{
		if (m_plotView)
		{
			if (m_plotDisplay)
				m_plotDisplay->takePlotWidget(m_plotView);
			delete m_plotView.data();
		}
	}

	void GeometryAlgorithmController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_geometryAlgorithm)
			return;
		connect(this, &DefaultAlgorithmController::parametersRebuilt, this, [this] { explainReadOnlySettings(); });
		m_geometryAlgorithm->configuration(&m_settingsBefore);
		explainReadOnlySettings();
		// The geometry's actions run in the background and may change the selection there: the plot follows
		// on the GUI thread.
		m_geometryAlgorithm->projections().signalSelectionChanged.connect(this, [this] { GuiThread::call(this, [this] { updatePlotView(); }); });
		if (!m_plotView)
		{
			auto plot = std::make_unique<GlPlotView>();
			plot->setLabels("frames", "mm");
			plot->setRightLabel("degrees");
			plot->setGrid(true, false, true, true);
			m_plotView = new PlotView(std::move(plot), nullptr, true);
			m_plotView->setObjectName("geometryPlot");
			// The display's plot area sizes its widgets by their hints, and a GL view has none: without a
			// height of its own the plot would get none and draw nothing.
			m_plotView->setMinimumHeight(180);
			m_plotView->setVisible(m_geometryAlgorithm->p_plotGeometry.value());
			m_plotDisplay = display();
			if (m_plotDisplay)
				m_plotDisplay->addPlotWidget(m_plotView);
		}
		updatePlotView();
	}

	void GeometryAlgorithmController::explainReadOnlySettings()
	{
		if (!m_geometryAlgorithm)
			return;
		const ConeBeamMetadata* metadata = m_geometryAlgorithm->projections().components().get<ConeBeamMetadata>();
		const bool available = metadata && !metadata->usingLegacyGeometry();
		const QString why = metadata ? tr("The projections use the legacy geometry: the plot needs the modern one "
										  "(press \"Switch to modern geometry\" first)")
									 : tr("The projections carry no cone-beam geometry to plot");
		// A greyed switch says why in words shown in the panel, not only in a tip that needs the pointer on it.
		if (!m_unavailableNote && layout())
		{
			m_unavailableNote = new QLabel(this);
			m_unavailableNote->setObjectName("plotUnavailable");
			m_unavailableNote->setWordWrap(true);
			layout()->insertWidget(0, m_unavailableNote);
		}
		if (m_unavailableNote)
		{
			m_unavailableNote->setText(why);
			m_unavailableNote->setVisible(!available);
		}
		if (available)
			return;
		for (const char* key : {"plotGeometry", "plotRelativeTo"})
			if (QWidget* editor = editorOf(key))
			{
				editor->setToolTip(why);
				editor->setProperty("whyReadOnly", why);
				if (QWidget* label = findChild<QWidget*>(QString("label:") + key))
					label->setToolTip(why);
			}
	}

	void GeometryAlgorithmController::onAlgorithmParametersChanged()
	{
		DefaultAlgorithmController::onAlgorithmParametersChanged();
		// A change made elsewhere (an action, code) is the state the panel's next edit starts from; an edit
		// of the panel announces itself too, before it is reported, so the new state is taken afterwards.
		if (m_geometryAlgorithm)
			QTimer::singleShot(0, this, [this] { m_geometryAlgorithm->configuration(&m_settingsBefore); });
		updatePlotView();
		updateViews();
	}

	void GeometryAlgorithmController::onParameterChanged(const std::string& key)
	{
		DefaultAlgorithmController::onParameterChanged(key);
		reportGeometryEdit(key);
		updatePlotView();
		updateViews();
	}

	void GeometryAlgorithmController::updateViews()
	{
		// The views draw the frames' geometry only when they paint (the 2-D view's caption, the 3-D view's
		// acquisition), and nothing else tells them that it changed: they paint anew, once for however
		// many frames announced a change.
		if (DisplayWidgetMulti* d = display())
			d->requestUpdate();
	}

	void GeometryAlgorithmController::reportGeometryEdit(const std::string& key)
	{
		if (!m_geometryAlgorithm)
			return;
		Properties now;
		m_geometryAlgorithm->configuration(&now);
		std::string was, is;
		const bool changed = !m_settingsBefore.param(key, was) || !now.param(key, is) || was != is;
		m_settingsBefore = now;
		// The algorithm's own settings (the plot's) are the panel's business; every other one is the data's
		// geometry, rewritten at once with no undo: the log keeps the value it had.
		Properties own;
		m_geometryAlgorithm->Configurable::configuration(&own);
		std::string ignored;
		if (!changed || own.param(key, ignored))
			return;
		CT::reportGeometryEdit(mainWindow(), title(), &m_geometryAlgorithm->projections(), std::string(), {{key, was, is}});
	}

	void GeometryAlgorithmController::updatePlotView()
	{
		if (!m_plotView || !m_geometryAlgorithm)
			return;
		const bool plotGeometry = m_geometryAlgorithm->p_plotGeometry.value();
		GlPlotView* plot = m_plotView->view();
		plot->clear();
		m_plotView->setVisible(plotGeometry);
		GlPlotLegend* legend = dynamic_cast<GlPlotLegend*>(m_plotView->overlay());
		if (legend)
		{
			legend->clearLegend();
			legend->setTitle("Geometry parameters");
			legend->setVisible(plotGeometry);
		}
		m_plotView->requestUpdate();
		if (!plotGeometry)
			return;

		SharedImageSet& set = m_geometryAlgorithm->projections();
		const ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>();
		std::vector<GeometryUtils::FullGeometryRepresentation> reference;
		bool relative = false;
		if (metadata && m_geometryAlgorithm->p_plotRelativeTo.value())
			if (const auto* entry = metadata->p_generator(*m_geometryAlgorithm->p_plotRelativeTo.value()); entry && entry->get())
			{
				reference = entry->get()->computeFullGeometryRepresentation(set);
				relative = true;
			}

		// Frames without their geometry components, or beyond a shorter reference, have no values: they
		// are left out of the curves rather than read past their ends.
		const int n = set.size();
		std::array<std::vector<double>, 9> values;
		std::vector<double> frames;
		std::vector<std::optional<std::array<double, 9>>> byFrame(size_t(std::max(n, 0)));
		for (int j = 0; j < n; ++j)
		{
			const DetectorDataComponent* detector = DetectorDataComponent::get(set, j);
			const SourceDataComponent* source = SourceDataComponent::get(set, j);
			if (!detector || !source || (relative && size_t(j) >= reference.size()))
				continue;
			Eigen::Matrix4d M = detector->p_matrixWorldToDetector.value();
			Eigen::Vector3d s = source->p_locationSourceInDetectorSpace.value();
			if (relative)
			{
				M = reference[size_t(j)].matrixWorldToDetector.inverse() * M;
				s -= reference[size_t(j)].locationSourceInDetectorSpace;
			}
			Eigen::Vector3d t, r;
			Pose::matToEuler(M, t, r);
			const std::array<double, 9> v = {t.x(), t.y(), t.z(), r.x(), r.y(), r.z(), s.x(), s.y(), s.z()};
			byFrame[size_t(j)] = v;
			frames.push_back(j);
			for (size_t k = 0; k < 9; ++k)
				values[k].push_back(v[k]);
		}

		const int focus = set.focus();
		const MotionModel* motion = nullptr;
		if (metadata)
			if (const auto* selected = metadata->selectedGenerator())
				if (const auto* generator = dynamic_cast<const MotionModelGenerator*>(selected->get()))
					motion = &generator->p_motionModel.value();

		for (size_t k = 0; k < 9; ++k)
		{
			const int axis = kCurves[k].valueAxis;
			plot->setValueAxis(plot->addPlot2d(frames, values[k], kCurves[k].style, false, true), axis);
			if (legend)
				legend->addLegend(kCurves[k].name, plot->plotData().back());
			if (focus >= 0 && focus < n && byFrame[size_t(focus)])
				plot->setValueAxis(
					plot->addPlot2d(std::vector<Eigen::Vector2d>{{double(focus), (*byFrame[size_t(focus)])[k]}}, "wn*", false, true), axis);
			if (motion)
			{
				std::vector<Eigen::Vector2d> keys;
				const double last = double(motion->matrices().size()) - 1.0;
				for (const MotionModel::ControlPoint& p : motion->points())
				{
					const double x = p.location * last;
					const int frame = int(std::trunc(x));
					if (frame >= 0 && frame < n && byFrame[size_t(frame)])
						keys.emplace_back(x, (*byFrame[size_t(frame)])[k]);
				}
				plot->setValueAxis(plot->addPlot2d(keys, "yn*", false, true), axis);
			}
		}
		// Nine curves and their legend: the legend stands beside the curves, not over them.
		if (legend)
			plot->setReservedRight(legend->box(QRect(0, 0, 1 << 16, 1 << 16)).width() + 18);
	}
}
