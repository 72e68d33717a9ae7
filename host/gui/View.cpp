/*
 * Keeps the set of data a view shows and gets them drawn, either by the display's handlers or, for
 * image sets none of them took, by a slice list entry or a box. showData and hideData test that
 * set first, so repeated calls do nothing. Shown data stay connected to hideData through their
 * deletion signal until they are hidden.
 */
#include "host/gui/View.h"

#include "host/gl/GlBox.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DataDisplayHandler.h"
#include "host/gui/DisplayBase.h"
#include "host/lib/Data.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Ostrelan::GUI
{
	View::View(std::unique_ptr<GlView> view, DisplayBase* display, QWidget* parent)
		: InteractiveView(std::move(view), parent)
		, m_display(display)
	{
		if (m_display)
			m_display->registerView(this);
	}

	View::~View()
	{
		// The order matters: signals are cut first so that none reaches a half-destroyed view, and
		// the boxes leave the GL view while m_boxes still owns them.
		disconnectAll();
		if (m_display)
			m_display->viewDeleted(this);
		for (auto& [data, box] : m_boxes)
			glView()->removeObject(box.get());
	}

	void View::setVisibleData(const std::vector<Data*>& data)
	{
		// A copy, since hideData erases from m_shown during the loop. With A and B shown and B and
		// C requested, A goes, B stays untouched and C is added.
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
				const Geometry::AlignedBox box = worldBounds(*set);
				auto object = std::make_unique<GlBox>(box.center(), box.extent());
				// The GL view gets a plain pointer while m_boxes owns the box, so hideData must
				// remove it there before erasing it here.
				glView()->addObject(object.get());
				m_boxes[data] = std::move(object);
			}
		}
		m_shown.insert(data);
		// Deleted data leave the view before they go, whoever deletes them.
		data->signalDeleted.connect(this, [this](Data* d) { hideData(d); });
		requestUpdate();
	}

	void View::hideData(Data* data)
	{
		if (!data || !showsData(data))
			return;
		// canBeShownInView is not asked here, so a handler's hide may be called for data it did
		// not show in this view.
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

	Data* View::dataOnTop(const std::function<bool(const Data*)>& accept) const
	{
		const auto* slice = dynamic_cast<const GlSliceView*>(glView());
		if (!slice)
			return nullptr;
		// Each image is drawn over the ones before it in the slice's list (handlers append there too).
		const GlSlice::DataList& list = slice->slice().data();
		// Listed entries missing from m_shown are skipped. With A, B, C listed and C refused by
		// accept, the result is B.
		for (auto it = list.rbegin(); it != list.rend(); ++it)
			if (Data* data = const_cast<Data*>(it->first); showsData(data) && (!accept || accept(data)))
				return data;
		return nullptr;
	}

	GlBox* View::boxOf(const Data* data) const
	{
		const auto it = m_boxes.find(data);
		return it == m_boxes.end() ? nullptr : it->second.get();
	}
	
	Geometry::AlignedBox View::worldBounds(const SharedImageSet& set)
	{
		Geometry::AlignedBox box;
		if (set.empty())
			return box;
		const Eigen::Vector3d half = set.get(0)->extent() / 2.0;
		const Eigen::Matrix4d toWorld = set.matrixToWorld(0);
		// The bits of i choose the corner's signs: 5 is binary 101, giving +x, -y, +z. All eight
		// are needed because a rotation can make any of them the outermost.
		for (int i = 0; i < 8; ++i)
		{
			const Eigen::Vector3d p((i & 1) ? half.x() : -half.x(), (i & 2) ? half.y() : -half.y(), (i & 4) ? half.z() : -half.z());
			box.extend((toWorld * p.homogeneous()).hnormalized());
		}
		return box;
	}

	bool View::isVolume(const SharedImageSet& set) { return !set.empty() && set.get(0)->dimensions().z() > 1; }
}
