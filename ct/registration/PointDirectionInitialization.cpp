// The point-and-direction initialisation of the X-ray 2D/3D registration: annotations, rays, the pose in
// closed form, default masks and epipolar lines.
#include "ct/data/ProjectionUtils.h"
#include "ct/registration/EpipolarLines.h"
#include "ct/registration/KeepSelection.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/ScopeGuard.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <variant>

namespace Ostrelan::CT
{
	namespace
	{
		using Points = std::vector<Eigen::Vector3d>;

		/// The rotation of smallest angle turning the direction of `from` onto that of `to` (a half turn
		/// about a perpendicular axis for opposite directions).
		Eigen::Matrix3d smallestRotation(const Eigen::Vector3d& from, const Eigen::Vector3d& to)
		{
			// Only the directions matter, since FromTwoVectors normalises both arguments.
			const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(from, to);
			return Eigen::AngleAxisd(q).toRotationMatrix();
		}

		// A zero vector comes back unchanged instead of turning into NaN, so that the length test
		// in initialize() can still report it.
		Eigen::Vector3d normalisedIfPossible(const Eigen::Vector3d& v)
		{
			return v.squaredNorm() > 0.0 ? Eigen::Vector3d(v / v.norm()) : v;
		}

		// Projects v onto the plane perpendicular to d. d must not be zero; initialize() passes
		// only dw, which it has already found longer than 0.001.
		Eigen::Vector3d withoutComponentAlong(const Eigen::Vector3d& v, const Eigen::Vector3d& d)
		{
			return v - (v.dot(d) / d.squaredNorm()) * d;
		}
	}

