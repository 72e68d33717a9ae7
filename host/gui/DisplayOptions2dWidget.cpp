/*
 * Edits the level, window and opacity of one set of display options. `setDisplayOptions` loads the
 * values into the fields; a user's edit writes them back and asks the view and the display to
 * redraw. A flag keeps the two directions apart, so that loading doesn't count as an edit.
 */
#include "host/gui/DisplayOptions2dWidget.h"

#include "host/gui/DisplayBase.h"
#include "host/gui/View.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSlider>

#include <cfloat>
#include <cmath>

namespace Ostrelan
{
	DisplayOptions2dWidget::DisplayOptions2dWidget(GUI::DisplayBase* display, GUI::View* view, QWidget* parent)
		: QWidget(parent)
		, m_display(display)
		, m_view(view)
	{
		auto* form = new QFormLayout(this);
		m_level = new QDoubleSpinBox(this);
		m_level->setObjectName("level");
		m_window = new QDoubleSpinBox(this);
		m_window->setObjectName("window");
		for (QDoubleSpinBox* box : {m_level, m_window})
		{
			box->setDecimals(4);
			box->setRange(-DBL_MAX, DBL_MAX);
			// Typing 120 then reports the finished number, not 1 and 12 on the way.
			box->setKeyboardTracking(false);
		}
		m_window->setMinimum(0.0);
		m_alpha = new QSlider(Qt::Horizontal, this);
		m_alpha->setObjectName("alpha");
		m_alpha->setRange(0, 100);
		m_auto = new QPushButton(tr("Auto window"), this);
		m_auto->setObjectName("autoWindow");
		form->addRow(tr("Level"), m_level);
		form->addRow(tr("Window"), m_window);
		form->addRow(tr("Opacity"), m_alpha);
		form->addRow(m_auto);
		connect(m_level, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
		connect(m_window, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
		connect(m_alpha, &QSlider::valueChanged, this, [this] { changed(); });
		connect(m_auto, &QPushButton::clicked, this, [this] {
			if (m_options && m_set && Utils::autoWindow(*m_set, *m_options))
			{
				refresh();
				if (m_display)
					m_display->update();
			}
		});
		setEnabled(false);
	}

	void DisplayOptions2dWidget::setDisplayOptions(DisplayOptions2d* options, SharedImageSet* set)
	{
		m_options = options;
		m_set = set;
		setEnabled(options != nullptr);
		m_auto->setEnabled(set != nullptr);
		refresh();
	}

	void DisplayOptions2dWidget::refresh()
	{
		if (!m_options)
			return;
		// Without the flag, setting the level would run `changed`, which would write the old
		// window and opacity still in the fields into the new options.
		m_refreshing = true;
		m_level->setValue(m_options->level());
		m_window->setValue(m_options->window());
		m_alpha->setValue(int(std::lround(m_options->alpha() * 100.0)));
		m_refreshing = false;
	}

	void DisplayOptions2dWidget::changed()
	{
		if (m_refreshing || !m_options)
			return;
		// An edit of one field writes back the three of them, at the precision of the fields: an
		// opacity of 0.256 is loaded as 26 and returns as 0.26, even if just the level was
		// changed.
		m_options->setLevel(m_level->value());
		m_options->setWindow(m_window->value());
		m_options->setAlpha(m_alpha->value() / 100.0);
		if (m_view)
			m_view->requestUpdate();
		if (m_display)
			m_display->update();
	}
}
