/*
 * Supplies the defaults of a displacement field, so a subclass needs to provide only the 3-D
 * displacement. The way to the GPU side runs through one process-wide function pointer that is set
 * from outside.
 */
#include "host/lib/Deformation.h"

#include <atomic>

namespace Ostrelan
{
	namespace
	{
		std::atomic<Deformation::GlIncludeResolver>& glIncludeResolver()
		{
			static std::atomic<Deformation::GlIncludeResolver> resolver{nullptr};
			return resolver;
		}
	}

	Deformation::Deformation(std::string includePath)
		: m_includePath(std::move(includePath))
	{
	}

	Eigen::Vector2d Deformation::displacement(const Eigen::Vector2d& point) const
	{
		// The z part of the 3-D result is dropped.
		return displacement(Eigen::Vector3d(point.x(), point.y(), 0.0)).head<2>();
	}

	Eigen::Vector3d Deformation::displacePoint(const Eigen::Vector3d& point) const { return point + displacement(point); }

	std::vector<const SharedImage*> Deformation::supportingImages() const { return {}; }

	std::string Deformation::fingerprint() const { return m_includePath; }

	const GL::AbstractInclude* Deformation::glInclude() const
	{
		// Loaded once, so the null test and the call use the same pointer even if another thread
		// replaces it.
		const GlIncludeResolver resolver = glIncludeResolver().load();
		return resolver ? resolver(*this) : nullptr;
	}

	void Deformation::setGlIncludeResolver(GlIncludeResolver resolver) { glIncludeResolver().store(resolver); }
}
