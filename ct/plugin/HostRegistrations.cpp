/*
 * Connects the plug-in to two host services: the data-component factory and LinkPose. For
 * LinkPose, four free functions go into one handler: one accepts or refuses a data object, one
 * subscribes to changes of frame 0, one reads the pose and one writes it. Nothing is stored here;
 * the matrices live in the detector component of each frame. The accepting and the writing
 * function share one geometry check, so a set is moved only under the geometry conditions it was
 * accepted with.
 */
#include "ct/plugin/HostRegistrations.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/lib/DataComponentBase.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/LinkPose.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kLinkPoseCategory = "LinkPose";

		// The matrix is returned as a copy, so a value read earlier keeps its content when the
		// component is written later.
		std::optional<Eigen::Matrix4d> detectorMatrix(const SharedImageSet& set, int frame)
		{
			if (const DetectorDataComponent* detector = DetectorDataComponent::get(set, frame))
				return detector->p_matrixWorldToDetector.value();
			return std::nullopt;
		}

		/// The component announces the change exactly when a value differs.
		void setDetectorMatrix(SharedImageSet& set, int frame, const Eigen::Matrix4d& m)
		{
			// The component is used without a null test, so the frame must have one.
			// setLinkPoseMatrix ensures this by running poseRefusal before its first write.
			DetectorDataComponent::get(set, frame)->p_matrixWorldToDetector = m;
		}

		bool isInvertible(const Eigen::Matrix4d& m)
		{
			// The finite test comes first because a rank decision on NaN or infinite elements
			// means nothing.
			return m.allFinite() && Eigen::FullPivLU<Eigen::Matrix4d>(m).isInvertible();
		}

		/// Why LinkPose cannot move this cone-beam set; empty when it can.
		std::string poseRefusal(const SharedImageSet& set)
		{
			if (set.size() == 0)
				return "LinkPose needs at least one frame of cone-beam data.";
			for (int i = 0; i < set.size(); ++i)
				if (!detectorMatrix(set, i))
					return "LinkPose needs the detector geometry of every frame; frame " + std::to_string(i) +
						   " has no CT.Detector component with a matrixWorldToDetector.";
			// The loop above has proved that frame 0 has a matrix, so the optional may be
			// dereferenced. Only this matrix is tested because setLinkPoseMatrix inverts no other;
			// the remaining ones are just multiplied.
			if (!isInvertible(*detectorMatrix(set, 0)))
				return "LinkPose cannot use the pose of frame 0: its matrixWorldToDetector cannot be inverted.";
			return {};
		}
	}

	void registerDataComponents(const std::vector<DataComponentCreator>& creators)
	{
		DataComponentFactory& factory = DataComponentFactory::get();
		for (const DataComponentCreator& create : creators)
		{
			// Calling an empty std::function would throw, so an empty creator is treated like one
			// that returns null.
			std::unique_ptr<DataComponentBase> instance = create ? create() : nullptr;
			if (!instance)
				continue;
			factory.registerComponent(instance->id(), create);
		}
	}

	void registerDataComponents()
	{
		registerDataComponents({
			[] { return std::make_unique<ConeBeamMetadata>(); },
			[] { return std::make_unique<DetectorDataComponent>(); },
			[] { return std::make_unique<SourceDataComponent>(); },
			[] { return std::make_unique<DetectorPropertiesDataComponent>(); },
			[] { return std::make_unique<ConeBeamDisplayOptions>(); },
		});
	}

	void registerPoseLinkHandler()
	{
		LinkPose::LinkHandler handler;
		handler.accepts = canLinkPose;
		handler.connect = connectLinkPose;
		handler.pose = linkPoseMatrix;
		handler.setPose = setLinkPoseMatrix;
		LinkPose::registerHandler(std::move(handler));
	}

	bool canLinkPose(const Data* data)
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		if (!set || !Utils::isConeBeamData(*set))
			return false;
		// Tested before the general geometry check, so that a legacy set gets the message that
		// tells the user to update it.
		if (ConeBeamMetadata::get(*set).usingLegacyGeometry())
		{
			LOG_ERROR(kLinkPoseCategory,
					  "LinkPose does not support legacy cone beam geometry. Please update the geometry to the new format.");
			return false;
		}
		if (std::string refusal = poseRefusal(*set); !refusal.empty())
		{
			// Moving such a set would write undefined (NaN) geometry into every frame.
			LOG_ERROR(kLinkPoseCategory, refusal);
			return false;
		}
		return true;
	}

	std::shared_ptr<SignalConnection> connectLinkPose(LinkPose* linkPose, const Data* data, void (LinkPose::*callback)(const Data*))
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		const DetectorDataComponent* detector = set ? DetectorDataComponent::get(*set, 0) : nullptr;
		if (!detector || !callback)
			return nullptr;
		// Connecting a receiver does not change the component's content.
		auto& changed = const_cast<DetectorDataComponent*>(detector)->signalChanged;
		// Only frame 0 is observed, since it alone defines the pose; a change to another frame
		// does not reach the callback.
		return changed.connect(linkPose, [linkPose, data, callback]() {
			if (linkPose)
				(linkPose->*callback)(data);
		});
	}

	Eigen::Matrix4d linkPoseMatrix(const Data* data)
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		// The condition groups as (set and size above 0), so wrong or empty data takes the nullopt
		// branch and ends in the logged identity. A caller cannot tell that identity from a real
		// one.
		if (auto m = set && set->size() > 0 ? detectorMatrix(*set, 0) : std::nullopt)
			return *m;
		LOG_ERROR(kLinkPoseCategory, "LinkPose cannot read a pose: the data has no detector geometry on frame 0.");
		return Eigen::Matrix4d::Identity();
	}

	void setLinkPoseMatrix(Data* data, const Eigen::Matrix4d& pose)
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!set)
			return;
		// Checked again at each write, because the set may have changed since it was accepted.
		if (std::string refusal = poseRefusal(*set); !refusal.empty())
		{
			LOG_ERROR(kLinkPoseCategory, refusal);
			return;
		}
		if (!pose.allFinite())
		{
			LOG_ERROR(kLinkPoseCategory, "LinkPose refuses a pose with a non-finite element.");
			return;
		}
		// All old matrices are copied before any write, as the motion is derived from the old
		// frame 0.
		const int n = set->size();
		std::vector<Eigen::Matrix4d> old(n);
		for (int i = 0; i < n; ++i)
			old[i] = *detectorMatrix(*set, i);
		// The motion acts on the world side, hence the multiplication from the right. With pure
		// shifts along x, old[0] = 10 and pose = 15 give a motion of 5, and a frame at 40 goes to
		// 45, still 30 from frame 0.
		const Eigen::Matrix4d motion = old[0].inverse() * pose;
		// Frame 0 first, then the others in order: receivers see the frames change in this order.
		setDetectorMatrix(*set, 0, pose);
		// Starts at 1: frame 0 already holds the exact pose, free of the product's rounding.
		for (int i = 1; i < n; ++i)
			setDetectorMatrix(*set, i, old[i] * motion);
	}
}
