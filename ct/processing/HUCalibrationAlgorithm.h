#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Turns the values of a volume into Hounsfield units through a calibration curve and stores them as a
	/// new unsigned 16-bit volume: stored value = (HU + 1024) · 4, or HU + 1024 with "convertTo12Bit".
	///
	/// The curve is the list "valueToHUmapping" of (value, HU) pairs, or the pairs of the text file
	/// "lutFile" when one is named (see `HULookupTable`). Between pairs it is linear and constant beyond
	/// the ends, or with "useSplineInterp" the host's smooth `Curve` through the pairs. Results are clamped
	/// to −1024 … 3071 (12 bits) or −1024 … 15359.75 (16 bits). Only the focused image of the input is
	/// converted. Fewer than two pairs, a pair that is not finite, values not strictly ascending, a LUT file
	/// that cannot be read or an unsupported pixel type end compute with status 1 and an error naming it.
	class HUCalibrationAlgorithm : public Algorithm
	{
	public:
		using PairList = std::vector<std::pair<double, double>>;

		/// The catalogue id and menu path under which the algorithm is offered.
		static constexpr const char* kId = "HUCalibration";
		static constexpr const char* kMenuPath = "CT;Hounsfield Calibration";

		/// The initial mapping depends on the focused image's pixel type: (0, −1024), (4, 15359) for
		/// floating-point images, the identity (−1024, −1024), (15359, 15359) otherwise.
		explicit HUCalibrationAlgorithm(SharedImageSet& input);
		~HUCalibrationAlgorithm() override;

		/// Exactly one entry holding a CT volume (one volume, else several volumes, else a one-slice volume,
		/// which is held as a 2-D image).
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		/// Reads the four keys, then the deprecated keys "useSplineInterpolation", "Hounsfield unit mappings"
		/// and "Hounsfield LUT", which override the current keys with a warning. A new mapping with a pair
		/// that is not finite or values not strictly ascending is refused with an error naming the pair; the
		/// mapping before stays.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		void compute() override;
		OwningDataList takeOutput() override;

		Parameter<PairList> p_valueToHUmapping;
		Parameter<std::string> p_lutFile{"lutFile", "", this};
		Parameter<bool> p_useSplineInterp{"useSplineInterp", false, this};
		Parameter<bool> p_convertTo12Bit{"convertTo12Bit", false, this};

	private:
		SharedImageSet& m_input;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
