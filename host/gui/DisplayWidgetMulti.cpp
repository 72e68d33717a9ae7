#include "host/gui/DisplayWidgetMulti.h"

#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DataDisplayHandler.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/SliceBrowsing.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace Ostrelan
{
	/// Draws the frame caption in the top-left corner of the first 2-D view.
	struct DisplayWidgetMulti::FrameCaption : public InteractiveOverlay
	{
		const DisplayWidgetMulti* display = nullptr;
		void paint(QPainter& painter, const QRect& rect) override
		{
			QtHelpers::drawCaption(painter, rect, display->frameCaption());
		}
	};

	QString DisplayWidgetMulti::frameCaption() const
	{
		ImageView2D* view = view2D(0);
		if (!view)
			return {};
		// The set the slider steps through, which the view is fitted to.
		if (SharedImageSet* set = FrameBrowsing::framesOnDisplay(view->visibleData(), m_frameSlider); set && set->size() >= 2)
		{
			const int frame = std::clamp(view->sliceView()->frame() < 0 ? set->focusIndex() : view->sliceView()->frame(), 0,
										 set->size() - 1);
			QString text = QString("frame %1/%2").arg(frame + 1).arg(set->size());
			for (DataDisplayHandler* handler : const_cast<DisplayWidgetMulti*>(this)->handlers())
				if (handler->handlesType(set))
					if (const std::string extra = handler->frameCaption(set, frame); !extra.empty())
						text += "  " + QString::fromStdString(extra);
			return text;
		}
		return {};
	}

	DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent)
		: GUI::DisplayBase(parent)
	{
		setObjectName("display");
		auto* layout = new QVBoxLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		layout->setSpacing(2);
		m_area = new QWidget(this);
		m_areaLayout = new QVBoxLayout(m_area);
		m_areaLayout->setContentsMargins(0, 0, 0, 0);
		m_areaLayout->setSpacing(2);
		layout->addWidget(m_area, 1);
		m_page2D = new QWidget(m_area);
		m_layout2D = new QVBoxLayout(m_page2D);
		m_layout2D->setContentsMargins(0, 0, 0, 0);
		m_frameSlider = new QSlider(Qt::Horizontal, m_page2D);
		m_frameSlider->setObjectName("frameSlider");
		m_frameSlider->setRange(0, 0);
		m_frameSlider->hide();
		m_layout2D->addWidget(m_frameSlider);
		m_areaLayout->addWidget(m_page2D, 1);
		m_extraArea = new QWidget(this);
		m_extraLayout = new QVBoxLayout(m_extraArea);
		m_extraLayout->setContentsMargins(0, 0, 0, 0);
		// Plots share one band side by side below the extra views, so however many panels add one, the
		// band is one plot high and the views keep their room.
		m_plotRow = new QHBoxLayout;
		m_plotRow->setContentsMargins(0, 0, 0, 0);
		m_extraLayout->addLayout(m_plotRow);
		m_extraArea->hide();
		layout->addWidget(m_extraArea);
		connect(m_frameSlider, &QSlider::valueChanged, this, [this](int frame) {
			for (ImageView2D* view : m_views2D)
			{
				view->sliceView()->setFrame(frame);
				view->requestUpdate();
			}
			// The frame on display is the focus of the sets the slider steps through, so that whatever is
			// drawn for the focused frame (annotations, panels) matches the picture.
			if (ImageView2D* first = view2D(0))
				for (Data* data : first->visibleData())
					if (auto* set = dynamic_cast<SharedImageSet*>(data);
						set && set->size() == m_frameSlider->maximum() + 1 && set->focusIndex() != frame)
						set->setFocus(frame);
		});
		addView2D();
		addViewGroup3D();
		show2DView();
		m_caption = std::make_unique<FrameCaption>();
		m_caption->display = this;
		view2D(0)->addOverlay(m_caption.get());
	}

	DisplayWidgetMulti::~DisplayWidgetMulti()
	{
		if (ImageView2D* view = view2D(0))
			view->removeOverlay(m_caption.get());
		// Extra views and plots belong to whoever added them.
		for (QWidget* w : m_extra)
			w->setParent(nullptr);
		for (QWidget* w : m_plots)
			w->setParent(nullptr);
		// The views die with the display's children, after the lists: they must not reach the lists then.
		for (ImageView2D* view : m_views2D)
			disconnect(view, &QObject::destroyed, this, nullptr);
		for (ViewGroup* group : m_groups)
			disconnect(group, &QObject::destroyed, this, nullptr);
	}

	ImageView2D* DisplayWidgetMulti::view2D(int index) const
	{
		return index >= 0 && index < int(m_views2D.size()) ? m_views2D[size_t(index)] : nullptr;
	}

	GUI::View* DisplayWidgetMulti::view3D(int index) const
	{
		ViewGroup* group = viewGroup(index);
		return group ? group->view(3) : nullptr;
	}

	ViewGroup* DisplayWidgetMulti::viewGroup(int index) const
	{
		return index >= 0 && index < int(m_groups.size()) ? m_groups[size_t(index)] : nullptr;
	}

	ImageView2D* DisplayWidgetMulti::addView2D()
	{
		auto* view = new ImageView2D(this, m_page2D);
		view->setObjectName(QString("view2D%1").arg(m_views2D.size()));
		m_layout2D->insertWidget(m_layout2D->count() - 1, view, 1);
		// Wheel and Page Up/Down step through the frames, the pointer reads pixel values.
		view->addInteraction(std::make_unique<FrameBrowsing>(view, m_frameSlider));
		view->setMouseTracking(true);
		m_views2D.push_back(view);
		// A panel that added a view deletes it when it closes: the view then leaves the list.
		connect(view, &QObject::destroyed, this,
				[this, view] { m_views2D.erase(std::remove(m_views2D.begin(), m_views2D.end(), view), m_views2D.end()); });
		return view;
	}

	ViewGroup* DisplayWidgetMulti::addViewGroup3D()
	{
		auto* group = new ViewGroup(this, m_area);
		group->setObjectName(QString("viewGroup%1").arg(m_groups.size()));
		group->hide();
		m_areaLayout->addWidget(group, 1);
		m_groups.push_back(group);
		connect(group, &QObject::destroyed, this,
				[this, group] { m_groups.erase(std::remove(m_groups.begin(), m_groups.end(), group), m_groups.end()); });
		if (m_mode != 0)
			arrange();
		return group;
	}

	void DisplayWidgetMulti::show2DView()
	{
		m_mode = 0;
		arrange();
	}

	void DisplayWidgetMulti::show3DView()
	{
		m_mode = 1;
		arrange();
	}

	void DisplayWidgetMulti::showMPRViews()
	{
		m_mode = 2;
		arrange();
	}

	void DisplayWidgetMulti::show2DAnd3DViews()
	{
		m_mode = 3;
		arrange();
	}

	void DisplayWidgetMulti::arrange()
	{
		const bool groupShown = m_mode != 0 && !m_groups.empty();
		m_page2D->setVisible(!groupShown || m_mode == 3);
		for (size_t g = 0; g < m_groups.size(); ++g)
			m_groups[g]->setVisible(groupShown && g == 0);
		if (groupShown)
		{
			ViewGroup* group = m_groups.front();
			for (int i = 0; i < 3; ++i)
				group->view(i)->setVisible(m_mode == 2);
			update();
		}
		emit arranged();
	}

	void DisplayWidgetMulti::showData(Data* data)
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!set || set->empty())
			return;
		// A set shown for the first time gets a window that fits its values, also one read from a file with
		// level 0 / window 1, what a reconstruction writes into its volume before anyone windows it.
		if (const DisplayOptions2d* options = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*set);
			!options || (options->level() == 0.0 && options->window() == 1.0))
			Utils::autoWindow(*set, LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set));
		if (GUI::View::isVolume(*set))
		{
			ViewGroup* group = viewGroup(0);
			if (!group)
				return;
			group->fitTo(*set);
			for (GUI::View* view : group->views())
				view->showData(data);
			// With other data in the 3-D view (a projection set's trajectory) the camera frames the whole
			// scene, not the volume's box alone.
			if (GUI::View* volumeView = group->view(3); volumeView && volumeView->visibleData().size() > 1)
				if (auto* gl = dynamic_cast<GlVolumeView*>(volumeView->glView()))
					if (const Geometry::AlignedBox bounds = gl->sceneBounds(); !bounds.isEmpty())
					{
						gl->lookAt(bounds);
						volumeView->requestUpdate();
					}
			showMPRViews();
		}
		else if (ImageView2D* view = view2D(0))
		{
			Geometry::AlignedBox box = GUI::View::worldBounds(*set);
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 1>(0, 3) = box.center();
			view->sliceView()->setMatrix(pose);
			view->sliceView()->slice().slice().sizes = box.extent().head<2>() / 2.0;
			view->showData(data);
			m_frameSlider->setProperty(FrameBrowsing::kSliderSetProperty, QVariant::fromValue(quintptr(set)));
			m_frameSlider->setRange(0, set->size() - 1);
			m_frameSlider->setValue(std::clamp(set->focusIndex(), 0, set->size() - 1));
			m_frameSlider->setVisible(set->size() > 1);
			view->sliceView()->setFrame(m_frameSlider->value());
			// A handler that draws the set in a 3-D view (a projection set's acquisition geometry) gets the
			// first group's 3-D view too, fitted to what it shows, below the 2-D view.
			if (GUI::View* volumeView = view3D(0); volumeView && takenBy3DView(data))
			{
				volumeView->showData(data);
				if (auto* gl = dynamic_cast<GlVolumeView*>(volumeView->glView()))
					if (const Geometry::AlignedBox bounds = gl->sceneBounds(); !bounds.isEmpty())
						gl->lookAt(bounds);
				volumeView->requestUpdate();
				show2DAnd3DViews();
			}
			else
				show2DView();
		}
		update();
	}

	bool DisplayWidgetMulti::takenBy3DView(Data* data)
	{
		GUI::View* volumeView = view3D(0);
		if (!volumeView)
			return false;
		for (DataDisplayHandler* handler : handlers())
			if (handler->handlesType(data) && handler->canBeShownInView(data, *volumeView))
				return true;
		return false;
	}

	int DisplayWidgetMulti::layoutFor(Data* data)
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!set || set->empty())
			return -1;
		if (GUI::View::isVolume(*set))
			return viewGroup(0) ? 2 : -1;
		if (!view2D(0))
			return -1;
		return takenBy3DView(data) ? 3 : 0;
	}

	void DisplayWidgetMulti::relayout(const std::vector<Data*>& data)
	{
		int mode = -1;
		for (Data* d : data)
		{
			const std::vector<GUI::View*> views = allViews();
			if (std::none_of(views.begin(), views.end(), [d](GUI::View* view) { return view->showsData(d); }))
				showData(d);
			if (const int m = layoutFor(d); m >= 0)
				mode = m;
		}
		if (mode >= 0)
			m_mode = mode;
		if (data.empty())
			m_frameSlider->hide();
		// Also the views a panel showed or hid for itself take the layout's visibility again.
		arrange();
		update();
	}

	void DisplayWidgetMulti::setVisibleData(const std::vector<Data*>& data)
	{
		for (GUI::View* view : allViews())
			for (Data* shown : view->visibleData())
				if (std::find(data.begin(), data.end(), shown) == data.end())
					view->hideData(shown);
		for (Data* d : data)
			showData(d);
		if (data.empty())
			m_frameSlider->hide();
		update();
	}

	void DisplayWidgetMulti::hideData(Data* data)
	{
		for (GUI::View* view : allViews())
			view->hideData(data);
	}

	void DisplayWidgetMulti::addExtraView(QWidget* widget)
	{
		if (!widget || std::find(m_extra.begin(), m_extra.end(), widget) != m_extra.end())
			return;
		m_extra.push_back(widget);
		m_extraLayout->insertWidget(m_extraLayout->count() - 1, widget);
		m_extraArea->show();
	}

	bool DisplayWidgetMulti::takeExtraView(QWidget* widget)
	{
		const auto it = std::find(m_extra.begin(), m_extra.end(), widget);
		if (it == m_extra.end())
			return false;
		m_extra.erase(it);
		m_extraLayout->removeWidget(widget);
		widget->setParent(nullptr);
		m_extraArea->setVisible(!m_extra.empty() || !m_plots.empty());
		return true;
	}

	void DisplayWidgetMulti::addPlotWidget(QWidget* widget)
	{
		if (!widget || std::find(m_plots.begin(), m_plots.end(), widget) != m_plots.end())
			return;
		m_plots.push_back(widget);
		m_plotRow->addWidget(widget);
		m_extraArea->show();
	}

	bool DisplayWidgetMulti::takePlotWidget(QWidget* widget)
	{
		const auto it = std::find(m_plots.begin(), m_plots.end(), widget);
		if (it == m_plots.end())
			return false;
		m_plots.erase(it);
		m_plotRow->removeWidget(widget);
		widget->setParent(nullptr);
		m_extraArea->setVisible(!m_extra.empty() || !m_plots.empty());
		return true;
	}

	void DisplayWidgetMulti::update() { GUI::DisplayBase::update(); }

	void DisplayWidgetMulti::requestUpdate()
	{
		if (m_updateQueued)
			return;
		m_updateQueued = true;
		QTimer::singleShot(0, this, [this] {
			m_updateQueued = false;
			update();
		});
	}
}
