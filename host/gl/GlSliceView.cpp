/*
 * Looks straight down on a slice with an orthographic camera and draws the image sets of its list
 * through the view's slice renderer. The view state is prepared before the contents are drawn, as
 * drawContents reads it.
 */
#include "host/gl/GlSliceView.h"

#include "host/gl/GlSliceRendererImage.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>

namespace Ostrelan
{
	GlSliceView::GlSliceView() = default;
	GlSliceView::~GlSliceView() = default;

	void GlSliceView::setFlip(bool horizontal, bool vertical)
	{
		m_flipX = horizontal;
		m_flipY = vertical;
	}

	void GlSliceView::prepareViewState()
	{
		const Slice& s = m_slice.slice();
		// The floor keeps the divisions finite for a slice of zero size.
		const double sx = std::max(s.sizes.x(), 1e-9), sy = std::max(s.sizes.y(), 1e-9);
		// Pixels per millimetre: the whole slice fits, centred.
		const double scale = std::min(m_width / (2.0 * sx), m_height / (2.0 * sy)) * m_zoom;
		// Half the visible extent in millimetres. A 400 x 200 view of a slice with half sizes 100
		// and 100 at zoom 1 has scale min(2, 1) = 1, so it shows 200 and 100 to each side.
		const double hx = m_width / (2.0 * scale), hy = m_height / (2.0 * scale);
		const double depth = 1e5;
		// Slice y runs down the screen, as image rows do; flipping mirrors either axis.
		const double left = m_flipX ? hx : -hx, right = -left;
		// A negative top makes projection(1, 1) negative, which turns y downwards.
		const double top = m_flipY ? hy : -hy, bottom = -top;
		Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
		projection(0, 0) = 2.0 / (right - left);
		projection(1, 1) = 2.0 / (top - bottom);
		projection(2, 2) = -1.0 / depth;
		projection(0, 3) = -(right + left) / (right - left);
		projection(1, 3) = -(top + bottom) / (top - bottom);
		setViewState(GL::ViewState(projection, s.pose.inverse(), Eigen::Vector4i(0, 0, m_width, m_height)));
	}

	void GlSliceView::drawContents()
	{
		for (const auto& [data, options] : m_slice.data())
		{
			const auto* set = dynamic_cast<const SharedImageSet*>(data);
			if (!set || set->empty())
				continue;
			const DisplayOptions2d defaults;
			// A frame past the end shows the last one: 7 in a set of 5 becomes 4.
			const int frame = m_frame < 0 ? set->focusIndex() : std::min(m_frame, set->size() - 1);
			sliceRenderer().renderFrame(viewState(), m_slice.slice(), *set, frame, options ? *options : defaults);
		}
	}
}
