#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan::GL
{
	class AbstractInclude;
}

namespace Ostrelan
{
	class SharedImage;

	/// A displacement field over world space, attached to an image to warp it.
	///
	/// On the GPU a deformation is a program include bound with an image (prefixes "deformIn",
	/// "deformOut"). The image model cannot depend on the GL layer, so the GPU side is reached through
	/// glInclude(): a deformation class that is also a GL::AbstractInclude (GlDenseDeformation, or any class
	/// deriving from Deformation and GL::MultiIncludable) answers with itself.
	class Deformation
	{
	public:
		Deformation() = default;
		/// A deformation whose GLSL code is the shader text of the name (resolved like every shader name).
		explicit Deformation(std::string includePath);
		virtual ~Deformation() = default;

		/// Displacement at a 3-D point.
		virtual Eigen::Vector3d displacement(const Eigen::Vector3d& point) const = 0;
		/// Displacement at a 2-D point (the plane z = 0).
		virtual Eigen::Vector2d displacement(const Eigen::Vector2d& point) const;
		/// The point moved by the displacement.
		Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) const;
		/// Images the deformation reads (for instance a displacement field); none by default.
		virtual std::vector<const SharedImage*> supportingImages() const;

		/// The name of the GLSL include text given at construction (empty when none).
		const std::string& includePath() const { return m_includePath; }
		/// Identifies the deformation's GLSL code: equal fingerprints give equal code. By default the
		/// include path.
		virtual std::string fingerprint() const;

		/// The deformation as a program include, null when it has no GPU form. By default the deformation
		/// itself when its class is also a GL::AbstractInclude (resolved by the GL layer's resolver; null
		/// when the GL layer is not loaded).
		virtual const GL::AbstractInclude* glInclude() const;

		/// Finds the include side of a deformation (a cross-cast). The GL layer (OstrelanGL) installs it when
		/// it is loaded.
		using GlIncludeResolver = const GL::AbstractInclude* (*)(const Deformation& deformation);
		static void setGlIncludeResolver(GlIncludeResolver resolver);

	private:
		std::string m_includePath;
	};
}
