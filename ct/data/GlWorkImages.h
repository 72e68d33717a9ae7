#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class GlImage;
	class ImageDescriptor;
}

namespace Ostrelan::CT::detail
{
	/// GPU work images kept across the calls of a solve. An operator that makes work images in every call
	/// (a float copy of its output, partial sums, an atlas) takes them from here instead; a later call that
	/// asks for the same storage gets the same texture back once nobody else holds it. A texture made afresh
	/// is memory the system has to hand over and zero page by page, which on a software renderer in a
	/// virtual machine can cost as much as the draws of a small call.
	///
	/// A taken image holds whatever its last user left in it: takers write every texel they read. The pool
	/// never shrinks while it lives. Use and destroy it on the thread whose GL context made its images.
	class GlWorkImages
	{
	public:
		GlWorkImages();
		~GlWorkImages();
		GlWorkImages(const GlWorkImages&) = delete;
		GlWorkImages& operator=(const GlWorkImages&) = delete;

		/// An image of this descriptor: one of the pool's images of its pixel type, size and channels that
		/// only the pool holds, given the descriptor's spacing and value mapping, or a new one (kept) when
		/// there is none; null when the GL implementation cannot make it.
		std::shared_ptr<GlImage> take(const ImageDescriptor& descriptor);

		/// The images the pool holds.
		size_t size() const { return m_images.size(); }

	private:
		std::vector<std::shared_ptr<GlImage>> m_images;
	};

	/// A work image of the descriptor: taken from workImages when given, else made for the caller alone;
	/// null when the GL implementation cannot make it.
	std::shared_ptr<GlImage> workImage(GlWorkImages* workImages, const ImageDescriptor& descriptor);
}
