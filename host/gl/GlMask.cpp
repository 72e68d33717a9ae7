/*
 * Turns masks of the image model into GLSL and renders them to mask images. The code of a mask is
 * put together from its dependent includes, its own text with the prefix filled in, and a
 * one-argument overload. createExplicitMaskGl adds that code to a small program and runs it over
 * the grid of an image. A static object connects Mask and Deformation to their GPU forms when this
 * layer loads and disconnects them when it unloads.
 */
#include "host/gl/GlMask.h"

#include "host/core/Log.h"
#include "host/gl/BoxMaskGl.h"
#include "host/gl/CroppingMaskGl.h"
#include "host/gl/ExplicitMaskGl.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/IntensityMaskGl.h"
#include "host/gl/ShaderSources.h"
#include "host/lib/BoxMask.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/Deformation.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/IntensityMask.h"

#include <cctype>
#include <stdexcept>

namespace Ostrelan
{
	namespace
	{
		const char* const kGlMaskCategory = "GL.GlMask";
		const char* const kPlaceholder = "${prefix}";
		const char* const kDefaultName = "mask";

		void replaceAll(std::string& text, const std::string& from, const std::string& to)
		{
			// The search resumes after the inserted text, so a replacement that itself contains
			// the pattern cannot cause an endless loop.
			for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
				text.replace(at, from.size(), to);
		}

		// The cast is needed because std::isalnum is undefined for negative values other than EOF.
		bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

		/// Replaces the identifier prefix `from` by `to` wherever an identifier (or the name after
		/// "INCLUDE_") starts with it.
		std::string renameIdentifiers(const std::string& text, const std::string& from, const std::string& to)
		{
			static const std::string includeMark = "INCLUDE_";
			std::string out;
			out.reserve(text.size());
			size_t i = 0;
			while (i < text.size())
			{
				// A match counts at the start of an identifier, or after "INCLUDE_" when that mark
				// starts one itself. Renaming "mask" to "maskIn" turns INCLUDE_maskExpr into
				// INCLUDE_maskInExpr but leaves unmask and MY_INCLUDE_mask alone.
				const bool atStart = i == 0 || !isIdentifierChar(text[i - 1]) ||
					(i >= includeMark.size() && text.compare(i - includeMark.size(), includeMark.size(), includeMark) == 0 &&
						(i == includeMark.size() || !isIdentifierChar(text[i - includeMark.size() - 1])));
				if (atStart && text.compare(i, from.size(), from) == 0)
				{
					out += to;
					// Only the source position moves, so inserted text is not scanned again and
					// "maskIn" cannot grow to "maskInIn".
					i += from.size();
					continue;
				}
				out += text[i++];
			}
			return out;
		}

		/// Writes 1 (normalised 1/255 in the unsigned 8-bit target) where the mask keeps the pixel.
		const char* const kExplicitMaskShader = R"(
in vec3 texCoord;
out vec4 fragColor;
uniform GenericSampler _img;
uniform int _channels;
uniform float _typeShift;
uniform float _typeScale;
uniform float _imgShift;
uniform float _imgScale;
uniform bool _integer;
void main()
{
	float m = 0.0;
#ifdef INCLUDE_mask
	vec4 stored = texture(_img, genericCoord(texCoord)) * _typeScale + _typeShift;
	// Integer images store integers; undo the rounding of the normalised texel.
	if (_integer)
		stored = floor(stored + 0.5);
	vec4 value = stored / _imgScale - _imgShift;
	for (int c = _channels; c < 4; ++c)
		value[c] = 0.0;
	m = mask_maskValue(texCoord, value) != 0.0 ? 1.0 : 0.0;
#endif
	fragColor = vec4(m / 255.0);
}
)";

		// Chooses by dynamic type, and the first cast that succeeds wins, so a derived class gets
		// the form of its listed base. Other masks get null.
		std::shared_ptr<GlMask> makeHostGlForm(const Mask& mask)
		{
			if (const auto* m = dynamic_cast<const ExplicitMask*>(&mask))
				return std::make_shared<ExplicitMaskGl>(*m);
			if (const auto* m = dynamic_cast<const CroppingMask*>(&mask))
				return std::make_shared<CroppingMaskGl>(*m);
			if (const auto* m = dynamic_cast<const IntensityMask*>(&mask))
				return std::make_shared<IntensityMaskGl>(*m);
			if (const auto* m = dynamic_cast<const BoxMask*>(&mask))
				return std::make_shared<BoxMaskGl>(*m);
			return nullptr;
		}

		const GL::AbstractInclude* resolveDeformationInclude(const Deformation& deformation)
		{
			// A cross-cast: it succeeds only when the concrete deformation also derives from
			// GL::AbstractInclude, and gives null otherwise.
			return dynamic_cast<const GL::AbstractInclude*>(&deformation);
		}

