#pragma once

#include "host/core/Properties.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QItemSelectionModel;
class QMenu;
class QPlainTextEdit;
class QTreeView;
class QVBoxLayout;

namespace Ostrelan
{
	class Algorithm;
	class AlgorithmController;
	class AnnotationModel;
	class Controller;
	class Data;
	class DataModel;
	class DefaultControllerDecorator;
	class DisplayOptionsDock;
	class DisplayWidgetMulti;
	class GuiProgress;
	class GlObject;

	/// The host's main window: the data model with its list and selection, the controller area (the
	/// panels of open algorithms, each in its decorator), a status bar and a log dock that shows the
	/// host log's warnings and errors. It owns the data, the open algorithms and their panels; a panel is
	/// always destroyed before its algorithm, and an algorithm made on data that is about to be removed
	/// is closed before the data go.
	class MainWindowBase : public QMainWindow
	{
		Q_OBJECT
	public:
		explicit MainWindowBase(QWidget* parent = nullptr);
		~MainWindowBase() override;

		DataModel* dataModel() const { return m_dataModel; }
		QItemSelectionModel* selectionModel() const { return m_selection; }
		/// The annotations of the data, per data.
		AnnotationModel* annotationModel() const { return m_annotations.get(); }
		/// The display in the centre: it shows the selected data.
		DisplayWidgetMulti* display() const { return m_display; }
		QTreeView* dataView() const { return m_dataView; }
		QPlainTextEdit* logView() const { return m_logView; }
		/// The display options of the data on screen, in the "Display" dock: the selected data that a
		/// shown view shows (of several in one slice view, the one drawn on top, `GUI::View::dataOnTop`, which
		/// a drag in the view windows too), else the data of the list that a shown view shows (the same way),
		/// else the first selected data (`dataOnScreen`). It follows the selection and every change of the
		/// layout.
		DisplayOptionsDock* displayOptions() const { return m_displayOptions; }
		/// The data whose display options the Display dock shows (see displayOptions); null for none.
		Data* dataOnScreen() const;

		/// Selects exactly these objects (those the data model does not hold are skipped).
		void selectData(const std::vector<Data*>& data);
		/// The selected objects in data-model order.
		std::vector<Data*> selectedData() const;

		void showStatus(const QString& text, int timeoutMs = 0);
		/// Starts a point annotation of the first selected data: a point the user places with the next click
		/// in the first view group or the first 2-D view (then drags it, or deletes it with Delete, which
		/// removes the annotation). It joins the annotation model and those views; null without a selection.
		GlObject* addPointAnnotation();

		// The controller area.
		/// Wraps the panel in a decorator titled with its title and shows it at the bottom of the area,
		/// scrolled into view; the window owns it from then on. The decorator's close button closes the
		/// panel (`closePanel`). Null (and the controller deleted) when it has no widget.
		DefaultControllerDecorator* addController(std::unique_ptr<Controller> controller);
		/// The panel of the open algorithm with the full id, null when there is none.
		AlgorithmController* findController(const std::string& algorithmId) const;
		std::vector<Controller*> controllers() const;
		/// Takes the panel out of the area and deletes it; false for a panel the window does not hold.
		bool removeController(Controller* controller);
		/// What the panel's close button does: an algorithm's panel closes its algorithm (a running one is
		/// cancelled first and closed when its run has returned), any other panel is removed. The views
		/// and plots the panel added go with it. False for a panel the window does not hold.
		bool closePanel(Controller* controller);

		// Algorithms.
		/// Makes the algorithm of the full id on the selected data through the factory registry, asks the
		/// controller registry for its panel, calls the panel's init once and shows it. A panel titled as
		/// one already open is numbered ("Reconstruction 2"); plots its init added to the display that have
		/// no title are titled with the panel's title, so each can be told apart. Null (with the
		/// reason in the status bar and the log) when the algorithm does not fit the data or has no panel.
		AlgorithmController* openAlgorithm(const std::string& id);
		/// Destroys the algorithm's panel (and with it its connections), then the algorithm; false for an
		/// algorithm the window did not open.
		bool closeAlgorithm(Algorithm* algorithm);
		std::vector<Algorithm*> openAlgorithms() const;
		/// The hook a panel calls after its algorithm ran: a successful run's output joins the data model
		/// (grouped under the algorithm's name), then onRunFinished and the signal runFinished.
		void notifyRunFinished(Algorithm* algorithm);

