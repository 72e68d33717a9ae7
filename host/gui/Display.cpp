/*
 * Puts data on screen: a view renders its GL scene into a picture and paints it, a display gathers
 * the views and asks handlers to draw data in them, and the main display chooses the layout.
 * Showing data runs from the main display to a view, then to the handlers that accept it; images
 * that none accepts are drawn by the view itself. Redraw requests mark the picture stale and the
 * next paint renders it. Views register with their display when built, and whichever is destroyed
 * first cuts the link.
 */
#include "host/gui/Display.h"

#include "host/gl/GlSceneObjects.h"
#include "host/gl/GlView.h"
#include "host/gui/DataDisplayHandler.h"
#include "host/lib/Data.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QGridLayout>
#include <QPainter>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace Ostrelan
{
	namespace
	{
		/// A set of 2-D frames or a volume: a volume has more than one slice.
		bool isVolume(const SharedImageSet& set) { return !set.empty() && set.get(0)->dimensions().z() > 1; }

		/// World corners of the image's extent.
		Geometry::AlignedBox imageBounds(const SharedImageSet& set)
		{
			// The box starts empty and stays so for an empty set, which `fitTo` tests for before
			// it places anything.
			Geometry::AlignedBox box;
			if (set.empty())
				return box;
			const Eigen::Vector3d half = set.get(0)->extent() / 2.0;
			const Eigen::Matrix4d toWorld = set.matrixToWorld(0);
			// The bits of i pick the signs of the corner: i = 5 (binary 101) gives +x, -y, +z. The
			// eight corners are needed because two opposite ones don't span the world box of a
			// rotated image.
			for (int i = 0; i < 8; ++i)
			{
				const Eigen::Vector3d p((i & 1) ? half.x() : -half.x(), (i & 2) ? half.y() : -half.y(), (i & 4) ? half.z() : -half.z());
				box.extend((toWorld * p.homogeneous()).hnormalized());
			}
			return box;
		}
	}

	// ---- InteractiveView ----------------------------------------------------------------------------

	InteractiveView::InteractiveView(std::unique_ptr<GlView> view, QWidget* parent)
		: QWidget(parent)
		, m_view(std::move(view))
		, m_target(std::make_unique<GlRenderTarget>())
	{
		setAttribute(Qt::WA_OpaquePaintEvent);
		setMinimumSize(0, 0);
	}

	InteractiveView::~InteractiveView() = default;

	void InteractiveView::setBorderColor(const QColor& colour)
	{
		m_border = colour;
		QWidget::update();
	}

	void InteractiveView::setBorderWidth(int width)
	{
		m_borderWidth = std::max(0, width);
		QWidget::update();
	}

	// The background is part of the rendered picture, so a change needs a new render; the border
	// is painted over the picture and gets by with a repaint.
	void InteractiveView::setBackgroundColor(const QColor& colour)
	{
		m_background = colour;
		requestUpdate();
	}

	void InteractiveView::requestUpdate()
	{
		m_dirty = true;
		QWidget::update();
	}

	// Sizes are in device pixels: a 200 x 100 widget at ratio 1.5 renders 300 x 150. When nothing
	// can be rendered, the stale mark and the former picture are left as they were, so a later
	// paint can try again.
	QImage InteractiveView::renderImage()
	{
		const qreal ratio = devicePixelRatioF();
		const int w = int(width() * ratio), h = int(height() * ratio);
		if (!m_view || w <= 0 || h <= 0)
			return {};
		m_view->setScaleFactors(ratio, m_view->zoom());
		const Eigen::Vector4f background(float(m_background.redF()), float(m_background.greenF()),
			float(m_background.blueF()), 1.f);
		if (!m_target->render(*m_view, w, h, background))
			return {};
		++m_renders;
		// This image only refers to the target's pixels (w * 4 bytes per row). The conversion to
		// another format gives the copy memory of its own, so it stays valid when the target
		// renders again.
		QImage picture(m_target->pixels().data(), w, h, w * 4, QImage::Format_RGBA8888);
		QImage copy = picture.convertToFormat(QImage::Format_RGB32);
		copy.setDevicePixelRatio(ratio);
		m_picture = copy;
		m_dirty = false;
		return copy;
	}

	void InteractiveView::paintEvent(QPaintEvent*)
	{
		if (width() <= 0 || height() <= 0)
			return;
		QPainter painter(this);
		if (m_dirty || m_picture.isNull() || m_picture.size() != (size() * devicePixelRatioF()))
			renderImage();
		if (m_picture.isNull())
			painter.fillRect(rect(), m_background);
		else
			painter.drawImage(QPoint(0, 0), m_picture);
		if (m_borderWidth > 0)
		{
			QPen pen(m_border);
			pen.setWidth(m_borderWidth);
			pen.setJoinStyle(Qt::MiterJoin);
			painter.setPen(pen);
			painter.setBrush(Qt::NoBrush);
			// Insets the rectangle so that the pen stays inside the widget. For a widget 100 wide,
			// a border of 1 gives left 0 and width 99, a border of 2 gives left 1 and width 98;
			// both strokes reach from the first pixel to the last.
			const int inset = m_borderWidth / 2;
			painter.drawRect(rect().adjusted(inset, inset, -inset - 1 + (m_borderWidth % 2 ? 0 : 1), -inset - 1 + (m_borderWidth % 2 ? 0 : 1)));
		}
	}

	// ---- DataDisplayHandler -------------------------------------------------------------------------

	bool DataDisplayHandler::canBeShownInView(const Data* data, const GUI::View&) const
	{
		return data && handlesType(data);
	}

	void DataDisplayHandler::onViewDeleted(GUI::View&) {}

	std::unique_ptr<QWidget> DataDisplayHandler::createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&)
	{
		return nullptr;
	}

	DataDisplayHandlerFactory& DataDisplayHandlerFactory::get()
	{
		static DataDisplayHandlerFactory factory;
		return factory;
	}

	// A name registered again gets the new creator, but a display that already made a handler
	// under that name keeps using it, as `handlers` fills empty slots only.
	bool DataDisplayHandlerFactory::registerHandler(const std::string& name, Creator creator)
	{
		if (name.empty() || !creator)
			return false;
		m_creators[name] = std::move(creator);
		return true;
	}

	bool DataDisplayHandlerFactory::unregisterHandler(const std::string& name) { return m_creators.erase(name) > 0; }

	std::vector<std::string> DataDisplayHandlerFactory::names() const
	{
		std::vector<std::string> out;
		for (const auto& entry : m_creators)
			out.push_back(entry.first);
		return out;
	}

	std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::create(const std::string& name) const
	{
		const auto it = m_creators.find(name);
		return it == m_creators.end() ? nullptr : it->second();
	}

	namespace GUI
	{
		// ---- DisplayBase ----------------------------------------------------------------------------

		DisplayBase::DisplayBase(QWidget* parent)
			: QWidget(parent)
		{
		}

		DisplayBase::~DisplayBase()
		{
			// The views outlive this part of the display (Qt deletes children later): they leave it now,
			// while the handlers can still hear of it.
			const std::vector<View*> views = m_views;
			// Loops over a copy, so a change to `m_views` during a handler's call can't upset it.
			// Detaching nulls the view's display, and `~View` then doesn't call back into a
			// destroyed one.
			for (View* view : views)
			{
				for (auto& [name, handler] : m_handlers)
					handler->onViewDeleted(*view);
				view->detachDisplay();
			}
			m_views.clear();
		}

		void DisplayBase::update()
		{
			for (View* view : m_views)
				view->requestUpdate();
			QWidget::update();
		}

		// Brings the instances in line with the factory at each call. With A and B held and B and
		// C registered, A is destroyed, B is kept and C is created. The display owns the handlers,
		// so a pointer can dangle once a later call drops its handler.
		std::vector<DataDisplayHandler*> DisplayBase::handlers()
		{
			const std::vector<std::string> names = DataDisplayHandlerFactory::get().names();
			for (auto it = m_handlers.begin(); it != m_handlers.end();)
				it = std::find(names.begin(), names.end(), it->first) == names.end() ? m_handlers.erase(it) : std::next(it);
			std::vector<DataDisplayHandler*> out;
			for (const std::string& name : names)
			{
				auto& slot = m_handlers[name];
				if (!slot)
					slot = DataDisplayHandlerFactory::get().create(name);
				if (slot)
					out.push_back(slot.get());
			}
			return out;
		}

		void DisplayBase::registerView(View* view)
		{
			if (view && std::find(m_views.begin(), m_views.end(), view) == m_views.end())
				m_views.push_back(view);
		}

		// Called from `~View`: the parts of a derived view are gone by then, but its `glView()`
		// still exists, so handlers can take their objects out of it.
		void DisplayBase::viewDeleted(View* view)
		{
			m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
			for (auto& [name, handler] : m_handlers)
				handler->onViewDeleted(*view);
		}

		// ---- View -----------------------------------------------------------------------------------

		View::View(std::unique_ptr<GlView> view, DisplayBase* display, QWidget* parent)
			: InteractiveView(std::move(view), parent)
			, m_display(display)
		{
			if (m_display)
				m_display->registerView(this);
		}

		View::~View()
		{
			// Connections go first, so that data deleted from here on can't call `hideData` on a
			// view that is being destroyed.
			disconnectAll();
			if (m_display)
				m_display->viewDeleted(this);
			// The GL view belongs to the base class and outlives `m_boxes`, so the boxes leave it
			// before their owner frees them.
			for (auto& [data, box] : m_boxes)
				glView()->removeObject(box.get());
		}

		void View::setVisibleData(const std::vector<Data*>& data)
		{
			// `visibleData` returns a copy, which lets `hideData` erase from `m_shown` during the
			// loop.
			const std::vector<Data*> shown = visibleData();
			for (Data* d : shown)
				if (std::find(data.begin(), data.end(), d) == data.end())
					hideData(d);
			for (Data* d : data)
				showData(d);
		}

		void View::showData(Data* data)
		{
			if (!data || showsData(data))
				return;
			bool handled = false;
			// There is no stop at the first match: several handlers may draw the same data, and
			// one is enough to skip the view's own drawing.
			if (m_display)
				for (DataDisplayHandler* handler : m_display->handlers())
					if (handler->handlesType(data) && handler->canBeShownInView(data, *this))
					{
						handler->show(data, *this);
						handled = true;
					}
			auto* set = dynamic_cast<SharedImageSet*>(data);
			if (!handled && set)
			{
				if (auto* slice = dynamic_cast<GlSliceView*>(glView()))
				{
					// The list is edited as a copy and takes effect through `setData`. It carries
					// plain pointers to the set and to its display options, so the entry has to go
					// before the set does.
					GlSlice::DataList list = slice->slice().data();
					const bool listed = std::any_of(list.begin(), list.end(), [data](const auto& p) { return p.first == data; });
					if (!listed)
					{
						list.emplace_back(set, &LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set));
						slice->slice().setData(list);
					}
				}
				else if (dynamic_cast<GlVolumeView*>(glView()))
				{
					// The box is computed once, when the data are shown, from the first image's
					// extent and pose. `m_boxes` owns it and the GL view gets a plain pointer.
					const Geometry::AlignedBox box = imageBounds(*set);
					auto object = std::make_unique<GlBox>(box.center(), box.extent());
					glView()->addObject(object.get());
					m_boxes[data] = std::move(object);
				}
			}
			// Recorded even if nothing was drawn, so that a second `showData` returns early and
			// doesn't connect the deletion signal twice.
			m_shown.insert(data);
			// Deleted data leave the view before they go, whoever deletes them.
			data->signalDeleted.connect(this, [this](Data* d) { hideData(d); });
			requestUpdate();
		}

		void View::hideData(Data* data)
		{
			if (!data || !showsData(data))
				return;
			// Asks by type alone, without `canBeShownInView`, so a handler can be told to hide
			// data that it never showed in this view.
			if (m_display)
				for (DataDisplayHandler* handler : m_display->handlers())
					if (handler->handlesType(data))
						handler->hide(data, *this);
			if (auto* slice = dynamic_cast<GlSliceView*>(glView()))
			{
				GlSlice::DataList list = slice->slice().data();
				const auto end = std::remove_if(list.begin(), list.end(), [data](const auto& p) { return p.first == data; });
				if (end != list.end())
				{
					list.erase(end, list.end());
					slice->slice().setData(list);
				}
			}
			if (auto it = m_boxes.find(data); it != m_boxes.end())
			{
				glView()->removeObject(it->second.get());
				m_boxes.erase(it);
			}
			m_shown.erase(data);
			data->signalDeleted.disconnect(this);
			requestUpdate();
		}

		GlBox* View::boxOf(const Data* data) const
		{
			const auto it = m_boxes.find(data);
			return it == m_boxes.end() ? nullptr : it->second.get();
		}
	}

	// ---- ImageView2D --------------------------------------------------------------------------------

	ImageView2D::ImageView2D(GUI::DisplayBase* display, QWidget* parent)
		: GUI::View(std::make_unique<GlSliceView>(), display, parent)
	{
	}

	GlSliceView* ImageView2D::sliceView() const { return static_cast<GlSliceView*>(glView()); }

	void ImageView2D::setFlip(bool horizontal, bool vertical)
	{
		sliceView()->setFlip(horizontal, vertical);
		requestUpdate();
	}

	std::pair<bool, bool> ImageView2D::flip() const { return sliceView()->flip(); }

	// ---- ViewGroup ----------------------------------------------------------------------------------

	ViewGroup::ViewGroup(GUI::DisplayBase* display, QWidget* parent)
		: QWidget(parent)
	{
		auto* grid = new QGridLayout(this);
		grid->setContentsMargins(0, 0, 0, 0);
		grid->setSpacing(2);
		// Axial (x right, y down), coronal (x right, z up), sagittal (y right, z up).
		const Eigen::Matrix3d axes[3] = {
			Eigen::Matrix3d::Identity(),
			(Eigen::Matrix3d() << 1, 0, 0, 0, 0, 1, 0, -1, 0).finished(),
			(Eigen::Matrix3d() << 0, 0, -1, 1, 0, 0, 0, -1, 0).finished(),
		};
		for (int i = 0; i < 3; ++i)
		{
			auto* view = new ImageView2D(display, this);
			view->setObjectName(QString("mprView%1").arg(i));
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			// The columns of the rotation are the picture's right axis, its down axis and the
			// normal. In the coronal matrix the second column is (0, 0, -1): down in the picture
			// is -z, hence z up.
			pose.block<3, 3>(0, 0) = axes[i];
			view->sliceView()->setMatrix(pose);
			view->sliceView()->slice().setShowsVolumeSlice(true);
			m_views.push_back(view);
			// Indices 0, 1 and 2 land in cells (0,0), (0,1) and (1,0), which leaves (1,1) for the
			// 3-D view. That view has to come last, at index 3: `fitTo` casts by index without
			// checking.
			grid->addWidget(view, i / 2, i % 2);
		}
		auto* view3D = new GUI::View(std::make_unique<GlVolumeView>(), display, this);
		view3D->setObjectName("view3D");
		m_views.push_back(view3D);
		grid->addWidget(view3D, 1, 1);
	}

	GUI::View* ViewGroup::view(int index) const
	{
		return index >= 0 && index < int(m_views.size()) ? m_views[size_t(index)] : nullptr;
	}

	std::vector<GUI::View*> ViewGroup::views() const { return m_views; }

	void ViewGroup::addObject(GlObject* object)
	{
		for (GUI::View* view : m_views)
		{
			view->glView()->addObject(object);
			view->requestUpdate();
		}
	}

	void ViewGroup::removeObject(GlObject* object)
	{
		for (GUI::View* view : m_views)
		{
			view->glView()->removeObject(object);
			view->requestUpdate();
		}
	}

	void ViewGroup::fitTo(const SharedImageSet& set)
	{
		const Geometry::AlignedBox box = imageBounds(set);
		if (box.isEmpty())
			return;
		const Eigen::Vector3d centre = box.center(), extent = box.extent();
		for (int i = 0; i < 3; ++i)
		{
			auto* slice = static_cast<GlSliceView*>(m_views[size_t(i)]->glView());
			Eigen::Matrix4d pose = slice->matrix();
			pose.block<3, 1>(0, 3) = centre;
			slice->setMatrix(pose);
			const Eigen::Matrix3d axes = pose.block<3, 3>(0, 0);
			// Projects the extent on the slice's two axes and halves it; `abs` is needed since an
			// axis may point along -z. An extent of 200 x 100 x 50 gives 100 x 50 axial, 100 x 25
			// coronal and 50 x 25 sagittal.
			slice->slice().slice().sizes =
				Eigen::Vector2d(std::abs(axes.col(0).dot(extent)), std::abs(axes.col(1).dot(extent))) / 2.0;
			m_views[size_t(i)]->requestUpdate();
		}
		static_cast<GlVolumeView*>(m_views[3]->glView())->lookAt(box);
		m_views[3]->requestUpdate();
	}

	// ---- DisplayWidgetMulti -------------------------------------------------------------------------

	DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent)
		: GUI::DisplayBase(parent)
	{
		setObjectName("display");
		auto* layout = new QVBoxLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		layout->setSpacing(2);
		m_stack = new QStackedWidget(this);
		layout->addWidget(m_stack, 1);
		m_page2D = new QWidget(m_stack);
		m_layout2D = new QVBoxLayout(m_page2D);
		m_layout2D->setContentsMargins(0, 0, 0, 0);
		m_frameSlider = new QSlider(Qt::Horizontal, m_page2D);
		m_frameSlider->setObjectName("frameSlider");
		m_frameSlider->setRange(0, 0);
		m_frameSlider->hide();
		m_layout2D->addWidget(m_frameSlider);
		m_stack->addWidget(m_page2D);
		m_extraArea = new QWidget(this);
		m_extraLayout = new QVBoxLayout(m_extraArea);
		m_extraLayout->setContentsMargins(0, 0, 0, 0);
		m_extraArea->hide();
		layout->addWidget(m_extraArea);
		connect(m_frameSlider, &QSlider::valueChanged, this, [this](int frame) {
			for (ImageView2D* view : m_views2D)
			{
				view->sliceView()->setFrame(frame);
				view->requestUpdate();
			}
		});
		addView2D();
		addViewGroup3D();
		show2DView();
	}

	// Detaches the added widgets before `QWidget` deletes its children, which would include them.
	DisplayWidgetMulti::~DisplayWidgetMulti()
	{
		// Extra views and plots belong to whoever added them.
		for (QWidget* w : m_extra)
			w->setParent(nullptr);
		for (QWidget* w : m_plots)
			w->setParent(nullptr);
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
		// With n views and the slider the count is n + 1, so the new view goes to position n,
		// right above the slider.
		m_layout2D->insertWidget(m_layout2D->count() - 1, view, 1);
		m_views2D.push_back(view);
		return view;
	}

	ViewGroup* DisplayWidgetMulti::addViewGroup3D()
	{
		auto* group = new ViewGroup(this, m_stack);
		group->setObjectName(QString("viewGroup%1").arg(m_groups.size()));
		m_stack->addWidget(group);
		m_groups.push_back(group);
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

	void DisplayWidgetMulti::arrange()
	{
		// Without a group there is nothing to show in 3-D, so the 2-D page is the fallback
		// whatever the mode.
		if (m_mode == 0 || m_groups.empty())
		{
			m_stack->setCurrentWidget(m_page2D);
			return;
		}
		ViewGroup* group = m_groups.front();
		for (int i = 0; i < 3; ++i)
			group->view(i)->setVisible(m_mode == 2);
		m_stack->setCurrentWidget(group);
		update();
	}

	// Looks for existing options with `find` first, because `get` creates them and a window chosen
	// earlier must not be overwritten. Volumes and sets of frames then take separate paths, and
	// both switch the layout.
	void DisplayWidgetMulti::showData(Data* data)
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!set || set->empty())
			return;
		// A set shown for the first time gets a window that fits its values.
		if (!LazyInstantiatedDataComponent<DisplayOptions2d>::find(*set))
			Utils::autoWindow(*set, LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set));
		if (isVolume(*set))
		{
			ViewGroup* group = viewGroup(0);
			if (!group)
				return;
			group->fitTo(*set);
			for (GUI::View* view : group->views())
				view->showData(data);
			showMPRViews();
		}
		else if (ImageView2D* view = view2D(0))
		{
			// The slice keeps the identity orientation and is centred on the first frame; the
			// sizes are half extents, so a frame of 64 x 48 gives 32 x 24.
			Geometry::AlignedBox box = imageBounds(*set);
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 1>(0, 3) = box.center();
			view->sliceView()->setMatrix(pose);
			view->sliceView()->slice().slice().sizes = box.extent().head<2>() / 2.0;
			view->showData(data);
			m_frameSlider->setRange(0, set->size() - 1);
			// The focus is forced into range: index 12 in a set of 5 frames becomes 4. The frame
			// is also set directly afterwards, as the slider emits nothing when its value doesn't
			// change.
			m_frameSlider->setValue(std::clamp(set->focusIndex(), 0, set->size() - 1));
			m_frameSlider->setVisible(set->size() > 1);
			view->sliceView()->setFrame(m_frameSlider->value());
			show2DView();
		}
		update();
	}

	void DisplayWidgetMulti::setVisibleData(const std::vector<Data*>& data)
	{
		for (GUI::View* view : allViews())
			for (Data* shown : view->visibleData())
				if (std::find(data.begin(), data.end(), shown) == data.end())
					view->hideData(shown);
		// Each call may switch the layout, so the last set in the list decides: a volume followed
		// by a set of frames ends on the 2-D page.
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

	// The layout makes the widget a child of the extra area, but the list keeps a plain pointer:
	// take a widget back before deleting it elsewhere.
	void DisplayWidgetMulti::addExtraView(QWidget* widget)
	{
		if (!widget || std::find(m_extra.begin(), m_extra.end(), widget) != m_extra.end())
			return;
		m_extra.push_back(widget);
		m_extraLayout->addWidget(widget);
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
		// Plots share this area, so it is hidden once both lists are empty.
		m_extraArea->setVisible(!m_extra.empty() || !m_plots.empty());
		return true;
	}

	void DisplayWidgetMulti::addPlotWidget(QWidget* widget)
	{
		if (!widget || std::find(m_plots.begin(), m_plots.end(), widget) != m_plots.end())
			return;
		m_plots.push_back(widget);
		m_extraLayout->addWidget(widget);
		m_extraArea->show();
	}

	bool DisplayWidgetMulti::takePlotWidget(QWidget* widget)
	{
		const auto it = std::find(m_plots.begin(), m_plots.end(), widget);
		if (it == m_plots.end())
			return false;
		m_plots.erase(it);
		m_extraLayout->removeWidget(widget);
		widget->setParent(nullptr);
		m_extraArea->setVisible(!m_extra.empty() || !m_plots.empty());
		return true;
	}

	void DisplayWidgetMulti::update() { GUI::DisplayBase::update(); }

	// Merges a burst of requests: five calls before the event loop runs give one update.
	void DisplayWidgetMulti::requestUpdate()
	{
		if (m_updateQueued)
			return;
		m_updateQueued = true;
		QTimer::singleShot(0, this, [this] {
			// Cleared before the update, so a request made while updating queues another turn
			// instead of being lost.
			m_updateQueued = false;
			update();
		});
	}
}
