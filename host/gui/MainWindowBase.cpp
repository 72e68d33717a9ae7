#include "host/gui/MainWindowBase.h"

#include "host/core/Log.h"
#include "host/file/OstrelanFile.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlView.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/Controller.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/FieldWheelPolicy.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/GuiThread.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/IoController.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/PlotView.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataFingerprint.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/IoAlgorithm.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QEventLoop>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace Ostrelan
{
	struct MainWindowBase::OpenAlgorithm
	{
		std::unique_ptr<Algorithm> algorithm;
		/// Owned through the controller area; null once the panel was removed.
		AlgorithmController* panel = nullptr;
		/// The data it was made on (the selection when it was opened).
		std::vector<Data*> inputs;
	};

	namespace
	{
		/// Calls a function once the watched widget's layout asked to be redone (or the event of the given
		/// type came), on the next turn of the event loop (several requests in one turn call it once).
		class AfterLayoutRequest : public QObject
		{
		public:
			AfterLayoutRequest(QWidget* watched, std::function<void()> fn, QEvent::Type type = QEvent::LayoutRequest)
				: QObject(watched)
				, m_fn(std::move(fn))
				, m_type(type)
			{
				watched->installEventFilter(this);
			}

		protected:
			bool eventFilter(QObject*, QEvent* event) override
			{
				if (event->type() == m_type && !m_pending)
				{
					m_pending = true;
					QTimer::singleShot(0, this, [this]() {
						m_pending = false;
						m_fn();
					});
				}
				return false;
			}

		private:
			std::function<void()> m_fn;
			QEvent::Type m_type;
			bool m_pending = false;
		};

		MainWindowBase::DataNeedsSource& dataNeedsSource()
		{
			static MainWindowBase::DataNeedsSource source;
			return source;
		}

		/// The entry a user clicks: the last part of a ";"-separated menu path ("CT;Ring Artifact Reduction"
		/// gives "Ring Artifact Reduction"; a path without ";" is its own entry).
		std::string lastMenuEntry(const std::string& menuPath) { return menuPath.substr(menuPath.find_last_of(';') + 1); }

		/// The catalogue entry's menu name, else the id.
		QString menuNameOfId(const std::string& id)
		{
			for (AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
				if (const AlgorithmFactory::Descriptor* d = factory->algorithmDescriptor(id))
					if (const std::string name = lastMenuEntry(d->name); !name.empty())
						return QString::fromStdString(name);
			return QString::fromStdString(id);
		}

		QString describeData(const Data* d)
		{
			static const char* const kKinds[] = {"data", "2-D image", "volume", "set of 2-D frames", "set of volumes", "mesh",
												 "point set"};
			QString modality;
			switch (d->modality())
			{
			case Data::XRay:
				modality = "X-ray ";
				break;
			case Data::CT:
				modality = "CT ";
				break;
			case Data::LabelMap:
				modality = "label ";
				break;
			default:
				break;
			}
			const int kind = std::clamp(int(d->kind()), 0, 6);
			return modality + kKinds[kind];
		}
	}

	/// The warnings and errors logged while a run goes, from whatever thread logs them: a failed run
	/// quotes the last one as its reason.
	struct MainWindowBase::RunLog
	{
		std::mutex mutex;
		bool recording = false;
		std::string lastError;
		std::string lastWarning;

		void start()
		{
			std::lock_guard<std::mutex> lock(mutex);
			recording = true;
			lastError.clear();
			lastWarning.clear();
		}
		/// Stops recording and gives the reason to quote: the last error, else the last warning.
		std::string stop()
		{
			std::lock_guard<std::mutex> lock(mutex);
			recording = false;
			return lastError.empty() ? lastWarning : lastError;
		}
		void take(const Log::Record& record)
		{
			if (record.level < Log::WARNING || record.category == "GUI.MainWindow")
				return;
			std::lock_guard<std::mutex> lock(mutex);
			if (!recording)
				return;
			(record.level >= Log::ERROR ? lastError : lastWarning) = record.text;
		}
	};

	/// Carries log records to the log view. The host log may call its sinks from any thread, so a record
	/// is posted to the view's thread; once the window is gone the target is null and records are dropped.
	struct MainWindowBase::LogBridge
	{
		std::mutex mutex;
		QPlainTextEdit* target = nullptr;

		void post(const Log::Record& record)
		{
			static const char* const kLevels[] = {"trace", "debug", "info", "warning", "error"};
			// As the console writes it: a message without a category has no name before it.
			const QString source = record.category.empty() ? QString() : QString::fromStdString(record.category) + ": ";
			const QString line = QString("[%1] %2%3")
									 .arg(kLevels[std::clamp(record.level, 0, 4)])
									 .arg(source)
									 .arg(QString::fromStdString(record.text));
			std::lock_guard<std::mutex> lock(mutex);
			if (!target)
				return;
			QPointer<QPlainTextEdit> view(target);
			QMetaObject::invokeMethod(
				target, [view, line]() {
					if (view)
						view->appendPlainText(line);
				},
				Qt::QueuedConnection);
		}
	};

	MainWindowBase::MainWindowBase(QWidget* parent)
		: QMainWindow(parent)
	{
		setWindowTitle("Ostrelan");
		fitToScreen();
		// Queued connections and signal spies carry the algorithm pointer.
		qRegisterMetaType<Ostrelan::Algorithm*>("Ostrelan::Algorithm*");
		createDataModel();
		createDisplay();
		createDataDocks();
		createControllerDock();
		createLogDock();
		connectLog();
		createStatusBar();
	}

	void MainWindowBase::fitToScreen()
	{
		// 1100 x 700, or less on a smaller screen, so that every dock shows.
		QSize size(1100, 700);
		if (const QScreen* screen = QGuiApplication::primaryScreen())
			size = size.boundedTo(screen->availableGeometry().size());
		resize(size);
	}

	void MainWindowBase::createDataModel()
	{
		m_dataModel = new DataModel(this);
		m_annotations = std::make_unique<AnnotationModel>();
		m_selection = new QItemSelectionModel(m_dataModel, this);
		connect(m_dataModel, &DataModel::dataAboutToBeRemoved, this, &MainWindowBase::onDataAboutToBeRemoved);
		// A file keeps its objects' names: a renamed row is not in its file as it is now.
		connect(m_dataModel, &DataModel::dataRenamed, this, [this](Data* data) { m_savedFingerprints.erase(data); });
		connect(m_selection, &QItemSelectionModel::selectionChanged, this, [this]() {
			updateAlgorithmActions();
			emit selectedDataChanged();
		});
	}

	void MainWindowBase::createDisplay()
	{
		// The display shows what is selected.
		m_display = new DisplayWidgetMulti(this);
		// Annotations leave the views they were put in before the model destroys them.
		m_annotations->signalAboutToBeRemoved.connect(m_annotations.get(), [this](GlObject* object) {
			if (!m_display)
				return;
			if (ViewGroup* group = m_display->viewGroup(0))
				group->removeObject(object);
			if (ImageView2D* view = m_display->view2D(0))
				view->glView()->removeObject(object);
			m_display->requestUpdate();
		});
		setCentralWidget(m_display);
		connect(this, &MainWindowBase::selectedDataChanged, this, [this]() {
			if (!m_display)
				return;
			m_display->setVisibleData(selectedData());
			if (m_displayOptions)
				m_displayOptions->showOptionsOf(dataOnScreen());
		});
		// A panel that switches the layout (the slice views for a reconstruction) changes what is on screen:
		// the Display dock follows on the next turn of the event loop, once the views are settled.
		connect(m_display, &DisplayWidgetMulti::arranged, this, [this]() {
			if (m_displayDockRefreshQueued)
				return;
			m_displayDockRefreshQueued = true;
			QTimer::singleShot(0, this, [this]() {
				m_displayDockRefreshQueued = false;
				if (!m_displayOptions || !m_display)
					return;
				if (Data* shown = dataOnScreen(); shown != m_displayOptions->data())
					m_displayOptions->showOptionsOf(shown);
			});
		});
	}

	Data* MainWindowBase::dataOnScreen() const
	{
		const std::vector<Data*> selected = selectedData();
		Data* first = selected.empty() ? nullptr : selected.front();
		if (!m_display)
			return first;
		std::vector<GUI::View*> shown;
		for (GUI::View* view : m_display->allViews())
			if (view->isVisibleTo(m_display))
				shown.push_back(view);
		const auto onScreen = [&](const Data* data) {
			return std::any_of(shown.begin(), shown.end(), [data](const GUI::View* view) { return view->showsData(data); });
		};
		// The selection as far as it is on screen (a set of frames selected with a volume is in no view while
		// the slice views fill the display), else what a panel put on screen. Of several in one view, the
		// one it draws on top, which a drag in the view windows too (View::dataOnTop); a view that draws
		// its data side by side (the 3-D view) has none on top.
		const auto isSelected = [&](const Data* data) { return std::find(selected.begin(), selected.end(), data) != selected.end(); };
		for (GUI::View* view : shown)
			if (Data* top = view->dataOnTop(isSelected))
				return top;
		for (Data* data : selected)
			if (onScreen(data))
				return data;
		const auto isListed = [this](const Data* data) { return m_dataModel->contains(data); };
		for (GUI::View* view : shown)
			if (Data* top = view->dataOnTop(isListed))
				return top;
		for (GUI::View* view : shown)
			for (Data* data : view->visibleData())
				if (m_dataModel->contains(data))
					return data;
		return first;
	}

	void MainWindowBase::createDataDocks()
	{
		m_dataView = new QTreeView(this);
		m_dataView->setObjectName("dataView");
		m_dataView->setModel(m_dataModel);
		m_dataView->setSelectionModel(m_selection);
		m_dataView->setSelectionMode(QAbstractItemView::ExtendedSelection);
		m_dataView->setRootIsDecorated(false);
		m_dataView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
		// Names of one step's results differ at their ends ("... - Reconstruction", "... - Reconstruction
		// 2"): a narrow list keeps both ends of a name, and the group column takes no more room than its
		// header asks, so the names keep the list's width.
		m_dataView->setTextElideMode(Qt::ElideMiddle);
		m_dataView->header()->setStretchLastSection(false);
		m_dataView->header()->setSectionResizeMode(1, QHeaderView::Interactive);
		m_dataView->header()->resizeSection(1, m_dataView->header()->sectionSizeHint(1));
		fitGroupColumn();
		auto* dataDock = new QDockWidget(tr("Data"), this);
		dataDock->setObjectName("dataDock");
		dataDock->setWidget(m_dataView);
		addDockWidget(Qt::LeftDockWidgetArea, dataDock);

		m_displayOptions = new DisplayOptionsDock(m_display, this);
		auto* displayDock = new QDockWidget(tr("Display"), this);
		displayDock->setObjectName("displayDock");
		displayDock->setWidget(m_displayOptions);
		addDockWidget(Qt::LeftDockWidgetArea, displayDock);
	}

	void MainWindowBase::fitGroupColumn()
	{
		// The group column as wide as its longest group (the file a row came from, the step that made it),
		// up to what the names leave, or two fifths of the list when they need more: the names stay the wider
		// column. Followed as rows come and go and as the list
		// is resized, until the user sets the column's width by hand.
		QHeaderView* header = m_dataView->header();
		auto fitting = std::make_shared<bool>(false);
		auto userSized = std::make_shared<bool>(false);
		const auto fit = [this, header, fitting, userSized]() {
			if (*userSized)
				return;
			const int least = header->sectionSizeHint(1);
			// (Public in the base class; the tree view's own measure of its rows answers.)
			auto* list = static_cast<QAbstractItemView*>(m_dataView);
			const int wanted = std::max(least, list->sizeHintForColumn(1));
			const int width = m_dataView->viewport()->width();
			const int most = std::max({least, width * 2 / 5, width - list->sizeHintForColumn(0)});
			*fitting = true;
			header->resizeSection(1, std::min(wanted, most));
			*fitting = false;
		};
		connect(header, &QHeaderView::sectionResized, this, [fitting, userSized](int section, int, int) {
			if (section == 1 && !*fitting)
				*userSized = true;
		});
		// Measured once the list has laid out its new rows.
		const auto fitLater = [this, fit]() { QTimer::singleShot(0, m_dataView, fit); };
		connect(m_dataModel, &QAbstractItemModel::rowsInserted, this, fitLater);
		connect(m_dataModel, &QAbstractItemModel::rowsRemoved, this, fitLater);
		connect(m_dataModel, &QAbstractItemModel::dataChanged, this, fitLater);
		connect(m_dataModel, &QAbstractItemModel::modelReset, this, fitLater);
		new AfterLayoutRequest(m_dataView->viewport(), fit, QEvent::Resize);
	}

	void MainWindowBase::createControllerDock()
	{
		auto* area = new QWidget;
		m_controllerLayout = new QVBoxLayout(area);
		m_controllerLayout->setContentsMargins(2, 2, 2, 2);
		m_controllerLayout->addStretch(1);
		auto* scroll = new QScrollArea(this);
		scroll->setObjectName("controllerArea");
		scroll->setWidgetResizable(true);
		scroll->setWidget(area);
		// The wheel scrolls the panels past their fields; a field takes it once clicked into.
		scrollPastUnfocusedFields(scroll);
		auto* controllerDock = new QDockWidget(tr("Controllers"), this);
		controllerDock->setObjectName("controllerDock");
		controllerDock->setWidget(scroll);
		controllerDock->setMinimumWidth(280);
		addDockWidget(Qt::RightDockWidgetArea, controllerDock);
		// A panel may grow after it was added (its parameter widgets are rebuilt on a later turn of the
		// event loop, a sub-panel shows): the dock follows whenever the panels' layout changes.
		new AfterLayoutRequest(area, [this]() { fitControllerDock(); });
		// The scroll area sizes the panels' area after their layout: the newest panel is scrolled to then.
		new AfterLayoutRequest(area, [this]() { scrollToNewestPanel(); }, QEvent::Resize);
		// A long panel scrolled past its title keeps its title bar (and its close button) in sight.
		connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this]() {
			for (const auto& [controller, decorator] : m_controllers)
				decorator->placeTitleBar();
		});
	}

	void MainWindowBase::createLogDock()
	{
		m_logView = new QPlainTextEdit(this);
		m_logView->setObjectName("logView");
		m_logView->setReadOnly(true);
		m_logView->setMaximumBlockCount(5000);
		auto* logDock = new QDockWidget(tr("Log"), this);
		logDock->setObjectName("logDock");
		logDock->setWidget(m_logView);
		addDockWidget(Qt::BottomDockWidgetArea, logDock);
		resizeDocks({logDock}, {120}, Qt::Vertical);
	}

	void MainWindowBase::connectLog()
	{
		m_logBridge = std::make_shared<LogBridge>();
		m_logBridge->target = m_logView;
		std::weak_ptr<LogBridge> bridge = m_logBridge;
		m_runLog = std::make_shared<RunLog>();
		std::weak_ptr<RunLog> runLog = m_runLog;
		m_logSink = Log::addSink([bridge, runLog](const Log::Record& record) {
			// Warnings and errors, and the window's own information (a run the user cancelled).
			if (record.level < Log::WARNING && !(record.level == Log::INFO && record.category == "GUI.MainWindow"))
				return;
			if (auto r = runLog.lock())
				r->take(record);
			if (auto b = bridge.lock())
				b->post(record);
		});
	}

	void MainWindowBase::createStatusBar()
	{
		m_progress = new GuiProgress(this);
		statusBar()->addPermanentWidget(m_progress);
		// A message longer than the bar is cut at its edge: the bar's tip holds the whole of it.
		connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& message) { statusBar()->setToolTip(message); });

		statusBar()->showMessage(tr("Ready"));
	}

	MainWindowBase::~MainWindowBase()
	{
		Log::removeSink(m_logSink);
		{
			std::lock_guard<std::mutex> lock(m_logBridge->mutex);
			m_logBridge->target = nullptr;
		}
		// Panels before their algorithms, algorithms before the data they were made on, all while this
		// object is whole (the data model's warnings reach its slot).
		while (!m_algorithms.empty())
			closeAlgorithm(m_algorithms.back()->algorithm.get());
		while (!m_controllers.empty())
			removeController(m_controllers.back().first);
		m_annotations.reset();
		m_dataView->setModel(nullptr);
		delete m_selection;
		m_selection = nullptr;
		delete m_dataModel;
		m_dataModel = nullptr;
	}

	void MainWindowBase::selectData(const std::vector<Data*>& data)
	{
		QItemSelection selection;
		for (Data* d : data)
		{
			const QModelIndex index = m_dataModel->indexOf(d);
			if (index.isValid())
				selection.select(index, m_dataModel->index(index.row(), m_dataModel->columnCount() - 1));
		}
		m_selection->select(selection, QItemSelectionModel::ClearAndSelect);
	}

	std::vector<Data*> MainWindowBase::selectedData() const
	{
		std::vector<Data*> result;
		if (!m_selection)
			return result;
		for (int row = 0; row < m_dataModel->size(); ++row)
			if (m_selection->isRowSelected(row, QModelIndex()) || m_selection->isSelected(m_dataModel->index(row, 0)))
				result.push_back(m_dataModel->dataAt(row));
		return result;
	}

	void MainWindowBase::showStatus(const QString& text, int timeoutMs) { statusBar()->showMessage(text, timeoutMs); }

	void MainWindowBase::fail(const QString& message)
	{
		m_lastError = message;
		showStatus(message);
		LOG_ERROR("GUI.MainWindow", message.toStdString());
	}

	DefaultControllerDecorator* MainWindowBase::addController(std::unique_ptr<Controller> controller)
	{
		if (!controller)
			return nullptr;
		QWidget* panel = controller->widget();
		if (!panel)
		{
			LOG_ERROR("GUI.MainWindow", "The controller \"" << controller->title() << "\" has no widget to show");
			return nullptr;
		}
		auto* decorator = new DefaultControllerDecorator(QString::fromStdString(controller->title()), panel);
		controller->setDecorator(decorator);
		// The decorator owns the panel as its Qt child from here on.
		Controller* raw = controller.release();
		m_controllerLayout->insertWidget(m_controllerLayout->count() - 1, decorator);
		if (auto* scroll = findChild<QScrollArea*>("controllerArea"))
			decorator->pinTitleWithin(scroll->viewport());
		m_controllers.emplace_back(raw, decorator);
		// Queued, so that the button's click has returned before its decorator is deleted (and dropped
		// with the decorator if that goes first).
		connect(decorator, &DefaultControllerDecorator::closeRequested, decorator, [this, raw]() { closePanel(raw); },
				Qt::QueuedConnection);
		m_scrollToPanel = decorator;
		fitControllerDock();
		// Once more when the window has laid the new panel out (a window not shown yet has no widths).
		QTimer::singleShot(0, this, [this]() { fitControllerDock(); });
		return decorator;
	}

	AlgorithmController* MainWindowBase::findController(const std::string& algorithmId) const
	{
		for (const auto& open : m_algorithms)
			if (open->panel && open->algorithm->factoryInfo().id == algorithmId)
				return open->panel;
		return nullptr;
	}

	std::vector<Controller*> MainWindowBase::controllers() const
	{
		std::vector<Controller*> result;
		for (const auto& [controller, decorator] : m_controllers)
			result.push_back(controller);
		return result;
	}

	bool MainWindowBase::removeController(Controller* controller)
	{
		auto it = std::find_if(m_controllers.begin(), m_controllers.end(),
							   [&](const auto& entry) { return entry.first == controller; });
		if (it == m_controllers.end())
			return false;
		DefaultControllerDecorator* decorator = it->second;
		m_controllers.erase(it);
		// An algorithm's own panel closing ends the use of that panel; a sub-panel leaves the panel that
		// made it in use.
		bool algorithmPanel = false;
		for (auto& open : m_algorithms)
			if (open->panel == controller)
			{
				open->panel = nullptr;
				algorithmPanel = true;
			}
		m_controllerLayout->removeWidget(decorator);
		// The panel is the decorator's child; deleting the panel first keeps its destructor free to
		// reach the (still whole) decorator through getDecorator().
		delete controller;
		delete decorator;
		fitControllerDock();
		// The panel may have shown other data or views in the display than the selection calls for (and
		// the selection may have changed under it): the views follow the selection again once it is gone.
		QTimer::singleShot(0, this, [this, algorithmPanel]() { showSelectionAgain(!algorithmPanel); });
		return true;
	}

	void MainWindowBase::showSelectionAgain(bool keepOpenInputs)
	{
		if (!m_display)
			return;
		const std::vector<Data*> selected = selectedData();
		std::vector<Data*> inUse = selected;
		if (keepOpenInputs)
			for (const auto& open : m_algorithms)
				inUse.insert(inUse.end(), open->inputs.begin(), open->inputs.end());
		for (Data* data : m_dataModel->all())
			if (std::find(inUse.begin(), inUse.end(), data) == inUse.end())
				m_display->hideData(data);
		m_display->relayout(selected);
	}

	bool MainWindowBase::closePanel(Controller* controller)
	{
		const auto it = std::find_if(m_controllers.begin(), m_controllers.end(),
									 [&](const auto& entry) { return entry.first == controller; });
		if (it == m_controllers.end())
			return false;
		for (const auto& open : m_algorithms)
			if (open->panel == controller)
			{
				Algorithm* algorithm = open->algorithm.get();
				if (algorithm == m_running)
					showStatus(tr("Cancelling %1 to close its panel").arg(menuName(algorithm)));
				return closeAlgorithm(algorithm);
			}
		return removeController(controller);
	}

	AlgorithmController* MainWindowBase::openAlgorithm(const std::string& id)
	{
		const DataList input(selectedData());
		// Making an algorithm and its panel (with its views' GL set-up) is done on the GUI thread, which
		// holds the context: the busy cursor and a bar saying what is being opened show meanwhile.
		// (During a run, which only code can open something in, the run's bar stays as it is.)
		struct SetUp
		{
			MainWindowBase* window;
			bool shown;
			~SetUp()
			{
				if (!shown)
					return;
				window->m_progress->endRun();
				window->m_progress->cancelButton()->setVisible(true);
				QApplication::restoreOverrideCursor();
			}
		} setUp{this, m_running == nullptr};
		if (setUp.shown)
		{
			QApplication::setOverrideCursor(Qt::BusyCursor);
			m_progress->beginRun(tr("Opening %1").arg(menuNameOfId(id)));
			m_progress->cancelButton()->setVisible(false);
			// Painted before the work starts; clicks wait until it is done.
			QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
		}
		std::unique_ptr<Algorithm> algorithm = FactoryRegistry::get().instantiateAlgorithm(id, input);
		if (!algorithm)
		{
			fail(tr("Cannot open %1 on the selected data: %2").arg(menuNameOfId(id), refusalReason(id)));
			return nullptr;
		}
		std::unique_ptr<AlgorithmController> panel(FactoryRegistry::get().createAlgorithmController(algorithm.get()));
		// Without a panel of its own an algorithm gets the generic one (the file panel for a file algorithm),
		// with the algorithm's action buttons.
		if (!panel)
		{
			constexpr bool showButtons = true;
			if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
				panel = std::make_unique<IoController>(io, QString(), showButtons);
			else
				panel = std::make_unique<DefaultAlgorithmController>(algorithm.get(), QString(), showButtons);
		}
		if (panel->title().empty())
			panel->setTitle(lastMenuEntry(algorithm->factoryInfo().name));
		{
			// Two panels of one title cannot be told apart, nor their plots: the later one is numbered.
			const auto taken = [this](const std::string& title) {
				return std::any_of(m_controllers.begin(), m_controllers.end(),
								   [&](const auto& entry) { return entry.first->title() == title; });
			};
			const std::string title = panel->title();
			for (int number = 2; taken(panel->title()); ++number)
				panel->setTitle(title + " " + std::to_string(number));
		}
		panel->setMainWindow(this);
		const std::vector<QWidget*> plotsBefore = m_display ? m_display->plotWidgets() : std::vector<QWidget*>{};
		panel->init();
		if (m_display)
			for (QWidget* widget : m_display->plotWidgets())
				if (std::find(plotsBefore.begin(), plotsBefore.end(), widget) == plotsBefore.end())
					if (auto* plot = dynamic_cast<PlotView*>(widget); plot && plot->view()->title().empty())
						plot->view()->setTitle(panel->title());
		AlgorithmController* raw = panel.get();
		auto open = std::make_unique<OpenAlgorithm>();
		open->algorithm = std::move(algorithm);
		open->panel = raw;
		open->inputs = input.all();
		m_algorithms.push_back(std::move(open));
		if (!addController(std::move(panel)))
		{
			// Deleted by addController already: only the algorithm is left to close.
			m_algorithms.back()->panel = nullptr;
			closeAlgorithm(m_algorithms.back()->algorithm.get());
			return nullptr;
		}
		showStatus(tr("Opened %1").arg(QString::fromStdString(raw->title())), 3000);
		return raw;
	}

	void MainWindowBase::setDataNeedsSource(DataNeedsSource source) { dataNeedsSource() = std::move(source); }

	QString MainWindowBase::refusalReason(const std::string& id) const
	{
		const std::vector<Data*> selected = selectedData();
		QString have;
		if (selected.empty())
			have = tr("nothing is selected");
		else
		{
			QStringList items;
			for (const Data* d : selected)
				items << describeData(d);
			have = tr("selected: %1").arg(items.join(", "));
		}
		std::string needs;
		if (const DataNeedsSource& source = dataNeedsSource())
			needs = source(id, selected);
		if (needs.empty())
			return tr("the selection does not fit it (%1)").arg(have);
		return tr("it needs %1 (%2)").arg(QString::fromStdString(needs), have);
	}

	void MainWindowBase::fitControllerDock()
	{
		auto* dock = findChild<QDockWidget*>("controllerDock");
		auto* scroll = findChild<QScrollArea*>("controllerArea");
		if (!dock || !scroll || !scroll->widget())
			return;
		// A panel just added is not in the layout's size hints until the layout has been activated.
		if (QLayout* layout = scroll->widget()->layout())
			layout->activate();
		// The panels' widest minimum, their frames and the scroll bar: no value or button text is cut off.
		const int needed = scroll->widget()->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width() +
						   2 * scroll->frameWidth() + 4;
		// Never more than half the window, so the views keep their room.
		const int wanted = std::max(std::min(needed, std::max(width() / 2, 280)), 280);
		// The dock's minimum holds the width against the window's own layout (a resize alone is undone
		// when the window lays its docks out again). When the wide panel closes the dock narrows again to
		// what the panels left need, unless the user has set another width since it was widened.
		const int fitted = dock->property("fittedWidth").toInt();
		dock->setMinimumWidth(wanted);
		const bool widenedForPanels = fitted > 0 && std::abs(dock->width() - fitted) <= 4;
		bool fits = dock->width() <= wanted;
		if (dock->width() < wanted || (widenedForPanels && dock->width() > wanted))
		{
			resizeDocks({dock}, {wanted}, Qt::Horizontal);
			fits = true;
		}
		// The width the panels gave the dock, to tell it from a width the user sets later.
		if (fits)
			dock->setProperty("fittedWidth", wanted);
		scrollToNewestPanel();
	}

	void MainWindowBase::scrollToNewestPanel()
	{
		auto* scroll = findChild<QScrollArea*>("controllerArea");
		if (!m_scrollToPanel || !scroll || !scroll->widget() || !scroll->isVisible())
			return;
		// Only once the panel is shown (a widget added to a shown layout is shown on the next turn of the
		// event loop, and laid out only then) and the area sized to hold it: before that its position is
		// not known.
		QWidget* area = scroll->widget();
		if (!m_scrollToPanel->isVisible() || area->height() < area->minimumSizeHint().height() ||
			m_scrollToPanel->geometry().bottom() >= area->height())
			return;
		// The newest panel's title at the top of the view, as far as the area scrolls.
		scroll->verticalScrollBar()->setValue(m_scrollToPanel->y());
		m_scrollToPanel = nullptr;
	}

	bool MainWindowBase::closeAlgorithm(Algorithm* algorithm)
	{
		auto it = std::find_if(m_algorithms.begin(), m_algorithms.end(),
							   [&](const auto& open) { return open->algorithm.get() == algorithm; });
		if (it == m_algorithms.end())
			return false;
		if (algorithm == m_running)
		{
			// Nothing is destroyed under a running algorithm: the run is cancelled and the algorithm
			// closed once it has returned.
			m_progress->cancel();
			if (std::find(m_closeAfterRun.begin(), m_closeAfterRun.end(), algorithm) == m_closeAfterRun.end())
				m_closeAfterRun.push_back(algorithm);
			return true;
		}
		// The panel (and with it every connection it made to the algorithm) goes first.
		if ((*it)->panel)
			removeController((*it)->panel);
		std::unique_ptr<OpenAlgorithm> open = std::move(*it);
		m_algorithms.erase(it);
		open.reset();
		return true;
	}

	std::vector<Algorithm*> MainWindowBase::openAlgorithms() const
	{
		std::vector<Algorithm*> result;
		for (const auto& open : m_algorithms)
			result.push_back(open->algorithm.get());
		return result;
	}

	void MainWindowBase::notifyRunFinished(Algorithm* algorithm)
	{
		if (!algorithm)
			return;
		if (algorithm->status() == Algorithm::Success)
		{
			OwningDataList output = algorithm->takeOutput();
			const std::string group = lastMenuEntry(algorithm->factoryInfo().name);
			std::vector<std::unique_ptr<Data>> outputs;
			while (std::unique_ptr<Data> data = output.extractFirst())
				outputs.push_back(std::move(data));
			// Every row has a name the user can find and tell from the others, so that nobody saves or
			// processes the wrong one: an output is called after the step that made it ("Radon Transform",
			// "Radon Transform 2", ...) unless it carries a name of its own. An input's name, which a copy
			// of the input's set keeps, is not the output's own.
			std::vector<std::string> inputNames;
			for (const auto& open : m_algorithms)
				if (open->algorithm.get() == algorithm)
					for (const Data* input : open->inputs)
						if (m_dataModel->contains(input))
							inputNames.insert(inputNames.end(), {input->name(), m_dataModel->nameOf(input)});
			Data* first = outputs.empty() ? nullptr : outputs.front().get();
			for (std::unique_ptr<Data>& data : outputs)
			{
				std::string name = data->name();
				if (name.empty() || std::find(inputNames.begin(), inputNames.end(), name) != inputNames.end())
					name = group;
				name = m_dataModel->uniqueName(name);
				data->setName(name);
				// Shown windowed onto its own values: a copy of its input's set carries the input's level and
				// window, which may cover none of the new values (an HU volume shown through a window of
				// attenuations is a black-and-white mask).
				if (auto* set = dynamic_cast<SharedImageSet*>(data.get()))
					Utils::autoWindow(*set, LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set));
				m_dataModel->add(std::move(data), name, group);
			}
			// One rule for every run: its result is selected, so the views and the Display dock are about
			// it. The first output is the run's main result (a corrected volume before its by-products).
			if (first)
				selectData({first});
		}
		else
			showStatus(tr("%1 did not succeed (status %2)").arg(menuName(algorithm)).arg(algorithm->status()));
		onRunFinished(algorithm);
		emit runFinished(algorithm);
	}

	void MainWindowBase::onDataAboutToBeRemoved(Data* data)
	{
		m_savedFingerprints.erase(data);
		// No view keeps drawing data that are about to go, no options panel edits them.
		if (m_displayOptions && m_displayOptions->data() == data)
			m_displayOptions->showOptionsOf(nullptr);
		if (m_display)
			m_display->hideData(data);
		// An algorithm made on the data may keep pointers to it: it is closed (panel first) before the
		// data go. Collected first, because closing changes the list.
		std::vector<Algorithm*> doomed;
		for (const auto& open : m_algorithms)
			if (!open->algorithm->survivesDataDeletion(data))
				doomed.push_back(open->algorithm.get());
		for (Algorithm* algorithm : doomed)
			closeAlgorithm(algorithm);
	}

	bool MainWindowBase::openFile(const QString& path)
	{
		if (!QFileInfo(path).isFile())
		{
			fail(tr("Cannot open \"%1\": no such file").arg(path));
			return false;
		}
		DataList list;
		OstrelanFile reader(path.toStdString());
		if (!reader.load(list))
		{
			fail(tr("Cannot open \"%1\": %2").arg(path, QString::fromStdString(reader.errorMessage())));
			return false;
		}
		std::vector<std::unique_ptr<Data>> loaded = list.takeOwned();
		if (loaded.empty())
		{
			fail(tr("\"%1\" holds no data").arg(path));
			return false;
		}
		const QString file = QFileInfo(path).fileName();
		std::vector<Data*> added;
		for (size_t i = 0; i < loaded.size(); ++i)
		{
			std::string name = loaded[i]->name();
			if (name.empty())
				name = QFileInfo(path).completeBaseName().toStdString() + (loaded.size() > 1 ? " " + std::to_string(i + 1) : "");
			// A file opened twice, or an object named as a row already is, gets a row of its own name.
			name = m_dataModel->uniqueName(name);
			added.push_back(loaded[i].get());
			markSaved(loaded[i].get());
			m_dataModel->add(std::move(loaded[i]), name, file.toStdString());
		}
		selectData(added);
		showStatus(tr("Opened %1 (%2 item(s))").arg(file).arg(added.size()), 5000);
		return true;
	}

	bool MainWindowBase::saveFile(const QString& path, const std::vector<Data*>& data)
	{
		if (data.empty())
		{
			fail(tr("Nothing to save"));
			return false;
		}
		OstrelanFile writer(path.toStdString());
		if (!writer.save(std::vector<const Data*>(data.begin(), data.end())))
		{
			fail(tr("Cannot save \"%1\": %2").arg(path, QString::fromStdString(writer.errorMessage())));
			return false;
		}
		for (const Data* d : data)
			markSaved(d);
		showStatus(tr("Saved %1").arg(QFileInfo(path).fileName()), 5000);
		return true;
	}

	void MainWindowBase::openFileInteractively()
	{
		const QString path = QtHelpers::getOpenFilename(this, tr("Open"), "mainWindow/openFile", tr("Native data (*.ost);;All files (*)"));
		if (!path.isEmpty() && !openFile(path))
			QMessageBox::warning(this, tr("Open"), m_lastError);
	}

	void MainWindowBase::saveFileInteractively()
	{
		std::vector<Data*> data = selectedData();
		if (data.empty())
			data = m_dataModel->all();
		if (data.empty())
		{
			QMessageBox::information(this, tr("Save"), tr("There is no data to save."));
			return;
		}
		const QString path = QtHelpers::getSaveFilename(this, tr("Save"), "mainWindow/saveFile", tr("Native data (*.ost)"));
		if (!path.isEmpty() && !saveFile(path, data))
			QMessageBox::warning(this, tr("Save"), m_lastError);
	}

	void MainWindowBase::createFileMenu()
	{
		if (m_fileMenu)
			return;
		m_fileMenu = menuBar()->addMenu(tr("&File"));
		m_fileMenu->setObjectName("File");
		QAction* open = m_fileMenu->addAction(tr("&Open..."), this, &MainWindowBase::openFileInteractively);
		open->setShortcut(QKeySequence::Open);
		QAction* save = m_fileMenu->addAction(tr("&Save..."), this, &MainWindowBase::saveFileInteractively);
		save->setShortcut(QKeySequence::Save);
		m_importMenu = m_fileMenu->addMenu(tr("&Import"));
		m_importMenu->setObjectName("Import");
		m_fileMenu->addSeparator();
		QAction* quit = m_fileMenu->addAction(tr("&Quit"), this, &MainWindowBase::quitInteractively);
		quit->setShortcut(QKeySequence::Quit);
		QMenu* annotations = menuBar()->addMenu(tr("&Annotations"));
		annotations->setObjectName("Annotations");
		annotations->addAction(tr("Add &point"), this, [this]() { addPointAnnotation(); });
	}

	namespace
	{
		/// Follows the user's changes of an annotation: every view shows its point as it is now, and the
		/// annotation leaves the model when the user deletes its point.
		class AnnotationFollower : public ManipulatorListener
		{
		public:
			AnnotationFollower(MainWindowBase* context, AnnotationModel* model, GlObject* annotation)
				: m_context(context)
				, m_model(model)
				, m_annotation(annotation)
			{
			}
			void onManipulatorEvent(Manipulator* manipulator, void* data) override
			{
				const auto* event = static_cast<const ManipulatorEvent*>(data);
				if (!event || event->code != Manipulator::Changed)
					return;
				// The view the user clicked in repaints itself; the others that show the annotation would
				// keep the point where it was (the marker at the centre before it is placed).
				if (DisplayWidgetMulti* display = m_context->display())
					display->requestUpdate();
				if (manipulator->interactionMode() == Manipulator::Off)
				{
					// Later: the manipulator that calls is part of the annotation. The window is the context,
					// so nothing runs once it is gone; an annotation removed meanwhile is not found.
					AnnotationModel* model = m_model;
					GlObject* annotation = m_annotation;
					QTimer::singleShot(0, m_context, [model, annotation]() { model->remove(annotation); });
				}
			}

		private:
			MainWindowBase* m_context;
			AnnotationModel* m_model;
			GlObject* m_annotation;
		};

		/// An interactive point that carries the listener that follows it.
		class PointAnnotation : public Interactive<GlPoint, Manipulator>
		{
		public:
			PointAnnotation(MainWindowBase* context, AnnotationModel* model)
				: Interactive<GlPoint, Manipulator>(new GlPoint(), nullptr, true)
				, m_follower(context, model, this)
			{
				setManipulator(AnnotationModel::createDefaultManipulator(object()));
				manipulator()->addListener(&m_follower);
				manipulator()->setInteractionMode(Manipulator::Place, false);
			}

		private:
			AnnotationFollower m_follower;
		};
	}

	GlObject* MainWindowBase::addPointAnnotation()
	{
		const std::vector<Data*> selected = selectedData();
		if (selected.empty() || !m_annotations || !m_display)
		{
			showStatus(tr("Select the data to annotate first"), 5000);
			return nullptr;
		}
		GlObject* annotation = m_annotations->add(selected.front(), std::make_unique<PointAnnotation>(this, m_annotations.get()));
		if (ViewGroup* group = m_display->viewGroup(0))
			group->addObject(annotation);
		if (ImageView2D* view = m_display->view2D(0))
		{
			view->glView()->addObject(annotation);
			view->requestUpdate();
		}
		showStatus(tr("Click in a view to place the point"), 5000);
		return annotation;
	}

	namespace
	{
		/// The sub-menu of `parent` titled `title`, made when missing (menus keep the order they appear in).
		QMenu* subMenu(QWidget* parent, const QString& title)
		{
			for (QAction* action : parent->actions())
				if (QMenu* menu = action->menu(); menu && menu->objectName() == title)
					return menu;
			QMenu* menu = nullptr;
			if (auto* bar = qobject_cast<QMenuBar*>(parent))
				menu = bar->addMenu(title);
			else
				menu = static_cast<QMenu*>(parent)->addMenu(title);
			menu->setObjectName(title);
			return menu;
		}
	}

	void MainWindowBase::createAlgorithmMenus()
	{
		createFileMenu();
		for (QAction* action : m_algorithmActions)
			delete action;
		m_algorithmActions.clear();
		for (AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		{
			if (!factory->isListed())
				continue;
			for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
			{
				QStringList path = QString::fromStdString(d.name).split(';');
				QWidget* parent = menuBar();
				if (d.io)
				{
					parent = m_importMenu;
					// The leading "IO" of a file algorithm's path says no more than File › Import does.
					if (path.size() > 1 && path.front() == "IO")
						path.pop_front();
				}
				for (int i = 0; i + 1 < path.size(); ++i)
					parent = subMenu(parent, path[i]);
				auto* menu = qobject_cast<QMenu*>(parent);
				if (!menu)
					continue; // an entry without a menu path has no place on the bar itself
				menu->setToolTipsVisible(true);
				QAction* action = menu->addAction(path.back());
				action->setData(QString::fromStdString(d.id));
				const std::string id = d.id;
				connect(action, &QAction::triggered, this, [this, id]() { openAlgorithm(id); });
				m_algorithmActions.push_back(action);
			}
		}
		updateAlgorithmActions();
	}

	void MainWindowBase::updateAlgorithmActions()
	{
		// During a run every control stays disabled; the run's end brings the entries up to date.
		if (m_algorithmActions.empty() || m_running)
			return;
		const DataList selected(selectedData());
		const std::vector<AlgorithmFactory*> factories = FactoryRegistry::get().algorithmFactories();
		for (QAction* action : m_algorithmActions)
		{
			const std::string id = action->data().toString().toStdString();
			bool enabled = false;
			for (AlgorithmFactory* factory : factories)
				if (const AlgorithmFactory::Descriptor* d = factory->algorithmDescriptor(id))
				{
					enabled = d->test && d->test(selected);
					break;
				}
			action->setEnabled(enabled);
			// A greyed entry says what it is waiting for (menus show tips, the status bar the status tip).
			const QString tip = enabled ? QString() : tr("Needs other data: %1").arg(refusalReason(id));
			action->setToolTip(tip.isEmpty() ? action->text() : tip);
			action->setStatusTip(tip);
		}
	}

	QString MainWindowBase::menuName(const Algorithm* algorithm)
	{
		// The last part of the menu path is what the user clicked; the id is for code and the command line.
		const Algorithm::FactoryInfo& info = algorithm->factoryInfo();
		std::string name = lastMenuEntry(info.name);
		if (name.empty())
			name = info.id.empty() ? std::string("the algorithm") : info.id;
		return QString::fromStdString(name);
	}

	struct MainWindowBase::RunControls
	{
		std::vector<QPointer<QWidget>> widgets;
		std::vector<QPointer<QAction>> actions;
	};

	struct MainWindowBase::RunOutcome
	{
		/// The algorithm's final status after the cancel and an exception were taken into account.
		int status = Algorithm::Error;
		/// What the work threw, empty when it returned.
		std::string exception;
		/// The last error (else warning) logged during the run.
		std::string logged;
	};

	namespace
	{
		/// Whether every component the kept list holds is still in the list, unchanged. Components added
		/// since (display settings a view makes on first use) are not the data's description.
		bool keepsComponents(const DataComponentList& now, const DataComponentList& kept)
		{
			for (const DataComponentBase* was : kept.all())
			{
				const std::vector<DataComponentBase*> all = now.all();
				if (std::none_of(all.begin(), all.end(), [&](const DataComponentBase* c) { return c->equals(*was); }))
					return false;
			}
			return true;
		}

		/// Whether the set-wide and per-frame components of the set are those of its kept copy.
		bool keepsComponents(const SharedImageSet& now, const SharedImageSet& kept)
		{
			if (now.size() != kept.size() || !keepsComponents(now.components(), kept.components()))
				return false;
			for (int i = 0; i < kept.elementwiseComponents().size(); ++i)
				if (!keepsComponents(now.elementwiseComponents().element(i), kept.elementwiseComponents().element(i)))
					return false;
			return true;
		}
	}

	struct MainWindowBase::KeptInput
	{
		SharedImageSet* data = nullptr;
		size_t before = 0;
		std::unique_ptr<SharedImageSet> copy;
		/// The run rewrites metadata on purpose: a change of the components counts too.
		bool byComponents = false;

		bool changed() const { return valueFingerprint(data) != before || (byComponents && !keepsComponents(*data, *copy)); }
	};

	std::vector<MainWindowBase::KeptInput> MainWindowBase::keepInputs(Algorithm* algorithm, bool byComponents) const
	{
		// The algorithm may work on its inputs in place: each image set it was made on is copied before
		// the run, so that a run that does not succeed can put it back and one that does keeps the data
		// before it as a row of its own.
		std::vector<KeptInput> kept;
		for (const auto& open : m_algorithms)
			if (open->algorithm.get() == algorithm)
				for (Data* data : open->inputs)
					if (auto* set = dynamic_cast<SharedImageSet*>(data); set && m_dataModel->contains(set))
						kept.push_back(KeptInput{set, valueFingerprint(set), set->clone(), byComponents});
		return kept;
	}

	void MainWindowBase::restoreChangedInputs(std::vector<KeptInput>& kept)
	{
		for (KeptInput& k : kept)
		{
			if (valueFingerprint(k.data) == k.before)
				continue;
			// The kept copy's frames take the place of the changed ones; the set itself (its row, its
			// selection and the views showing it) stays.
			if (k.data->size() == k.copy->size())
				for (int i = 0; i < k.copy->size(); ++i)
					k.data->replace(i, k.copy->getShared(i));
			else
			{
				k.data->clear();
				for (int i = 0; i < k.copy->size(); ++i)
				{
					k.data->add(k.copy->getShared(i));
					k.data->setTimestamp(k.copy->timestamp(i), i);
				}
			}
		}
		kept.clear();
	}

	QStringList MainWindowBase::keepChangedInputs(Algorithm* algorithm, std::vector<KeptInput>& kept)
	{
		// The changed data stay in their rows (views, panels and annotations refer to them); the data as
		// they were join the list beside them.
		QStringList messages;
		for (KeptInput& k : kept)
		{
			if (!m_dataModel->contains(k.data) || !k.changed())
				continue;
			const std::string name = m_dataModel->nameOf(k.data);
			const std::string keptName = m_dataModel->uniqueName(name + " (before " + menuName(algorithm).toStdString() + ")");
			k.copy->setName(keptName);
			// The data before the run are still in the file the input was opened from or saved to; the
			// changed data are not, also where only their metadata changed.
			if (const auto saved = m_savedFingerprints.find(k.data); saved != m_savedFingerprints.end() && saved->second == k.before)
				markSaved(k.copy.get());
			m_savedFingerprints.erase(k.data);
			m_dataModel->add(std::move(k.copy), keptName, m_dataModel->groupOf(k.data));
			messages << tr("%1 changed %2 in place; the data before it is kept as \"%3\"")
							.arg(menuName(algorithm), QString::fromStdString(name), QString::fromStdString(keptName));
		}
		kept.clear();
		return messages;
	}

	MainWindowBase::RunControls MainWindowBase::disableForRun()
	{
		// Everything but the progress (with its Cancel button) is disabled for the run.
		RunControls disabled;
		const auto disable = [&](QWidget* w) {
			if (w && w->isEnabled())
			{
				w->setEnabled(false);
				disabled.widgets.emplace_back(w);
			}
		};
		disable(menuBar());
		disable(centralWidget());
		for (QDockWidget* dock : findChildren<QDockWidget*>())
			disable(dock);
		for (QAction* action : findChildren<QAction*>())
			if (action->isEnabled())
			{
				action->setEnabled(false);
				disabled.actions.emplace_back(action);
			}
		return disabled;
	}

	void MainWindowBase::enableAfterRun(const RunControls& disabled)
	{
		for (const QPointer<QWidget>& w : disabled.widgets)
			if (w)
				w->setEnabled(true);
		for (const QPointer<QAction>& a : disabled.actions)
			if (a)
				a->setEnabled(true);
	}

	void MainWindowBase::showRunStarting(Algorithm* algorithm, const QString& title, bool background)
	{
		showStatus(tr("%1 ...").arg(title));
		m_progress->resetCancel();
		m_progress->beginRun(title);
		algorithm->setProgress(m_progress);
		m_runLog->start();
		QApplication::setOverrideCursor(Qt::BusyCursor);
		// The bar, the status text and the disabled window show before the work starts (a background run's
		// event loop shows them while the work goes on).
		if (!background)
			m_progress->pump(true);
	}

	MainWindowBase::RunOutcome MainWindowBase::performRun(Algorithm* algorithm, bool background, const std::function<int()>& body)
	{
		RunOutcome outcome;
		const auto work = [&]() {
			try
			{
				if (body)
					outcome.status = body();
				else
				{
					algorithm->compute();
					outcome.status = algorithm->status();
				}
			}
			catch (const std::exception& e)
			{
				outcome.exception = e.what();
			}
			catch (...)
			{
				outcome.exception = "unknown exception";
			}
		};
		if (background)
			runInBackground(work);
		else
			work();
		outcome.logged = m_runLog->stop();
		// A cancel is a cancel whatever status the stopped work returned (an algorithm may report its
		// interrupted work as an error); only an exception stays a failure.
		if (!outcome.exception.empty())
			outcome.status = Algorithm::Error;
		else if (m_progress->wasCanceled())
			outcome.status = Algorithm::Cancelled;
		if (!body && outcome.status != algorithm->status())
			algorithm->setStatus(outcome.status);
		// What the work's signals left for the GUI thread sees the run's final status: a cancelled run's
		// output is not handed over by a panel either.
		if (background)
		{
			m_finishingRunStatus = outcome.status;
			GuiThread::runKept();
			m_finishingRunStatus.reset();
		}
		return outcome;
	}

	void MainWindowBase::showRunOutcome(const QString& title, const RunOutcome& outcome)
	{
		const QString logged = QString::fromStdString(outcome.logged);
		if (!outcome.exception.empty())
			fail(tr("%1 failed: %2").arg(title, QString::fromStdString(outcome.exception)));
		else if (outcome.status == Algorithm::Success)
			// A warning the work logged (already in the log) is what the user must not miss.
			showStatus(logged.isEmpty() ? tr("%1 finished").arg(title) : tr("%1 finished with a warning: %2").arg(title, logged));
		else if (outcome.status == Algorithm::Cancelled)
		{
			// The user's own decision: information, not an error.
			const QString message = tr("%1 was cancelled").arg(title);
			showStatus(message);
			LOG_INFO("GUI.MainWindow", message.toStdString());
		}
		else if (!logged.isEmpty())
		{
			// The reason is in the log already, written by whoever refused: the status quotes it and the
			// log does not repeat it. One refusal is one error: the window's line says where the run
			// ended, as information.
			m_lastError = tr("%1 did not succeed (status %2): %3").arg(title).arg(outcome.status).arg(logged);
			showStatus(m_lastError);
			LOG_INFO("GUI.MainWindow", tr("%1 did not succeed (status %2); its reason is logged above").arg(title).arg(outcome.status).toStdString());
		}
		else if (outcome.status == Algorithm::Unknown)
			// An algorithm that still has the status it had before any run has no computation of its own.
			fail(tr("%1 did nothing: it has no computation of its own; its work is in its action buttons").arg(title));
		else
			fail(tr("%1 did not succeed (status %2) and gave no reason").arg(title).arg(outcome.status));
	}

	void MainWindowBase::takeInSuccessfulRun(Algorithm* algorithm, const RunOptions& options, const QString& title,
		const RunOutcome& outcome, int rowsBefore, std::vector<KeptInput>& kept)
	{
		if (options.takeOutput)
		{
			notifyRunFinished(algorithm);
			// Data the run changed in place are its result too: the status says which, and the data
			// before it stay in the list.
			const QStringList changed = keepChangedInputs(algorithm, kept);
			if (!changed.isEmpty())
			{
				showStatus(changed.join(" "));
				for (const QString& message : changed)
					LOG_INFO("GUI.MainWindow", message.toStdString());
			}
			// A run that was to hand data over and added nothing says so: nobody looks for it in vain.
			else if (options.expectNewData && m_dataModel->size() == rowsBefore)
			{
				const QString why = tr("%1 finished but added nothing to the data list%2")
										.arg(title, outcome.logged.empty() ? QString() : ": " + QString::fromStdString(outcome.logged));
				showStatus(why);
				LOG_WARN("GUI.MainWindow", why.toStdString());
			}
		}
		if (options.addToHistory)
		{
			HistoryEntry entry;
			entry.id = algorithm->factoryInfo().id;
			algorithm->configuration(&entry.configuration);
			m_history.push_back(std::move(entry));
		}
	}

	void MainWindowBase::scheduleClosesAskedForDuringRun()
	{
		// The caller (usually the algorithm's own panel) is still on the stack, so the closes happen on the
		// next turn of the event loop.
		if (m_closeAfterRun.empty() && !m_closeWindowAfterRun)
			return;
		QTimer::singleShot(0, this, [this]() {
			std::vector<Algorithm*> doomed;
			doomed.swap(m_closeAfterRun);
			for (Algorithm* a : doomed)
				closeAlgorithm(a);
			if (m_closeWindowAfterRun)
			{
				m_closeWindowAfterRun = false;
				if (std::exchange(m_askBeforeCloseAfterRun, false) && !confirmCloseWithUnsavedData())
					return;
				close();
			}
		});
	}

	int MainWindowBase::runAlgorithm(Algorithm* algorithm, const RunOptions& options, const std::function<int()>& body)
	{
		if (!algorithm)
			return Algorithm::Error;
		// "Compute of Ring Artifact Reduction": the button's words and the menu's name.
		const QString title = tr("%1 of %2").arg(options.what.isEmpty() ? tr("Compute") : options.what, menuName(algorithm));
		if (m_running)
		{
			// The window is disabled during a run, so only code can get here: no run re-enters another.
			fail(tr("%1 refused: another run is going").arg(title));
			return Algorithm::Error;
		}
		// The panels of the algorithm show the settings it runs with: a change made in code just before
		// would otherwise be shown only after the run.
		for (DefaultAlgorithmController* panel : findChildren<DefaultAlgorithmController*>())
			if (panel->algorithm() == algorithm)
				panel->refreshNowIfScheduled();
		m_running = algorithm;
		const int rowsBefore = m_dataModel->size();
		std::vector<KeptInput> kept;
		if (options.takeOutput && (options.expectNewData || options.rewritesMetadata))
			kept = keepInputs(algorithm, options.rewritesMetadata);
		const RunControls disabled = disableForRun();
		showRunStarting(algorithm, title, options.background);

		const RunOutcome outcome = performRun(algorithm, options.background, body);
		// A run that did not succeed leaves the data as they were, also those it changed in place.
		if (outcome.status != Algorithm::Success)
			restoreChangedInputs(kept);

		// The busy cursor stays while the panels take in the run's result on the GUI thread (performRun).
		QApplication::restoreOverrideCursor();
		m_progress->resetCancel();
		m_progress->endRun();
		enableAfterRun(disabled);
		m_running = nullptr;
		updateAlgorithmActions();
		showRunOutcome(title, outcome);

		const bool closing = std::find(m_closeAfterRun.begin(), m_closeAfterRun.end(), algorithm) != m_closeAfterRun.end();
		if (outcome.status == Algorithm::Success && !closing)
			takeInSuccessfulRun(algorithm, options, title, outcome, rowsBefore, kept);
		else if (!closing)
		{
			onRunFinished(algorithm);
			emit runFinished(algorithm);
		}
		emit runEnded(algorithm);
		scheduleClosesAskedForDuringRun();
		return outcome.status;
	}

	void MainWindowBase::runInBackground(const std::function<void()>& work)
	{
		// The worker does the work in the host's GL context, lent to it for the run; the GUI thread turns
		// its event loop until the worker says it is done. Slots that the algorithm's signals reach
		// through GuiThread::call are kept until the caller has settled the run's status.
		std::atomic<bool> done{false};
		QEventLoop loop;
		QTimer bars;
		bars.setInterval(40);
		connect(&bars, &QTimer::timeout, &loop, [&]() {
			m_progress->showRecorded();
			if (done)
				loop.quit();
		});
		bars.start();
		GuiThread::beginKeeping();
		{
			GuiThread::ContextLoan loan;
			std::thread worker([&]() {
				const bool holdsContext = loan.acquire();
				work();
				if (holdsContext)
					loan.release();
				done = true;
				QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
			});
			loop.exec();
			// Back before the work ended only when the application is quitting (its loops are told to
			// end): the run is asked to stop and waited for, since nothing may be destroyed under it.
			if (!done)
				m_progress->cancel();
			// A worker waiting for a followed call would wait for this thread: its call is kept instead.
			GuiThread::stopFollowing();
			worker.join();
		}
		bars.stop();
		m_progress->showRecorded();
		// Views that could not render while the context was lent draw the run's state now.
		for (InteractiveView* view : findChildren<InteractiveView*>())
			view->requestUpdate();
	}

	void MainWindowBase::closeEvent(QCloseEvent* event)
	{
		// Only the window system's close is spontaneous (the user's click on the window's close button);
		// the program's own close() does not ask.
		if (m_running)
		{
			m_progress->cancel();
			m_closeWindowAfterRun = true;
			m_askBeforeCloseAfterRun = m_askBeforeCloseAfterRun || event->spontaneous();
			event->ignore();
			return;
		}
		if (event->spontaneous() && !confirmCloseWithUnsavedData())
		{
			event->ignore();
			return;
		}
		QMainWindow::closeEvent(event);
	}

	void MainWindowBase::quitInteractively()
	{
		if (m_running)
		{
			m_askBeforeCloseAfterRun = true;
			close();
			return;
		}
		if (confirmCloseWithUnsavedData())
			close();
	}

	void MainWindowBase::markSaved(const Data* data)
	{
		if (data)
			m_savedFingerprints[data] = valueFingerprint(data);
	}

	void MainWindowBase::reportEdit(const Data* data, const QString& message)
	{
		// Under the window's category: its information is what the log view shows besides warnings.
		LOG_INFO("GUI.MainWindow", message.toStdString());
		showStatus(message, 5000);
		// The value fingerprint may not see the change: the data lose their saved state until saved again.
		if (data)
			m_savedFingerprints.erase(data);
	}

	std::vector<Data*> MainWindowBase::unsavedData() const
	{
		std::vector<Data*> unsaved;
		for (Data* data : m_dataModel->all())
		{
			const auto it = m_savedFingerprints.find(data);
			if (it == m_savedFingerprints.end() || it->second != valueFingerprint(data))
				unsaved.push_back(data);
		}
		return unsaved;
	}

	bool MainWindowBase::confirmCloseWithUnsavedData()
	{
		const std::vector<Data*> unsaved = unsavedData();
		if (unsaved.empty())
			return true;
		QStringList names;
		for (const Data* data : unsaved)
			names << QString::fromStdString(m_dataModel->nameOf(data)).toHtmlEscaped();
		QMessageBox question(QMessageBox::Warning, tr("Unsaved data"),
			tr("%n item(s) in the Data list are not saved:", "", int(unsaved.size())), QMessageBox::NoButton, this);
		question.setObjectName("unsavedDataQuestion");
		question.setInformativeText("<ul><li>" + names.join("</li><li>") + "</li></ul>" +
									tr("Save them into one native data file before closing?"));
		QPushButton* save = question.addButton(tr("&Save..."), QMessageBox::AcceptRole);
		save->setObjectName("save");
		QPushButton* discard = question.addButton(tr("&Discard"), QMessageBox::DestructiveRole);
		discard->setObjectName("discard");
		QPushButton* cancel = question.addButton(QMessageBox::Cancel);
		cancel->setObjectName("cancel");
		question.setDefaultButton(save);
		question.setEscapeButton(cancel);
		question.exec();
		if (question.clickedButton() == discard)
			return true;
		if (question.clickedButton() != save)
			return false;
		const QString path = QtHelpers::getSaveFilename(this, tr("Save"), "mainWindow/saveFile", tr("Native data (*.ost)"));
		if (path.isEmpty())
			return false;
		if (!saveFile(path, unsaved))
		{
			QMessageBox::warning(this, tr("Save"), m_lastError);
			return false;
		}
		return true;
	}
}
