#pragma once

#include <atomic>
#include <string>

namespace Ostrelan
{
	/// Receiver of progress reports. Long operations open a Progress::Task on it; the task reports its
	/// opening, every update and its closing through the virtual hooks, synchronously on the thread
	/// that changes the task. The base keeps a cancel request that every task sees through wasCanceled().
	/// A Progress must outlive the tasks opened on it.
	class Progress
	{
	public:
		class Task;

		Progress() = default;
		Progress(const Progress&) = delete;
		Progress& operator=(const Progress&) = delete;
		virtual ~Progress() = default;

		/// Asks every running and future task to stop; cleared by resetCancel.
		void cancel() { m_canceled = true; }
		void resetCancel() { m_canceled = false; }
		/// Whether the given task (or, for null, the progress as a whole) should stop.
		virtual bool wasCanceled(const Task* task = nullptr) const;

		/// Hooks, called by the tasks. The defaults do nothing.
		virtual void onTaskAdded(Task* task);
		virtual void onTaskUpdated(const Task* task);
		virtual void onTaskRemoved(Task* task);
		/// A task announces that it will be updated from several threads.
		virtual void onTaskRequestsThreadSafety(Task* task);

	private:
		std::atomic<bool> m_canceled{false};
	};

	/// One unit of reported work: a text and a number of steps. Opening (construction on a progress),
	/// every change and closing (destruction, assignment of another task or close()) are reported to the
	/// progress. A null progress is tolerated: the task then only counts. A default-constructed task is
	/// empty and reports nothing.
	class Progress::Task
	{
	public:
		Task() = default;
		Task(Progress* progress, int steps, std::string text = "");
		~Task();
		Task(const Task&) = delete;
		/// Moving hands the open task over; the source becomes empty.
		Task(Task&& other) noexcept;
		/// Ends this task (reported as removed), then takes over the other one.
		Task& operator=(Task&& other) noexcept;

		/// Ends the task early; later changes are not reported. Safe to call more than once.
		void close();
		bool isOpen() const { return m_open; }

		Progress* progress() const { return m_progress; }
		const std::string& text() const { return m_text; }
		void setText(const std::string& text);

		int numSteps() const { return m_steps; }
		int currentStep() const { return m_current; }
		/// Sets the current step and the number of steps together.
		void setSteps(int current, int steps);
		void setCurrentStep(int step);
		void incrementStep(int increment = 1);
		/// Fraction of the work done, in [0, 1]; with no steps, 0 until a sub-progress reports a fraction.
		double fraction() const;
		/// A finer position within the task, in [0, 1], as a sub-progress reports it; replaced by the
		/// step position at the next step change.
		void setFraction(double fraction);

		/// Whether the progress asks this task to stop (false without a progress).
		bool wasCanceled() const;
		/// Announces that the task will be updated from several threads.
		void requestThreadSafety();

		/// Whether the display should follow every update of this task (set by loops right after opening).
		bool displayUpdates = false;

	private:
		void notifyUpdated();

		Progress* m_progress = nullptr;
		std::string m_text;
		int m_steps = 0;
		int m_current = 0;
		double m_fraction = -1.0;
		bool m_open = false;
	};
}
