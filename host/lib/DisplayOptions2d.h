#pragma once

#include "host/core/Parameter.h"
#include "host/lib/DataComponent.h"
#include "host/lib/Data.h"

#include <string>
#include <utility>

namespace Ostrelan
{
	/// Set-wide component: how the images of a set are shown in 2-D views, as a grey window of "window" width
	/// centred on "level" (in original units: values from level − window/2 to level + window/2 run from black
	/// to white). Views and the command-line host read it; whoever makes the data may set it. Every setter
	/// announces a change only when the value changes. Saved with the set like any other component.
	class DisplayOptions2d : public DataComponent<DisplayOptions2d>
	{
	public:
		DisplayOptions2d();
		DisplayOptions2d(const DisplayOptions2d& other);
		/// Copies the values in key order; each announces a change only when it differs.
		DisplayOptions2d& operator=(const DisplayOptions2d& other);
		~DisplayOptions2d() override;

		std::string id() const override { return "DisplayOptions2d"; }
		/// Equal values (NaN never compares equal).
		bool operator==(const DisplayOptions2d& other) const;

		double level() const { return p_level.value(); }
		double window() const { return p_window.value(); }
		void setLevel(double level) { p_level = level; }
		void setWindow(double window) { p_window = window; }
		/// Opacity of the drawn image, 0 (invisible) to 1 (opaque).
		double alpha() const { return p_alpha.value(); }
		void setAlpha(double alpha) { p_alpha = alpha; }
		/// How an image's mask is shown: 0 not at all, 1 the pixels it leaves out are not drawn.
		int maskingMode() const { return p_maskingMode.value(); }
		void setMaskingMode(int mode) { p_maskingMode = mode; }
		/// How the windowed value g (0 to 1) becomes a colour: 0 grey (g, g, g), 1 inverted grey, 2 hot
		/// (red rising over the first third, then green, then blue: clamp(3g), clamp(3g − 1), clamp(3g − 2)).
		int transferFunction() const { return p_transferFunction.value(); }
		void setTransferFunction(int function) { p_transferFunction = function; }
		/// The values shown black and white: (level − window/2, level + window/2).
		std::pair<double, double> range() const;

		Parameter<double> p_level{"level", 0.0, this};
		Parameter<double> p_window{"window", 1.0, this};
		Parameter<double> p_alpha{"alpha", 1.0, this};
		Parameter<int> p_maskingMode{"maskingMode", 0, this};
		Parameter<int> p_transferFunction{"transferFunction", 0, this};
	};

	class SharedImageSet;

	namespace Utils
	{
		/// Sets window and level so that the 1st to the 99th percentile of the original values of the set's
		/// focused image (first channel) run from black to white; a constant image gets a window of 1 around
		/// its value. False (options unchanged) for an empty set or an image without a CPU copy.
		bool autoWindow(const SharedImageSet& set, DisplayOptions2d& options);
	}

	/// Access to a component that a data object gets on first use: `get` returns the object's component of
	/// type T, added with T's defaults when the object has none yet; `find` only looks.
	template <typename T>
	struct LazyInstantiatedDataComponent
	{
		static T& get(Data& data) { return *data.components().getOrCreate<T>(); }
		static const T* find(const Data& data) { return data.components().get<T>(); }
	};
}
