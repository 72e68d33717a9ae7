#pragma once

#include "host/core/Signal.h"
#include "host/gui/ViewEvent.h"

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class GlObject;
	class GlView;
	class Manipulator;

	/// What a manipulator tells its listeners; the `void*` of `onManipulatorEvent` points at one of these
	/// (the code is its leading member). The code is one of `Manipulator::Code`: `Changed` the object
	/// changed (a point placed or moved, a box or mesh moved; in the mode `Manipulator::Off` the object was
	/// deleted by the user), `DragStarted`, `DragFinished`, `StateChanged` the selection or interaction mode
	/// changed without a change of the object.
	struct ManipulatorEvent
	{
		int code = 0;
		/// The point or handle concerned (-1: the whole object).
		int index = -1;
		/// The world position of that point or handle after the event.
		Eigen::Vector3d position = Eigen::Vector3d::Zero();
	};

	/// Receives the notifications of the manipulators it listens to, synchronously on the GUI thread. A
	/// listener that is destroyed leaves every manipulator first, so none calls it afterwards.
	class ManipulatorListener
	{
	public:
		ManipulatorListener() = default;
		ManipulatorListener(const ManipulatorListener&) = delete;
		ManipulatorListener& operator=(const ManipulatorListener&) = delete;
		virtual ~ManipulatorListener();
		virtual void onManipulatorEvent(Manipulator* manipulator, void* data) = 0;

	private:
		friend class Manipulator;
		std::vector<Manipulator*> m_manipulators;
	};

	/// Lets the user change a scene object with the mouse and keyboard. Interaction modes (`Mode`): edit
	/// (drag what exists), place (the next clicks place points), off (the object was deleted or the
	/// manipulator is switched off; it takes no event); a kind may give the first two a meaning of its own
	/// (`MeshManipulator`). The object is borrowed; when it is destroyed the manipulator forgets it and takes
	/// no more events.
	class Manipulator : public SignalReceiver
	{
	public:
		/// What a `ManipulatorEvent` says happened.
		enum Code
		{
			Changed = 0,
			DragStarted = 2,
			DragFinished = 3,
			StateChanged = 8
		};
		/// The interaction modes.
		enum Mode
		{
			Edit = 0,
			Place = 1,
			Off = 2
		};

		explicit Manipulator(GlObject* object = nullptr);
		Manipulator(const Manipulator&) = delete;
		Manipulator& operator=(const Manipulator&) = delete;
		~Manipulator() override;

		/// Adds a listener (a second add of the same listener changes nothing) or removes one.
		void addListener(ManipulatorListener* listener);
		void removeListener(ManipulatorListener* listener);
		int listenerCount() const { return int(m_listeners.size()); }

		/// Sets the interaction mode (a `Mode`); with `notify` the listeners hear `StateChanged`.
		virtual void setInteractionMode(int mode, bool notify);
		int interactionMode() const { return m_mode; }

		/// Which user actions are allowed, one bit each (bit 0 place, 1 drag, 2 delete, 3 select); every
		/// bit is set by default.
		int interactionMask = (1 << 25) - 1;

		/// The manipulated object; null once it was destroyed.
		GlObject* object() const { return m_object; }

		/// Shows or hides the manipulator's handles; a hidden manipulator takes no event.
		virtual void setVisible(bool visible) { m_visible = visible; }
		bool visible() const { return m_visible; }

		/// Takes a view event; true when the manipulator used it.
		bool handleEvent(ViewEvent& event);

		/// Draws the handles (after the object) in the view.
		virtual void draw(const GlView& view);

	protected:
		/// The event handling of the kind; only called with a live object, while visible and not in mode 2.
		virtual bool handle(ViewEvent& event) = 0;
		/// Calls every listener once, in adding order (listeners leaving meanwhile are skipped).
		void notify(const ManipulatorEvent& event);
		/// Pixels of a handle's pick radius.
		static constexpr double pickRadius = 6.0;

		GlObject* m_object;
		int m_mode = Edit;
		bool m_visible = true;

	private:
		friend class ManipulatorListener;
		std::vector<ManipulatorListener*> m_listeners;
	};
}
