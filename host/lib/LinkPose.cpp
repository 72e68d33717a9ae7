#include "host/lib/LinkPose.h"

#include <Eigen/LU>

#include <algorithm>
#include <mutex>

namespace Ostrelan
{
	namespace
	{
		struct Registry
		{
			std::mutex mutex;
			std::vector<LinkPose::LinkHandler> handlers;
		};

		Registry& registry()
		{
			static Registry r;
			return r;
		}
	}

	bool LinkPose::registerHandler(LinkHandler handler)
	{
		if (!handler.accepts || !handler.connect || !handler.pose || !handler.setPose)
			return false;
		Registry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		r.handlers.push_back(std::move(handler));
		return true;
	}

	std::vector<LinkPose::LinkHandler> LinkPose::handlers()
	{
		Registry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		return r.handlers;
	}

	std::optional<LinkPose::LinkHandler> LinkPose::handlerFor(const Data* data)
	{
		if (!data)
			return std::nullopt;
		for (auto& h : handlers())
			if (h.accepts(data))
				return h;
		return std::nullopt;
	}

	LinkPose::LinkPose(const std::vector<Data*>& data)
	{
		for (Data* d : data)
		{
			auto handler = handlerFor(d);
			if (!handler)
				continue;
			Member m;
			m.data = d;
			m.handler = std::move(*handler);
			m.lastPose = m.handler.pose(d);
			m_members.push_back(std::move(m));
		}
		// Connect only once the member list is complete: a connection may fire at once.
		for (auto& m : m_members)
			m.connection = m.handler.connect(this, m.data, &LinkPose::poseChanged);
	}

	LinkPose::~LinkPose()
	{
		for (auto& m : m_members)
			if (m.connection)
				m.connection->disconnect();
	}

	void LinkPose::poseChanged(const Data* data)
	{
		// Moving the other objects makes them announce their own changes; those are ours, not the user's.
		if (m_propagating)
			return;
		auto changed = std::find_if(m_members.begin(), m_members.end(), [data](const Member& m) { return m.data == data; });
		if (changed == m_members.end())
			return;
		const Eigen::Matrix4d newPose = changed->handler.pose(changed->data);
		// The motion is applied on the right, as a change of the world in the object's pose matrix.
		Eigen::Matrix4d motion;
		bool invertible = false;
		changed->lastPose.computeInverseWithCheck(motion, invertible);
		changed->lastPose = newPose;
		if (!invertible)
			return;
		motion = motion * newPose;
		struct Propagation
		{
			bool& flag;
			explicit Propagation(bool& f)
				: flag(f)
			{
				flag = true;
			}
			~Propagation() { flag = false; }
		} propagation(m_propagating);
		for (auto& m : m_members)
		{
			if (&m == &*changed)
				continue;
			m.lastPose = m.lastPose * motion;
			m.handler.setPose(m.data, m.lastPose);
		}
	}
}