		/// Connects the image model's masks and deformations to their GPU forms for as long as this layer
		/// is loaded.
		struct GlFormRegistration
		{
			GlFormRegistration()
			{
				ExplicitMaskGl::registerIncludeTexts();
				CroppingMaskGl::registerIncludeTexts();
				IntensityMaskGl::registerIncludeTexts();
				BoxMaskGl::registerIncludeTexts();
				Mask::setGlFormFactory(&makeHostGlForm);
				Deformation::setGlIncludeResolver(&resolveDeformationInclude);
			}
			~GlFormRegistration()
			{
				// Without this reset, Mask and Deformation would keep pointers to functions of a
				// layer that may be gone.
				Mask::setGlFormFactory(nullptr);
				Deformation::setGlIncludeResolver(nullptr);
			}
		};
		// Constructed during static initialisation, so the connection needs no explicit call.
		const GlFormRegistration s_registrationGlMask;
	}

	GlMask::GlMask(std::string includePath)
		: m_includePath(std::move(includePath))
	{
	}

	GlMask::~GlMask() = default;

	std::string GlMask::includeCodeSubstitution(const std::string& prefix) const
	{
		// This is a local copy, so filling in the prefix leaves the registered text ready for
		// other prefixes.
		std::optional<std::string> text = GL::ShaderSources::find(m_includePath);
		if (!text)
		{
			LOG_ERROR(kGlMaskCategory, "Mask include \"" << m_includePath << "\" not found.");
			return {};
		}
		replaceAll(*text, kPlaceholder, prefix);
		return *text;
	}

	std::vector<const GL::MultiAbstractInclude*> GlMask::dependentIncludes() const { return {}; }

	std::string GlMask::fingerprint() const { return m_includePath; }

	std::string GlMask::includeCode(const std::string& prefix) const
	{
		std::string code;
		// Dependents go first because GLSL requires a function to be declared before it is called.
		for (const GL::MultiAbstractInclude* dependent : dependentIncludes())
			if (dependent)
				code += renameIdentifiers(dependent->code(), kDefaultName, prefix);
		code += includeCodeSubstitution(prefix);
		// The overload calls the two-argument function and so must follow it.
		code += "\nfloat " + prefix + "_maskValue(vec3 texCoord) { return " + prefix +
			"_maskValue(texCoord, vec4(0.0)); }\n";
		return code;
	}

	std::string GlMask::includeKey() const
	{
		std::string key = fingerprint();
		for (const GL::MultiAbstractInclude* dependent : dependentIncludes())
			key += "|" + (dependent ? dependent->key() : std::string("<none>"));
		return key;
	}

	std::unique_ptr<GlImage> GlMask::createExplicitMaskGl(const GlImage& image, bool) const
	{
		if (!GL::hasCurrentContext() || !image.isValid())
			return nullptr;
		const ImageDescriptor& d = image.descriptor();
		ImageDescriptor md(PixelType::UByte, d.width, d.height, d.slices, 1);
		md.setSpacing(d.spacing, d.isMetric);
		auto result = std::make_unique<GlImage>(md);
		if (!result->isValid())
			return nullptr;
		try
		{
			const bool is3D = image.is3D();
			auto program = GL::ImageProgram::fromSource(kExplicitMaskShader, GL::ImageProgram::genericSamplerDefine(is3D),
				GL::Program::Immediate);
			// The same include supplies the code and later its arguments. Both use the default
			// name because the shader above calls mask_maskValue.
			const auto include = createMultiInclude(kDefaultName);
			program->addAbstractIncludeDefinition(*include);
			// A normalised texel is first taken back to its stored value, then to the original
			// one. With type scale 255 and type shift 0, texel 0.2 is stored 51; image scale 2 and
			// shift 10 make it 51 / 2 - 10 = 15.5. Other textures already hold stored values, so
			// they keep 0 and 1.
			double typeShift = 0.0, typeScale = 1.0;
			if (image.isNormalized())
				GlUtils::typeNormalization(d, typeShift, typeScale);
			program->enable();
			program->setArgument("_img", image);
			program->setArgument("_channels", d.channels);
			program->setArgument("_typeShift", typeShift);
			program->setArgument("_typeScale", typeScale);
			program->setArgument("_imgShift", d.shift);
			program->setArgument("_imgScale", d.scale);
			program->setArgument("_integer", image.isNormalized());
			// Set after enable and before compute, like the uniforms above, so the mask's own
			// values are in place for the draw.
			include->setIncludeArguments(*program, kDefaultName);
			const bool drawn = program->compute(*result);
			program->unbindImages();
			program->disable();
			if (!drawn)
				return nullptr;
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlMaskCategory, "Could not render the mask: " << e.what());
			return nullptr;
		}
		return result;
	}
}
