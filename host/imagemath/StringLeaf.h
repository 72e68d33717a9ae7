#pragma once

#include "host/imagemath/ResourceFreeLeaf.h"

#include <string>

namespace Ostrelan::ImageMath
{
	/// A leaf whose GLSL form is a fixed text (which may use the generated shader's `tc` and `index`), with a
	/// channel count. It reports pixel type double, 0 x 0 x 0 and may run anywhere, but it has no CPU value:
	/// a CPU evaluation of a tree holding it fails with a clear message.
	class StringLeaf : public internal::ResourceFreeLeaf<StringLeaf>
	{
	public:
		explicit StringLeaf(std::string text, int channels = 1) : m_text(std::move(text)), m_channels(channels) {}
		StringLeaf(const StringLeaf&) = default;
		StringLeaf& operator=(const StringLeaf&) = delete;

		const std::string& text() const { return m_text; }

		ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelType::Double, 0, 0, 0, m_channels); }

		std::string evalString(bool) const override { return m_text; }

		bool cpuReady(const internal::CpuCheck&, int, std::string& why) const
		{
			why = "a GLSL text leaf has no CPU value";
			return false;
		}
		double valueAt(const internal::PixelPos&, int) const { return 0.0; }

	private:
		std::string m_text;
		int m_channels;
	};
}
