#pragma once

#include "host/gui/View.h"

#include <utility>

namespace Ostrelan
{
	class GlSliceView;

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
}
