#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"
#include "host/lib/Radon2D.h"

#include <memory>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// The sinograms of the images of one set over a range of projection angles (degrees), computed by
	/// the host's `Radon2D`; the status is the transform's.
	class RadonTransformAlgorithm : public Algorithm, public AlgorithmInputChecks
	{
	public:
		static constexpr const char* kId = "RadonTransform";
		static constexpr const char* kMenuPath = "CT;Radon Transform";

		explicit RadonTransformAlgorithm(SharedImageSet& input);
		~RadonTransformAlgorithm() override;

		/// One single-channel 2-D image or set of 2-D frames.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// The smallest step a setting takes, in degrees, and the stated minimum of "stepAngle": a full turn
		/// in steps of it (and any range up to 1000°) stays within the transform's limit of angles.
		static constexpr double kSmallestStep = 0.001;

		/// A step below kSmallestStep or not a number, or an angle that is not a finite one, is refused: the
		/// setting keeps its old value and the log says why.
		void configure(const Properties* properties) override;
		/// A first angle above the last: the range holds no angle. (The two are given one after the other,
		/// so they are judged once both are read.)
		std::optional<Misfit> settingConflict() const override;
		/// Refuses a first angle above the last (status invalid input, no sinogram), as `settingConflict` tells.
		void compute() override;
		OwningDataList takeOutput() override;

		Parameter<double> p_minimumAngle{"minimumAngle", 0.0, this};
		Parameter<double> p_maximumAngle{"maximumAngle", 180.0, this};
		Parameter<double> p_stepAngle{"stepAngle", 1.0, this};

	private:
		SharedImageSet* m_input = nullptr;
		std::unique_ptr<SharedImageSet> m_output;
		Radon2D m_radon;
	};
}
