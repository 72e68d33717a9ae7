#pragma once

#include <QWidget>

class QDoubleSpinBox;
class QPushButton;
class QSlider;

namespace Ostrelan
{
	class DisplayOptions2d;
	class SharedImageSet;

	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// The panel of a set's 2-D display options: level, window, opacity and an automatic window. Edits
	/// the component directly and repaints the display; its controls show the values given with
	/// `setDisplayOptions`.
	class DisplayOptions2dWidget : public QWidget
	{
		Q_OBJECT
	public:
		DisplayOptions2dWidget(GUI::DisplayBase* display, GUI::View* view, QWidget* parent = nullptr);
		/// The options edited and the set they belong to (for the automatic window); null disables the panel.
		void setDisplayOptions(DisplayOptions2d* options, SharedImageSet* set);
		DisplayOptions2d* displayOptions() const { return m_options; }

		QDoubleSpinBox* levelBox() const { return m_level; }
		QDoubleSpinBox* windowBox() const { return m_window; }
		QSlider* alphaSlider() const { return m_alpha; }
		QPushButton* autoButton() const { return m_auto; }

	private:
		void refresh();
		void changed();
		GUI::DisplayBase* m_display;
		GUI::View* m_view;
		DisplayOptions2d* m_options = nullptr;
		SharedImageSet* m_set = nullptr;
		QDoubleSpinBox* m_level;
		QDoubleSpinBox* m_window;
		QSlider* m_alpha;
		QPushButton* m_auto;
		bool m_refreshing = false;
	};
}