	XRay2D3DRegistrationInitializationPointDirection::XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationAlgorithm& registration)
		: XRay2D3DRegistrationInitialization(registration)
	{
		for (int i = 0; i < registration.numShots(); ++i)
		{
			// The name has to be built exactly as in p_shotTargetPoints(), which creates the same
			// parameter when a slot is empty.
			auto parameter = std::make_unique<Parameter<Points>>("Shot" + std::to_string(i) + "/targetPoints", Points{}, this);
			parameter->setAttribute("hidden", "true");
			m_shotTargetPoints.push_back(std::move(parameter));
		}
		p_volumeTargetPoints.setAttribute("hidden", "true");
		p_volumeSecondDirectionPoints.setAttribute("hidden", "true");
		m_epipolarLines.push_back(EpipolarLines::emptyTable(registration.numShots()));
	}

	// The base part is copied from other, while the parameters and ray data are moved. The
	// per-shot parameters live on the heap, so the move transfers pointers and references to them
	// stay valid, but they must be registered with the new object. The lists of other are emptied
	// explicitly.
	XRay2D3DRegistrationInitializationPointDirection::XRay2D3DRegistrationInitializationPointDirection(
		XRay2D3DRegistrationInitializationPointDirection&& other)
		: XRay2D3DRegistrationInitialization(other)
		, SignalReceiver()
		, p_volumeTargetPoints(std::move(other.p_volumeTargetPoints))
		, p_volumeSecondDirectionPoints(std::move(other.p_volumeSecondDirectionPoints))
		, m_shotTargetPoints(std::move(other.m_shotTargetPoints))
		, m_rays(std::move(other.m_rays))
		, m_epipolarLines(std::move(other.m_epipolarLines))
	{
		other.m_shotTargetPoints.clear();
		other.m_rays.clear();
		other.m_epipolarLines.clear();
		for (auto& p : m_shotTargetPoints)
			if (p)
				registerParameter(p.get());
	}

	XRay2D3DRegistrationInitializationPointDirection& XRay2D3DRegistrationInitializationPointDirection::operator=(
		XRay2D3DRegistrationInitializationPointDirection&& other)
	{
		// Without this check, self-assignment would clear the object's own shot points below.
		if (this == &other)
			return *this;
		XRay2D3DRegistrationInitialization::operator=(other);
		p_volumeTargetPoints = std::move(other.p_volumeTargetPoints);
		p_volumeSecondDirectionPoints = std::move(other.p_volumeSecondDirectionPoints);
		// The old per-shot parameters are destroyed before the incoming ones, which can carry the
		// same names, are registered.
		m_shotTargetPoints.clear();
		m_shotTargetPoints = std::move(other.m_shotTargetPoints);
		m_rays = std::move(other.m_rays);
		m_epipolarLines = std::move(other.m_epipolarLines);
		other.m_shotTargetPoints.clear();
		other.m_rays.clear();
		other.m_epipolarLines.clear();
		for (auto& p : m_shotTargetPoints)
			if (p)
				registerParameter(p.get());
		return *this;
	}

	XRay2D3DRegistrationInitializationPointDirection::~XRay2D3DRegistrationInitializationPointDirection()
	{
		// The parameters were created with this object as their owner, so they are destroyed while
		// its other members still exist.
		m_shotTargetPoints.clear();
	}

	// Grows the list on demand and leaves gaps as null slots: asking an empty list for shot 3
	// makes four slots and fills only the last. The slots hold pointers, so references returned
	// earlier survive the growth.
	Parameter<Points>& XRay2D3DRegistrationInitializationPointDirection::p_shotTargetPoints(int shot)
	{
		if (size_t(shot) >= m_shotTargetPoints.size())
			m_shotTargetPoints.resize(size_t(shot) + 1);
		auto& slot = m_shotTargetPoints[size_t(shot)];
		if (!slot)
			slot = std::make_unique<Parameter<Points>>("Shot" + std::to_string(shot) + "/targetPoints", Points{}, this);
		return *slot;
	}

	// Needs at least two shots, because a target point is located from the rays of different
	// shots. Being const, it inspects the slots directly instead of calling p_shotTargetPoints(),
	// which would create missing ones.
	bool XRay2D3DRegistrationInitializationPointDirection::canInitialize() const
	{
		const int n = regAlg() ? regAlg()->numShots() : 0;
		if (n <= 1)
			return false;
		// The shots of the registration count; an empty slot is a shot without points.
		for (int i = 0; i < n; ++i)
			if (size_t(i) >= m_shotTargetPoints.size() || !m_shotTargetPoints[size_t(i)] || m_shotTargetPoints[size_t(i)]->value().size() != 2)
				return false;
		return p_volumeTargetPoints.value().size() == 2;
	}

	// Turns the two annotated points of every shot into rays, indexed by shot and then by point.
	// If any shot does not have exactly two points the result is empty and the stored rays stay as
	// they were.
	std::vector<std::vector<Geometry::LineSegment>> XRay2D3DRegistrationInitializationPointDirection::updateTargetPointRays()
	{
		if (!regAlg())
			return {};
		const int n = regAlg()->numShots();
		for (int j = 0; j < n; ++j)
			if (p_shotTargetPoints(j).value().size() != 2)
				return {};
		SharedImageSet& shots = regAlg()->shotsWithGeom();
		std::vector<std::vector<Geometry::LineSegment>> rays(static_cast<size_t>(n));
		// Entries beyond the end of the set stay empty; initialize() recognises them by their size
		// and gives up.
		for (int j = 0; j < n && j < shots.size(); ++j)
		{
			// The annotations are world points, whereas the back-projection is asked to read
			// texture coordinates.
			const Eigen::Matrix4d M = shots.get(j)->worldToTextureMatrix();
			std::vector<Eigen::Vector2d> texture;
			for (const Eigen::Vector3d& p : p_shotTargetPoints(j).value())
				texture.push_back((M * p.homogeneous()).head<2>());
			rays[size_t(j)] = Utils::backproject(shots, j, texture, ImageMath::CoordinateType::Texture);
		}
		// The flat list takes two rays per shot; a shot with fewer keeps the list as it was.
		if (std::all_of(rays.begin(), rays.end(), [](const auto& r) { return r.size() == 2; }))
		{
			// Point m of shot j ends up at index 2·j + m, so the second point of shot 2 is entry
			// 5.
			m_rays.clear();
			m_rays.reserve(2 * size_t(n));
			for (const auto& r : rays)
				m_rays.insert(m_rays.end(), r.begin(), r.end());
		}
		return rays;
	}

	// Computes the pose in closed form. The two target points are triangulated from the shot rays,
	// the volume direction is turned onto the triangulated one, and an optional second direction
	// fixes the remaining turn about that axis. The first volume point lands exactly on its
	// triangulated position; the second only gives the direction, so a difference in length is not
	// corrected.
	std::optional<XRay2D3DRegistrationInitialization::InitializationResult> XRay2D3DRegistrationInitializationPointDirection::initialize(
		ConeBeamGeometry&, SharedImageSet& shots, const SharedImageSet&, MaskEditor* maskEditor)
	{
		if (!regAlg())
			return std::nullopt;
		const int n = regAlg()->numShots();
		for (int i = 0; i < n; ++i)
			if (p_shotTargetPoints(i).value().size() != 2)
			{
				LOG_ERROR(kCategory, "Missing shot annotations");
				return std::nullopt;
			}
		if (p_volumeTargetPoints.value().size() != 2)
		{
			LOG_ERROR(kCategory, "Missing volume annotations");
			return std::nullopt;
		}
		const std::vector<std::vector<Geometry::LineSegment>> rays = updateTargetPointRays();
		if (int(rays.size()) != n || std::any_of(rays.begin(), rays.end(), [](const auto& r) { return r.size() != 2; }))
		{
			LOG_ERROR(kCategory, "Invalid matrix, cannot compute two valid shot rays per shot.");
			return std::nullopt;
		}

		const std::string singular =
			"Target volume direction closes to singular, cannot proceed. Target points are too close to each other, aborting initialization.";

		// Each target point: the mean of the midpoints of the shortest connections of its rays over the
		// pairs of shots that have one (parallel rays have none and do not count).
		Eigen::Vector3d W[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
		int contributing[2] = {0, 0};
		// Each unordered pair of shots is visited once, so three shots give three pairs and up to
		// three midpoints per target point. Ray m of one shot is only compared with ray m of the
		// other, which means that both points must be annotated in the same order in every shot.
		for (int j = 0; j < n; ++j)
			for (int k = j + 1; k < n; ++k)
				for (int m = 0; m < 2; ++m)
				{
					const Geometry::LineSegment::Connection c = rays[size_t(j)][size_t(m)].shortestConnectingLine(rays[size_t(k)][size_t(m)]);
					if (const auto* segment = std::get_if<Geometry::LineSegment>(&c))
					{
						W[m] += (segment->start() + segment->end()) * 0.5;
						++contributing[m];
					}
					else if (const auto* point = std::get_if<Eigen::Vector3d>(&c))
					{
						// The rays meet in a single point, which serves as its own midpoint.
						W[m] += *point;
						++contributing[m];
					}
					else
						LOG_WARN(kCategory, "Unable to find connecting line between shot rays");
				}
		// This also catches a registration with a single shot, which has no pairs at all.
		if (contributing[0] == 0 || contributing[1] == 0)
		{
			LOG_ERROR(kCategory, singular);
			return std::nullopt;
		}
		W[0] /= double(contributing[0]);
		W[1] /= double(contributing[1]);

		const Eigen::Vector3d V0 = p_volumeTargetPoints.value()[0], V1 = p_volumeTargetPoints.value()[1];
		const Eigen::Vector3d dw = W[1] - W[0], dv = V1 - V0;
		// The comparisons are negated so that a NaN length is rejected as well.
		if (!(dw.norm() > 0.001) || !(dv.norm() > 0.001))
		{
			LOG_ERROR(kCategory, singular);
			return std::nullopt;
		}
		// Aligns the first direction only; the turn about dw is still arbitrary at this point.
		Eigen::Matrix3d R = smallestRotation(dv, dw);

		if (p_volumeSecondDirectionPoints.value().size() == 2)
		{
			const Points& S = p_volumeSecondDirectionPoints.value();
			Eigen::Vector3d a = normalisedIfPossible(R * (S[1] - S[0]));
			// The ray through the middle of the first shot (0.5, 0.5 in texture coordinates) is
			// the reference for the second direction.
			const std::vector<Geometry::LineSegment> central =
				Utils::backproject(regAlg()->shotsWithGeom(), 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::CoordinateType::Texture);
			Eigen::Vector3d b = central.empty() ? Eigen::Vector3d::Zero() : normalisedIfPossible(central[0].start() - central[0].end());
			// With the parts along dw removed, both vectors lie in the plane perpendicular to it.
			// Unless they are opposite, the rotation between them therefore runs about dw and
			// leaves the first alignment intact.
			a = withoutComponentAlong(a, dw);
			b = withoutComponentAlong(b, dw);
			// Both were unit vectors before the projection, so the remaining length is the sine of
			// the angle to dw; 0.1 corresponds to about 5.7 degrees. This only warns, and the turn
			// is still applied.
			if (a.norm() < 0.1 || b.norm() < 0.1)
				LOG_WARN(kCategory, "Second target direction or detector-source line close to parallel to first target direction");
			// The new turn multiplies from the left because a and b are already in world
			// orientation, after the first rotation.
			R = smallestRotation(a, b) * R;
		}

		// Volume to world: x ↦ R·(x − V0) + W0; the result is its inverse.
		Eigen::Matrix4d volumeToWorld = Eigen::Matrix4d::Identity();
		volumeToWorld.block<3, 3>(0, 0) = R;
		// V0 maps to R·V0 + W0 − R·V0 = W0, as intended.
		volumeToWorld.block<3, 1>(0, 3) = W[0] - R * V0;
		InitializationResult result;
		const Eigen::Matrix3d Rinv = R.inverse();
		result.transformation.block<3, 3>(0, 0) = Rinv;
		// Inverting y = R·x + t gives x = R⁻¹·y − R⁻¹·t, so the translation has to be turned back
		// as well as negated.
		result.transformation.block<3, 1>(0, 3) = -Rinv * volumeToWorld.block<3, 1>(0, 3);
		result.rotationCenter = V0;

		// Default masks: a box around each shot's arrow, at least 10 % of the image each way.
		ScopeGuard<KeepSelection> keep(shots, true);
		if (maskEditor)
		{
			for (int j = 0; j < n && j < shots.size(); ++j)
			{
				// A shot that already has a mask keeps it.
				if (maskEditor->mask(j))
					continue;
				// Moves the set's focus for the editor calls below, which take no shot index. The
				// guard above puts the selection back on leaving, without a signal for that last
				// change.
				shots.setFocus(j);
				const Points& ab = p_shotTargetPoints(j).value();
				const Eigen::Vector3d c = (ab[0] + ab[1]) / 2.0;
				// Centre and half sizes in the image's own texture axes (the image may be placed and turned in
				// the world, so world axes say nothing about its width and height).
				const Eigen::Matrix4d toTexture = shots.get(j)->worldToTextureMatrix();
				auto texture = [&](const Eigen::Vector3d& p) {
					const Eigen::Vector4d h = toTexture * p.homogeneous();
					return Eigen::Vector2d(h.x() / h.w(), h.y() / h.w());
				};
				const Eigen::Vector2d t = texture(c), ta = texture(ab[0]);
				// The distance from the centre to one end is half the arrow's extent on this axis,
				// widened by a tenth. An arrow from 0.3 to 0.7 has half size 0.2, so hx is 0.22
				// and the box runs from 0.28 to 0.72. For an arrow that is vertical in the image
				// the difference is 0, and the minimum of 0.1 keeps the box from collapsing.
				const double hx = std::max(0.1, 1.1 * std::abs(t.x() - ta.x()));
				const double hy = std::max(0.1, 1.1 * std::abs(t.y() - ta.y()));
				maskEditor->setMaskMode(0);
				maskEditor->setMaskType(3, -1);
				Properties p;
				maskEditor->configuration(&p);
				// The box is cut off at the image border: a centre of 0.05 with half size 0.1
				// would start at −0.05 and starts at 0 instead.
				p.setParam("min", Eigen::Vector3f(std::max(float(t.x() - hx), 0.0f), std::max(float(t.y() - hy), 0.0f), -1.0f));
				p.setParam("max", Eigen::Vector3f(std::min(float(t.x() + hx), 1.0f), std::min(float(t.y() + hy), 1.0f), 1.0f));
				maskEditor->configure(&p);
			}
		}
		return result;
	}

	// Only the first target point has epipolar lines, so calls for the second are ignored. The
	// lambda supplies that point in texture coordinates, or nothing when the shot has no
	// annotation yet.
	void XRay2D3DRegistrationInitializationPointDirection::updateEpipolarLines(int shot, int point)
	{
		if (point != 0 || m_epipolarLines.empty() || !regAlg())
			return;
		SharedImageSet& shots = regAlg()->shotsWithGeom();
		EpipolarLines::refresh(m_epipolarLines[0], shots, regAlg()->shotsWithGeomGeom(), shot, [&]() -> std::optional<Eigen::Vector2d> {
			const Points& points = p_shotTargetPoints(shot).value();
			if (points.empty())
				return std::nullopt;
			return Eigen::Vector2d((shots.get(shot)->worldToTextureMatrix() * points[0].homogeneous()).head<2>());
		});
	}

	// Clears the row of this shot alone and, like the update, reacts only to the first point.
	void XRay2D3DRegistrationInitializationPointDirection::unsetEpipolarLines(int shot, int point)
	{
		if (point != 0 || m_epipolarLines.empty())
			return;
		EpipolarLines::clearRow(m_epipolarLines[0], shot);
	}
}
