#pragma once

#include "host/core/Signal.h"
#include "host/gl/GlObject.h"
#include "host/gui/Manipulator.h"

#include <memory>
#include <string>

namespace Ostrelan
{
	/// A scene object together with the manipulator that lets the user change it. Added to a view like
	/// any object, it draws the object and then the manipulator's handles; `InteractiveView` hands its
	/// mouse and key events to the manipulators of the interactive objects in its view. It always owns
	/// the manipulator and owns the object when asked to; an object it does not own may be destroyed
	/// elsewhere, after which `object()` is null, nothing is drawn and the manipulator takes no events.
	class InteractiveObject : public GlObject, public SignalReceiver
	{
	public:
		InteractiveObject(GlObject* object, std::unique_ptr<Manipulator> manipulator, bool ownsObject);
		~InteractiveObject() override;

		GlObject* object() const { return m_object; }
		Manipulator* manipulator() const { return m_manipulator.get(); }
		/// Replaces the manipulator (null: none).
		void setManipulator(std::unique_ptr<Manipulator> manipulator) { m_manipulator = std::move(manipulator); }
		bool ownsObject() const { return m_owns; }

		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		void setVisible(bool visible) override;
		bool visible() const override;
		void setMatrix(const Eigen::Matrix4d& matrix) override;
		Eigen::Matrix4d matrix() const override;
		std::string typeName() const override;
		Eigen::Vector4f recordColour() const override;
		std::vector<Eigen::Vector3d> recordPoints() const override;

	private:
		GlObject* m_object;
		std::unique_ptr<Manipulator> m_manipulator;
		bool m_owns;
	};

	/// The typed form: `object()` and `manipulator()` as T and M.
	template <typename T, typename M>
	class Interactive : public InteractiveObject
	{
	public:
		explicit Interactive(T* object, std::unique_ptr<M> manipulator = nullptr, bool ownsObject = true)
			: InteractiveObject(object, std::unique_ptr<Manipulator>(manipulator.release()), ownsObject)
		{
		}
		/// With a manipulator of the base type (as the annotation model's `createDefaultManipulator` gives).
		template <typename B, typename = std::enable_if_t<!std::is_same_v<B, M> && std::is_base_of_v<Manipulator, B>>>
		Interactive(T* object, std::unique_ptr<B> manipulator, bool ownsObject)
			: InteractiveObject(object, std::unique_ptr<Manipulator>(manipulator.release()), ownsObject)
		{
		}
		T* object() const { return static_cast<T*>(InteractiveObject::object()); }
		M* manipulator() const { return dynamic_cast<M*>(InteractiveObject::manipulator()); }
	};
}
