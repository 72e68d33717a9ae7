#pragma once

#include "host/core/Signal.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Ostrelan
{
	class Data;

	/// Links the poses of several data objects: when the pose of one changes, the others follow with the
	/// same rigid motion, so that they keep the poses relative to each other that they had when linked.
	/// Kinds of data whose pose is not the object's own matrix take part through registered handlers.
	class LinkPose : public SignalReceiver
	{
	public:
		/// The member that a handler's connection calls when the pose of a data object changed.
		using Callback = void (LinkPose::*)(const Data*);

		/// How LinkPose reads, writes and watches the pose of one kind of data. `accepts` is asked
		/// before any of the other three functions is used on a data object.
		struct LinkHandler
		{
			std::function<bool(const Data*)> accepts;
			std::function<std::shared_ptr<SignalConnection>(LinkPose*, const Data*, Callback)> connect;
			std::function<Eigen::Matrix4d(const Data*)> pose;
			std::function<void(Data*, const Eigen::Matrix4d&)> setPose;
		};

		/// Adds a handler; handlers are asked in registration order. A handler lacking one of its four
		/// functions is refused (false).
		static bool registerHandler(LinkHandler handler);
		/// The registered handlers, in registration order.
		static std::vector<LinkHandler> handlers();
		/// The first handler that accepts the data object; none when no handler does.
		static std::optional<LinkHandler> handlerFor(const Data* data);

		/// Links the given objects. Objects that no handler accepts (and null entries) are left out.
		explicit LinkPose(const std::vector<Data*>& data);
		~LinkPose() override;
		LinkPose(const LinkPose&) = delete;
		LinkPose& operator=(const LinkPose&) = delete;

		/// The number of objects that take part.
		int size() const { return int(m_members.size()); }

		/// Called through a handler's connection when the pose of a linked object changed.
		void poseChanged(const Data* data);

	private:
		struct Member
		{
			Data* data = nullptr;
			LinkHandler handler;
			Eigen::Matrix4d lastPose;
			std::shared_ptr<SignalConnection> connection;
		};

		std::vector<Member> m_members;
		bool m_propagating = false;
	};
}
