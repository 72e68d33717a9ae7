#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include <QPointer>

#include <QLabel>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class CopyConeBeamGeometryAlgorithm;

	/// The panel of the geometry copy: the generic panel (the copy has no settings; Compute runs it) that
	/// says which of the two selected sets gives its geometry and which one's geometry is replaced. Its
	/// Compute changes the target in place: the window keeps the target as it was as a row of its own
	/// ("(before …)") when the run changed it, the target counts as unsaved, and the log and status bar
	/// say what was copied onto what.
	class CopyConeBeamGeometryController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		explicit CopyConeBeamGeometryController(CopyConeBeamGeometryAlgorithm* algorithm);
		~CopyConeBeamGeometryController() override;

		void init() override;
		int onCompute() override;

		QLabel* sourceLabel() const { return m_sourceLabel; }
		QLabel* targetLabel() const { return m_targetLabel; }

	private:
		/// The set's row in the data list, else its own name.
		QString nameOf(const SharedImageSet& set) const;
		void updateLabels();

		CopyConeBeamGeometryAlgorithm* m_copy = nullptr;
		QPointer<QLabel> m_sourceLabel;
		QPointer<QLabel> m_targetLabel;
	};
}
