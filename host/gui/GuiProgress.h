#pragma once

#include "host/lib/Progress.h"

#include <QElapsedTimer>
#include <QWidget>

#include <mutex>
#include <string>
#include <vector>

class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace Ostrelan
{
	/// The progress of a run in the main window: one bar per open task and a Cancel button that asks the
	/// algorithm to stop. A task of unknown length (an optimiser counting its evaluations) shows a busy bar
	/// with its count rather than a bar standing at 0 %. The Cancel button keeps its place at the bottom
	/// of the status bar while nested tasks add and remove bars above it.
	///
	/// When a hook is called on the GUI thread (a run kept there), the bars are brought up to date and
	/// the event loop runs (at most every 50 ms), so that the bars move and the Cancel button answers
	/// while the rest of the window is disabled. A report from another thread (a background run, or a
	/// task that asked for thread safety) only records the task's position; the GUI thread shows it
	/// (`showRecorded`, called by the window's run every 40 ms, or its next report). No widget is touched
	/// from another thread.
	class GuiProgress : public QWidget, public Progress
	{
		Q_OBJECT
	public:
		explicit GuiProgress(QWidget* parent = nullptr);
		~GuiProgress() override;

		void onTaskAdded(Task* task) override;
		void onTaskUpdated(const Task* task) override;
		void onTaskRemoved(Task* task) override;
		void onTaskRequestsThreadSafety(Task* task) override;

		QPushButton* cancelButton() const { return m_cancel; }
		/// The bars of the open tasks, outermost first.
		std::vector<QProgressBar*> bars() const;
		/// The highest bar value (0 to 1000) shown since the last `beginRun`.
		int highestValueShown() const { return m_highest; }

		/// Shows the widget for a run and forgets the last run's bars; `endRun` hides it. With a text, a bar
		/// saying what runs shows until the run's first task reports, so the run is visible from the start.
		void beginRun(const QString& text = QString());
		void endRun();
		/// Brings the bars up to date with what the tasks reported and lets the event loop run when the
		/// last turn was at least 50 ms ago, or always when forced (GUI thread only; elsewhere it does
		/// nothing).
		void pump(bool force = false);
		/// Brings the bars up to date with what the tasks reported, without turning the event loop (GUI
		/// thread).
		void showRecorded() { syncBars(); }

	private:
		struct Entry
		{
			const Task* task = nullptr;
			std::string text;
			double fraction = 0.0;
			/// A task of unknown length (no steps and no fraction reported): the steps done so far.
			bool openEnded = false;
			int stepsDone = 0;
			bool open = true;
		};

		bool onGuiThread() const;
		/// Records the task's text and position (any thread).
		void record(const Task* task, bool open);
		/// Makes the bars match the recorded entries (GUI thread).
		void syncBars();

		mutable std::mutex m_mutex;
		std::vector<Entry> m_entries;
		std::vector<QProgressBar*> m_bars;
		QVBoxLayout* m_barLayout = nullptr;
		QPushButton* m_cancel = nullptr;
		QElapsedTimer m_sinceEvents;
		int m_highest = 0;
		/// The text of the bar shown before the first task reports.
		std::string m_runText;
		bool m_pumping = false;
	};
}
