#pragma once

#include "host/core/Signal.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <Eigen/Core>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QGridLayout;
class QSlider;
class QStackedWidget;
class QVBoxLayout;

namespace Ostrelan
{
	class Data;
	class DataDisplayHandler;
	class GlBox;
	class GlObject;
	class GlRenderTarget;
	class GlSliceView;
	class GlView;
	class SharedImageSet;

	/// A widget that shows a `GlView`. The view draws with the host's GL context (current on the GUI
	/// thread) into a framebuffer of this widget's own; the widget paints the read-back picture with
	/// QPainter, then its border. No Qt GL context is involved. Nothing is drawn at zero size.
	class InteractiveView : public QWidget
	{
		Q_OBJECT
	public:
		explicit InteractiveView(std::unique_ptr<GlView> view, QWidget* parent = nullptr);
		~InteractiveView() override;

		GlView* glView() const { return m_view.get(); }
		void setBorderColor(const QColor& colour);
		QColor borderColor() const { return m_border; }
		void setBorderWidth(int width);
		int borderWidth() const { return m_borderWidth; }
		void setBackgroundColor(const QColor& colour);
		QColor backgroundColor() const { return m_background; }
		/// Shows or hides the view (its picture and border).
		void setViewVisible(bool visible) { setVisible(visible); }
		/// Asks for a new picture at the next paint.
		void requestUpdate();
		/// Renders the view now at the widget's size and returns the picture (null at zero size or without
		/// a GL context).
		QImage renderImage();
		/// Number of renders so far.
		int renderCount() const { return m_renders; }

	protected:
		void paintEvent(QPaintEvent* event) override;

	private:
		std::unique_ptr<GlView> m_view;
		std::unique_ptr<GlRenderTarget> m_target;
		QImage m_picture;
		bool m_dirty = true;
		int m_renders = 0;
		QColor m_border = QColor(70, 70, 80);
		int m_borderWidth = 1;
		QColor m_background = QColor(0, 0, 0);
	};

	namespace GUI
	{
		class View;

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
			std::vector<Data*> visibleData() const { return {m_shown.begin(), m_shown.end()}; }
			/// The box drawn for an image in a volume view (null elsewhere).
			GlBox* boxOf(const Data* data) const;

			void detachDisplay() { m_display = nullptr; }

		private:
			DisplayBase* m_display;
			std::set<Data*> m_shown;
			std::map<const Data*, std::unique_ptr<GlBox>> m_boxes;
		};
	}

	/// A 2-D slice view of images.
	class ImageView2D : public GUI::View
	{
		Q_OBJECT
	public:
		explicit ImageView2D(GUI::DisplayBase* display, QWidget* parent = nullptr);
		GlSliceView* sliceView() const;
		/// Mirrors the picture left-right and/or top-bottom.
		void setFlip(bool horizontal, bool vertical);
		std::pair<bool, bool> flip() const;
	};

	/// Three slice views through a volume (axial, coronal, sagittal: indices 0 to 2) and a 3-D view
	/// (index 3) in a 2 × 2 grid. Objects added to the group reach all four views.
	class ViewGroup : public QWidget
	{
		Q_OBJECT
	public:
		explicit ViewGroup(GUI::DisplayBase* display, QWidget* parent = nullptr);
		/// The view at the index; null for an index outside 0 to 3.
		GUI::View* view(int index) const;
		std::vector<GUI::View*> views() const;
		void addObject(GlObject* object);
		void removeObject(GlObject* object);
		/// Places the three slices through the centre of the image and fits the 3-D camera to it.
		void fitTo(const SharedImageSet& set);

	private:
		std::vector<GUI::View*> m_views;
	};

	/// The main display: 2-D views, 3-D view groups, extra views and plot widgets, shown one layout at a
	/// time (the 2-D views, the 3-D view of the first group, or the group's slice views with it).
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
		ImageView2D* addView2D();
		ViewGroup* addViewGroup3D();
		void show2DView();
		void show3DView();
		void showMPRViews();
		/// Shows the data where they belong: a volume in the first group's four views, a set of 2-D
		/// frames in the first 2-D view with the frame slider. Others go to no view.
		void showData(Data* data);
		/// Shows exactly these data (the others are hidden from every view).
		void setVisibleData(const std::vector<Data*>& data);
		/// Hides the data from every view.
		void hideData(Data* data);

		void addExtraView(QWidget* widget);
		/// Hands the widget back (unparented); false when it is not an extra view.
		bool takeExtraView(QWidget* widget);
		void addPlotWidget(QWidget* widget);
		bool takePlotWidget(QWidget* widget);
		std::vector<QWidget*> extraViews() const { return m_extra; }
		std::vector<QWidget*> plotWidgets() const { return m_plots; }

		void update() override;
		/// Repaints at the next turn of the event loop.
		void requestUpdate();
		QSlider* frameSlider() const { return m_frameSlider; }
		/// 0: 2-D views, 1: 3-D view, 2: slice views and 3-D view.
		int layoutMode() const { return m_mode; }

	private:
		void arrange();
		std::vector<ImageView2D*> m_views2D;
		std::vector<ViewGroup*> m_groups;
		std::vector<QWidget*> m_extra;
		std::vector<QWidget*> m_plots;
		QWidget* m_page2D = nullptr;
		QVBoxLayout* m_layout2D = nullptr;
		QSlider* m_frameSlider = nullptr;
		QWidget* m_extraArea = nullptr;
		QVBoxLayout* m_extraLayout = nullptr;
		QStackedWidget* m_stack = nullptr;
		int m_mode = 0;
		bool m_updateQueued = false;
	};
}
