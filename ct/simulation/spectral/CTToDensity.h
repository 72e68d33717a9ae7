#pragma once

#include "host/imagemath/ImgOps.h"

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan::CT::Spectral
{
	/// Image-expression operator from a CT number (Hounsfield units) to a mass density in g/cm³, by a
	/// piecewise-linear table: the first segment i with x < thresholds[i] gives x·slopes[i] + offsets[i];
	/// beyond the last bound (and for NaN) the density is 0. The default table puts air (−1000) at 0.0012
	/// and water (0) at 1.018 g/cm³.
	///
	/// The operator is a value: every expression node holds its own copy with its tables. Nodes that hold
	/// it produce float pixels whatever the CT volume's pixel type.
	class CTToDensity : public ImageMath::ImgOps::UnaryImgOpGl
	{
	public:
		static constexpr bool floatResult = true;

		/// Each table column given replaces the default column; the others keep the defaults. The
		/// thresholds must ascend strictly and slopes and offsets be at least as long as the thresholds:
		/// other tables throw std::invalid_argument.
		explicit CTToDensity(std::optional<std::vector<float>> thresholds = std::nullopt,
							 std::optional<std::vector<float>> slopes = std::nullopt,
							 std::optional<std::vector<float>> offsets = std::nullopt);

		/// The density of one CT value, computed in single precision.
		float density(double x) const;
		double operator()(double x) const { return density(x); }

		/// A chain of conditionals over the segments with "0.0" as the fallback; constants with six
		/// significant digits.
		std::string glslOperation(const std::string& v) const override;

		std::vector<float> thresholds;
		std::vector<float> slopes;
		std::vector<float> offsets;
	};
}
