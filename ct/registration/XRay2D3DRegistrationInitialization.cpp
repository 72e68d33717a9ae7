/*
 * Holds named key points for the shots and the volume, from which a registration can be
 * initialised; a shot point and a volume point belong together when their names are equal. Each
 * point is a heap-allocated parameter registered with this object under a path such as
 * "Shot0/keyPoint_" plus the name, so it is stored with the configuration. Setting or unsetting
 * points, also while a configuration is read, notifies listeners through the registration's
 * signal. Epipolar line tables are kept per name and change only when a caller refreshes or clears
 * a shot's row, or when the object is moved.
 */
#include "ct/registration/XRay2D3DRegistrationInitialization.h"

#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/EpipolarLines.h"
#include "ct/registration/KeyPointPoseEstimation.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <functional>
#include <set>

namespace Ostrelan::CT
{
	XRay2D3DRegistrationInitialization::XRay2D3DRegistrationInitialization(XRay2D3DRegistrationAlgorithm& registration)
		: m_registration(&registration)
	{
	}

	XRay2D3DRegistrationInitialization::XRay2D3DRegistrationInitialization(const XRay2D3DRegistrationInitialization& other)
		: Configurable(other)
		, m_registration(other.m_registration)
	{
	}

	XRay2D3DRegistrationInitialization& XRay2D3DRegistrationInitialization::operator=(const XRay2D3DRegistrationInitialization& other)
	{
		Configurable::operator=(other);
		m_registration = other.m_registration;
		return *this;
	}

	XRay2D3DRegistrationInitialization::~XRay2D3DRegistrationInitialization() = default;

	// The neutral default: 1 is also what the registration reports when the current mode has no
	// strategy.
	double XRay2D3DRegistrationInitialization::penalty(const ConeBeamGeometry&) { return 1.0; }

	// ---- key points ----

