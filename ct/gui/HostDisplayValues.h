#pragma once

#include "host/gl/GlSliceView.h"
#include "host/gl/GlView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/View.h"

#include <cstdint>

// The host values that the cone-beam display passes or tests, in one place. The display code was
// written against numbered host values; this host names them differently:
// - view types: the "slice" (2-D) view is a `GlSliceView` (type 0 here), the "volume" (3-D) view a
//   `GlVolumeView` (type 1 here); views are told apart by their dynamic type, not by the number.
// - the 32-bit setting of a scene object that plug-in visualisations set to 1 is `GlObject::flags`.
// - the "drawing in 2-D" state of a scene object drawn through a projection is `GlObject::drawingIn2D`.
// - blending preset 1 is `GL::Blending(1)` (transparency), shader selection 1 of the colour pipeline is
//   per-vertex colour, primitive 1 is GL_LINES, none-policies 0 and 1 are `Selection::EmptyIsNone` and
//   `Selection::EmptyIsFocus`, coordinate type 2 is `ImageMath::CoordinateType::Texture`.
namespace Ostrelan::CT::HostDisplay
{
	constexpr std::uint32_t kPluginObjectFlags = 1;
	constexpr int kBlendingTransparency = 1;
	constexpr int kShaderPerVertexColour = 1;
	constexpr unsigned kPrimitiveLines = 1;

	inline const GlSliceView* sliceView(const GUI::View& view)
	{
		return dynamic_cast<const GlSliceView*>(view.glView());
	}
	inline GlSliceView* sliceView(GUI::View& view)
	{
		return dynamic_cast<GlSliceView*>(view.glView());
	}
	inline bool isVolumeView(const GUI::View& view)
	{
		return dynamic_cast<const GlVolumeView*>(view.glView()) != nullptr;
	}
	inline bool isVolumeView(const GlView& view)
	{
		return dynamic_cast<const GlVolumeView*>(&view) != nullptr;
	}
}
