#include "ct/registration/XRay2D3DRegistrationInitialization.h"

#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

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

	double XRay2D3DRegistrationInitialization::penalty(const ConeBeamGeometry&) { return 1.0; }

	// ---- key points ----

	XRay2D3DRegistrationInitializationKeyPoints::XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationAlgorithm& registration)
		: XRay2D3DRegistrationInitialization(registration)
		, m_shotKeyPoints(size_t(std::max(registration.numShots(), 0)))
	{
	}

	XRay2D3DRegistrationInitializationKeyPoints::XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationInitializationKeyPoints&& other)
		: XRay2D3DRegistrationInitialization(other)
		, SignalReceiver()
		, m_shotKeyPoints(std::move(other.m_shotKeyPoints))
		, m_volumeKeyPoints(std::move(other.m_volumeKeyPoints))
		, m_epipolarLines(std::move(other.m_epipolarLines))
	{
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

	void XRay2D3DRegistrationInitializationKeyPoints::adoptParameters()
	{
		for (PointMap& map : m_shotKeyPoints)
			for (auto& entry : map)
				registerParameter(entry.second.get());
		for (auto& entry : m_volumeKeyPoints)
			registerParameter(entry.second.get());
	}

	void XRay2D3DRegistrationInitializationKeyPoints::configure(const Properties* properties)
	{
		if (!properties)
			return;
		static const std::string prefix = "keyPoint_";
		auto read = [&](const Properties& block, const std::string& blockName, PointMap& map, bool allow2d, bool hidden) {
			for (const std::string& key : block.paramNames())
			{
				if (key.rfind(prefix, 0) != 0)
					continue;
				const std::string name = key.substr(prefix.size());
				Eigen::Vector3d value = Eigen::Vector3d::Zero();
				auto it = map.find(name);
				if (it != map.end())
					value = it->second->value();
				Eigen::Vector2d v2;
				if (!block.param(key, value))
				{
					if (allow2d && block.param(key, v2))
						value.head<2>() = v2;
					else
					{
						LOG_ERROR(kCategory, "Key point " << blockName << "/" << key << " is not a point");
						continue;
					}
				}
				if (it == map.end())
				{
					auto parameter = std::make_unique<Parameter<Eigen::Vector3d>>(blockName + "/" + key, value, this);
					if (hidden)
						parameter->setAttribute("hidden", "true");
					map.emplace(name, std::move(parameter));
				}
				else
					*it->second = value;
			}
		};
		const int shots = regAlg() ? regAlg()->numShots() : 0;
		for (int i = 0; i < shots; ++i)
		{
			const std::string blockName = "Shot" + std::to_string(i);
			if (size_t(i) >= m_shotKeyPoints.size())
				m_shotKeyPoints.resize(size_t(i) + 1);
			if (const Properties* block = properties->subProperties(blockName))
				read(*block, blockName, m_shotKeyPoints[size_t(i)], true, false);
		}
		if (const Properties* block = properties->subProperties("Volume"))
			read(*block, "Volume", m_volumeKeyPoints, false, true);
	}

	std::optional<XRay2D3DRegistrationInitialization::InitializationResult> XRay2D3DRegistrationInitializationKeyPoints::initialize(
		ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*)
	{
		LOG_ERROR(kCategory, "Key-point initialization is not available");
		return std::nullopt;
	}

	bool XRay2D3DRegistrationInitializationKeyPoints::canInitialize() const { return false; }

	// ---- point and direction ----

	XRay2D3DRegistrationInitializationPointDirection::XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationAlgorithm& registration)
		: XRay2D3DRegistrationInitialization(registration)
	{
		p_volumeSecondDirectionPoints.setAttribute("hidden", "true");
		for (int i = 0; i < registration.numShots(); ++i)
		{
			auto parameter = std::make_unique<Parameter<std::vector<Eigen::Vector3d>>>("Shot" + std::to_string(i) + "/targetPoints",
																					   std::vector<Eigen::Vector3d>{}, this);
			parameter->setAttribute("hidden", "true");
			m_shotTargetPoints.push_back(std::move(parameter));
		}
	}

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
			registerParameter(p.get());
	}

	XRay2D3DRegistrationInitializationPointDirection& XRay2D3DRegistrationInitializationPointDirection::operator=(
		XRay2D3DRegistrationInitializationPointDirection&& other)
	{
		if (this == &other)
			return *this;
		XRay2D3DRegistrationInitialization::operator=(other);
		p_volumeTargetPoints = std::move(other.p_volumeTargetPoints);
		p_volumeSecondDirectionPoints = std::move(other.p_volumeSecondDirectionPoints);
		m_shotTargetPoints.clear();
		m_shotTargetPoints = std::move(other.m_shotTargetPoints);
		m_rays = std::move(other.m_rays);
		m_epipolarLines = std::move(other.m_epipolarLines);
		other.m_shotTargetPoints.clear();
		other.m_rays.clear();
		other.m_epipolarLines.clear();
		for (auto& p : m_shotTargetPoints)
			registerParameter(p.get());
		return *this;
	}

	XRay2D3DRegistrationInitializationPointDirection::~XRay2D3DRegistrationInitializationPointDirection()
	{
		m_shotTargetPoints.clear();
	}

	std::optional<XRay2D3DRegistrationInitialization::InitializationResult> XRay2D3DRegistrationInitializationPointDirection::initialize(
		ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*)
	{
		LOG_ERROR("CT.XRay2D3DRegistration.InitializationPointDirection", "Point-direction initialization is not available");
		return std::nullopt;
	}

	bool XRay2D3DRegistrationInitializationPointDirection::canInitialize() const { return false; }
}