	XRay2D3DRegistrationInitializationKeyPoints::XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationAlgorithm& registration)
		: XRay2D3DRegistrationInitialization(registration)
		, m_shotKeyPoints(size_t(std::max(registration.numShots(), 0)))
	{
	}

	// The base is copied and the signal receiver starts afresh; only the maps are moved. The
	// parameters stay at their heap addresses, so pointers to them remain valid, but they must be
	// registered with the new owner.
	XRay2D3DRegistrationInitializationKeyPoints::XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationInitializationKeyPoints&& other)
		: XRay2D3DRegistrationInitialization(other)
		, SignalReceiver()
		, m_shotKeyPoints(std::move(other.m_shotKeyPoints))
		, m_volumeKeyPoints(std::move(other.m_volumeKeyPoints))
		, m_epipolarLines(std::move(other.m_epipolarLines))
	{
		// The source is left with no shots, so setting a shot key point on it is refused.
		other.m_shotKeyPoints.clear();
		other.m_volumeKeyPoints.clear();
		other.m_epipolarLines.clear();
		adoptParameters();
	}

	XRay2D3DRegistrationInitializationKeyPoints& XRay2D3DRegistrationInitializationKeyPoints::operator=(XRay2D3DRegistrationInitializationKeyPoints&& other)
	{
		if (this == &other)
			return *this;
		XRay2D3DRegistrationInitialization::operator=(other);
		// The old points are destroyed before the new ones arrive, so parameters with the same
		// path are not registered here twice.
		m_shotKeyPoints.clear();
		m_volumeKeyPoints.clear();
		m_epipolarLines.clear();
		m_shotKeyPoints = std::move(other.m_shotKeyPoints);
		m_volumeKeyPoints = std::move(other.m_volumeKeyPoints);
		m_epipolarLines = std::move(other.m_epipolarLines);
		other.m_shotKeyPoints.clear();
		other.m_volumeKeyPoints.clear();
		other.m_epipolarLines.clear();
		adoptParameters();
		return *this;
	}

	XRay2D3DRegistrationInitializationKeyPoints::~XRay2D3DRegistrationInitializationKeyPoints()
	{
		// The parameters unregister themselves as they go; release them before the base.
		m_shotKeyPoints.clear();
		m_volumeKeyPoints.clear();
	}

	// Registers the points taken over by a move with this object; without it they would be missing
	// from its configuration.
	void XRay2D3DRegistrationInitializationKeyPoints::adoptParameters()
	{
		for (PointMap& map : m_shotKeyPoints)
			for (auto& entry : map)
				registerParameter(entry.second.get());
		for (auto& entry : m_volumeKeyPoints)
			registerParameter(entry.second.get());
	}

	bool XRay2D3DRegistrationInitializationKeyPoints::validName(const std::string& name) const
	{
		// A "/" would turn the key into a deeper block of the stored configuration, and an empty name
		// cannot be read back.
		if (!name.empty() && name.find('/') == std::string::npos)
			return true;
		LOG_ERROR(kCategory, "Invalid key point name '" << name << "': it must not be empty or contain '/'");
		return false;
	}

	// The signal is the registration's, not one of this object, so listeners need to watch only
	// the algorithm. Without a registration nothing is sent.
	void XRay2D3DRegistrationInitializationKeyPoints::emitChanged()
	{
		if (XRay2D3DRegistrationAlgorithm* registration = regAlg())
			registration->signalParametersChanged.emitSignal();
	}

	// For shot 1 and the name "tip" the parameter is "Shot1/keyPoint_tip", which configure finds
	// as key "keyPoint_tip" in block "Shot1". An existing point is changed in place, so pointers
	// to its parameter stay valid.
	void XRay2D3DRegistrationInitializationKeyPoints::setShotKeyPoint(int shot, const std::string& name, Eigen::Vector3d position)
	{
		if (shot < 0 || size_t(shot) >= m_shotKeyPoints.size())
		{
			LOG_ERROR(kCategory, "Invalid shot number" << shot << "provided");
			return;
		}
		if (!validName(name))
			return;
		PointMap& map = m_shotKeyPoints[size_t(shot)];
		auto it = map.find(name);
		if (it == map.end())
			map.emplace(name, std::make_unique<Parameter<Eigen::Vector3d>>("Shot" + std::to_string(shot) + "/keyPoint_" + name, position, this));
		else
			*it->second = position;
		emitChanged();
	}

	void XRay2D3DRegistrationInitializationKeyPoints::setVolumeKeyPoint(const std::string& name, Eigen::Vector3d position)
	{
		if (!validName(name))
			return;
		auto it = m_volumeKeyPoints.find(name);
		if (it == m_volumeKeyPoints.end())
		{
			// Built outside the map so that the attribute is set before the point is stored.
			auto parameter = std::make_unique<Parameter<Eigen::Vector3d>>("Volume/keyPoint_" + name, position, this);
			parameter->setAttribute("hidden", "true");
			m_volumeKeyPoints.emplace(name, std::move(parameter));
		}
		else
			*it->second = position;
		emitChanged();
	}

	// A shot out of range returns silently, but an unknown name still sends the change signal.
	void XRay2D3DRegistrationInitializationKeyPoints::unsetShotKeyPoint(int shot, const std::string& name)
	{
		if (shot < 0 || size_t(shot) >= m_shotKeyPoints.size())
			return;
		PointMap& map = m_shotKeyPoints[size_t(shot)];
		auto it = map.find(name);
		if (it != map.end())
		{
			// Must come before the erase, which destroys the parameter.
			unregisterParameter(it->second.get());
			map.erase(it);
		}
		emitChanged();
	}

	void XRay2D3DRegistrationInitializationKeyPoints::unsetVolumeKeyPoint(const std::string& name)
	{
		auto it = m_volumeKeyPoints.find(name);
		if (it != m_volumeKeyPoints.end())
		{
			unregisterParameter(it->second.get());
			m_volumeKeyPoints.erase(it);
		}
		emitChanged();
	}

	// Returns null for an unknown point. The lookup can enlarge the shot list: asking for shot 4
	// when there are two shots leaves five maps, and setShotKeyPoint then accepts shots 2 to 4 as
	// well.
	const Parameter<Eigen::Vector3d>* XRay2D3DRegistrationInitializationKeyPoints::p_shotKeyPoint(int shot, const std::string& name)
	{
		if (shot < 0)
			return nullptr;
		if (size_t(shot) >= m_shotKeyPoints.size())
			m_shotKeyPoints.resize(size_t(shot) + 1);
		const PointMap& map = m_shotKeyPoints[size_t(shot)];
		auto it = map.find(name);
		return it == map.end() ? nullptr : it->second.get();
	}

	// Creates a missing point at the origin and sends no change signal. Do not use it to test
	// whether a point exists, because canInitialize counts the point it creates.
	Parameter<Eigen::Vector3d>& XRay2D3DRegistrationInitializationKeyPoints::p_volumeKeyPoint(const std::string& name)
	{
		auto it = m_volumeKeyPoints.find(name);
		if (it == m_volumeKeyPoints.end())
			it = m_volumeKeyPoints
					 .emplace(name, std::make_unique<Parameter<Eigen::Vector3d>>("Volume/keyPoint_" + name, Eigen::Vector3d::Zero(), this))
					 .first;
		return *it->second;
	}

	// The shot is checked against the images of the shot set, not against the key point maps,
	// since the projection needs the image but no key point in that shot.
	std::optional<Eigen::Vector2d> XRay2D3DRegistrationInitializationKeyPoints::forwardProjection(const std::string& name, int shot)
	{
		auto it = m_volumeKeyPoints.find(name);
		if (it == m_volumeKeyPoints.end() || !regAlg() || shot < 0 || shot >= regAlg()->shotsWithGeom().size())
			return std::nullopt;
		return KeyPointResidual::projectToImage(regAlg()->shotsWithGeom(), shot, it->second->value());
	}

	// One name shared by the volume and some shot is enough: volume points "a" and "b" with "b" in
	// the second shot give true. The number of such pairs is not examined.
	bool XRay2D3DRegistrationInitializationKeyPoints::canInitialize() const
	{
		for (const auto& volume : m_volumeKeyPoints)
			for (const PointMap& map : m_shotKeyPoints)
				if (map.count(volume.first))
					return true;
		return false;
	}

	// A block that is present replaces the points of its shot or of the volume; a missing block
	// leaves them as they are. If the map holds "a" and "b" and the block holds "a" and "c", then
	// "a" is updated, "c" is added and "b" is removed.
	void XRay2D3DRegistrationInitializationKeyPoints::configure(const Properties* properties)
	{
		if (!properties)
			return;
		static const std::string prefix = "keyPoint_";
		// The names of the keys of a block; every key point of the map not among them is removed afterwards.
		auto walk = [&](const Properties& block, bool allow2d, const std::function<void(const std::string&, const Eigen::Vector3d&)>& set) {
			std::set<std::string> seen;
			for (const std::string& key : block.paramNames())
			{
				if (key.rfind(prefix, 0) != 0)
					continue;
				const std::string name = key.substr(prefix.size());
				// Recorded before the value is read, so a key with an unreadable value keeps its
				// existing point instead of having it removed as stale.
				seen.insert(name);
				Eigen::Vector3d value;
				Eigen::Vector2d v2;
				bool read = block.param(key, value);
				// Shot points may be stored with two components: (12, 34) is read as (12, 34, 0).
				// Volume points need all three.
				if (!read && allow2d && block.param(key, v2))
				{
					value = Eigen::Vector3d(v2.x(), v2.y(), 0.0);
					read = true;
				}
				if (name.empty())
				{
					LOG_ERROR(kCategory, "invalid parameter keyPoint_ in configuration");
					continue;
				}
				if (!read)
				{
					if (allow2d)
						LOG_ERROR(kCategory, "invalid parameter value for " << key << " configuration");
					else
						LOG_ERROR(kCategory, "invalid parameter value for" << key << " configuration");
					continue;
				}
				set(name, value);
			}
			return seen;
		};
		// The names are collected first because unsetting erases from the same map, which would
		// invalidate an iterator standing on the erased entry.
		auto stale = [](const PointMap& map, const std::set<std::string>& seen) {
			std::vector<std::string> names;
			for (const auto& entry : map)
				if (!seen.count(entry.first))
					names.push_back(entry.first);
			return names;
		};
		// Without a registration no shot block is read, though the volume block still is.
		const int shots = regAlg() ? regAlg()->numShots() : 0;
		for (int i = 0; i < shots; ++i)
		{
			const Properties* block = properties->subProperties("Shot" + std::to_string(i));
			if (!block)
				continue;
			const auto seen = walk(*block, true, [&](const std::string& name, const Eigen::Vector3d& v) { setShotKeyPoint(i, name, v); });
			if (size_t(i) < m_shotKeyPoints.size())
				for (const std::string& name : stale(m_shotKeyPoints[size_t(i)], seen))
					unsetShotKeyPoint(i, name);
		}
		if (const Properties* block = properties->subProperties("Volume"))
		{
			const auto seen = walk(*block, false, [&](const std::string& name, const Eigen::Vector3d& v) { setVolumeKeyPoint(name, v); });
			for (const std::string& name : stale(m_volumeKeyPoints, seen))
				unsetVolumeKeyPoint(name);
		}
		// Runs last, when the registered key points already match the blocks that were read.
		Configurable::configure(properties);
	}

	// The table for a name is created on first use, sized for the registration's shots, and then
	// kept; each call refreshes it for the given shot.
	void XRay2D3DRegistrationInitializationKeyPoints::updateEpipolarLines(int shot, std::string name)
	{
		if (!regAlg())
			return;
		const int n = regAlg()->numShots();
		auto it = m_epipolarLines.find(name);
		if (it == m_epipolarLines.end())
			it = m_epipolarLines.emplace(name, EpipolarLines::emptyTable(n)).first;
		SharedImageSet& shots = regAlg()->shotsWithGeom();
		// The callback supplies the key point in texture coordinates, or nothing when the shot has
		// no point of that name. A negative shot turns into a huge size_t and so also yields
		// nothing.
		EpipolarLines::refresh(it->second, shots, regAlg()->shotsWithGeomGeom(), shot, [&]() -> std::optional<Eigen::Vector2d> {
			const Parameter<Eigen::Vector3d>* point =
				size_t(shot) < m_shotKeyPoints.size() && m_shotKeyPoints[size_t(shot)].count(name) ? m_shotKeyPoints[size_t(shot)].at(name).get() : nullptr;
			if (!point)
				return std::nullopt;
			// Shot key points are image coordinates of their shot.
			return Eigen::Vector2d((shots.get(shot)->imageToTextureMatrix() * Eigen::Vector4d(point->value().x(), point->value().y(), 0.0, 1.0)).head<2>());
		});
	}

	// Clears only this shot's row; the table and the rows of the other shots stay, and an unknown
	// name is ignored.
	void XRay2D3DRegistrationInitializationKeyPoints::unsetEpipolarLines(int shot, std::string name)
	{
		auto it = m_epipolarLines.find(name);
		if (it != m_epipolarLines.end())
			EpipolarLines::clearRow(it->second, shot);
	}

}
