#include "ct/plugin/HostRegistrations.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataComponentBase.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/LinkPose.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <string_view>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kLinkPoseCategory = "LinkPose";
		// Components and settings are found by the ids and keys under which the cone-beam data model
		// stores them, so that the pose functions depend only on the host's generic component interface.
		const char* const kMetadataId = "ConeBeamMetadata";
		const char* const kDetectorId = "CT.Detector";
		const char* const kLegacyKey = "usingLegacyGeometry";
		const char* const kMatrixKey = "matrixWorldToDetector";

		DataComponentBase* findComponent(const DataComponentList& list, std::string_view id)
		{
			for (DataComponentBase* c : list.all())
				if (c->id() == id)
					return c;
			return nullptr;
		}

		/// A set that carries cone-beam metadata, has the X-ray modality and is not marked as bottom-up.
		bool isConeBeamData(const SharedImageSet& set)
		{
			if (!findComponent(set.components(), kMetadataId) || set.modality() != Data::XRay)
				return false;
			bool topDown = true;
			set.properties().param("topDown", topDown);
			return topDown;
		}

		bool usesLegacyGeometry(const SharedImageSet& set)
		{
			// A metadata component starts in the legacy mode; only its own setting says otherwise.
			bool legacy = true;
			if (const DataComponentBase* metadata = findComponent(set.components(), kMetadataId))
			{
				Properties p;
				metadata->configuration(&p);
				p.param(kLegacyKey, legacy);
			}
			return legacy;
		}

		const DataComponentBase* detectorOf(const SharedImageSet& set, int frame)
		{
			return findComponent(set.elementwiseComponents().element(frame), kDetectorId);
		}

		std::optional<Eigen::Matrix4d> detectorMatrix(const SharedImageSet& set, int frame)
		{
			const DataComponentBase* detector = detectorOf(set, frame);
			if (!detector)
				return std::nullopt;
			Properties p;
			detector->configuration(&p);
			Eigen::Matrix4d m;
			if (!p.param(kMatrixKey, m))
				return std::nullopt;
			return m;
		}

		/// Sets the frame's matrix through the component's own settings, so that the component announces
		/// the change exactly when a value differs.
		void setDetectorMatrix(SharedImageSet& set, int frame, const Eigen::Matrix4d& m)
		{
			DataComponentBase* detector = findComponent(set.mutableComponents(frame), kDetectorId);
			Properties p;
			p.setParam(kMatrixKey, m);
			detector->configure(&p);
		}

		bool isInvertible(const Eigen::Matrix4d& m)
		{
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
						   " has no " + kDetectorId + " component with a " + kMatrixKey + ".";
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
			std::unique_ptr<DataComponentBase> instance = create ? create() : nullptr;
			if (!instance)
				continue;
			factory.registerComponent(instance->id(), create);
		}
	}

	void registerDataComponents()
	{
		// The cone-beam data model's components (metadata, detector, source, detector properties) and
		// the display options join this list, in this order, as their classes come into being.
		registerDataComponents({});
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
		if (!set || !isConeBeamData(*set))
			return false;
		if (usesLegacyGeometry(*set))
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
		const DataComponentBase* detector = set ? detectorOf(*set, 0) : nullptr;
		if (!detector || !callback)
			return nullptr;
		// Connecting a receiver does not change the component's content.
		auto& changed = const_cast<DataComponentBase*>(detector)->signalChanged;
		return changed.connect(linkPose, [linkPose, data, callback]() {
			if (linkPose)
				(linkPose->*callback)(data);
		});
	}

	Eigen::Matrix4d linkPoseMatrix(const Data* data)
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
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
		const int n = set->size();
		std::vector<Eigen::Matrix4d> old(n);
		for (int i = 0; i < n; ++i)
			old[i] = *detectorMatrix(*set, i);
		const Eigen::Matrix4d motion = old[0].inverse() * pose;
		// Frame 0 first, then the others in order: receivers see the frames change in this order.
		setDetectorMatrix(*set, 0, pose);
		for (int i = 1; i < n; ++i)
			setDetectorMatrix(*set, i, old[i] * motion);
	}
}
