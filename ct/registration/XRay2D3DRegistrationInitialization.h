#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/Geometry.h"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ostrelan
{
	class MaskEditor;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationAlgorithm;

	/// A way of finding the starting pose of an X-ray 2D/3D registration, owned by the registration.
	class XRay2D3DRegistrationInitialization : public Configurable
	{
	public:
		struct InitializationResult
		{
			/// The rotation centre to use afterwards (world coordinates).
			Eigen::Vector3d rotationCenter = Eigen::Vector3d::Zero();
			/// The rigid transformation found; the shots' iso matrix is multiplied by its inverse.
			Eigen::Matrix4d transformation = Eigen::Matrix4d::Identity();
		};

		explicit XRay2D3DRegistrationInitialization(XRay2D3DRegistrationAlgorithm& registration);
		XRay2D3DRegistrationInitialization(const XRay2D3DRegistrationInitialization& other);
		XRay2D3DRegistrationInitialization& operator=(const XRay2D3DRegistrationInitialization& other);
		~XRay2D3DRegistrationInitialization() override;

		/// A starting pose, or nothing when none can be found (the strategy logs why).
		virtual std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
															   const SharedImageSet& volumes, MaskEditor* maskEditor) = 0;
		virtual bool canInitialize() const = 0;
		/// Factor on the registration cost for a pose; 1 unless a strategy weighs poses.
		virtual double penalty(const ConeBeamGeometry& geometry);

		XRay2D3DRegistrationAlgorithm* regAlg() const { return m_registration; }

	private:
		XRay2D3DRegistrationAlgorithm* m_registration;
	};

	/// Starting pose from named key points placed in the volume and in the shots. Holds the annotations;
	/// the pose computation is not available yet: it cannot initialise and gives no result.
	class XRay2D3DRegistrationInitializationKeyPoints : public XRay2D3DRegistrationInitialization, public SignalReceiver
	{
	public:
		using PointMap = std::unordered_map<std::string, std::unique_ptr<Parameter<Eigen::Vector3d>>>;
		using LineMap = std::unordered_map<std::string, std::vector<std::vector<std::optional<Geometry::LineSegment>>>>;
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.InitializationKeyPoints";

		explicit XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationAlgorithm& registration);
		XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationInitializationKeyPoints&& other);
		XRay2D3DRegistrationInitializationKeyPoints& operator=(XRay2D3DRegistrationInitializationKeyPoints&& other);
		~XRay2D3DRegistrationInitializationKeyPoints() override;

		/// Reads "Shot<i>/keyPoint_<name>" (3- or 2-vectors) for every shot of the registration and
		/// "Volume/keyPoint_<name>" (3-vectors), creating the key points that are new.
		void configure(const Properties* properties) override;

		std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
													   const SharedImageSet& volumes, MaskEditor* maskEditor) override;
		bool canInitialize() const override;

		const std::deque<PointMap>& shotKeyPoints() const { return m_shotKeyPoints; }
		const PointMap& volumeKeyPoints() const { return m_volumeKeyPoints; }
		const LineMap& epipolarLines() const { return m_epipolarLines; }

	private:
		void adoptParameters();

		std::deque<PointMap> m_shotKeyPoints;
		PointMap m_volumeKeyPoints;
		LineMap m_epipolarLines;
	};

	/// Starting pose from target points in the volume and the shots (with an optional second direction).
	/// Holds the annotations; the pose computation is not available yet: it cannot initialise.
	class XRay2D3DRegistrationInitializationPointDirection : public XRay2D3DRegistrationInitialization, public SignalReceiver
	{
	public:
		explicit XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationAlgorithm& registration);
		XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationInitializationPointDirection&& other);
		XRay2D3DRegistrationInitializationPointDirection& operator=(XRay2D3DRegistrationInitializationPointDirection&& other);
		~XRay2D3DRegistrationInitializationPointDirection() override;

		std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
													   const SharedImageSet& volumes, MaskEditor* maskEditor) override;
		bool canInitialize() const override;

		const std::vector<Geometry::LineSegment>& sourceToTargetPointRays() const { return m_rays; }
		const std::vector<std::vector<std::vector<std::optional<Geometry::LineSegment>>>>& epipolarLines() const { return m_epipolarLines; }
		const std::vector<std::unique_ptr<Parameter<std::vector<Eigen::Vector3d>>>>& shotTargetPoints() const { return m_shotTargetPoints; }

		Parameter<std::vector<Eigen::Vector3d>> p_volumeTargetPoints{"Volume/targetPoints", {}, this};
		Parameter<std::vector<Eigen::Vector3d>> p_volumeSecondDirectionPoints{"Volume/secondDirectionPoints", {}, this};

	private:
		std::vector<std::unique_ptr<Parameter<std::vector<Eigen::Vector3d>>>> m_shotTargetPoints;
		std::vector<Geometry::LineSegment> m_rays;
		std::vector<std::vector<std::vector<std::optional<Geometry::LineSegment>>>> m_epipolarLines;
	};
}
