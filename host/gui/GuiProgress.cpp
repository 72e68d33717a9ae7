#include "host/gui/GuiProgress.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace Ostrelan
{
	namespace
	{
		constexpr int kBarRange = 1000;
		constexpr qint64 kEventInterval = 50;

		/// A bar that shows its text also while it is busy: Qt's bar has no text at all once its range is
		/// empty (a task of unknown length), which would leave that bar without its task's name and count.
		class TaskBar : public QProgressBar
		{
		public:
			using QProgressBar::QProgressBar;
			QString text() const override
			{
				return minimum() == 0 && maximum() == 0 ? format() : QProgressBar::text();
			}
		};
	}

	GuiProgress::GuiProgress(QWidget* parent)
		: QWidget(parent)
	{
		setObjectName("progress");
		auto* row = new QHBoxLayout(this);
		row->setContentsMargins(0, 0, 0, 0);
		m_barLayout = new QVBoxLayout;
		m_barLayout->setSpacing(1);
		row->addLayout(m_barLayout, 1);
		m_cancel = new QPushButton(tr("Cancel"), this);
		m_cancel->setObjectName("cancelButton");
		// Bottom-aligned: the status bar grows upwards with each nested task's bar, and a centred button
		// would move away from the pointer on its way to it.
		row->addWidget(m_cancel, 0, Qt::AlignBottom);
		connect(m_cancel, &QPushButton::clicked, this, [this]() { cancel(); });
		m_sinceEvents.start();
		hide();
	}

	GuiProgress::~GuiProgress() = default;

	bool GuiProgress::onGuiThread() const { return QThread::currentThread() == thread(); }

	std::vector<QProgressBar*> GuiProgress::bars() const { return m_bars; }

	void GuiProgress::record(const Task* task, bool open)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.task == task; });
		if (!open)
		{
			if (it != m_entries.end())
				m_entries.erase(it);
			return;
		}
		if (it == m_entries.end())
		{
			Entry entry;
			entry.task = task;
			it = m_entries.insert(m_entries.end(), entry);
		}
		it->text = task->text();
		it->fraction = task->fraction();
		it->openEnded = task->numSteps() <= 0 && it->fraction <= 0.0;
		it->stepsDone = task->currentStep();
	}

	void GuiProgress::onTaskAdded(Task* task)
	{
		record(task, true);
		pump();
	}

	void GuiProgress::onTaskUpdated(const Task* task)
	{
		record(task, true);
		pump();
	}

	void GuiProgress::onTaskRemoved(Task* task)
	{
		record(task, false);
		// A closing task is not worth a turn of the event loop, but its bar goes.
		if (onGuiThread())
			syncBars();
	}

	void GuiProgress::onTaskRequestsThreadSafety(Task* task) { record(task, true); }

	void GuiProgress::syncBars()
	{
		std::vector<Entry> entries;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			entries = m_entries;
		}
		if (entries.empty() && !m_runText.empty() && isVisible())
		{
			Entry starting;
			starting.text = m_runText;
			entries.push_back(starting);
		}
		while (m_bars.size() > entries.size())
		{
			delete m_bars.back();
			m_bars.pop_back();
		}
		while (m_bars.size() < entries.size())
		{
			auto* bar = new TaskBar(this);
			bar->setRange(0, kBarRange);
			bar->setTextVisible(true);
			m_barLayout->addWidget(bar);
			m_bars.push_back(bar);
		}
		for (size_t i = 0; i < entries.size(); ++i)
		{
			const Entry& entry = entries[i];
			QProgressBar* bar = m_bars[i];
			const QString text = QString::fromStdString(entry.text);
			if (entry.openEnded)
			{
				// No end known: a busy bar (the style animates it) and how many steps are done, so a long
				// search is seen to go on instead of standing at 0 %.
				bar->setRange(0, 0);
				const QString count = entry.stepsDone > 0 ? tr("%n done", nullptr, entry.stepsDone) : tr("working");
				bar->setFormat(text.isEmpty() ? count : text + ": " + count);
				bar->setToolTip(bar->format());
				continue;
			}
			if (bar->maximum() != kBarRange)
				bar->setRange(0, kBarRange);
			const int value = int(std::clamp(entry.fraction, 0.0, 1.0) * kBarRange + 0.5);
			bar->setValue(value);
			bar->setFormat(text + (text.isEmpty() ? "" : ": ") + "%p%");
			bar->setToolTip(QString());
			m_highest = std::max(m_highest, value);
		}
	}

	void GuiProgress::pump(bool force)
	{
		// Reports from worker threads only record; a report made while the event loop runs here (an event
		// handler that reports progress) must not start another turn.
		if (!onGuiThread() || m_pumping)
			return;
		if (!force && m_sinceEvents.elapsed() < kEventInterval)
			return;
		syncBars();
		m_pumping = true;
		QApplication::processEvents(QEventLoop::AllEvents, int(kEventInterval));
		m_pumping = false;
		m_sinceEvents.restart();
	}

	void GuiProgress::beginRun(const QString& text)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_entries.clear();
		}
		m_runText = text.toStdString();
		show();
		syncBars();
		m_highest = 0;
		m_sinceEvents.restart();
	}

	void GuiProgress::endRun()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_entries.clear();
		}
		m_runText.clear();
		syncBars();
		// The status bar keeps room for its tallest widget as it last measured it: the emptied layout is
		// measured now and the status bar told, or it would stay as high as the run's nested bars were.
		layout()->activate();
		hide();
		if (QWidget* parent = parentWidget())
			QApplication::postEvent(parent, new QEvent(QEvent::LayoutRequest));
	}
}
