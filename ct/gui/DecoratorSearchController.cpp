#include "ct/gui/DecoratorSearchController.h"
#include "ct/gui/ReconstructionAlgorithmController.h"

#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Ostrelan::CT
{
	DecoratorSearchController::DecoratorSearchController(Algorithm* algorithm, const Names& names)
		: AlgorithmReconstructionDecoratorController(algorithm)
		, m_search(algorithm)
		, m_names(names)
	{
		// One button per action: the search runs from this panel's own Compute, and an algorithm action
		// that does what the reset button does gets no second button.
		omitComputeButton();
		omitActionButton(names.resetObject);
	}

	DecoratorSearchController::~DecoratorSearchController() = default;

	void DecoratorSearchController::init()
	{
		AlgorithmReconstructionDecoratorController::init();
		m_compute = new QPushButton(DefaultAlgorithmController::tr("Compute"));
		m_compute->setObjectName(m_names.computeObject);
		layout()->addWidget(m_compute);
		connect(m_compute, &QPushButton::clicked, this, [this] { runSearch(); });
		m_reset = new QPushButton(DefaultAlgorithmController::tr(m_names.resetText));
		m_reset->setObjectName(m_names.resetObject);
		layout()->addWidget(m_reset);
		connect(m_reset, &QPushButton::clicked, this, [this] { reset(); });
	}

	int DecoratorSearchController::runSearch()
	{
		if (!m_search)
			return Algorithm::Error;
		// Straight to the algorithm: no history entry, no output. Through the main window the run has its
		// progress and Cancel, and a status other than success is reported there (status bar and log).
		if (MainWindowBase* window = mainWindow())
		{
			MainWindowBase::RunOptions options;
			options.takeOutput = false;
			options.addToHistory = false;
			options.what = DefaultAlgorithmController::tr("Compute");
			options.background = runsInBackground();
			const int status = window->runAlgorithm(m_search, options);
			// A volume the embedded reconstruction handed over is not written by a later run.
			if (ReconstructionAlgorithmController* panel = reconstructionPanel())
				panel->letGoOfHandedOverVolume();
			refreshDisplay();
			return status;
		}
		m_search->compute();
		const int status = m_search->status();
		if (status != Algorithm::Success)
			LOG_ERROR(m_names.category, "The " << m_names.search << " did not succeed (status " << status << ")");
		return status;
	}

	void DecoratorSearchController::refreshDisplay()
	{
		if (display())
			display()->requestUpdate();
	}
}
