#pragma once

#include "host/gl/Program.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Ostrelan::Geometry
{
	class AlignedBox;
}

namespace Ostrelan::GL
{
	class Framebuffer;

	/// A program that computes an image: one full-screen pass per target slice, the fragment shader
	/// writing the value of each pixel (location 0).
	///
	/// Interface of the fragment shader: `in vec3 texCoord` holds the texture coordinates of the pixel
	/// centre in [0, 1] (x along columns, y along rows from the first row, z the centre of the slice being
	/// drawn; 0.5 for a 2-D target) and `flat in int sliceIndex` the slice index. The vertex stage is the
	/// layer's own.
	class ImageProgram : public Program
	{
	public:
		/// How texCoord is given: 0, normalised pixel centres.
		enum TexCoordMode
		{
			NormalizedPixelCenters = 0
		};

		/// The region of the target to draw, in voxels. Both corners are included; they may come in any
		/// order and are clamped to the target (a slab reaching beyond the volume draws the part inside,
		/// a region wholly outside draws nothing). The default is the whole image.
		struct Cuboid
		{
			/// The whole image.
			Cuboid();
			Cuboid(const Eigen::Vector3i& corner0, const Eigen::Vector3i& corner1);
			/// Corners in fractional voxels, voxel i covering [i, i + 1): each corner names the voxel it lies in.
			Cuboid(const Eigen::Vector3d& corner0, const Eigen::Vector3d& corner1);
			/// A box in voxels as the corners above; an empty box is the whole image.
			Cuboid(const Geometry::AlignedBox& box);

			bool whole;
			Eigen::Vector3i lower;
			Eigen::Vector3i upper;

			/// The region within a target of the size, as inclusive corners; false when nothing remains.
			bool clamped(const Eigen::Vector3i& size, Eigen::Vector3i& lo, Eigen::Vector3i& hi) const;
		};

		/// A program of the named fragment shader. The flag is accepted for the callers' sake and changes
		/// nothing. Throws std::runtime_error when the shader is missing or does not build.
		ImageProgram(const std::string& shaderName, const std::string& defines = "", bool flag = false,
			TexCoordMode texCoordMode = NormalizedPixelCenters, Compilation mode = Verbose);
		~ImageProgram() override;

		/// A program of a fragment shader text (generated code, tests).
		static std::unique_ptr<ImageProgram> fromSource(const std::string& fragmentSource,
			const std::string& defines = "", Compilation mode = Verbose);

		/// Defines that let one shader text serve 2-D and 3-D images: "GenericSampler" is sampler3D or
		/// sampler2D and "genericCoord(tc)" picks tc.xyz or tc.xy; SAMPLER_3D is defined for 3-D.
		static std::string genericSamplerDefine(bool is3D);

		/// Draws into the texture over the region (every slice of a 3-D texture in it). The program's
		/// uniforms must be set (enable() and setArgument); compute makes the program current when it is
		/// not. Blending is off during the draw; the framebuffer binding, viewport, scissor, blending and
		/// current program are restored afterwards. Returns false without a context or with an invalid
		/// texture; throws std::runtime_error when the texture cannot be rendered into.
		bool compute(const Texture& target, const Cuboid& region = Cuboid());
		bool compute(const GlImage& target, const Cuboid& region = Cuboid());

		/// Renders through the given framebuffer instead of the program's own (null: its own).
		void setFramebuffer(Framebuffer* framebuffer) { m_externalFramebuffer = framebuffer; }
		/// Number of full-screen passes drawn so far (one per slice).
		int passCount() const { return m_passCount; }

	protected:
		struct FromText
		{
		};
		ImageProgram(FromText, std::string fragmentSource, std::string defines);
		std::unique_ptr<Program> createUnbuilt() const override;

	private:
		std::unique_ptr<Framebuffer> m_framebuffer;
		Framebuffer* m_externalFramebuffer = nullptr;
		int m_passCount = 0;
	};
}
