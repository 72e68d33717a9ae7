#include "ct/gui/registration/XRay2D3DRegistrationAlgorithmController.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/HostDisplayValues.h"
#include "ct/gui/registration/Gl2D3DRegistrationController.h"
#include "ct/gui/registration/HistoryEntryTableModel.h"
#include "ct/gui/registration/InitializationSubPanels.h"
#include "ct/gui/registration/XRay2D3DRegistrationManualInitializationController.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"
#include "host/core/Log.h"
#include "host/gl/GlSliceView.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GuiThread.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/Interaction.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/MaskEditorController.h"
#include "host/gui/OptimizationDialog.h"
#include "host/gui/SettingFields.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace Ostrelan::CT
{
	namespace
	{
		/// Up to this many shots the 3-D views draw every shot's image.
		constexpr int kShotsDrawnWithImages = 8;

		using ManualInteraction = XRay2D3DRegistrationManualInitializationController::ManualInitializationViewInteraction;

		ManualInteraction* manualInteraction(InteractiveView& view)
		{
			for (Interaction* interaction : view.interactions())
				if (auto* manual = dynamic_cast<ManualInteraction*>(interaction))
					return manual;
			return nullptr;
		}

		void setMasking(SharedImageSet* set, bool show)
		{
			if (set)
				LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set).setMaskingMode(show ? 1 : 0);
		}

		/// The display's rule for a set it shows, for the shots the panel shows itself: a set without a window
		/// of its own (none yet, or the level 0 / window 1 of a new set) is windowed onto its values. Shots the
		/// registration made (an EOS pair's photon counts) were drawn white all over: in the shots view, under
		/// the DRR and in the 3-D view.
		void windowIfUnset(SharedImageSet& set)
		{
			if (const DisplayOptions2d* options = LazyInstantiatedDataComponent<DisplayOptions2d>::find(set);
				!options || (options->level() == 0.0 && options->window() == 1.0))
				Ostrelan::Utils::autoWindow(set, LazyInstantiatedDataComponent<DisplayOptions2d>::get(set));
		}

		void dropBlocks(Properties& tree, const std::string& name)
		{
			for (Properties* block : tree.subPropertiesAll(name))
				tree.deleteSubProperty(block);
		}

		void collapse(AlgorithmController* controller)
		{
			if (auto* decorator = dynamic_cast<DefaultControllerDecorator*>(controller->getDecorator()))
				decorator->setExpanded(false);
		}
	}

	XRay2D3DRegistrationAlgorithmController::XRay2D3DRegistrationAlgorithmController(XRay2D3DRegistrationAlgorithm* algorithm,
																					 ViewGroup* viewGroup, ImageView2D* view)
		: DefaultAlgorithmController(algorithm, "", true, false)
		, m_alg(algorithm)
		, m_shotsView(view)
		, m_regViewGroup(viewGroup)
		, m_historyModel(std::make_unique<internal::HistoryEntryTableModel>(algorithm))
	{
		// Runs go on a worker thread. The registration's announcements during a run (geometry, level,
		// history, masks, focus) are answered on the GUI thread once the run has settled: the views, the
		// history and the sub-panels then show the registration's result.
	}

	XRay2D3DRegistrationAlgorithmController::~XRay2D3DRegistrationAlgorithmController()
	{
		removeManualInteractions();
		removeNested(m_regController);
		removeNested(m_maskController);
		m_optDialog.reset();
		DisplayWidgetMulti* display = this->display();
		if (m_alg && m_alg->complete())
		{
			// The teardown below must not refresh panels that are half gone.
			SignalBlocker quiet(m_alg->signalGeometryChanged);
			m_alg->shotsWithGeom().signalSelectionChanged.disconnect(this);
			m_alg->signalResolutionLevelChanged.disconnect(this);
			m_alg->signalGeometryChanged.disconnect(this);
			std::vector<SharedImageSet*> ownedShots;
			for (int i = 0; i < levelCount(); ++i)
				if (SharedImageSet* shots = m_alg->ownedShotsWithGeom(i))
					ownedShots.push_back(shots);
			if (display)
			{
				if (m_alg->ownedVolumes())
					display->hideData(m_alg->ownedVolumes());
				for (SharedImageSet* shots : ownedShots)
					display->hideData(shots);
			}
			if (m_ownsShotsView && m_shotsView)
				for (SharedImageSet* shots : ownedShots)
					m_shotsView->hideData(shots);
			for (auto& controller : m_initControllers)
				controller.reset();
			if (m_ownsShotsView && m_shotsView)
			{
				m_shotsView->hideData(&m_alg->shotsWithGeom());
				delete m_shotsView;
			}
			if (m_ownsRegViewGroup && m_regViewGroup)
			{
				for (GUI::View* view : m_regViewGroup->views())
				{
					view->hideData(&m_alg->shotsWithGeom());
					if (m_alg->ownedVolumes())
						view->hideData(m_alg->ownedVolumes());
					for (SharedImageSet* shots : ownedShots)
						view->hideData(shots);
				}
				delete m_regViewGroup;
			}
		}
		else
		{
			for (auto& controller : m_initControllers)
				controller.reset();
			if (m_ownsShotsView)
				delete m_shotsView;
			if (m_ownsRegViewGroup)
				delete m_regViewGroup;
		}
		// A view drops data that were deleted, so a datum it still shows is alive.
		for (auto& [view, data] : m_shownInBorrowedViews)
			if (view && view->showsData(data))
				view->hideData(data);
		m_shownInBorrowedViews.clear();
		// The first views the panel hid for its own come back.
		for (QPointer<QWidget>& view : m_hiddenViews)
			if (view)
				view->setVisible(true);
		m_hiddenViews.clear();
		m_shotsView = nullptr;
		m_regViewGroup = nullptr;
		removeNested(m_geometryController);
		if (m_historyView)
			m_historyView->setModel(nullptr);
		m_historyModel.reset();
	}

	template <class C>
	void XRay2D3DRegistrationAlgorithmController::removeNested(QPointer<C>& controller)
	{
		// A nested panel lives in the main window's controller area, which may have deleted it already
		// (the pointer is then null); without a window the panel holds it itself.
		if (C* c = controller.data())
		{
			controller.clear();
			MainWindowBase* window = mainWindow();
			if (!window || !window->removeController(c))
				delete c;
		}
	}

	void XRay2D3DRegistrationAlgorithmController::removeNestedControllers()
	{
		removeNested(m_geometryController);
		removeManualInteractions();
		removeNested(m_regController);
		removeNested(m_maskController);
	}

	void XRay2D3DRegistrationAlgorithmController::updateManualInteractions()
	{
		if (!m_regController || !m_alg)
			return;
		MainWindowBase* window = mainWindow();
		if (!window)
			return;
		std::erase_if(m_manualViews, [](const QPointer<ImageView2D>& view) { return view.isNull(); });
		// One DRR view follows the shots' focus; with a view per shot each view works on its own shot.
		const std::vector<ImageView2D*> views = m_regController->views();
		for (size_t i = 0; i < views.size(); ++i)
		{
			ImageView2D* view = views[i];
			if (!view)
				continue;
			const int which = views.size() == 1 ? -1 : int(i);
			if (ManualInteraction* manual = manualInteraction(*view))
				manual->setWhich(which);
			else
			{
				view->addInteraction(createManualInitializationInteraction(*view, *m_alg, *window, which), 0);
				m_manualViews.emplace_back(view);
			}
		}
	}

	void XRay2D3DRegistrationAlgorithmController::removeManualInteractions()
	{
		// The interactions borrow the registration: they leave every view that may outlive the panel
		// before the registration can go.
		for (QPointer<ImageView2D>& view : m_manualViews)
			if (view)
				while (ManualInteraction* manual = manualInteraction(*view))
					view->takeInteraction(manual).reset();
		m_manualViews.clear();
	}

	int XRay2D3DRegistrationAlgorithmController::levelCount() const
	{
		return m_alg && m_alg->complete() ? m_alg->availableResolutionLevels() : 0;
	}

	bool XRay2D3DRegistrationAlgorithmController::prepareResolutionLevels()
	{
		if (!m_alg || !m_alg->complete())
			return false;
		if (m_alg->resolutionLevelsBuilt())
			return true;
		MainWindowBase* window = mainWindow();
		if (!window)
			return m_alg->buildResolutionLevels();
		if (window->runningAlgorithm())
		{
			LOG_WARN(kCategory, "The resolution levels are prepared after the current run");
			return false;
		}
		// Downsampling every frame of a long scan takes a while: a background run with bar and Cancel.
		bool built = false;
		const auto work = [this, &built]() {
			built = m_alg->buildResolutionLevels();
			return int(built ? Algorithm::Success : Algorithm::Failure);
		};
		window->runAlgorithm(m_alg, MainWindowBase::RunOptions::step(tr("Preparing the resolution levels")), work);
		return built;
	}

	XRay2D3DRegistrationInitializationController* XRay2D3DRegistrationAlgorithmController::initializationController(int slot) const
	{
		return slot >= 0 && slot < 4 ? m_initControllers[size_t(slot)].get() : nullptr;
	}

	void XRay2D3DRegistrationAlgorithmController::init()
	{
		if (m_initialised)
			return;
		m_initialised = true;
		MainWindowBase* window = mainWindow();
		DisplayWidgetMulti* display = this->display();
		if (!m_alg || !m_alg->complete() || !window || !display)
		{
			initParametersOnly();
			return;
		}
		// Read before the DRR panel is made: that panel starts with one view and says so to the registration.
		const bool multipleDrrsAtStart = m_alg->nestedRegAlg(0).p_multipleDRRs.value();

		chooseViews(*display);
		showDataInViews(*display);
		connect(this, SIGNAL(sceneChanged()), this, SLOT(onSceneChanged()));
		createTabs(*window);
		createHostPanelAndButtons();
		createNestedGeometryPanel(*window);
		createNestedDrrPanel(*window);
		createNestedMaskPanel(*window);

		// The DRR panel selects the shots in the main window, which then shows only them: the views of the
		// registration show volumes and shots again.
		showRegistrationData();
		connectButtons();
		connectRegistration();

		if (multipleDrrsAtStart && m_regController)
			m_multipleDrrButton->click();

		if (window->dataModel())
			connect(window->dataModel(), &DataModel::dataAboutToBeRemoved, this, [this](Data* data) { dataRemoved(data); });

		onSceneChanged();
		updateMasksDisplay();
	}

	void XRay2D3DRegistrationAlgorithmController::initParametersOnly()
	{
		if (m_alg && !m_alg->complete())
			LOG_ERROR(kCategory, "The registration is incomplete; only its parameters are shown");
		else if (m_alg)
			LOG_ERROR(kCategory, "The registration panel needs a main window with a display");
		DefaultAlgorithmController::init();
	}

	void XRay2D3DRegistrationAlgorithmController::chooseViews(DisplayWidgetMulti& display)
	{
		// Given views are used, else the display's first ones, or views of the panel's own where the
		// registration works on data of its own.
		if (!m_shotsView)
		{
			if (m_alg->ownedShotsWithGeom(0))
			{
				m_shotsView = display.addView2D();
				m_ownsShotsView = true;
			}
			else
				m_shotsView = display.view2D(0);
		}
		if (!m_regViewGroup)
		{
			if (m_alg->volumesIn() == &m_alg->volumes())
				m_regViewGroup = display.viewGroup(0);
			else
			{
				m_regViewGroup = display.addViewGroup3D();
				m_ownsRegViewGroup = true;
			}
		}
	}

	void XRay2D3DRegistrationAlgorithmController::showDataInViews(DisplayWidgetMulti& display)
	{
		SharedImageSet& shots = m_alg->shotsWithGeom();
		// What the panel adds to views it borrows leaves them again when it closes.
		const auto remember = [this](GUI::View* view, Data* data, bool owned) {
			if (!owned && !view->showsData(data))
				m_shownInBorrowedViews.emplace_back(view, data);
		};
		remember(m_shotsView, &shots, m_ownsShotsView);
		for (GUI::View* view : m_regViewGroup->views())
		{
			remember(view, &m_alg->volumes(), m_ownsRegViewGroup);
			if (HostDisplay::isVolumeView(*view))
				remember(view, &shots, m_ownsRegViewGroup);
		}
		windowIfUnset(shots);
		showRegistrationData();
		// A 2-D view of the panel's own frames the whole shot, as the display frames its first 2-D view.
		if (m_ownsShotsView)
			if (const Geometry::AlignedBox box = GUI::View::worldBounds(shots); !box.isEmpty())
			{
				Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
				pose.block<3, 1>(0, 3) = box.center();
				m_shotsView->sliceView()->setMatrix(pose);
				m_shotsView->sliceView()->slice().slice().sizes = box.extent().head<2>() / 2.0;
			}
		// A registration's few shots are all drawn with their images in the 3-D views; of a scan of many
		// frames only the focused frame's image (and the selected frames' outlines): a texture and a
		// textured quad per frame on every repaint of every 3-D view would hold the window.
		ConeBeamDisplayOptions::getOrCreate(shots).p_renderMode3d =
			shots.size() <= kShotsDrawnWithImages ? ConeBeamDisplayOptions::Everything : ConeBeamDisplayOptions::Image;
		hideViewsReplacedByOwn(display);
	}

	void XRay2D3DRegistrationAlgorithmController::hideViewsReplacedByOwn(DisplayWidgetMulti& display)
	{
		if (m_ownsRegViewGroup)
			if (ViewGroup* first = display.viewGroup(0))
				for (GUI::View* view : first->views())
					if (!view->isHidden())
					{
						view->setVisible(false);
						m_hiddenViews.emplace_back(view);
					}
		if (m_ownsShotsView)
			if (ImageView2D* first = display.view2D(0); first && !first->isHidden())
			{
				first->setVisible(false);
				m_hiddenViews.emplace_back(first);
			}
	}

	void XRay2D3DRegistrationAlgorithmController::createTabs(MainWindowBase& window)
	{
		m_tabs = new QTabWidget(this);
		m_tabs->setObjectName("registrationTabs");
		createInitializationPage(window);
		createGeometryTab();
		createHistoryTab();

		m_initializeButton = new QPushButton(tr("(Re-) Initialize Registration"), m_initPage);
		m_initializeButton->setObjectName("initializeButton");
		static_cast<QVBoxLayout*>(m_initPage->layout())->addWidget(m_initializeButton);
	}

	void XRay2D3DRegistrationAlgorithmController::createInitializationPage(MainWindowBase& window)
	{
		m_initPage = new QWidget;
		m_initPage->setObjectName("initializationPage");
		auto* pageLayout = new QVBoxLayout(m_initPage);
		m_tabs->addTab(m_initPage, tr("Initialization"));
		m_modeCombo = new QComboBox(m_initPage);
		m_modeCombo->setObjectName("initializationMode");
		pageLayout->addWidget(m_modeCombo);

		createInitializationControllers();
		const int mode = int(m_alg->p_initializationMode.value());
		for (int i = 0; i < 4; ++i)
			if (XRay2D3DRegistrationInitializationController* c = m_initControllers[size_t(i)].get())
			{
				pageLayout->addWidget(c);
				c->setVisible(i == mode);
				c->setAnnotationsVisible(i == mode);
			}
		fillModeCombo(mode);
		connect(m_modeCombo, &QComboBox::currentIndexChanged, this, [this](int index) { onModeChanged(index); });
		startWithKeyPointsOnAnnotations(window);
	}

	void XRay2D3DRegistrationAlgorithmController::fillModeCombo(int mode)
	{
		for (int i = 0; i < 4; ++i)
		{
			QString text;
			if (i == 0)
				text = tr("Manual registration");
			else if (m_initControllers[size_t(i)])
				text = QString::fromStdString(m_initControllers[size_t(i)]->name());
			else
				text = i == 3 ? QString("Custom") : QString::number(i);
			m_modeCombo->addItem(QIcon(), text, QVariant());
		}
		m_modeCombo->setCurrentIndex(mode);
	}

	void XRay2D3DRegistrationAlgorithmController::startWithKeyPointsOnAnnotations(MainWindowBase& window)
	{
		// Annotations on the shots or the volumes: the key points are what the user is preparing.
		AnnotationModel* annotations = window.annotationModel();
		if (!annotations)
			return;
		if (!annotations->getAnnotations(&m_alg->shotsWithGeom(), true).empty() ||
			!annotations->getAnnotations(&m_alg->volumes(), true).empty())
		{
			m_alg->p_initializationMode = XRay2D3DRegistrationAlgorithm::InitializationMode::KeyPoints;
			m_modeCombo->setCurrentIndex(int(XRay2D3DRegistrationAlgorithm::InitializationMode::KeyPoints));
		}
	}

	void XRay2D3DRegistrationAlgorithmController::createGeometryTab()
	{
		ConeBeamGeometry& geometry = m_alg->shotsWithGeomGeom();
		m_isoMatrixWidget = new TransformationMatrixWidget(geometry.isoMatrix(), this, 0, "World", "CB Geometry", 3, 255);
		m_isoMatrixWidget->setObjectName("isoMatrixWidget");
		m_isoMatrixWidget->setShownConvention(1);
		connect(m_isoMatrixWidget, &TransformationMatrixWidget::matrixChanged, this, [this](const mat4& matrix) {
			m_alg->shotsWithGeomGeom().setIsoMatrix(matrix);
			m_alg->signalGeometryChanged.emitSignal();
		});
		m_isoMatrixWidget->setMatrixSilent(geometry.isoMatrix());
		m_tabs->addTab(m_isoMatrixWidget, tr("Edit X-Ray Geometry"));
	}

	void XRay2D3DRegistrationAlgorithmController::createHistoryTab()
	{
		m_historyView = new QTableView;
		m_historyView->setObjectName("historyView");
		m_historyView->setModel(m_historyModel.get());
		m_historyView->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
		m_historyView->setSelectionBehavior(QAbstractItemView::SelectItems);
		m_historyView->setSelectionMode(QAbstractItemView::SingleSelection);
		m_tabs->addTab(m_historyView, tr("History"));
		m_alg->signalHistoryChanged.connect(this, [this] { GuiThread::follow(this, [this] { m_historyModel->reset(); }); });
		connect(m_historyView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
				[this](const QItemSelection& selected, const QItemSelection&) {
					const QModelIndexList indexes = selected.indexes();
					if (indexes.size() != 1)
						return;
					const int row = indexes.front().row();
					if (row < 0 || size_t(row) >= m_alg->history().size())
						return;
					m_alg->loadHistory(m_alg->history()[size_t(row)].id());
				});
	}

	void XRay2D3DRegistrationAlgorithmController::createHostPanelAndButtons()
	{
		// The host panel (parameters, Compute) goes below the tabs.
		DefaultAlgorithmController::init();
		if (auto* top = qobject_cast<QBoxLayout*>(QWidget::layout()))
			top->insertWidget(0, m_tabs);
		updatePropertiesWidget();

		m_finalizeButton = new QPushButton(tr("Finalize registration (redundant after Compute)"), this);
		m_finalizeButton->setObjectName("finalizeButton");
		layout()->addWidget(m_finalizeButton);
		m_multipleDrrButton = new QPushButton(tr("One DRR per shot"), this);
		m_multipleDrrButton->setObjectName("multipleDrrButton");
		m_multipleDrrButton->setCheckable(true);
		layout()->addWidget(m_multipleDrrButton);
		m_advancedBox = new QCheckBox(tr("Show advanced optimization parameters for resolution level"), this);
		m_advancedBox->setObjectName("advancedBox");
		layout()->addWidget(m_advancedBox);
		auto* maskRow = new QHBoxLayout;
		m_toggleMasksButton = new QPushButton(tr("Toggle show masks"), this);
		m_toggleMasksButton->setObjectName("toggleMasksButton");
		m_toggleMasksButton->setCheckable(true);
		maskRow->addWidget(m_toggleMasksButton);
		// The host panel has one button column; the masks row goes below it, apart from layout().
		if (auto* top = qobject_cast<QBoxLayout*>(QWidget::layout()))
			top->addLayout(maskRow);
	}

	// The nested panels sit collapsed in the main window's controller area.

	void XRay2D3DRegistrationAlgorithmController::createNestedGeometryPanel(MainWindowBase& window)
	{
		std::unique_ptr<AlgorithmController> made(FactoryRegistry::get().createAlgorithmController(&m_alg->coneBeamGeomAlg()));
		auto* editor = dynamic_cast<ConeBeamGeometryController*>(made.get());
		if (!editor)
		{
			LOG_ERROR(kCategory, (made ? "Could not create nested cone beam display controller"
									   : "Could not create cone beam geometry controller"));
			return;
		}
		removeNested(m_geometryController);
		made.release();
		m_geometryController = editor;
		editor->setMainWindow(&window);
		if (editor->title().empty())
			editor->setTitle("Cone-beam Geometry");
		editor->init();
		if (window.addController(std::unique_ptr<AlgorithmController>(editor)))
			collapse(editor);
	}

	void XRay2D3DRegistrationAlgorithmController::createNestedDrrPanel(MainWindowBase& window)
	{
		Gl2D3DRegistration& nested = m_alg->nestedRegAlg(0);
		std::unique_ptr<AlgorithmController> made(FactoryRegistry::get().createAlgorithmController(&nested));
		auto* drr = dynamic_cast<Gl2D3DRegistrationController*>(made.get());
		if (!drr)
		{
			// The plug-in's factory has no DRR panel row: the panel is made here.
			made = std::make_unique<Gl2D3DRegistrationController>(&nested);
			drr = static_cast<Gl2D3DRegistrationController*>(made.get());
		}
		removeNested(m_regController);
		made.release();
		m_regController = drr;
		drr->setMainWindow(&window);
		if (drr->title().empty())
			drr->setTitle("DRR Registration");
		drr->init();
		if (window.addController(std::unique_ptr<AlgorithmController>(drr)))
			collapse(drr);
		updateManualInteractions();
	}

	void XRay2D3DRegistrationAlgorithmController::createNestedMaskPanel(MainWindowBase& window)
	{
		std::unique_ptr<AlgorithmController> made(FactoryRegistry::get().createAlgorithmController(&m_alg->maskAlg()));
		auto* masks = dynamic_cast<MaskEditorController*>(made.get());
		if (!masks)
		{
			made = std::make_unique<MaskEditorController>(&m_alg->maskAlg());
			masks = static_cast<MaskEditorController*>(made.get());
		}
		removeNested(m_maskController);
		made.release();
		m_maskController = masks;
		masks->setMainWindow(&window);
		masks->init();
		if (window.addController(std::unique_ptr<AlgorithmController>(masks)))
			collapse(masks);
		m_alg->signalMasksChanged.connect(this, [this] {
			GuiThread::call(this, [this] {
				SignalBlocker quiet(m_alg->signalMasksChanged);
				if (m_maskController)
					m_maskController->selectionChanged();
			});
		});
	}

	void XRay2D3DRegistrationAlgorithmController::connectButtons()
	{
		updateComputeEnabled();
		m_alg->p_initialized.signalValueChanged.connect(this, [this] { GuiThread::call(this, [this] { updateComputeEnabled(); }); });

		connect(m_initializeButton, &QPushButton::clicked, this, [this] { onReinitialize(); });
		connect(m_finalizeButton, &QPushButton::clicked, this, [this] { m_alg->finalizeRegistration(); });
		connect(m_toggleMasksButton, &QPushButton::clicked, this, [this](bool checked) {
			m_showMasks = checked;
			updateMasksDisplay();
			emit sceneChanged();
		});
		connect(m_multipleDrrButton, &QPushButton::clicked, this, [this](bool checked) { onMultipleDrrs(checked); });
		connect(m_advancedBox, &QCheckBox::clicked, this, [this](bool checked) {
			if (!m_optDialog)
				onResolutionLevelChanged(m_alg->p_currentResolutionLevel.value());
			if (m_optDialog)
				m_optDialog->setVisible(checked);
		});
	}

	void XRay2D3DRegistrationAlgorithmController::connectRegistration()
	{
		m_alg->coneBeamGeomAlg().setProgress(m_alg->progress());
		m_alg->nestedRegAlg(0).setProgress(m_alg->progress());
		if (m_geometryController)
		{
			collapse(m_geometryController);
			connect(m_geometryController, &ConeBeamGeometryController::geometryChanged, this,
					[this] { m_alg->signalGeometryChanged.emitSignal(); });
		}
		if (m_regController)
			connect(m_regController, &Gl2D3DRegistrationController::geometryChanged, this,
					[this] { m_alg->signalGeometryChanged.emitSignal(); });
		m_alg->signalGeometryChanged.connect(this, [this] { GuiThread::follow(this, [this] { onGeometryChanged(); }); });
		m_alg->signalResolutionLevelChanged.connect(
			this, [this](int level) { GuiThread::call(this, [this, level] { onResolutionLevelChanged(level); }); });

		// The sub-panels move the shots' focus to the shot to work on next: the shots view follows.
		m_alg->shotsWithGeom().signalSelectionChanged.connect(this, [this] { GuiThread::call(this, [this] { showFocusedShot(); }); });
		showFocusedShot();
	}

	void XRay2D3DRegistrationAlgorithmController::showRegistrationData()
	{
		SharedImageSet& shots = m_alg->shotsWithGeom();
		m_shotsView->setVisible(true);
		m_shotsView->setVisibleData({&shots});
		// The shots go into the 3-D views only, as the display puts a projection set there: a slice view of
		// the volumes would draw a shot's image across every section, over the volume, in the shot's window.
		for (GUI::View* view : m_regViewGroup->views())
		{
			if (HostDisplay::isVolumeView(*view))
				view->setVisibleData({&m_alg->volumes(), &shots});
			else
				view->setVisibleData({&m_alg->volumes()});
			view->setVisible(true);
		}
	}

	void XRay2D3DRegistrationAlgorithmController::showFocusedShot()
	{
		if (!m_shotsView || !m_alg || !m_alg->complete())
			return;
		SharedImageSet& shots = m_alg->shotsWithGeom();
		if (shots.empty())
			return;
		const int focus = shots.focusIndex();
		DisplayWidgetMulti* display = this->display();
		QSlider* slider = display ? display->frameSlider() : nullptr;
		// The display's own 2-D view steps through frames with the display's slider; a view of the panel's
		// own is set directly.
		if (slider && display->view2D(0) == m_shotsView && slider->maximum() == int(shots.size()) - 1)
			slider->setValue(focus);
		else if (m_shotsView->sliceView()->frame() != focus)
		{
			m_shotsView->sliceView()->setFrame(focus);
			m_shotsView->requestUpdate();
		}
	}

	void XRay2D3DRegistrationAlgorithmController::createInitializationControllers()
	{
		// Slot 0 the manual panel (on the point-and-direction object: the registration has none for its
		// manual mode), slot 1 the point-and-direction panel, slot 2 the key-point panel.
		MainWindowBase& window = *mainWindow();
		for (int slot = 0; slot < 3; ++slot)
			if (std::unique_ptr<XRay2D3DRegistrationInitializationController> panel =
					createInitializationSubPanel(slot, *m_alg, *m_shotsView, *m_regViewGroup, window))
				setInitializationController(slot, std::move(panel));
	}

	void XRay2D3DRegistrationAlgorithmController::setInitializationController(
		int slot, std::unique_ptr<XRay2D3DRegistrationInitializationController> controller)
	{
		m_initControllers[size_t(slot)] = std::move(controller);
	}

	void XRay2D3DRegistrationAlgorithmController::onModeChanged(int mode)
	{
		for (int i = 0; i < 4; ++i)
			if (XRay2D3DRegistrationInitializationController* c = m_initControllers[size_t(i)].get())
			{
				c->setVisible(mode == i);
				c->setAnnotationsVisible(mode == i);
			}
		// The mode box's choice passes the setting's check, as a settings file's would.
		if (mode >= 0 && mode < 4)
			SettingFields::write(*m_alg, m_alg->p_initializationMode.name(), SettingFields::text(mode));
	}

	void XRay2D3DRegistrationAlgorithmController::onReinitialize()
	{
		if (m_maskController)
			m_maskController->selectionChanged();
		if (display())
			display()->requestUpdate();
		if (!m_alg->canInitialize())
			LOG_WARN(kCategory, "Algorithm not ready for initialization");
		// The initialisation (DRRs of every shot, the chosen strategy's search) is a background run of the
		// window with its bar and Cancel, as Compute is.
		bool initialized = false;
		const auto work = [this, &initialized]() {
			initialized = m_alg->initialize();
			return int(initialized ? Algorithm::Success : Algorithm::Failure);
		};
		if (MainWindowBase* window = mainWindow())
			window->runAlgorithm(m_alg, MainWindowBase::RunOptions::step(tr("Initialization")), work);
		else
			work();
		if (initialized)
		{
			const int mode = int(m_alg->p_initializationMode.value());
			if (XRay2D3DRegistrationInitializationController* c = initializationController(mode))
				c->afterInitialization();
		}
		setMasking(&m_alg->shotsWithGeom(), m_showMasks);
		emit sceneChanged();
	}

	void XRay2D3DRegistrationAlgorithmController::updateMasksDisplay()
	{
		if (!m_alg || !m_alg->complete())
			return;
		for (int i = 0; i < levelCount(); ++i)
		{
			Gl2D3DRegistration& level = m_alg->nestedRegAlg(i);
			setMasking(level.data(), m_showMasks);
			for (int j = 0; j < level.numDRRs(); ++j)
				setMasking(level.drr(j), m_showMasks);
			if (m_regController)
				for (int j = 0; j < int(level.weightImages().size()); ++j)
					setMasking(m_regController->weightImage(j), m_showMasks);
		}
	}

	void XRay2D3DRegistrationAlgorithmController::onMultipleDrrs(bool checked)
	{
		if (m_regController)
		{
			m_regController->setMultipleDRRs(checked);
			m_regController->selectionChanged();
			updateManualInteractions();
			for (ImageView2D* view : m_regController->views())
				view->requestUpdate();
		}
		updateMasksDisplay();
	}

	void XRay2D3DRegistrationAlgorithmController::onSceneChanged()
	{
		if (!m_modeCombo)
			return;
		{
			const QSignalBlocker quiet(m_modeCombo);
			m_modeCombo->setCurrentIndex(int(m_alg->p_initializationMode.value()));
		}
		// The combo box is set without its signal: the visible sub-panel follows the mode here.
		const int mode = m_modeCombo->currentIndex();
		for (int i = 0; i < 4; ++i)
			if (XRay2D3DRegistrationInitializationController* c = m_initControllers[size_t(i)].get())
			{
				if (c->isVisibleTo(m_initPage) != (i == mode))
				{
					c->setVisible(i == mode);
					c->setAnnotationsVisible(i == mode);
				}
				c->onSceneChanged();
			}
		if (m_maskController)
			m_maskController->selectionChanged();
		if (display())
			display()->requestUpdate();
	}

	void XRay2D3DRegistrationAlgorithmController::onGeometryChanged()
	{
		if (m_regController)
		{
			m_regController->onGeometryChanged();
			for (ImageView2D* view : m_regController->views())
				view->requestUpdate();
		}
		if (m_geometryController)
			m_geometryController->updateGUI();
		if (m_isoMatrixWidget)
			m_isoMatrixWidget->setMatrixSilent(m_alg->shotsWithGeomGeom().isoMatrix());
		onSceneChanged();
	}

	void XRay2D3DRegistrationAlgorithmController::updateComputeEnabled()
	{
		if (QPushButton* compute = computeButton())
			compute->setEnabled(m_alg->hasInitialized());
	}

	int XRay2D3DRegistrationAlgorithmController::onCompute()
	{
		if (display())
			display()->requestUpdate();
		if (!m_optDialog && m_alg)
			onResolutionLevelChanged(m_alg->p_currentResolutionLevel.value());
		if (m_optDialog)
			m_alg->nestedRegAlg(0).setOptimizer(m_optDialog->createOptimizer(true));
		const int status = DefaultAlgorithmController::onCompute();
		if (!m_alg || !m_alg->complete())
			return status;
		if (m_geometryController)
			m_geometryController->updateGUI();
		setMasking(&m_alg->shotsWithGeom(), false);
		m_showMasks = false;
		if (m_toggleMasksButton)
			m_toggleMasksButton->setChecked(false);
		emit sceneChanged();
		return status;
	}

	bool XRay2D3DRegistrationAlgorithmController::showsParameter(const std::string& key) const
	{
		if (key == "currentHistoryEntry")
			return false;
		const std::string block = key.substr(0, key.find('/'));
		if (block == key)
			return DefaultAlgorithmController::showsParameter(key);
		if (block == "NestedGl2D3DRegistration" || block == "History" || block == "Volume")
			return false;
		if (m_alg && block.rfind("Shot", 0) == 0)
			for (int i = 0; i < m_alg->numShots(); ++i)
				if (block == "Shot" + std::to_string(i))
					return false;
		return DefaultAlgorithmController::showsParameter(key);
	}

	void XRay2D3DRegistrationAlgorithmController::updatePropertiesWidget()
	{
		if (!m_alg)
			return;
		Properties tree("");
		m_alg->configuration(&tree);
		if (m_alg->complete())
			for (int i = 0; i < m_alg->numShots(); ++i)
				dropBlocks(tree, "Shot" + std::to_string(i));
		dropBlocks(tree, "NestedGl2D3DRegistration");
		dropBlocks(tree, "History");
		dropBlocks(tree, "Volume");
		tree.removeParam("currentHistoryEntry");
		m_shownConfiguration = std::move(tree);
		// The generic panel builds its widgets from the algorithm; the blocks taken out above are left out
		// there by showsParameter.
		DefaultAlgorithmController::updatePropertiesWidget();
		if (display())
			display()->update();
	}

	void XRay2D3DRegistrationAlgorithmController::onAlgorithmParametersChanged()
	{
		// The panel is the timer's context: a refresh still pending when the panel goes is dropped.
		QTimer::singleShot(0, this, [this] { updatePropertiesWidget(); });
	}

	void XRay2D3DRegistrationAlgorithmController::onParameterChanged(const std::string& key)
	{
		DefaultAlgorithmController::onParameterChanged(key);
	}

	void XRay2D3DRegistrationAlgorithmController::setCustomInitializationController(
		std::unique_ptr<XRay2D3DRegistrationInitializationController>&& controller)
	{
		if (!controller)
		{
			LOG_ERROR(kCategory, "Passed nullptr as custom controller");
			return;
		}
		if (m_initControllers[3])
		{
			m_initControllers[3]->hide();
			m_initControllers[3].reset();
		}
		if (!m_initPage)
		{
			LOG_ERROR(kCategory, "init() needs to be called before setting a custom ini controller");
			return;
		}
		m_initControllers[3] = std::move(controller);
		XRay2D3DRegistrationInitializationController* c = m_initControllers[3].get();
		if (auto* box = qobject_cast<QVBoxLayout*>(m_initPage->layout()))
			box->insertWidget(1, c);
		else
			LOG_ERROR(kCategory, "Expected QVBoxLayout but did not find one");
		c->setVisible(m_alg->p_initializationMode.value() == XRay2D3DRegistrationAlgorithm::InitializationMode::Custom);
	}

	void XRay2D3DRegistrationAlgorithmController::dataRemoved(Data* data)
	{
		if (!data || !m_alg || !m_alg->complete())
			return;
		if (data != &m_alg->shotsWithGeom() && data != m_alg->ownedVolumes())
			return;
		removeNestedControllers();
		if (m_closeScheduled)
			return;
		m_closeScheduled = true;
		// The close waits for the next turn of the event loop (the data is still being removed). It is
		// dropped when the panel is gone by then: the panel goes only with its algorithm, or when the
		// window closed it already, so the algorithm is never closed twice.
		MainWindowBase* window = mainWindow();
		if (!window)
			return;
		QPointer<XRay2D3DRegistrationAlgorithmController> self(this);
		Algorithm* algorithm = m_alg;
		QTimer::singleShot(0, window, [self, window, algorithm] {
			if (self)
				window->closeAlgorithm(algorithm);
		});
	}

	void XRay2D3DRegistrationAlgorithmController::onResolutionLevelChanged(int level)
	{
		if (!m_alg || !m_alg->complete())
			return;
		const int levels = m_alg->p_numResolutionLevels.value();
		if (levels < 0 || level < 0 || level >= levels)
			return;
		if (level > 0 && !prepareResolutionLevels())
		{
			// No levels (the preparation was cancelled or failed, or waits for another run): the panel keeps
			// showing level 0, and the chosen level says so.
			m_alg->p_currentResolutionLevel = 0;
			return;
		}
		Gl2D3DRegistration& nested = m_alg->nestedRegAlg(level);
		if (m_regController)
		{
			m_regController->setRegDRR(nested);
			m_regController->setRegOptimize(nested);
			m_regController->selectionChanged();
		}
		if (!m_optDialog)
		{
			m_optDialog = std::make_unique<OptimizationDialog>(mainWindow());
			m_optDialog->setObjectName("xrayRegistrationOptimizationDialog");
			m_optDialog->setAlwaysUpdateGUI(true);
			connect(m_optDialog.get(), &OptimizationDialog::run, this, &XRay2D3DRegistrationAlgorithmController::onOptDialogRun);
			OptimizationDialog* dialog = m_optDialog.get();
			connect(dialog, &OptimizationDialog::selectResult, dialog, [dialog](int i) { dialog->evaluateStudyResult(i); });
		}
		// The list of parameters starts anew (the first row clears the table): a second level change gives
		// the same list, not a doubled one.
		Gl2D3DRegistration& level0 = m_alg->nestedRegAlg(0);
		if (int(level0.p_parameterMode.value()) >= int(Gl2D3DRegistration::ParameterMode::Global))
			for (int i = 0; i < 17; ++i)
				m_optDialog->addParameter(QString::fromLatin1(ConeBeamGeometry::parName(i)), i == 0, true);
		else
			m_optDialog->addRigidParameters(true);
		if (level0.optimizer())
			m_optDialog->setOptimizer(level0.optimizer());
		else
		{
			std::shared_ptr<Optimizer> optimizer = level0.createDefaultOptimizer();
			level0.setOptimizer(optimizer);
			m_optDialog->setOptimizer(optimizer);
		}
	}

	void XRay2D3DRegistrationAlgorithmController::onOptDialogRun()
	{
		const int level = m_alg->p_currentResolutionLevel.value();
		if (level < 0 || level >= m_alg->p_numResolutionLevels.value())
		{
			LOG_ERROR(kCategory, "Invalid resolution configuration");
			return;
		}
		if (level > 0 && !prepareResolutionLevels())
			return;
		if (m_optDialog)
			m_optDialog->createOptimizer(false);
		Gl2D3DRegistration& reg = m_alg->nestedRegAlg(level);
		// The run works on the masked DRRs; the mode the level had before comes back afterwards.
		const Gl2D3DRegistration::DRRMode before = reg.p_drrMode.value();
		reg.p_drrMode = Gl2D3DRegistration::DRRMode::Masked;
		if (m_regController)
		{
			m_regController->setRegOptimize(reg);
			m_regController->computeSilent();
		}
		m_alg->saveOptimizationResult();
		reg.p_drrMode = before;
		if (reg.p_multipleDRRs.value())
			for (int j = 0; j < reg.numDRRs(); ++j)
				reg.computeDrr(j);
		else
			reg.computeDrr(-1);
		m_alg->signalGeometryChanged.emitSignal();
	}
}
