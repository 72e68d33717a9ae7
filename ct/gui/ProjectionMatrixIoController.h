#pragma once

#include "host/gui/DefaultAlgorithmController.h"

namespace Ostrelan::CT
{
	class ProjectionMatrixIoAlgorithm;

	/// The panel of the projection-matrix files: the generic parameter panel, whose Compute neither adds
	/// data (a load writes the geometry of the frames it was opened on, a save writes files) nor is silent
	/// about where the files are: a successful run names the files it read or wrote in the status bar and
	/// the log. A load on a scan is an edit of the scan in place: the scan as it was is kept as a row of
	/// its own and the changed scan counts as unsaved.
	class ProjectionMatrixIoController : public DefaultAlgorithmController
	{
	public:
		explicit ProjectionMatrixIoController(ProjectionMatrixIoAlgorithm* algorithm);

		int onCompute() override;

	private:
		/// A load on the scan rewrites its geometry in place: the window keeps the scan as it was.
		MainWindowBase::RunOptions computeOptions() const override;

		ProjectionMatrixIoAlgorithm* m_io = nullptr;
	};
}
