#include "host/lib/DisplayOptions2d.h"

#include "host/lib/DataComponentFactory.h"

namespace Ostrelan
{
	namespace
	{
		// Known to the factory from the moment the layer is loaded, so that a set saved with its display
		// options reads back with them.
		const bool g_registered = DataComponentFactory::get().registerComponent(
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
		}
		return *this;
	}

	DisplayOptions2d::~DisplayOptions2d() = default;

	bool DisplayOptions2d::operator==(const DisplayOptions2d& other) const
	{
		return p_level.value() == other.p_level.value() && p_window.value() == other.p_window.value();
	}

	std::pair<double, double> DisplayOptions2d::range() const
	{
		return {level() - window() / 2.0, level() + window() / 2.0};
	}
}