		// Runs.
		/// One finished run of the history: the algorithm's id and its configuration at the time.
		struct HistoryEntry
		{
			std::string id;
			Properties configuration;
		};
		/// What a run does with its result.
		struct RunOptions
		{
			/// A successful run's output joins the data model (notifyRunFinished).
			bool takeOutput = true;
			/// A successful run joins the history.
			bool addToHistory = true;
			/// A successful run that hands output over but adds nothing to the data list is reported (off
			/// for panels whose later runs fill data that is in the list already).
			bool expectNewData = true;
			/// The words for the status bar ("Compute", an action's label).
			QString what;
			/// The work runs on a worker thread holding the host's GL context while the GUI thread's event
			/// loop keeps turning (the window repaints, the bars move, Cancel answers at once). For runs
			/// whose algorithm only reports through progress and the signals its panel relays with
			/// `GuiThread::call`: every panel's run but the mask editor's, whose strokes change the mask
			/// it paints on the GUI thread.
			bool background = false;
			/// The run's purpose is to rewrite its inputs' metadata in place (a geometry copied from one
			/// set onto another), which the value fingerprint does not see: the inputs are kept before the
			/// run even when no new data are expected, and their components count as well as their values
			/// when telling which ones it changed.
			bool rewritesMetadata = false;

			/// A panel's action that is one step of its work: it hands nothing over and joins no history.
			static RunOptions step(const QString& what, bool background = true)
			{
				RunOptions options;
				options.takeOutput = false;
				options.addToHistory = false;
				options.expectNewData = false;
				options.what = what;
				options.background = background;
				return options;
			}
			/// A run that rewrites its inputs' metadata in place (a geometry copied or loaded onto a scan): it
			/// adds no row; the window keeps the inputs as they were and tells which ones it changed.
			static RunOptions metadataRewrite(const QString& what, bool addToHistory, bool background)
			{
				RunOptions options;
				options.addToHistory = addToHistory;
				options.expectNewData = false;
				options.rewritesMetadata = true;
				options.what = what;
				options.background = background;
				return options;
			}
		};
		/// Runs `body` (the algorithm's compute when empty) with the window's progress and returns when it
		/// is done: on a worker thread with `RunOptions::background` (the GUI thread's event loop turning
		/// meanwhile), otherwise on the GUI thread, which turns the event loop from the progress reports.
		/// Every control but Cancel is disabled during the run, so nothing starts a second run or changes
		/// the data under the running one. Afterwards the cancel request is reset,
		/// the window enabled and the outcome shown in the status bar. A run that was cancelled, failed or
		/// threw is never reported as a success and hands no output over (a success reported after a
		/// cancel request counts as cancelled, and so does any status of a run the user cancelled; a
		/// cancel is reported as information, not as an error). Status lines name the algorithm by its
		/// menu name. Returns the algorithm's final status; a run asked for while another one is going is
		/// refused (Error) without touching the algorithm.
		int runAlgorithm(Algorithm* algorithm, const RunOptions& options, const std::function<int()>& body = {});
		/// The algorithm being run, null between runs.
		Algorithm* runningAlgorithm() const { return m_running; }
		/// While the calls a background run's signals left for the GUI thread are made: the run's final
		/// status, so that a slot can tell a run that did not succeed although the step that signalled did
		/// (an algorithm's inner reconstruction finished, then the user cancelled). Empty otherwise.
		std::optional<int> finishingRunStatus() const { return m_finishingRunStatus; }
		GuiProgress* progress() const { return m_progress; }
		/// Successful runs, oldest first.
		const std::vector<HistoryEntry>& history() const { return m_history; }

