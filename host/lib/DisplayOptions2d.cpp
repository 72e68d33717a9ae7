#include "host/lib/DisplayOptions2d.h"

#include "host/lib/DataComponentFactory.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		// Known to the factory from the moment the layer is loaded, so that a set saved with its display
		// options reads back with them.
		const bool g_registeredDisplayOptions2d = DataComponentFactory::get().registerComponent(
			"DisplayOptions2d", [] { return std::make_unique<DisplayOptions2d>(); });
	}

	DisplayOptions2d::DisplayOptions2d()
	{
		signalParametersChanged.connect(nullptr, [this] { signalChanged.emitSignal(); });
	}

	DisplayOptions2d::DisplayOptions2d(const DisplayOptions2d& other)
		: DataComponent<DisplayOptions2d>(other)
	{
		signalParametersChanged.connect(nullptr, [this] { signalChanged.emitSignal(); });
		*this = other;
	}

	DisplayOptions2d& DisplayOptions2d::operator=(const DisplayOptions2d& other)
	{
		if (this != &other)
		{
			p_level = other.p_level.value();
			p_window = other.p_window.value();
			p_alpha = other.p_alpha.value();
			p_maskingMode = other.p_maskingMode.value();
			p_transferFunction = other.p_transferFunction.value();
		}
		return *this;
	}

	DisplayOptions2d::~DisplayOptions2d() = default;

	bool DisplayOptions2d::operator==(const DisplayOptions2d& other) const
	{
		return p_level.value() == other.p_level.value() && p_window.value() == other.p_window.value() &&
			p_alpha.value() == other.p_alpha.value() && p_maskingMode.value() == other.p_maskingMode.value() &&
			p_transferFunction.value() == other.p_transferFunction.value();
	}

	std::pair<double, double> DisplayOptions2d::range() const
	{
		return {level() - window() / 2.0, level() + window() / 2.0};
	}

	bool Utils::autoWindow(const SharedImageSet& set, DisplayOptions2d& options)
	{
		if (set.empty())
			return false;
		const MemImage* mem = set.mem(-1);
		if (!mem || mem->size() == 0)
			return false;
		const size_t channels = size_t(std::max(1, mem->channels()));
		// A display window needs no more than a quarter of a million samples: a large volume is read at a
		// regular stride, so that showing it does not hold the window for seconds.
		constexpr size_t kMostSamples = size_t(1) << 18;
		const size_t count = mem->size() / channels;
		const size_t stride = std::max<size_t>(1, (count + kMostSamples - 1) / kMostSamples);
		std::vector<double> values;
		values.reserve(count / stride + 1);
		for (size_t i = 0; i < mem->size(); i += channels * stride)
		{
			const double v = mem->storageToOriginal(mem->valueDouble(i));
			if (std::isfinite(v))
				values.push_back(v);
		}
		if (values.empty())
			return false;
		auto at = [&values](double q) {
			const size_t k = std::min(values.size() - 1, size_t(std::floor(q * double(values.size() - 1) + 0.5)));
			std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
			return values[k];
		};
		const double low = at(0.01), high = at(0.99);
		options.setWindow(high > low ? high - low : 1.0);
		options.setLevel(high > low ? (low + high) / 2.0 : low);
		return true;
	}
}
