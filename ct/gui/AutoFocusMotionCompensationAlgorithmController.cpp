#include "ct/gui/AutoFocusMotionCompensationAlgorithmController.h"

#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"

#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCategory = "CT.AutoFocusMotionCompensation.Controller";
	}

	AutoFocusMotionCompensationAlgorithmController::AutoFocusMotionCompensationAlgorithmController(
		AutoFocusMotionCompensationAlgorithm* algorithm)
		: AlgorithmReconstructionDecoratorController(algorithm)
		, m_autoFocus(algorithm)
	{
	}

	AutoFocusMotionCompensationAlgorithmController::~AutoFocusMotionCompensationAlgorithmController() = default;

	void AutoFocusMotionCompensationAlgorithmController::init()
	{
		AlgorithmReconstructionDecoratorController::init();
		m_compute = new QPushButton(DefaultAlgorithmController::tr("Compute"));
		m_compute->setObjectName("autoFocusCompute");
		layout()->addWidget(m_compute);
		connect(m_compute, &QPushButton::clicked, this, [this] { computeMotion(); });
		m_reset = new QPushButton(DefaultAlgorithmController::tr("Reset trajectory"));
		m_reset->setObjectName("resetTrajectory");
		layout()->addWidget(m_reset);
		connect(m_reset, &QPushButton::clicked, this, [this] { resetTrajectory(); });
	}

	int AutoFocusMotionCompensationAlgorithmController::computeMotion()
	{
		if (!m_autoFocus)
			return Algorithm::Error;
		// Straight to the algorithm: no history entry, no output. Through the main window the run has its
		// progress and Cancel, and a status other than success is reported there (status bar and log).
		if (MainWindowBase* window = mainWindow())
		{
			MainWindowBase::RunOptions options;
			options.takeOutput = false;
			options.addToHistory = false;
			options.what = DefaultAlgorithmController::tr("Compute");
			const int status = window->runAlgorithm(m_autoFocus, options);
			if (display())
				display()->requestUpdate();
			return status;
		}
		m_autoFocus->compute();
		const int status = m_autoFocus->status();
		if (status != Algorithm::Success)
			LOG_ERROR(kCategory, "The motion compensation did not succeed (status " << status << ")");
		return status;
	}

	void AutoFocusMotionCompensationAlgorithmController::resetTrajectory()
	{
		if (!m_autoFocus)
			return;
		m_autoFocus->resetTrajectory();
		if (display())
			display()->requestUpdate();
	}
}
