#pragma once

#include "host/core/Signal.h"
#include "host/gui/InteractiveView.h"
#include "host/lib/Geometry.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Ostrelan
{
	class Data;
	class GlBox;
	class GlView;
	class SharedImageSet;

	namespace GUI
	{
		class DisplayBase;

		/// A view of the display that shows data. Showing data asks the display's handlers; data that no
		/// handler takes are shown by the view itself: images in a slice view through its slice's list
		/// (with the set's 2-D display options), images in a volume view as the box of their extent.
		class View : public InteractiveView, public SignalReceiver
		{
			Q_OBJECT
		public:
			View(std::unique_ptr<GlView> view, DisplayBase* display, QWidget* parent = nullptr);
			~View() override;

			DisplayBase* display() const { return m_display; }
			/// Shows exactly these data (hides the others).
			void setVisibleData(const std::vector<Data*>& data);
			void showData(Data* data);
			void hideData(Data* data);
			bool showsData(const Data* data) const { return m_shown.count(const_cast<Data*>(data)) > 0; }
			/// The data the view shows, in no particular order (see dataOnTop for the one on screen).
			std::vector<Data*> visibleData() const { return {m_shown.begin(), m_shown.end()}; }
			/// Of the data the view shows (those `accept` takes, all without it), the one on screen: the image
			/// its slice draws last, over the others. The slice draws in the order the data came into the view,
			/// so of several selected rows the one added last is seen. Whatever is read from or done to "the
			/// data on screen" (the Display dock, windowing by drag, the slice read-out) goes by this. Null
			/// for a view without a slice (a 3-D view draws its data side by side) or none accepted.
			Data* dataOnTop(const std::function<bool(const Data*)>& accept = {}) const;
			/// The box drawn for an image in a volume view (null elsewhere).
			GlBox* boxOf(const Data* data) const;

			void detachDisplay() { m_display = nullptr; }

			/// The world-space box of an image set's extent (its first frame); empty for an empty set.
			static Geometry::AlignedBox worldBounds(const SharedImageSet& set);
			/// True for a set of volumes (more than one slice), false for a set of 2-D frames.
			static bool isVolume(const SharedImageSet& set);

		private:
			DisplayBase* m_display;
			std::set<Data*> m_shown;
			std::map<const Data*, std::unique_ptr<GlBox>> m_boxes;
		};
	}
}
