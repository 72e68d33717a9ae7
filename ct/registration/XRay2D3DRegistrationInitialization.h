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

	/// Starting pose from named key points placed in the volume (world coordinates) and in the shots (image
	/// coordinates of the shot): points of the same name correspond, and a Levenberg–Marquardt fit finds the
	/// rigid placement of the volume points whose projections meet the shot points. Every key point is a
	/// parameter "Shot<i>/keyPoint_<name>" or "Volume/keyPoint_<name>" of this object; every change of a key
	/// point is announced on the registration's signalParametersChanged.
	class XRay2D3DRegistrationInitializationKeyPoints : public XRay2D3DRegistrationInitialization, public SignalReceiver
	{
	public:
		using PointMap = std::unordered_map<std::string, std::unique_ptr<Parameter<Eigen::Vector3d>>>;
		using LineTable = std::vector<std::vector<std::optional<Geometry::LineSegment>>>;
		using LineMap = std::unordered_map<std::string, LineTable>;
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.InitializationKeyPoints";

		explicit XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationAlgorithm& registration);
		XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationInitializationKeyPoints&& other);
		XRay2D3DRegistrationInitializationKeyPoints& operator=(XRay2D3DRegistrationInitializationKeyPoints&& other);
		~XRay2D3DRegistrationInitializationKeyPoints() override;

		/// Reads "Shot<i>/keyPoint_<name>" (3- or 2-vectors) for every shot of the registration and
		/// "Volume/keyPoint_<name>" (3-vectors): present keys set their key points, key points missing from a
		/// block that is present are removed; a missing block leaves its key points alone.
		void configure(const Properties* properties) override;

		/// The rigid fit of the volume key points to the shot key points (six parameters from the identity),
		/// then a box mask around the key points for every shot without a mask. The result maps the fitted
		/// placement back (the inverse of the fitted pose); the rotation centre is the mean of all volume
		/// key points. Nothing without a correspondence or when the fit fails.
		std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
													   const SharedImageSet& volumes, MaskEditor* maskEditor) override;
		/// Whether some volume key point has a partner in some shot.
		bool canInitialize() const override;

		/// Creates or moves the key point of that name in a shot (image coordinates). A shot outside the
		/// shots, an empty name or one with "/" is refused with an error.
		void setShotKeyPoint(int shot, const std::string& name, Eigen::Vector3d position);
		/// Creates (hidden) or moves the volume key point of that name (world coordinates).
		void setVolumeKeyPoint(const std::string& name, Eigen::Vector3d position);
		/// Removes the key point if present; the registration's signal is emitted also when nothing was
		/// removed. A shot outside the shots does nothing.
		void unsetShotKeyPoint(int shot, const std::string& name);
		void unsetVolumeKeyPoint(const std::string& name);
		/// The shot key point's parameter, or null. Adds empty shot maps up to the shot (null for a negative shot).
		const Parameter<Eigen::Vector3d>* p_shotKeyPoint(int shot, const std::string& name);
		/// The volume key point's parameter, created at (0, 0, 0) when missing (without a signal).
		Parameter<Eigen::Vector3d>& p_volumeKeyPoint(const std::string& name);

		const std::deque<PointMap>& shotKeyPoints() const { return m_shotKeyPoints; }
		const PointMap& volumeKeyPoints() const { return m_volumeKeyPoints; }
		/// Per key-point name an n × n table: entry [s][t] is the epipolar segment, on shot t's image plane
		/// (world coordinates), of the point of that name placed in shot s.
		const LineMap& epipolarLines() const { return m_epipolarLines; }

		/// The volume key point projected into the shot, in the shot's image coordinates; empty when there is
		/// no such volume key point or it does not project.
		std::optional<Eigen::Vector2d> forwardProjection(const std::string& name, int shot);

		/// Recomputes the epipolar segments, in every other shot, of the key point of that name in the shot
		/// (a new name gets its table first). A shot without that key point gets its row cleared.
		void updateEpipolarLines(int shot, std::string name);
		/// Clears the row of the shot in the name's table (nothing when the name has none).
		void unsetEpipolarLines(int shot, std::string name);

	private:
		void adoptParameters();
		bool validName(const std::string& name) const;
		void emitChanged();

		std::deque<PointMap> m_shotKeyPoints;
		PointMap m_volumeKeyPoints;
		LineMap m_epipolarLines;
	};

	/// Starting pose in closed form from arrows: in every shot an arrow of two points on the shot's image
	/// plane (world coordinates, the target point first), in the volume the arrow between the same two
	/// anatomical points, optionally a second volume direction that is to point along shot 0's central ray
	/// towards the source. The shot rays of the arrow points are triangulated pair by pair; the rigid
	/// transformation brings the volume arrow onto the triangulated one.
	class XRay2D3DRegistrationInitializationPointDirection : public XRay2D3DRegistrationInitialization, public SignalReceiver
	{
	public:
		using LineTable = std::vector<std::vector<std::optional<Geometry::LineSegment>>>;
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.InitializationPointDirection";

		explicit XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationAlgorithm& registration);
		XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationInitializationPointDirection&& other);
		XRay2D3DRegistrationInitializationPointDirection& operator=(XRay2D3DRegistrationInitializationPointDirection&& other);
		~XRay2D3DRegistrationInitializationPointDirection() override;

		/// Triangulates the arrows, turns the volume arrow onto the world arrow (and the second direction
		/// about it), places the target point; then a box mask around the arrow for every shot without a
		/// mask (the shots' selection is restored afterwards). The rotation centre is the volume target point.
		std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
													   const SharedImageSet& volumes, MaskEditor* maskEditor) override;
		/// At least two shots, two points in every shot and two volume target points.
		bool canInitialize() const override;

		/// The target points of a shot; a missing slot is created (empty, not hidden).
		Parameter<std::vector<Eigen::Vector3d>>& p_shotTargetPoints(int shot);
		/// The rays (source to detector point) of the two points of every shot, one list per shot; empty, the
		/// last rays kept, when a shot does not hold exactly two points.
		std::vector<std::vector<Geometry::LineSegment>> updateTargetPointRays();

		const std::vector<Geometry::LineSegment>& sourceToTargetPointRays() const { return m_rays; }
		/// Per target point index (only 0) an n × n table of epipolar segments, as for key points.
		const std::vector<LineTable>& epipolarLines() const { return m_epipolarLines; }
		const std::vector<std::unique_ptr<Parameter<std::vector<Eigen::Vector3d>>>>& shotTargetPoints() const { return m_shotTargetPoints; }

		/// Recomputes the epipolar segments of the shot's target point (point 0); a shot without points gets
		/// its row cleared. Another point index changes nothing.
		void updateEpipolarLines(int shot, int point);
		void unsetEpipolarLines(int shot, int point);

		Parameter<std::vector<Eigen::Vector3d>> p_volumeTargetPoints{"Volume/targetPoints", {}, this};
		Parameter<std::vector<Eigen::Vector3d>> p_volumeSecondDirectionPoints{"Volume/secondDirectionPoints", {}, this};

	private:
		std::vector<std::unique_ptr<Parameter<std::vector<Eigen::Vector3d>>>> m_shotTargetPoints;
		std::vector<Geometry::LineSegment> m_rays;
		std::vector<LineTable> m_epipolarLines;
	};
}
