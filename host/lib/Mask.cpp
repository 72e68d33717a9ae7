/*
 * Holds what mask kinds share: the GPU form made on demand and the evaluation of a mask into a 0/1
 * image. Derived classes supply the four-channel maskValue, in which both the single-value
 * overload and createExplicitMask end. The factory is one pointer for the whole process, while
 * each mask keeps its own form.
 */
#include "host/lib/Mask.h"

#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <atomic>

namespace Ostrelan
{
	namespace
	{
		std::atomic<Mask::GlFormFactory>& glFormFactory()
		{
			static std::atomic<Mask::GlFormFactory> factory{nullptr};
			return factory;
		}
	}

	void Mask::setGlFormFactory(GlFormFactory factory) { glFormFactory().store(factory); }

	GlMask* Mask::factoryGlForm() const
	{
		// The lock stays held while the factory runs, so concurrent first callers share one form;
		// the factory must not re-enter this method for the same mask. A null result is not
		// remembered, so a later call tries again.
		std::lock_guard<std::mutex> lock(m_glForm.mutex);
		if (!m_glForm.form)
			if (GlFormFactory factory = glFormFactory().load())
				m_glForm.form = factory(*this);
		return m_glForm.form.get();
	}

	uint8_t Mask::maskValue(const Eigen::Vector3i& position, float value) const
	{
		return maskValue(position, Eigen::Vector4f(value, 0.f, 0.f, 0.f));
	}

	bool Mask::isCompatible(const SharedImage* image) const { return image != nullptr; }

	std::unique_ptr<TypedImage<uint8_t>> Mask::createExplicitMask(const SharedImage& image, CreateOption) const
	{
		const ImageDescriptor& d = image.descriptor();
		std::shared_ptr<MemImage> mem;
		if (requiresPixelValue())
		{
			// The shared pointer keeps the CPU copy alive through the loop; syncMem is tried only
			// when there is none yet.
			mem = image.sharedMem();
			if (!mem && image.syncMem())
				mem = image.sharedMem();
			if (!mem)
				return nullptr;
		}
		ImageDescriptor md(PixelType::UByte, d.width, d.height, d.slices, 1);
		md.setSpacing(d.spacing, d.isMetric);
		auto result = std::make_unique<TypedImage<uint8_t>>(md);
		uint8_t* out = result->pointer();
		// maskValue takes four components: missing channels stay 0, and those past the fourth are
		// ignored.
		const int channels = std::min(d.channels, 4);
		size_t k = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x, ++k)
				{
					Eigen::Vector4f value = Eigen::Vector4f::Zero();
					if (mem)
						for (int c = 0; c < channels; ++c)
							value[c] = float(mem->storageToOriginal(mem->valueDouble(d.index(x, y, z, c))));
					out[k] = maskValue(Eigen::Vector3i(x, y, z), value) != 0 ? 1 : 0;
				}
		return result;
	}

	std::unique_ptr<Mask> Mask::resizedMask(const Eigen::Vector3i&) const { return nullptr; }
}
