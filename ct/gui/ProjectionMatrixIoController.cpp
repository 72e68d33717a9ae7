#include "ct/gui/ProjectionMatrixIoController.h"

#include "ct/io/ProjectionMatrixIoAlgorithm.h"

#include "host/core/Log.h"
#include "host/gui/MainWindowBase.h"

#include <QStatusBar>
#include <QStringList>

namespace Ostrelan::CT
{
	ProjectionMatrixIoController::ProjectionMatrixIoController(ProjectionMatrixIoAlgorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(""), true, false)
		, m_io(algorithm)
	{
		setExpectsNewData(false);
	}

	int ProjectionMatrixIoController::onCompute()
	{
		const int status = DefaultAlgorithmController::onCompute();
		if (status != Algorithm::Success || !m_io || m_io->files().empty() || !mainWindow())
			return status;
		QStringList files;
		for (const std::string& file : m_io->files())
			files << QString::fromStdString(file);
		const QString what = m_io->p_mode.value() == ProjectionMatrixIoAlgorithm::Save ? tr("saved the matrices to %1")
																						  : tr("loaded the matrices of %1 into the frames' geometry");
		const QString done = what.arg(files.join(", "));
		// One sentence: the window's report of the run (which may end with a warning's full stop), then what
		// the run did with the files.
		QString before = mainWindow()->statusBar()->currentMessage();
		if (before.endsWith('.'))
			before.chop(1);
		mainWindow()->showStatus(before.isEmpty() ? done : before + "; " + done);
		// Under the window's category: its information is what the log view shows besides warnings.
		LOG_INFO("GUI.MainWindow", title() << ": " << done.toStdString());
		return status;
	}

	MainWindowBase::RunOptions ProjectionMatrixIoController::computeOptions() const
	{
		if (!m_io || m_io->p_mode.value() != ProjectionMatrixIoAlgorithm::Load || !m_io->coneBeamData())
			return DefaultAlgorithmController::computeOptions();
		// A load adds no row: it rewrites the geometry of the frames it was opened on, which the window
		// compares to the frames as they were, keeping those as a row of their own when they changed; the
		// scan then counts as unsaved.
		return MainWindowBase::RunOptions::metadataRewrite(tr("Compute"), addAlgorithmToHistory(), runsInBackground());
	}
}
