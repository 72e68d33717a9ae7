#pragma once

#include "host/gl/GlSlice.h"
#include "host/gl/GlView.h"

#include <string>
#include <utility>

namespace Ostrelan
{
	/// A 2-D view: an orthographic look at its slice (from the side of the slice's +z looking down −z),
	/// the images of the slice's list drawn in list order, then the objects. Type 0.
	class GlSliceView : public GlView
	{
	public:
		GlSliceView();
		~GlSliceView() override;
		int type() const override { return 0; }
		std::string typeName() const override { return "SliceView"; }
		void setMatrix(const Eigen::Matrix4d& matrix) override { m_slice.slice().pose = matrix; }
		Eigen::Matrix4d matrix() const override { return m_slice.slice().pose; }

		GlSlice& slice() { return m_slice; }
		const GlSlice& slice() const { return m_slice; }
		/// Mirrors the view left-right and/or top-bottom.
		void setFlip(bool horizontal, bool vertical);
		std::pair<bool, bool> flip() const { return {m_flipX, m_flipY}; }
		/// Which frame of a multi-frame set is shown (-1: the set's focus).
		void setFrame(int frame) { m_frame = frame; }
		int frame() const { return m_frame; }

	protected:
		void prepareViewState() override;
		void drawContents() override;

	private:
		GlSlice m_slice;
		bool m_flipX = false;
		bool m_flipY = false;
		int m_frame = -1;
	};
}
