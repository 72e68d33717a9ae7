#pragma once

// What the windowed tests read off a screenshot.

#include <QImage>
#include <QRgb>

#include <set>

namespace Ostrelan::GuiTest
{
	/// The distinct colours of a picture, sampled at every `step`-th pixel of every `step`-th row.
	inline std::set<QRgb> coloursOf(const QImage& picture, int step = 1)
	{
		std::set<QRgb> colours;
		for (int y = 0; y < picture.height(); y += step)
			for (int x = 0; x < picture.width(); x += step)
				colours.insert(picture.pixel(x, y));
		return colours;
	}
}
