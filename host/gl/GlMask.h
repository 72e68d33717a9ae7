#pragma once

#include "host/gl/MultiIncludable.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class GlImage;

	/// The GPU form of a mask: a program include that tells a shader whether a pixel takes part.
	///
	/// GLSL interface under the prefix P ("mask", "maskIn", "maskOut", ...):
	///
	///     float P_maskValue(vec3 texCoord, vec4 value);
	///     float P_maskValue(vec3 texCoord);            // the same with value = vec4(0.0)
	///
	/// texCoord is the position in the masked image's texture coordinates (origin at the top-left corner,
	/// pixel i of an axis of n pixels covering [i / n, (i + 1) / n)); the pixel is the one texCoord lies in,
	/// and for a single-slice mask the third coordinate is ignored. value holds the pixel's channel values
	/// as original (not stored) values, channels beyond the image's count 0; only masks whose decision
	/// depends on the pixel value read it. The result is the mask value of Mask::maskValue at that pixel:
	/// 0 where the pixel is left out.
	///
	/// The code of a mask is the shader text named by its include path (found through GL::ShaderSources), in
	/// which every occurrence of "${prefix}" stands for the prefix; it must define the two-argument function
	/// (the one-argument form is added here). Includes the mask builds on (dependentIncludes(), for example
	/// an expression include named "maskExpr") come first; their names are renamed with the prefix: a name
	/// starting with "mask" takes the prefix instead ("maskExpr" under "maskIn" becomes "maskInExpr"), so
	/// that several masks of one kind live in one program.
	class GlMask : public GL::MultiIncludable<GlMask>
	{
	public:
		/// A mask whose GLSL code is the shader text of the include path.
		explicit GlMask(std::string includePath);
		~GlMask() override;

		const std::string& includePath() const { return m_includePath; }

		/// The mask's own code under the prefix: the include text with "${prefix}" replaced (empty, with an
		/// error logged under "GL.GlMask", when the text is not found).
		virtual std::string includeCodeSubstitution(const std::string& prefix) const;
		/// Includes whose code the mask's code uses, in order; none by default.
		virtual std::vector<const GL::MultiAbstractInclude*> dependentIncludes() const;
		/// Identifies the mask kind's code (program caches key their variants with it); by default the
		/// include path. Masks whose code depends on more than their kind add it here.
		virtual std::string fingerprint() const;

		/// Renders the mask on the grid of the image into a new single-channel unsigned 8-bit GPU image of
		/// the image's size and spacing: 1 where the mask keeps a pixel, 0 elsewhere. Masks that need pixel
		/// values read them from the image (original values). The flag is accepted for the callers' sake and
		/// changes nothing. Null without a current context, for an invalid image or when the program does not
		/// build (logged under "GL.GlMask").
		virtual std::unique_ptr<GlImage> createExplicitMaskGl(const GlImage& image, bool flag = false) const;

		/// The dependent includes' code followed by includeCodeSubstitution and the one-argument form.
		std::string includeCode(const std::string& prefix) const override;
		/// fingerprint() followed by the dependent includes' keys.
		std::string includeKey() const override;
		using GL::AbstractInclude::setIncludeArguments;

	private:
		std::string m_includePath;
	};
}
