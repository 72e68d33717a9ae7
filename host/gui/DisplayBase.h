#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataDisplayHandler;

	namespace GUI
	{
		class View;
	}

	namespace GUI
	{
		/// The display: owns the views and the data display handlers (one of each registered creator).
		class DisplayBase : public QWidget
		{
			Q_OBJECT
		public:
			explicit DisplayBase(QWidget* parent = nullptr);
			~DisplayBase() override;
			/// Repaints every view with a fresh picture.
			virtual void update();
			/// The handlers, made from the factory's creators as they are registered.
			std::vector<DataDisplayHandler*> handlers();

			// Used by the views.
			void registerView(View* view);
			void viewDeleted(View* view);
			const std::vector<View*>& allViews() const { return m_views; }

		private:
			std::map<std::string, std::unique_ptr<DataDisplayHandler>> m_handlers;
			std::vector<View*> m_views;
		};
	}
}