		// Native data files.
		/// Loads the file and adds its objects to the data model (grouped under the file name), each under the
		/// name it was saved with (an object saved without one after the file), numbered when a row has it
		/// already (`DataModel::uniqueName`). On failure adds nothing, shows the reader's message in the status
		/// bar and the log and returns false.
		bool openFile(const QString& path);
		/// Saves the objects into one native file; false with the message shown on failure.
		bool saveFile(const QString& path, const std::vector<Data*>& data);
		/// The message of the last failed open, save or algorithm.
		const QString& lastError() const { return m_lastError; }
		/// The rows whose data are not in a file as they are now: results and data changed or renamed since
		/// they were opened or saved (image sets are compared by their values; other data count as saved once
		/// opened or saved). In data-model order.
		std::vector<Data*> unsavedData() const;
		/// A panel changed data in place outside a run (a field of a scan's geometry, say): the message
		/// goes to the log as information and to the status bar, and the data count as unsaved until they
		/// are saved, also where their values did not change (metadata). Null data: only the message.
		void reportEdit(const Data* data, const QString& message);

		/// Says what data the catalogue entry of the id needs, given the selection it refused: a short
		/// phrase such as "one cone-beam projection set of raw intensities with an air value \"i0\"", or ""
		/// when the source does not know the entry. A plug-in's GUI library sets it; refusals and greyed
		/// menu entries quote it.
		using DataNeedsSource = std::function<std::string(const std::string& id, const std::vector<Data*>& selected)>;
		static void setDataNeedsSource(DataNeedsSource source);
		/// Why the entry of the id does not open on the selected data: what it needs and what is selected.
		QString refusalReason(const std::string& id) const;

		// Menus.
		/// File › Open…, Save…, Import (filled by createAlgorithmMenus) and Quit.
		void createFileMenu();
		/// One entry per algorithm of the listed algorithm factories, at its ";"-separated menu path, in
		/// registration order; file algorithms go under File › Import. An entry is enabled while its
		/// compatibility test accepts the selected data.
		void createAlgorithmMenus();
		QMenu* fileMenu() const { return m_fileMenu; }
		QMenu* importMenu() const { return m_importMenu; }
		/// The catalogue's entries; each action's data is the algorithm's full id.
		const std::vector<QAction*>& algorithmActions() const { return m_algorithmActions; }
		void updateAlgorithmActions();

	signals:
		void runFinished(Ostrelan::Algorithm* algorithm);
		/// After every run (Compute or an action, whatever its outcome), once the window has taken in its
		/// result: a run may have changed any data in place, so panels that show data read them again.
		void runEnded(Ostrelan::Algorithm* algorithm);
		void selectedDataChanged();

	protected:
		virtual void onRunFinished(Algorithm*) {}
		/// Closing during a run cancels the run; the window closes once the run has returned. A close the
		/// user asked for (the window's close button, File › Quit) with unsaved data first asks whether to
		/// save them (Save, Discard, Cancel); a close by the program itself does not ask.
		void closeEvent(QCloseEvent* event) override;

	private:
		struct OpenAlgorithm;
		struct LogBridge;

		void fail(const QString& message);

		// The steps of the constructor, in order.
		/// 1100 x 700, or less on a smaller screen.
		void fitToScreen();
		/// The data model, the annotations and the selection, which brings the menus up to date.
		void createDataModel();
		/// The display in the centre, which shows the selection.
		void createDisplay();
		/// The Data list and the Display dock on the left.
		void createDataDocks();
		/// Keeps the Data list's group column as wide as its groups need, up to what the names leave (at least
		/// two fifths of the list).
		void fitGroupColumn();
		/// The scrolled area of the panels on the right, widened to its panels.
		void createControllerDock();
		/// The log view at the bottom.
		void createLogDock();
		/// The host log's warnings and errors to the log view and to the run's reason.
		void connectLog();
		/// The progress with its Cancel button, and "Ready".
		void createStatusBar();

