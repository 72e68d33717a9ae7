#include "host/gui/FieldWheelPolicy.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QSlider>
#include <QWheelEvent>

#include <algorithm>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		/// A field whose value the wheel changes.
		bool isField(const QObject* object)
		{
			return qobject_cast<const QAbstractSpinBox*>(object) || qobject_cast<const QComboBox*>(object) ||
				   qobject_cast<const QSlider*>(object);
		}

		/// One filter for the application: it sees a field's wheel events before the field does, and every
		/// field as it is shown, wherever and whenever a panel builds it.
		class FieldWheelFilter : public QObject
		{
		public:
			using QObject::QObject;

			static FieldWheelFilter& instance()
			{
				static QPointer<FieldWheelFilter> filter;
				if (!filter)
				{
					filter = new FieldWheelFilter(qApp);
					qApp->installEventFilter(filter);
				}
				return *filter;
			}

			void govern(QAbstractScrollArea* area)
			{
				m_areas.erase(std::remove(m_areas.begin(), m_areas.end(), nullptr), m_areas.end());
				if (std::find(m_areas.begin(), m_areas.end(), area) == m_areas.end())
					m_areas.emplace_back(area);
			}

		protected:
			bool eventFilter(QObject* receiver, QEvent* event) override
			{
				if (event->type() != QEvent::Show && event->type() != QEvent::Wheel)
					return false;
				if (!isField(receiver))
					return false;
				auto* field = static_cast<QWidget*>(receiver);
				QAbstractScrollArea* area = governingArea(field);
				if (!area)
					return false;
				// The wheel must not hand the focus to a field on its way past (a spin box's default focus
				// policy), or the field would take the very turn that should scroll past it.
				if (field->focusPolicy() == Qt::WheelFocus)
					field->setFocusPolicy(Qt::StrongFocus);
				if (event->type() != QEvent::Wheel || field->hasFocus())
					return false;
				scroll(area, *static_cast<QWheelEvent*>(event));
				return true;
			}

		private:
			/// The scroll area nearest to the field (a list inside a panel scrolls before the panels do),
			/// when the field lies in one of the governed areas; null otherwise.
			QAbstractScrollArea* governingArea(const QWidget* field) const
			{
				const bool governed = std::any_of(m_areas.begin(), m_areas.end(),
					[&](const QPointer<QAbstractScrollArea>& area) { return area && area->viewport()->isAncestorOf(field); });
				if (!governed)
					return nullptr;
				for (QWidget* w = field->parentWidget(); w; w = w->parentWidget())
					if (auto* area = qobject_cast<QAbstractScrollArea*>(w); area && area->viewport()->isAncestorOf(field))
						return area;
				return nullptr;
			}

			/// The turn goes to the area that holds the field, as if the field were not there.
			static void scroll(QAbstractScrollArea* area, QWheelEvent& wheel)
			{
				QWidget* viewport = area->viewport();
				QWheelEvent passed(viewport->mapFromGlobal(wheel.globalPosition()), wheel.globalPosition(), wheel.pixelDelta(),
					wheel.angleDelta(), wheel.buttons(), wheel.modifiers(), wheel.phase(), wheel.inverted(), wheel.source());
				QApplication::sendEvent(viewport, &passed);
				wheel.accept();
			}

			std::vector<QPointer<QAbstractScrollArea>> m_areas;
		};
	}

	void scrollPastUnfocusedFields(QAbstractScrollArea* area)
	{
		if (area && qApp)
			FieldWheelFilter::instance().govern(area);
	}
}
