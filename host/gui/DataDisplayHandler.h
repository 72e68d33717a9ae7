#pragma once

#include <memory>
#include <string>

class QWidget;

namespace Ostrelan
{
	class Data;

	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Tells the display how a kind of data is shown in its views. The display asks every handler whose
	/// `handlesType` accepts the data (and whose `canBeShownInView` accepts the view) when data are shown
	/// in or hidden from a view; a view going away is announced to every handler. Data are hidden from
	/// every view before they are deleted. All calls come on the GUI thread.
	class DataDisplayHandler
	{
	public:
		virtual ~DataDisplayHandler() = default;
		virtual bool handlesType(const Data* data) const = 0;
		virtual bool canBeShownInView(const Data* data, const GUI::View& view) const;
		virtual void show(Data* data, GUI::View& view) = 0;
		virtual void hide(Data* data, GUI::View& view) = 0;
		virtual void onViewDeleted(GUI::View& view);
		/// The options panel of the data in the view; null when the handler has none.
		virtual std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view);
		/// What the handler adds to the caption of a frame of the data shown in a 2-D view ("angle 12.0°");
		/// empty for nothing.
		virtual std::string frameCaption(const Data*, int) const { return {}; }
	};
}
