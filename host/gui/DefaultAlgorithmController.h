#pragma once

#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/gui/Controller.h"
#include "host/gui/MainWindowBase.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace Ostrelan
{
	class ParameterBase;

	/// The generic panel of an algorithm: one widget per parameter of the algorithm's configuration,
	/// built from the same `ParameterDescription`s that the command line's `describe` prints, so that
	/// the two never disagree. Nested blocks become group boxes (collapsible where the block says
	/// "collapsible"); hidden parameters and blocks are left out; "read-only" or "enabled: false"
	/// disables a widget; "label" replaces the key.
	///
	/// Widgets: yes/no → check box; integer → spin box; number → double spin box ("min", "max",
	/// "decimals", "suffix"); enumeration → combo box of its names in their order (storing the code
	/// where it has one); file path → line edit with a browse button (a file or folder dialog whose
	/// choice is remembered under "<algorithm id>/<key>"); a 2-, 3- or 4-vector → a row of spin boxes;
	/// an optional value → a check box that enables it; a list of more than four numbers (a matrix) → a
	/// wrapped text field that shows all of it; anything else → a line edit of the stored text. A text is
	/// checked before it is written (an unreadable text is refused with a message and the old text comes
	/// back). Number boxes keep room for their value and six digits however narrow the panel's place.
	///
	/// An edit is written at once, on top of the algorithm's whole configuration (as the command line
	/// applies a setting), and read back: a value the algorithm refuses is reported and the widget shows
	/// what the algorithm kept. Changes made by the algorithm or by code come back through its
	/// parameters' signals and refresh the widgets without emitting their signals, on the next turn of
	/// the event loop (so that a change of several keys refreshes once). When the configuration's
	/// structure changes (a new problem adds its blocks, a list of choices changes) the parameter widgets
	/// are rebuilt, once per change.
	///
	/// Below the parameters: one button per algorithm action, in registration order, and Compute. Both
	/// run through the main window (`MainWindowBase::runAlgorithm`) with the window's progress and
	/// Cancel, on a worker thread unless the panel keeps its runs on the GUI thread
	/// (`setRunsInBackground(false)`: its views follow the algorithm's signals during the run).
	///
	/// The two flags: `showButtons` adds the algorithm's action buttons (Compute is always there, so every
	/// generic panel runs its algorithm); `unusedFlag` acts on nothing in this host and is only kept as given
	/// (`unusedFlag()`), because the plug-in's panel table passes a value for it: a successful run's output
	/// always joins the data model, and an algorithm hands each output over once, so a panel that handed a
	/// result over itself loses nothing. (The table's values were chosen for another meaning of the two
	/// flags; under a meaning where false hid Compute or kept the output back, most of its generic and file
	/// panels could not run or would lose their results.) Code of this host leaves it out.
	class DefaultAlgorithmController : public QWidget, public AlgorithmController
	{
		Q_OBJECT
	public:
		DefaultAlgorithmController(Algorithm* algorithm, const QString& title = QString(), bool showButtons = true,
								   bool unusedFlag = true);
		~DefaultAlgorithmController() override;

		/// Builds the parameter widgets and the buttons and connects to the algorithm; once.
		void init() override;

		/// The panel's vertical layout below the parameters, for the widgets a derived panel adds.
		QVBoxLayout* layout() const { return m_extraLayout; }

		/// Runs the algorithm through the main window; its output joins the data model on success, the run
		/// joins the history when allowed. Returns the status.
		virtual int onCompute();
		/// How Compute runs the algorithm: a result that joins the list, by default; a panel whose run
		/// rewrites its data in place says so here.
		virtual MainWindowBase::RunOptions computeOptions() const;
		/// Runs the action with the id through the main window and shows its status.
		int onAction(const std::string& id);

		/// Refills the parameter widgets from the algorithm (silently), or rebuilds them when the
		/// configuration's structure changed.
		void updatePropertiesWidget();
		/// Called after an edit of the key ("block/key") was written into the algorithm.
		virtual void onParameterChanged(const std::string& key);
		/// Called when the algorithm's parameters changed; schedules the refresh.
		virtual void onAlgorithmParametersChanged();
		/// Does a scheduled refresh now, before its turn (nothing when none is waiting): the window calls it
		/// as a run of the algorithm starts, so that the panel shows the settings the run works with and not
		/// those before a change made in code just before (the refresh would wait for the run's end).
		void refreshNowIfScheduled();

		void setAddAlgorithmToHistory(bool add) { m_addToHistory = add; }
		/// Whether a successful Compute that adds nothing to the data list is reported (true by default;
		/// panels whose runs fill data already in the list turn it off).
		void setExpectsNewData(bool expects) { m_expectsNewData = expects; }
		bool addAlgorithmToHistory() const { return m_addToHistory; }
		/// Whether Compute and the actions run on a worker thread (true by default).
		void setRunsInBackground(bool background) { m_runsInBackground = background; }
		bool runsInBackground() const { return m_runsInBackground; }
		/// The two flags the panel was made with (the second acts on nothing).
		bool showsButtons() const { return m_showButtons; }
		bool unusedFlag() const { return m_unusedFlag; }

		/// The widget of the key ("block/key"): the editor (check box, spin box, combo box, line edit) or
		/// the row holding the parts of a vector, optional or file path; null for a key without one.
		QWidget* editorOf(const std::string& key) const;
		/// The group box of a block path ("block" or "block/inner"); null when it has none.
		QWidget* groupOf(const std::string& path) const;
		QPushButton* computeButton() const { return m_computeButton; }
		/// The action buttons in registration order.
		const std::vector<QPushButton*>& actionButtons() const { return m_actionButtons; }
		/// How often the parameter widgets were built (1 after init).
		int buildCount() const { return m_buildCount; }
		/// The last message shown for a refused edit or a run; empty when there was none.
		const QString& lastMessage() const { return m_lastMessage; }

		/// Writes a stored text into the key ("block/key") as an edit would; false (with the message)
		/// when the text does not read as the parameter's type or the algorithm refused it.
		bool writeParameter(const std::string& key, const std::string& text);

	signals:
		/// The parameter widgets were built anew.
		void parametersRebuilt();

	protected:
		/// Whether the key ("block/key") gets a widget; derived panels leave out keys they show their way.
		virtual bool showsParameter(const std::string& key) const;
		/// The typed parameters of the object that wrote the block of the path ("" for the algorithm's
		/// own level, "block" or "block/inner"), beyond the algorithm's own: a panel that knows the parts
		/// of its algorithm names them, so their yes/no settings get check boxes and their ranges hold.
		virtual std::vector<const ParameterBase*> partParameters(const std::string& blockPath) const;
		void showMessage(const QString& message, bool error);
		/// Says in the status bar and the log which shown settings a successful run rewrote.
		void reportSettingsChangedByRun(const Properties& before);
		/// A click on a greyed setting says in the status bar why it cannot change: the editor's
		/// "whyReadOnly" property when set, else that the algorithm keeps it read-only.
		void mousePressEvent(QMouseEvent* event) override;
		/// Before init: the panel makes no Compute button (a derived panel runs its algorithm with a button
		/// of its own) and no button for the action of the id (a derived panel has one for it).
		void omitComputeButton() { m_omitCompute = true; }
		void omitActionButton(const std::string& id) { m_omittedActions.push_back(id); }

	private:
		struct Editor;
		void buildParameters();
		void buildBlock(const Properties& block, const std::string& prefix, QWidget* parent);
		/// The editor of one setting, by its kind: a choice, a yes/no, a number, a file path, a short vector
		/// of numbers, or a text (long lists of numbers and wide integers among them).
		QWidget* makeEditor(const ParameterDescription& d);
		/// The function that writes the editor's value into the algorithm when it changed.
		std::function<void()> commitOf(Editor& e);
		/// What a number box of the editor (part `part` of a vector, -1 for a single number) calls with a
		/// typed text it could not take.
		std::function<void(const QString&)> refusedTextOf(Editor& e, int part);
		void makeChoiceEditor(Editor& e, const std::function<void()>& commit);
		void makeYesNoEditor(Editor& e, const std::function<void()>& commit);
		void makeNumberEditor(Editor& e, const std::function<void()>& commit);
		void makePathEditor(Editor& e, const std::function<void()>& commit);
		void makeVectorEditor(Editor& e, const std::function<void()>& commit);
		void makeTextEditor(Editor& e, const std::function<void()>& commit);
		/// Puts a check box before the field of an optional value, which enables the field.
		void addEnableSwitch(Editor& e, QWidget* field, const std::function<void()>& commit);
		/// Asks for the file or folder of a path editor and shows the choice; false when none was made.
		bool chooseFileFor(Editor& e);
		void refill(const Properties& configuration);
		void scheduleRefresh(int delayMs);
		std::string structureOf(const Properties& configuration) const;
		std::vector<const ParameterBase*> typedParameters() const;
		const ParameterBase* typedParameter(const std::string& key) const;

		bool m_showButtons = true;
		bool m_unusedFlag = true;
		bool m_addToHistory = true;
		bool m_expectsNewData = true;
		bool m_runsInBackground = true;
		bool m_omitCompute = false;
		std::vector<std::string> m_omittedActions;
		bool m_initialised = false;
		bool m_writing = false;
		bool m_refreshScheduled = false;
		int m_buildCount = 0;
		/// Bumped at every build: widgets of an older build ignore their own signals.
		int m_generation = 0;
		std::string m_structure;
		QString m_lastMessage;

		QVBoxLayout* m_parameterLayout = nullptr;
		QWidget* m_parameters = nullptr;
		QVBoxLayout* m_extraLayout = nullptr;
		QPushButton* m_computeButton = nullptr;
		std::vector<QPushButton*> m_actionButtons;
		std::map<std::string, std::unique_ptr<Editor>> m_editors;
		std::map<std::string, QWidget*> m_groups;
	};
}
