#pragma once

#include "host/lib/Mask.h"

#include <memory>
#include <string>

namespace Ostrelan::GL
{
	class Program;
}

namespace Ostrelan
{
	class MemImage;

	/// A mask given by an 8-bit image of the masked grid: a pixel takes part where its byte is not 0.
	class ExplicitMask : public Mask
	{
	public:
		/// A mask image of the dimensions filled with the value.
		explicit ExplicitMask(const Eigen::Vector3i& dimensions, uint8_t fillValue = 0);
		/// Takes an 8-bit single-channel image as the mask image.
		explicit ExplicitMask(std::shared_ptr<TypedImage<uint8_t>> image);

		/// A mask from the first channel of an image: 1 where the value is neither 0 nor NaN. Null for a
		/// null image.
		static std::unique_ptr<ExplicitMask> convert(const MemImage* image);
		static std::unique_ptr<ExplicitMask> convert(const SharedImage& image);

		uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& value) const override;
		using Mask::maskValue;
		/// True when the image has the mask's dimensions.
		bool isCompatible(const SharedImage* image) const override;
		std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i& dimensions) const override;
		/// The GPU form: the mask image sampled as a texture (see ExplicitMaskGl).
		GlMask* glMask() const override { return factoryGlForm(); }
		/// Binds the GPU form's arguments (the mask image's texture) under the prefix on the enabled
		/// program; returns how many it set (0 without a GPU form or a context). Defined by the GL layer
		/// (host/gl/ExplicitMaskGl.cpp), so only code that links OstrelanGL calls it.
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const;

		/// The mask image (placement and spacing may be set on it).
		SharedImage* maskImage() const { return m_image.get(); }
		TypedImage<uint8_t>* maskImageTyped() const { return m_typed.get(); }
		Eigen::Vector3i dimensions() const;

	private:
		std::shared_ptr<TypedImage<uint8_t>> m_typed;
		std::unique_ptr<SharedImage> m_image;
	};
}
