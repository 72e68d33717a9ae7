#include "host/gui/MaskEditorController.h"

#include "host/lib/MaskEditor.h"

namespace Ostrelan
{
	MaskEditorController::MaskEditorController(MaskEditor* editor)
		: DefaultAlgorithmController(editor, QString("Mask Editor"), true, false)
		, m_editor(editor)
	{
		// The views follow the mask as it is edited: its runs stay on the GUI thread.
		setRunsInBackground(false);
	}

	MaskEditorController::~MaskEditorController() = default;

	void MaskEditorController::selectionChanged()
	{
		++m_selectionChanges;
		updatePropertiesWidget();
	}
}
