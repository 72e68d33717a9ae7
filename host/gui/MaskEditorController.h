#pragma once

#include "host/gui/DefaultAlgorithmController.h"

namespace Ostrelan
{
	class MaskEditor;

	/// The panel of the mask editor: the editor's settings (the focused frame's box corners) in the generic
	/// parameter panel. The editor works on the focused frame, so a panel that changes the focus (or the
	/// masks behind the editor's back) calls `selectionChanged` to show the frame now focused.
	class MaskEditorController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		explicit MaskEditorController(MaskEditor* editor);
		~MaskEditorController() override;

		MaskEditor* maskEditor() const { return m_editor; }
		/// Refills the panel from the focused frame's mask.
		void selectionChanged();
		/// How often `selectionChanged` ran.
		int selectionChangedCount() const { return m_selectionChanges; }

	private:
		MaskEditor* m_editor = nullptr;
		int m_selectionChanges = 0;
	};
}
