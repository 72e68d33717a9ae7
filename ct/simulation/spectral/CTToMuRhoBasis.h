#pragma once

#include "host/imagemath/ImgOps.h"

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan::CT::Spectral
{
	/// Image-expression operator from a CT number (Hounsfield units) and a basis selector to the weight of
	/// one of two basis materials in the voxel's mass attenuation, linearly interpolated between table rows.
	/// A selector other than 0 picks the first basis material (column 0, water in the default table), 0 the
	/// second (column 1, aluminium). At or below the first row the first row holds, beyond the last row (and
	/// for NaN) the last row.
	///
	/// The operator is a value: every expression node holds its own copy with its tables. Nodes that hold
	/// it produce float pixels whatever the CT volume's pixel type.
	class CTToMuRhoBasis : public ImageMath::ImgOps::BinaryImgOpGl
	{
	public:
		static constexpr bool isComparison = false;
		static constexpr bool floatResult = true;

		/// Each table given replaces the default one. At least one threshold, strictly ascending, one row of
		/// at least two weights per threshold: other tables throw std::invalid_argument.
		explicit CTToMuRhoBasis(std::optional<std::vector<float>> thresholds = std::nullopt,
								std::optional<std::vector<std::vector<float>>> weights = std::nullopt);

		/// The weight for a CT value and a selector; comparisons in double, the blend in single precision.
		float weight(double x, int selector) const;
		double operator()(double x, double selector) const { return weight(x, int(selector)); }

		/// The GLSL text for the CT value text a and the selector text b (an int expression).
		std::string glslOperation(const std::string& a, const std::string& b) const override;

		std::vector<float> thresholds;
		std::vector<std::vector<float>> weights;
	};
}
