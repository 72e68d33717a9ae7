#pragma once

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class Data;
	class DataComponentBase;
	class LinkPose;
	class SignalConnection;
}

namespace Ostrelan::CT
{
	/// Makes a new default-constructed data component of one class.
	using DataComponentCreator = std::function<std::unique_ptr<DataComponentBase>()>;

	/// Registers each creator with the host's data-component factory, in the given order, under the id
	/// that a temporary instance made by the creator reports. A creator that makes nothing is skipped.
	void registerDataComponents(const std::vector<DataComponentCreator>& creators);
	/// Registers the plug-in's own data components.
	void registerDataComponents();

	/// Registers the pose-link handler of cone-beam projection sets with the host's LinkPose.
	void registerPoseLinkHandler();

	/// Whether LinkPose can use the pose of a data object: a cone-beam projection set in the modern
	/// geometry whose every frame carries a detector component and whose frame-0 matrix can be
	/// inverted. Refusals of cone-beam data are logged under "LinkPose"; other data is refused silently.
	bool canLinkPose(const Data* data);
	/// Connects the callback of the LinkPose object to the change signal of frame 0's detector component.
	std::shared_ptr<SignalConnection> connectLinkPose(LinkPose* linkPose, const Data* data, void (LinkPose::*callback)(const Data*));
	/// The pose of a cone-beam projection set: the world-to-detector matrix of frame 0.
	Eigen::Matrix4d linkPoseMatrix(const Data* data);
	/// Moves the whole projection set rigidly so that frame 0 takes the new matrix and every other frame
	/// keeps its geometry relative to frame 0. A set that canLinkPose refuses, or a new matrix with a
	/// non-finite element, is left unchanged and the refusal is logged.
	void setLinkPoseMatrix(Data* data, const Eigen::Matrix4d& pose);
}