		// The steps of runAlgorithm.
		struct RunControls;
		struct RunOutcome;
		/// The last part of the algorithm's menu path ("Ring Artifact Reduction"), else its id.
		static QString menuName(const Algorithm* algorithm);
		/// Disables every control but the progress; gives what it disabled.
		RunControls disableForRun();
		void enableAfterRun(const RunControls& disabled);
		/// Status text, bar, busy cursor and the run log's recording, shown before the work starts.
		void showRunStarting(Algorithm* algorithm, const QString& title, bool background);
		/// Does the work (on a worker with `background`) and settles its final status; the calls its
		/// signals left for the GUI thread have run when it returns.
		RunOutcome performRun(Algorithm* algorithm, bool background, const std::function<int()>& body);
		/// The outcome in the status bar and the log.
		void showRunOutcome(const QString& title, const RunOutcome& outcome);
		/// A copy of an image set the algorithm was made on, taken before a run that may change it in place.
		struct KeptInput;
		std::vector<KeptInput> keepInputs(Algorithm* algorithm, bool byComponents) const;
		/// Puts the kept values back into the inputs the run changed.
		void restoreChangedInputs(std::vector<KeptInput>& kept);
		/// Adds the kept copy of each input the run changed as a row "<name> (before <menu name>)"; gives
		/// one message per changed input.
		QStringList keepChangedInputs(Algorithm* algorithm, std::vector<KeptInput>& kept);
		/// A successful run's output to the data model, the data before it of the inputs it changed in
		/// place, and its configuration to the history.
		void takeInSuccessfulRun(Algorithm* algorithm, const RunOptions& options, const QString& title,
			const RunOutcome& outcome, int rowsBefore, std::vector<KeptInput>& kept);
		/// Closes of the algorithm or the window asked for during the run, on the next turn of the loop.
		void scheduleClosesAskedForDuringRun();
		/// Runs the work on a worker thread holding the host's GL context and turns the event loop until
		/// it is done; the calls its signals left for the GUI thread stay kept (GuiThread::runKept).
		void runInBackground(const std::function<void()>& work);
		/// Widens the controller dock to its panels' minimum width (up to half the window), and scrolls
		/// the newest panel into view while one is waiting to be.
		void fitControllerDock();
		void scrollToNewestPanel();
		/// Once a panel has gone, on the next turn of the event loop: the views drop the data that are not
		/// selected, and show the selection in its layout again. After a sub-panel (`keepOpenInputs`) the
		/// inputs of the open algorithms stay too: the panel that removed it is still in use and may show
		/// them. After an algorithm's own panel no other panel is in use, and an input of another open
		/// algorithm that is not selected would fill views nobody asked for.
		void showSelectionAgain(bool keepOpenInputs);
		void onDataAboutToBeRemoved(Data* data);
		void openFileInteractively();
		void saveFileInteractively();
		/// File › Quit: closes the window after the question about unsaved data.
		void quitInteractively();
		/// Asks what to do with the unsaved data, if there are any: true when the window may close (nothing
		/// unsaved, the data saved, or discarded), false when the user cancelled or the save failed.
		bool confirmCloseWithUnsavedData();
		/// Notes the data as they are now as saved in a file.
		void markSaved(const Data* data);

		DataModel* m_dataModel = nullptr;
		std::unique_ptr<AnnotationModel> m_annotations;
		QItemSelectionModel* m_selection = nullptr;
		QTreeView* m_dataView = nullptr;
		DisplayWidgetMulti* m_display = nullptr;
		QPlainTextEdit* m_logView = nullptr;
		DisplayOptionsDock* m_displayOptions = nullptr;
		bool m_displayDockRefreshQueued = false;
		QVBoxLayout* m_controllerLayout = nullptr;
		QMenu* m_fileMenu = nullptr;
		QMenu* m_importMenu = nullptr;
		std::vector<QAction*> m_algorithmActions;
		std::vector<std::unique_ptr<OpenAlgorithm>> m_algorithms;
		std::vector<std::pair<Controller*, DefaultControllerDecorator*>> m_controllers;
		/// The panel added last, until it has been scrolled into view once it was laid out.
		QPointer<DefaultControllerDecorator> m_scrollToPanel;
		std::shared_ptr<LogBridge> m_logBridge;
		GuiProgress* m_progress = nullptr;
		Algorithm* m_running = nullptr;
		std::optional<int> m_finishingRunStatus;
		/// Closes asked for during a run, done when it returns.
		std::vector<Algorithm*> m_closeAfterRun;
		bool m_closeWindowAfterRun = false;
		/// The close asked for during the run was the user's: the question about unsaved data comes first.
		bool m_askBeforeCloseAfterRun = false;
		/// The fingerprint of each row's data when it was last opened from or saved to a file.
		std::map<const Data*, size_t> m_savedFingerprints;
		std::vector<HistoryEntry> m_history;
		int m_logSink = -1;
		/// The last warning or error logged while a run was going (any thread).
		struct RunLog;
		std::shared_ptr<RunLog> m_runLog;
		QString m_lastError;
	};
}
