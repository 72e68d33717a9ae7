#include "host/gui/MaskEditorController.h"

#include "host/lib/MaskEditor.h"

namespace Ostrelan
{
	MaskEditorController::MaskEditorController(MaskEditor* editor)
		: DefaultAlgorithmController(editor, QString("Mask Editor"), true, false)
		, m_editor(editor)
	{
	}

	MaskEditorController::~MaskEditorController() = default;

	void MaskEditorController::selectionChanged()
	{
		++m_selectionChanges;
		updatePropertiesWidget();
	}
}
