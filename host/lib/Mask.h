#pragma once

#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <mutex>

namespace Ostrelan
{
	class SharedImage;
	class GlMask;
	template <typename T>
	class TypedImage;

	/// Decides per pixel whether it takes part (mask value not 0) or is left out (0).
	/// maskValue is const and called concurrently from several threads.
	class Mask : public Configurable
	{
	public:
		/// Options of createExplicitMask.
		enum CreateOption
		{
			CreateDefault = 0
		};

		~Mask() override = default;

		/// The mask value at pixel position (x, y, z) for a pixel whose channel values are given.
		virtual uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& value) const = 0;
		/// The same for a single-channel value.
		uint8_t maskValue(const Eigen::Vector3i& position, float value) const;
		/// Whether maskValue depends on the pixel value.
		virtual bool requiresPixelValue() const { return false; }
		/// Whether the mask can be applied to the image (null: false).
		virtual bool isCompatible(const SharedImage* image) const;
		/// An 8-bit single-channel image of the image's size and spacing: 1 where the mask includes a pixel,
		/// 0 elsewhere. Pixel values, when needed, are the original values of the image's CPU copy
		/// (null when the image has no readable CPU copy but the mask needs the values).
		virtual std::unique_ptr<TypedImage<uint8_t>> createExplicitMask(const SharedImage& image,
																		 CreateOption option = CreateDefault) const;
		/// A mask of the same kind for another grid size; null when the kind cannot be resized.
		virtual std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i& dimensions) const;
		/// The GPU form of the mask (a program include, see GlMask), null when there is none. A mask kind
		/// whose GPU form lives in the GL layer answers with the form made by the installed factory.
		virtual GlMask* glMask() const { return nullptr; }

		/// Makes the GPU form of a host mask kind (ExplicitMask, CroppingMask, IntensityMask, BoxMask), or null
		/// for a kind it does not know. The image model cannot depend on the GL layer, so the GL layer
		/// (OstrelanGL) installs the factory when it is loaded; without it these kinds have no GPU form.
		using GlFormFactory = std::shared_ptr<GlMask> (*)(const Mask& mask);
		static void setGlFormFactory(GlFormFactory factory);

	protected:
		/// The GPU form made by the installed factory for this mask, made on first use and kept (it
		/// refers to this mask, so it reads the mask's current settings). Safe to call concurrently.
		GlMask* factoryGlForm() const;

	private:
		/// Holds the factory-made GPU form. A copied mask starts without one: the form of the original
		/// refers to the original.
		struct GlFormSlot
		{
			GlFormSlot() = default;
			GlFormSlot(const GlFormSlot&) {}
			GlFormSlot& operator=(const GlFormSlot&) { return *this; }

			std::mutex mutex;
			std::shared_ptr<GlMask> form;
		};
		mutable GlFormSlot m_glForm;
	};
}
