/*
 * Backs a 2-D view with a GlSliceView; the static cast in sliceView() relies on the base keeping
 * the GL view that the constructor hands it.
 */
#include "host/gui/ImageView2D.h"

#include "host/gl/GlSliceView.h"

namespace Ostrelan
{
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
}
