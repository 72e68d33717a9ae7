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
		const QString before = mainWindow()->statusBar()->currentMessage();
		mainWindow()->showStatus(before.isEmpty() ? done : before + ": " + done);
		// Under the window's category: its information is what the log view shows besides warnings.
		LOG_INFO("GUI.MainWindow", title() << ": " << done.toStdString());
		return status;
	}
}
