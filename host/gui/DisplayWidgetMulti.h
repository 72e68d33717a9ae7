#pragma once

#include "host/gui/DisplayBase.h"

#include <memory>
#include <vector>

class QHBoxLayout;
class QSlider;
class QVBoxLayout;

namespace Ostrelan
{
	class Data;
	class ImageView2D;
	class ViewGroup;

	namespace GUI
	{
		class View;
	}

	/// The main display: 2-D views, 3-D view groups, extra views and plot widgets, shown one layout at a
	/// time (the 2-D views, the 3-D view of the first group, the group's slice views with it, or the 2-D
	/// views above the group's 3-D view).
	class DisplayWidgetMulti : public GUI::DisplayBase
	{
		Q_OBJECT
	public:
		explicit DisplayWidgetMulti(QWidget* parent = nullptr);
		~DisplayWidgetMulti() override;

		/// Null for a missing index.
		ImageView2D* view2D(int index) const;
		GUI::View* view3D(int index) const;
		ViewGroup* viewGroup(int index) const;
		/// Adds a view (a group); whoever added it may delete it, which takes it out of the display.
		ImageView2D* addView2D();
		ViewGroup* addViewGroup3D();
		void show2DView();
		void show3DView();
		void showMPRViews();
		void show2DAnd3DViews();
		/// Shows the data where they belong: a volume in the first group's four views, a set of 2-D
		/// frames in the first 2-D view with the frame slider, and also in the first group's 3-D view
		/// (fitted to what it shows, below the 2-D views) when a display handler takes it there, as for
		/// a projection set with its acquisition geometry. Others go to no view.
		void showData(Data* data);
		/// Shows exactly these data (the others are hidden from every view).
		void setVisibleData(const std::vector<Data*>& data);
		/// Hides the data from every view.
		void hideData(Data* data);
		/// Lays the views out again for these data after something else changed the views (a panel that
		/// showed other data or views of its own closed): the data that no view shows are shown, and the
		/// layout is the one `showData` gives the last of them that has one. Views keep their slices and
		/// frames of data they show already.
		void relayout(const std::vector<Data*>& data);

		void addExtraView(QWidget* widget);
		/// Hands the widget back (unparented); false when it is not an extra view.
		bool takeExtraView(QWidget* widget);
		/// Plots share one band below the views, side by side.
		void addPlotWidget(QWidget* widget);
		bool takePlotWidget(QWidget* widget);
		std::vector<QWidget*> extraViews() const { return m_extra; }
		std::vector<QWidget*> plotWidgets() const { return m_plots; }

		void update() override;
		/// Repaints at the next turn of the event loop.
		void requestUpdate();
		QSlider* frameSlider() const { return m_frameSlider; }
		/// 0: 2-D views, 1: 3-D view, 2: slice views and 3-D view, 3: 2-D views above the 3-D view.
		int layoutMode() const { return m_mode; }
		/// The caption drawn in the first 2-D view: "frame 3/24" (1-based) and what the display handlers of
		/// the set add (the acquisition angle of a projection set); empty without a set of several frames.
		QString frameCaption() const;

	signals:
		/// The layout was set again (`arrange`): which views are on screen may have changed.
		void arranged();

	private:
		struct FrameCaption;
		void arrange();
		/// Whether a display handler draws the data in the first group's 3-D view too.
		bool takenBy3DView(Data* data);
		/// The layout `showData` chooses for the data; −1 for data it puts in no view.
		int layoutFor(Data* data);
		std::unique_ptr<FrameCaption> m_caption;
		std::vector<ImageView2D*> m_views2D;
		std::vector<ViewGroup*> m_groups;
		std::vector<QWidget*> m_extra;
		std::vector<QWidget*> m_plots;
		QWidget* m_page2D = nullptr;
		QVBoxLayout* m_layout2D = nullptr;
		QSlider* m_frameSlider = nullptr;
		QWidget* m_extraArea = nullptr;
		QVBoxLayout* m_extraLayout = nullptr;
		/// The plots, side by side in one band at the bottom of the extra area.
		QHBoxLayout* m_plotRow = nullptr;
		/// The 2-D page and the groups, one above the other; arrange() shows the ones of the layout. (One
		/// above the other, so that in layout 3 both views are wider than high, as the 3-D view's camera
		/// fit assumes.)
		QWidget* m_area = nullptr;
		QVBoxLayout* m_areaLayout = nullptr;
		int m_mode = 0;
		bool m_updateQueued = false;
	};
}
