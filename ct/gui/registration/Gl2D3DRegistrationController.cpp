/*
 * Drives the panel of a 2-D/3-D registration: views that lay a DRR and a weight image over a shot,
 * the optimiser dialog and the link to a geometry panel. Changes of selection, parameters,
 * geometry or weights end in selectionChanged, which evaluates the similarity and refills the
 * views. The registration whose DRRs are drawn and the one that is optimised can each be
 * exchanged; both start as the panel's own. The shots' selection signal is blocked for this
 * controller while it works on them, so that it does not call itself. Nothing is drawn before
 * init.
 */
#include "ct/gui/registration/Gl2D3DRegistrationController.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/QuietSelection.h"

#include "host/core/Log.h"
#include "host/gl/GlSlice.h"
#include "host/gl/GlSliceView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GuiThread.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OptimizationDialog.h"
#include "host/gui/SettingFields.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/OwningDataList.h"
#include "host/reg/SimilarityMeasure.h"

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kGl2D3DRegistrationControllerCategory = "CT.Gl2D3DRegistration.Controller";
		/// The registration's factory ids of the geometry panels it links to.
		const char* const kLegacyGeometryPanel = "CT.ConeBeamGeometry";
		const char* const kGeometryPanel = "CT.ConeBeamGeometryAlgorithm";

		// A null set, or one without cone-beam metadata, counts as not legacy.
		bool usesLegacyGeometry(const SharedImageSet* shots)
		{
			const ConeBeamMetadata* metadata = shots ? shots->components().get<ConeBeamMetadata>() : nullptr;
			return metadata && metadata->usingLegacyGeometry();
		}

		/// Window and level from the values of the set, as a view does for data shown the first time.
		void autoWindow(SharedImageSet& set)
		{
			Utils::autoWindow(set, LazyInstantiatedDataComponent<DisplayOptions2d>::get(set));
		}

		/// The status bar's line about the similarity shown: which measure compares which images, and its
		/// value at full precision ("Similarity (normalised cross-correlation) of shot 3 of 20 and its DRR:
		/// 0.998987").
		QString similarityStatus(Gl2D3DRegistration& registration, SharedImageSet& shots, bool perShot, double similarity)
		{
			// A free function has no tr of its own; this one looks the texts up in the
			// controller's translation context.
			const auto tr = [](const char* text) { return Gl2D3DRegistrationController::tr(text); };
			QString measure;
			switch (registration.similarityMeasure().mode())
			{
			case 2:
				measure = tr("normalised cross-correlation");
				break;
			case 3:
				measure = tr("local normalised cross-correlation");
				break;
			default:
				measure = tr("measure %1").arg(registration.similarityMeasure().mode());
			}
			const int count = shots.size();
			QString images;
			// The text must match how selectionChanged evaluated: a mean over shots, or the value
			// of the focused one. The focus index counts from 0 and the text from 1, so index 2 of
			// 20 reads "shot 3 of 20".
			if (perShot)
			{
				const Selection selection = shots.selection();
				int counted = 0;
				for (int k = 0; k < count; ++k)
					counted += selection.isSelected(k, Selection::EmptyIsAll);
				images = tr("the mean over %1 of the %2 shots, each with its DRR").arg(counted).arg(count);
			}
			else
				images = tr("shot %1 of %2 and its DRR").arg(shots.focusIndex() + 1).arg(count);
			// The two texts are filled in by one call, which leaves %3 as the marker for the
			// number.
			return tr("Similarity (%1) of %2: %3").arg(measure, images).arg(similarity, 0, 'g', -1);
		}

		/// Points the view's slice at the middle of the set's first frame, covering it.
		void fitView(ImageView2D& view, const SharedImageSet& set)
		{
			// An empty set or an empty box leaves the view where it was.
			if (set.empty())
				return;
			const Geometry::AlignedBox box = GUI::View::worldBounds(set);
			if (box.isEmpty())
				return;
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 1>(0, 3) = box.center();
			view.sliceView()->setMatrix(pose);
			// Half the extent, measured from the centre set above: a box of 400 by 300 gives sizes
			// of 200 by 150.
			view.sliceView()->slice().slice().sizes = box.extent().head<2>() / 2.0;
			view.sliceView()->setFrame(-1);
		}
	}

	Gl2D3DRegistrationController::Gl2D3DRegistrationController(Gl2D3DRegistration* algorithm)
		: DefaultAlgorithmController(algorithm, "", true, false)
		, m_alg(algorithm)
		, m_regDRR(algorithm)
		, m_regOptimize(algorithm)
		, m_views(1, nullptr)
		, m_dialog(std::make_unique<OptimizationDialog>())
	{
		// Runs go on a worker thread; the views and the dialog follow the registration's announcements on
		// the GUI thread once the run has settled.
		setAddAlgorithmToHistory(true);
		// One set per shot, made here once. Their number stays fixed until the destructor, and
		// usableShots limits a registration set later to it.
		const int shots = m_alg && m_alg->data() ? m_alg->data()->size() : 0;
		for (int i = 0; i < shots; ++i)
			m_shotSets.push_back(std::make_unique<SharedImageSet>());
	}

	// Tears down from the users to the data: the selection signal is cut first, then the display
	// and the views let go of the shot and weight sets, and the sets themselves are destroyed at
	// the end.
	Gl2D3DRegistrationController::~Gl2D3DRegistrationController()
	{
		if (m_alg && m_alg->data())
			m_alg->data()->signalSelectionChanged.disconnect(this);
		DisplayWidgetMulti* shown = display();
		if (shown)
			for (auto& set : m_shotSets)
				shown->hideData(set.get());
		for (ImageView2D* view : m_views)
			removeView(view);
		m_views.clear();
		if (shown)
			for (auto& set : m_weightSets)
				shown->hideData(set.get());
		if (m_geometryPanel)
		{
			// The member is cleared before the removal, so that nothing running meanwhile finds a
			// panel that is going away. The panel is deleted here when there is no window or the
			// window did not remove it.
			ConeBeamGeometryController* panel = std::exchange(m_geometryPanel, nullptr);
			if (!mainWindow() || !mainWindow()->removeController(panel))
				delete panel;
		}
		m_weightSets.clear();
		m_shotSets.clear();
	}

	void Gl2D3DRegistrationController::init()
	{
		// A second call returns here, so the widgets and connections are made once.
		if (m_initialised || !m_alg)
			return;
		DefaultAlgorithmController::init();
		SharedImageSet* shots = m_alg->data();
		// A run on the worker thread can raise these signals; GuiThread::call brings the handlers,
		// which touch widgets, to the GUI thread.
		if (shots)
			shots->signalSelectionChanged.connect(this, [this] { GuiThread::call(this, [this] { selectionChanged(); }); });
		if (SharedImageSet* volume = m_alg->volume())
			volume->signalTransformationChanged.connect(
				this, [this](Data* data) { GuiThread::call(this, [this, data] { transformationChanged(data); }); });

		m_dialog->setAlwaysUpdateGUI(false);
		m_dialog->hide();
		setUpOptimizer();

		m_showWeights = new QCheckBox(tr("Show weights"));
		m_showWeights->setObjectName("showWeights");
		// Set before toggled is connected, so the starting state does not call showWeights while
		// the views are still missing.
		m_showWeights->setChecked(!m_alg->weightImages().empty());
		layout()->addWidget(m_showWeights);
		connect(m_showWeights, &QCheckBox::toggled, this, [this](bool on) { showWeights(on); });
		m_showSimilarity = new QCheckBox(tr("Show similarity"));
		m_showSimilarity->setObjectName("showSimilarity");
		layout()->addWidget(m_showSimilarity);
		connect(m_showSimilarity, &QCheckBox::toggled, this, [this](bool on) { showSimilarity(on); });
		m_copyDrr = new QPushButton(tr("Copy DRR"));
		m_copyDrr->setObjectName("copyDrr");
		layout()->addWidget(m_copyDrr);
		connect(m_copyDrr, &QPushButton::clicked, this, [this] { copyDrr(); });
		m_reset = new QPushButton(tr("Reset"));
		m_reset->setObjectName("reset");
		layout()->addWidget(m_reset);
		connect(m_reset, &QPushButton::clicked, this, [this] { reset(); });

		linkGeometryPanel();
		if (DisplayWidgetMulti* shown = display())
			connect(this, &Gl2D3DRegistrationController::geometryChanged, shown, [shown] { shown->update(); });

		// setMultipleDRRs and selectionChanged return early until this is set, so it has to
		// precede setRegDRR, which makes the first view. The list holds just the null placeholder
		// from the constructor at this point, so clearing it loses no view.
		m_initialised = true;
		m_views.clear();
		setRegDRR(*m_alg);

		MainWindowBase* window = mainWindow();
		const bool inModel = window && shots && window->dataModel()->contains(shots);
		if (inModel)
			window->selectData({shots});
		selectionChanged();
		// Connected after selectData above, so that selecting the shots here does not cause a
		// further evaluation.
		if (inModel && window->selectionModel())
			connect(window->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { onGeometryChanged(); });

		// Takes the DRR out of the display and the views, which would otherwise go on referring to
		// a set that is being deleted.
		m_alg->signalDrrDeleted.connect(this, [this](SharedImageSet* drr) {
			std::unique_ptr<SignalBlocker> block;
			if (m_alg->data())
				block = std::make_unique<SignalBlocker>(m_alg->data()->signalSelectionChanged, this);
			if (DisplayWidgetMulti* shown = display())
				shown->hideData(drr);
			for (ImageView2D* view : m_views)
				if (view)
					view->hideData(drr);
		});
		if (shots)
		{
			DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*shots);
			// Keeps the per-shot sets looking like the shots when the user changes the display
			// options there.
			options.signalChanged.connect(this, [this, &options] { GuiThread::call(this, [this, &options] { copyDisplayOptions(options); }); });
		}
		m_alg->signalWeightsChanged.connect(this, [this] { GuiThread::call(this, [this] { onWeightsChanged(); }); });
		// Weights that existed before the connection raised no signal here, so they are fetched
		// once by hand. The call ends in selectionChanged and thus also draws them.
		onWeightsChanged();
	}

	// Ties the dialog to the parameters that decide which optimiser fits: the parameter mode for
	// legacy geometry, the generator and the sequential mode otherwise. A change of one of them
	// replaces the dialog's optimiser with a new default.
	void Gl2D3DRegistrationController::setUpOptimizer()
	{
		if (usesLegacyGeometry(m_alg->data()))
		{
			m_alg->p_parameterMode.signalValueChanged.connect(this, [this] {
				GuiThread::call(this, [this] {
					fillDialogParameters();
					m_dialog->setOptimizer(m_alg->createDefaultOptimizer());
				});
			});
			fillDialogParameters();
			m_dialog->setOptimizer(m_alg->createDefaultOptimizer());
		}
		else
		{
			// Just the connections are made here; unlike the legacy branch, no default optimiser
			// is created until one of the two parameters changes.
			auto fresh = [this] { GuiThread::call(this, [this] { m_dialog->setOptimizer(m_alg->createDefaultOptimizer()); }); };
			m_alg->p_generatorId.signalValueChanged.connect(this, fresh);
			m_alg->p_sequentialMode.signalValueChanged.connect(this, fresh);
		}
		// Comes last so that an optimiser the registration already has replaces the default set
		// above.
		if (m_alg->optimizer())
			m_dialog->setOptimizer(m_alg->optimizer());
	}

	void Gl2D3DRegistrationController::fillDialogParameters()
	{
		// Global mode lists the 17 parameters that ConeBeamGeometry names, indices 0 to 16; any
		// other mode gets the rigid ones.
		if (m_alg->p_parameterMode.value() == Gl2D3DRegistration::ParameterMode::Global)
			for (int i = 0; i < 17; ++i)
				m_dialog->addParameter(QString::fromUtf8(ConeBeamGeometry::parName(i)), i == 0, true);
		else
			m_dialog->addRigidParameters(true);
	}

	// Finds the geometry panel to work with. If the registration has output to hand over, this
	// controller makes a panel of its own; otherwise it looks for one that the window already
	// shows. Without a window and without output there is no link.
	void Gl2D3DRegistrationController::linkGeometryPanel()
	{
		MainWindowBase* window = mainWindow();
		OwningDataList output = m_alg->takeOutput();
		if (!output.empty())
		{
			if (window)
				while (std::unique_ptr<Data> data = output.extractFirst())
					window->dataModel()->add(std::move(data), "", "");
			auto panel = std::make_unique<ConeBeamGeometryController>(nullptr);
			panel->setData(m_alg->data());
			// The two connections do not feed each other: onGeometryChanged evaluates and redraws
			// but does not emit geometryChanged.
			connect(panel.get(), &ConeBeamGeometryController::geometryChanged, this, &Gl2D3DRegistrationController::onGeometryChanged);
			connect(this, &Gl2D3DRegistrationController::geometryChanged, panel.get(), &ConeBeamGeometryController::updateGUI);
			m_geometryPanel = panel.get();
			if (window)
			{
				panel->setMainWindow(window);
				// The window owns the panel from here on and the member just points to it. If the
				// window refuses the panel, the pointer is cleared so that the destructor does not
				// touch it.
				if (!window->addController(std::move(panel)))
					m_geometryPanel = nullptr;
			}
			else
				panel.release();	// deleted by the destructor
			return;
		}
		if (!window)
			return;
		// A legacy panel is connected in both directions. The other kind is merely remembered, and
		// onCompute makes it refresh after a run. The casts give null when no such panel is open,
		// which leaves the registration unlinked.
		if (usesLegacyGeometry(m_alg->data()))
		{
			if (auto* editor = dynamic_cast<ConeBeamGeometryController*>(window->findController(kLegacyGeometryPanel)))
			{
				connect(editor, &ConeBeamGeometryController::geometryChanged, this, &Gl2D3DRegistrationController::onGeometryChanged);
				connect(this, &Gl2D3DRegistrationController::geometryChanged, editor, &ConeBeamGeometryController::updateGUI);
			}
		}
		else
			m_linkedGeometry = dynamic_cast<GeometryAlgorithmController*>(window->findController(kGeometryPanel));
	}

	void Gl2D3DRegistrationController::onAlgorithmParametersChanged()
	{
		DefaultAlgorithmController::onAlgorithmParametersChanged();
		selectionChanged();
	}

	void Gl2D3DRegistrationController::onParameterChanged(const std::string& key)
	{
		DefaultAlgorithmController::onParameterChanged(key);
	}

	void Gl2D3DRegistrationController::updatePropertiesWidget()
	{
		DefaultAlgorithmController::updatePropertiesWidget();
		selectionChanged();
	}

	int Gl2D3DRegistrationController::onCompute()
	{
		if (m_linkedGeometry && m_linkedGeometry->algorithm())
		{
			// The geometry panel refreshes once per run, not at every step of the optimiser.
			Algorithm* geometry = m_linkedGeometry->algorithm();
			int status = 0;
			{
				// The inner scope ends the block before emitSignal below; otherwise that one
				// refresh would be suppressed too.
				SignalBlocker block(geometry->signalParametersChanged);
				status = DefaultAlgorithmController::onCompute();
			}
			geometry->signalParametersChanged.emitSignal();
			return status;
		}
		// Stays the result when there is no registration to optimise.
		int status = Algorithm::Error;
		if (m_regOptimize)
		{
			// The optimiser is built from the dialog before each run, so settings changed there
			// since the last run take effect.
			if (m_dialog)
				m_regOptimize->setOptimizer(m_dialog->createOptimizer(m_dialog->optimizer() == nullptr));
			if (MainWindowBase* window = mainWindow())
			{
				MainWindowBase::RunOptions options;
				options.takeOutput = false;
				options.addToHistory = false;
				options.what = tr("Compute");
				options.background = runsInBackground();
				status = window->runAlgorithm(m_regOptimize, options);
			}
			else
			{
				m_regOptimize->compute();
				status = m_regOptimize->status();
			}
		}
		emit geometryChanged();
		return status;
	}

	// Runs the registration directly with the optimiser it already has: the dialog is not
	// consulted, the window's run handling is bypassed and geometryChanged is not emitted.
	void Gl2D3DRegistrationController::computeSilent()
	{
		if (m_regOptimize)
			m_regOptimize->compute();
	}

	void Gl2D3DRegistrationController::transformationChanged(const Data*)
	{
		// Moving the volume matters to the similarity if the registration uses the volume's
		// matrix; otherwise the evaluation is spared.
		if (m_alg && m_alg->p_useVolumeMatrix.value())
			selectionChanged();
	}

	void Gl2D3DRegistrationController::onGeometryChanged() { selectionChanged(); }

	void Gl2D3DRegistrationController::setRegOptimize(Gl2D3DRegistration& registration)
	{
		// Kept by address, so the registration must outlive its use here. onCompute replaces its
		// optimiser with one from the dialog, hence an existing one is taken into the dialog
		// first.
		m_regOptimize = &registration;
		if (registration.optimizer())
			m_dialog->setOptimizer(registration.optimizer());
	}

	// The smaller of the drawn registration's shot count and the number of shot sets: 25 shots
	// with 20 sets give 20. Zero without a registration or its data.
	int Gl2D3DRegistrationController::usableShots() const
	{
		const int shots = m_regDRR && m_regDRR->data() ? m_regDRR->data()->size() : 0;
		return std::min(shots, int(m_shotSets.size()));
	}

	void Gl2D3DRegistrationController::setRegDRR(Gl2D3DRegistration& registration)
	{
		std::unique_ptr<SignalBlocker> block;
		if (m_alg->data())
			block = std::make_unique<SignalBlocker>(m_alg->data()->signalSelectionChanged, this);
		// Has to be set before setMultipleDRRs, which takes the number of views and the parameter
		// it writes from this registration.
		m_regDRR = &registration;
		const int shots = registration.data() ? registration.data()->size() : 0;
		if (shots > int(m_shotSets.size()))
			LOG_WARN(kGl2D3DRegistrationControllerCategory, "The DRR registration has " << shots << " shots, the panel shows the first "
															 << m_shotSets.size());
		setMultipleDRRs(m_multipleViews);
		const DisplayOptions2d* options =
			m_alg->data() ? LazyInstantiatedDataComponent<DisplayOptions2d>::find(*m_alg->data()) : nullptr;
		for (int i = 0; i < usableShots(); ++i)
		{
			// Each set holds a single shot, shared with the registration's data, so that a view
			// can show that shot by itself. The options are copied to make it look as it does
			// among all shots.
			SharedImageSet& set = *m_shotSets[size_t(i)];
			set.clear();
			set.add(registration.data()->getShared(i));
			if (options)
				LazyInstantiatedDataComponent<DisplayOptions2d>::get(set) = *options;
		}
	}

	ImageView2D* Gl2D3DRegistrationController::makeView()
	{
		DisplayWidgetMulti* shown = display();
		auto* view = new ImageView2D(shown);
		view->setObjectName("drrView");
		view->setMinimumHeight(120);
		if (shown)
		{
			if (ImageView2D* first = shown->view2D(0))
			{
				// A new view takes over the flips of the display's first view, so that the images
				// have the same orientation in both.
				const auto [horizontal, vertical] = first->flip();
				view->setFlip(horizontal, vertical);
			}
			shown->addExtraView(view);
			view->setVisible(true);
		}
		return view;
	}

	void Gl2D3DRegistrationController::removeView(ImageView2D* view)
	{
		if (!view)
			return;
		// The view is emptied and taken out of the display before it is deleted, so that the
		// display is not left with a dangling pointer.
		view->setVisibleData({});
		if (DisplayWidgetMulti* shown = display())
			shown->takeExtraView(view);
		delete view;
	}

	void Gl2D3DRegistrationController::setMultipleDRRs(bool multiple)
	{
		// Stored even when the call returns below, so a choice made before init is applied by
		// setRegDRR during init.
		m_multipleViews = multiple;
		if (!m_alg || !m_regDRR || !m_initialised)
			return;
		const bool algMultiple = m_alg->p_multipleDRRs.value();
		const bool drrMultiple = m_regDRR->p_multipleDRRs.value();
		if (multiple && algMultiple && drrMultiple && m_views.size() > 1)
			return;
		// Nothing is written when one view exists and both parameters agree. If both are on, they
		// stay on, and the one view shows the focused shot while the similarity is still the mean.
		if (!multiple && algMultiple == drrMultiple && m_views.size() == 1 && m_views.front())
			return;
		if (multiple)
		{
			// At least one view, even with no shots. Existing views are kept and just the null
			// entries are filled.
			const size_t wanted = size_t(std::max(usableShots(), 1));
			if (m_views.empty())
				m_views.push_back(nullptr);
			while (m_views.size() < wanted)
				m_views.push_back(nullptr);
			for (ImageView2D*& view : m_views)
				if (!view)
					view = makeView();
			SettingFields::write(*m_regDRR, m_regDRR->p_multipleDRRs.name(), "1");
		}
		else
		{
			// Views go from the back, so the front one, which view() returns, survives with its
			// place in the display.
			while (m_views.size() > 1)
			{
				removeView(m_views.back());
				m_views.pop_back();
			}
			if (m_views.empty())
				m_views.push_back(nullptr);
			if (!m_views.front())
				m_views.front() = makeView();
			SettingFields::write(*m_regDRR, m_regDRR->p_multipleDRRs.name(), "0");
		}
	}

	// Null until init has made the first view.
	ImageView2D* Gl2D3DRegistrationController::view() const { return m_views.empty() ? nullptr : m_views.front(); }

	SharedImageSet* Gl2D3DRegistrationController::weightImage(int which) const
	{
		return which >= 0 && which < int(m_weightSets.size()) ? m_weightSets[size_t(which)].get() : nullptr;
	}

	SharedImageSet* Gl2D3DRegistrationController::shotSet(int which) const
	{
		return which >= 0 && which < int(m_shotSets.size()) ? m_shotSets[size_t(which)].get() : nullptr;
	}

	void Gl2D3DRegistrationController::selectionChanged()
	{
		if (!m_initialised || !m_alg || !m_regDRR || !m_alg->data() || !m_regDRR->data())
			return;
		SignalBlocker block(m_alg->data()->signalSelectionChanged, this);
		// Done before the evaluation, because it may write the parameter that decides below
		// between all shots and the focused one.
		setMultipleDRRs(m_multipleViews);

		double similarity = 0.0;
		SharedImageSet& drrShots = *m_regDRR->data();
		if (m_regDRR->p_multipleDRRs.value())
			similarity = m_regDRR->evaluate();
		else
		{
			Selection focused;
			focused.setSingle(drrShots.focusIndex());
			// Narrows the selection to the focused shot while this object lives, so that the value
			// belongs to the shot named in the status line. It must stay in scope until evaluate
			// has returned.
			const QuietSelection quiet(drrShots, focused);
			// The cast selects the cost function's overload; a count of 0 and null pointers hand
			// over no parameter values.
			similarity = static_cast<CostFunction&>(*m_regDRR).evaluate(0, nullptr, nullptr);
		}

		const bool perShot = m_regDRR->p_multipleDRRs.value();
		for (size_t i = 0; i < m_views.size(); ++i)
		{
			ImageView2D* view = m_views[i];
			if (!view)
				continue;
			// With a view per shot, view 7 shows shot 7; a single view follows the focus.
			const int index = m_multipleViews && perShot ? int(i) : drrShots.focusIndex();
			SharedImageSet* local = m_regDRR->similarityImage();
			if (m_showSimilarity && m_showSimilarity->isChecked() && local && !local->empty())
			{
				if (perShot)
					LOG_WARN(kGl2D3DRegistrationControllerCategory, "Similarity images per view not yet supported");
				if (!LazyInstantiatedDataComponent<DisplayOptions2d>::find(*local))
					autoWindow(*local);
				view->setVisibleData({local});
				fitView(*view, *local);
			}
			else
			{
				SharedImageSet* drr = m_regDRR->drr(index);
				// Without a DRR the view keeps what it showed before, and the status line is not
				// renewed for it.
				if (!drr)
					continue;
				drr->setName("DRR");
				if (drrShots.name().empty())
					drrShots.setName("Projections");

				// Runs when the DRR has no display options yet, so later changes by the user are
				// kept. A DRR of another registration takes the look of the panel's own DRR if
				// that has one; otherwise the new options are also copied to the panel's own, and
				// both look alike.
				if (!LazyInstantiatedDataComponent<DisplayOptions2d>::find(*drr))
				{
					SharedImageSet* own = m_alg->drr(index);
					const DisplayOptions2d* ownOptions =
						own ? LazyInstantiatedDataComponent<DisplayOptions2d>::find(*own) : nullptr;
					if (own && own != drr && ownOptions)
						LazyInstantiatedDataComponent<DisplayOptions2d>::get(*drr) = *ownOptions;
					else
					{
						// Half transparent, so that the DRR lies over the shot and both show.
						autoWindow(*drr);
						LazyInstantiatedDataComponent<DisplayOptions2d>::get(*drr).setAlpha(0.5);
						if (own && own != drr)
							LazyInstantiatedDataComponent<DisplayOptions2d>::get(*own) =
								LazyInstantiatedDataComponent<DisplayOptions2d>::get(*drr);
					}
				}

				// The index is clamped to the existing images: with a single weight image shot 7
				// uses image 0, with three it uses image 2.
				SharedImageSet* weight =
					m_weightSets.empty()
						? nullptr
						: m_weightSets[size_t(std::clamp(index, 0, int(m_weightSets.size()) - 1))].get();
				// Drawn in this order: the shot, the DRR over it, the weights on top.
				std::vector<Data*> data;
				// A view tied to one shot gets that shot's own set, the plain single view the
				// whole series. If shotSet has no entry for the index, the DRR is shown without a
				// shot beneath it.
				if (perShot || m_multipleViews)
				{
					if (SharedImageSet* shot = shotSet(index))
					{
						if (shot->name().empty())
							shot->setName("Projection");
						data.push_back(shot);
					}
				}
				else
					data.push_back(&drrShots);
				data.push_back(drr);
				// Weights are shown as long as the check box does not exist.
				if (weight && (!m_showWeights || m_showWeights->isChecked()))
					data.push_back(weight);
				view->setVisibleData(data);
				fitView(*view, *drr);
			}
			if (MainWindowBase* window = mainWindow())
				window->showStatus(similarityStatus(*m_regDRR, drrShots, perShot, similarity));
			view->requestUpdate();
		}
		if (DisplayWidgetMulti* shown = display())
			shown->requestUpdate();
	}

	void Gl2D3DRegistrationController::onWeightsChanged()
	{
		if (!m_alg || !m_regDRR)
			return;
		std::unique_ptr<SignalBlocker> block;
		if (m_alg->data())
			block = std::make_unique<SignalBlocker>(m_alg->data()->signalSelectionChanged, this);
		const std::vector<SharedImage*>& weights = m_regDRR->weightImages();
		DisplayWidgetMulti* shown = display();
		// Surplus sets are hidden before they are destroyed, as the display may still show them.
		while (m_weightSets.size() > weights.size())
		{
			if (shown)
				shown->hideData(m_weightSets.back().get());
			m_weightSets.pop_back();
		}
		// Set i belongs to weight i. A null image yields an empty set instead of none, which keeps
		// the indices in step; a set whose image is unchanged is left as it is.
		for (size_t i = 0; i < weights.size(); ++i)
		{
			// The registration owns the weight images; the sets only borrow them.
			std::shared_ptr<SharedImage> borrowed(weights[i], [](SharedImage*) {});
			if (i >= m_weightSets.size())
			{
				auto set = std::make_unique<SharedImageSet>();
				if (weights[i])
					set->add(borrowed);
				m_weightSets.push_back(std::move(set));
			}
			else if (m_weightSets[i]->get(0) != weights[i])
			{
				if (shown)
					shown->hideData(m_weightSets[i].get());
				m_weightSets[i]->clear();
				if (weights[i])
					m_weightSets[i]->add(borrowed);
			}
			SharedImageSet& set = *m_weightSets[i];
			set.setName("Weight");
			// A colour map, half transparent, over the DRR and the shot.
			DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(set);
			if (!set.empty())
				Utils::autoWindow(set, options);
			options.setTransferFunction(2);
			options.setAlpha(0.5);
		}
		if (m_showWeights)
		{
			// Without the blocker the check box would call showWeights; selectionChanged below
			// draws the weights anyway and reads this state.
			const QSignalBlocker quiet(m_showWeights);
			m_showWeights->setChecked(!m_weightSets.empty());
		}
		selectionChanged();
	}

	// Adds the weight images to the present views or takes them out, without evaluating the
	// similarity again. Views without a weight image are skipped with a warning.
	void Gl2D3DRegistrationController::showWeights(bool show)
	{
		if (!m_alg)
			return;
		for (size_t i = 0; i < m_views.size(); ++i)
		{
			ImageView2D* view = m_views[i];
			if (!view)
				continue;
			const int index = m_alg->p_multipleDRRs.value() ? int(i) : (m_alg->data() ? m_alg->data()->focusIndex() : 0);
			SharedImageSet* drr = m_alg->drr(index);
			SharedImageSet* weight = weightImage(index);
			if (!weight)
			{
				LOG_WARN(kGl2D3DRegistrationControllerCategory, "Empty weight image.");
				continue;
			}
			if (show)
			{
				view->showData(weight);
				// The weight image follows the DRR's masking mode, so that the two are masked
				// alike.
				const DisplayOptions2d* drrOptions = drr ? LazyInstantiatedDataComponent<DisplayOptions2d>::find(*drr) : nullptr;
				if (drrOptions && LazyInstantiatedDataComponent<DisplayOptions2d>::find(*weight))
					LazyInstantiatedDataComponent<DisplayOptions2d>::get(*weight).setMaskingMode(drrOptions->maskingMode());
			}
			else
				view->hideData(weight);
		}
		if (DisplayWidgetMulti* shown = display())
			shown->requestUpdate();
	}

	void Gl2D3DRegistrationController::showSimilarity(bool show)
	{
		if (!m_alg)
			return;
		{
			std::unique_ptr<SignalBlocker> block;
			if (m_alg->data())
				block = std::make_unique<SignalBlocker>(m_alg->data()->signalSelectionChanged, this);
			// The views are emptied first, so that none holds an image while the registration
			// switches its similarity image on or off. selectionChanged fills them again
			// afterwards.
			for (ImageView2D* view : m_views)
				if (view)
					view->setVisibleData({});
			m_alg->setLocalSimilarityImage(show);
		}
		selectionChanged();
	}

	void Gl2D3DRegistrationController::copyDrr()
	{
		SharedImageSet* drr = m_regDRR ? m_regDRR->drr(-1) : nullptr;
		if (!drr || !mainWindow())
			return;
		// A row of its own name for each copy, so that two copies are told apart.
		std::unique_ptr<SharedImageSet> copy = drr->clone();
		// An unnamed DRR is filed under "DRR".
		copy->setName(mainWindow()->dataModel()->uniqueName(copy->name().empty() ? "DRR" : copy->name()));
		mainWindow()->dataModel()->add(std::move(copy), "", "");
	}

	void Gl2D3DRegistrationController::reset()
	{
		if (!m_alg)
			return;
		m_alg->reset();
		selectionChanged();
		// Sent after the reset, so that a connected geometry panel reads the restored values.
		emit geometryChanged();
	}

	// The shots' sets take over all options, the DRRs just the masking mode, so that they keep
	// their own window and transparency. Sets without options are passed over; selectionChanged
	// gives a DRR its options when it is first shown.
	void Gl2D3DRegistrationController::copyDisplayOptions(const DisplayOptions2d& options)
	{
		for (auto& set : m_shotSets)
			if (LazyInstantiatedDataComponent<DisplayOptions2d>::find(*set))
				LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set) = options;
		if (!m_regDRR)
			return;
		for (int i = 0; i < m_regDRR->numDRRs(); ++i)
			if (SharedImageSet* drr = m_regDRR->drr(i))
				if (LazyInstantiatedDataComponent<DisplayOptions2d>::find(*drr))
					LazyInstantiatedDataComponent<DisplayOptions2d>::get(*drr).setMaskingMode(options.maskingMode());
	}
}
