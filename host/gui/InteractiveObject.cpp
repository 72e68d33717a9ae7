/*
 * Forwards the scene-object interface to a wrapped object and adds a manipulator drawn on top of
 * it. The wrapped object may disappear first: its deletion signal clears m_object, and from then
 * on each forwarding method falls back to a neutral value or does nothing.
 */
#include "host/gui/InteractiveObject.h"

namespace Ostrelan
{
	InteractiveObject::InteractiveObject(GlObject* object, std::unique_ptr<Manipulator> manipulator, bool ownsObject)
		: m_object(object)
		, m_manipulator(std::move(manipulator))
		, m_owns(ownsObject)
	{
		// Also protects the destructor: if an owned object was deleted elsewhere, m_object is null
		// by then and the delete has no effect.
		if (m_object)
			m_object->signalObjectDeleted.connect(static_cast<SignalReceiver*>(this), [this]() { m_object = nullptr; });
	}

	InteractiveObject::~InteractiveObject()
	{
		// Disconnected first, so that deleting the owned object below does not call back into this
		// half-destroyed one.
		disconnectAll();
		// The manipulator goes first: it must not outlive the object it points at.
		m_manipulator.reset();
		if (m_owns)
			delete m_object;
	}

	void InteractiveObject::draw(const GlView& view)
	{
		if (!m_object)
			return;
		if (m_object->visible())
			m_object->draw(view);
		// Tested apart from the object's own visibility, so handles can still be drawn while the
		// object is hidden.
		if (m_manipulator && m_manipulator->visible())
			m_manipulator->draw(view);
	}

	Geometry::AlignedBox InteractiveObject::bounds() const
	{
		return m_object ? m_object->bounds() : Geometry::AlignedBox();
	}

	void InteractiveObject::setVisible(bool visible)
	{
		if (m_object)
			m_object->setVisible(visible);
	}

	bool InteractiveObject::visible() const
	{
		return m_object && m_object->visible();
	}

	void InteractiveObject::setMatrix(const Eigen::Matrix4d& matrix)
	{
		if (m_object)
			m_object->setMatrix(matrix);
	}

	Eigen::Matrix4d InteractiveObject::matrix() const
	{
		return m_object ? m_object->matrix() : Eigen::Matrix4d::Identity();
	}

	std::string InteractiveObject::typeName() const
	{
		return m_object ? m_object->typeName() : std::string("InteractiveObject");
	}

	Eigen::Vector4f InteractiveObject::recordColour() const
	{
		return m_object ? m_object->recordColour() : Eigen::Vector4f::Ones();
	}

	std::vector<Eigen::Vector3d> InteractiveObject::recordPoints() const
	{
		return m_object ? m_object->recordPoints() : std::vector<Eigen::Vector3d>();
	}
}
