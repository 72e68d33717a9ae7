#pragma once

#include "host/gl/ViewState.h"

#include <Eigen/Core>

namespace Ostrelan
{
	class GlView;
	class InteractiveView;

	/// One user event of a view, as manipulators and interactions read it. `InteractiveView` makes it from
	/// Qt's mouse, wheel and key events: `window` is the pointer in the GL window coordinates of the view's
	/// `ViewState` (device pixels, origin bottom left, pixel centres at .5), which `ViewState::unproject`
	/// takes; `widget` and `global` are Qt's positions (origin top left). Buttons and modifiers are Qt's
	/// values as integers.
	struct ViewEvent
	{
		enum class Type
		{
			Press,
			Release,
			Move,
			DoubleClick,
			Wheel,
			KeyPress
		};
		Type type = Type::Move;
		Eigen::Vector2d window = Eigen::Vector2d::Zero();
		Eigen::Vector2i widget = Eigen::Vector2i::Zero();
		Eigen::Vector2i global = Eigen::Vector2i::Zero();
		int button = 0;
		int buttons = 0;
		int modifiers = 0;
		int key = 0;
		/// Vertical wheel turn in degrees (one notch: 15).
		double wheelDegrees = 0.0;
		GL::ViewState state;
		GlView* view = nullptr;
		InteractiveView* widgetView = nullptr;
		/// Set by a handler that took the event; nobody after it sees the event.
		bool accepted = false;
	};
}
