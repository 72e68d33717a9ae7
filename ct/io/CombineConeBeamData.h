#pragma once

#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Joins two or more cone-beam projection sets into one new set. The frames are shared with the inputs
	/// (no pixels are copied); every frame's geometry is carried over as a stored projection and model-view
	/// matrix of the result's legacy geometry, so the result does not depend on the inputs' models. Each
	/// input contributes its selected frames (all of them when nothing is selected), in order.
	///
	/// Every input is checked before anything is combined: an input that is not cone-beam data, or a frame
	/// without usable geometry, gives status 2, a warning under "CT.CombineConeBeamData" and no result.
	/// Inputs whose frames differ in size or kind (line integrals, "i0" 0, beside intensities) are combined
	/// with a warning that names the two.
	class CombineConeBeamData : public Algorithm, public AlgorithmInputChecks
	{
	public:
		static constexpr const char* kId = "CombineConeBeamData";
		static constexpr const char* kMenuPath = "CT;Combine Cone-beam Data";

		explicit CombineConeBeamData(std::vector<SharedImageSet*> inputs);
		~CombineConeBeamData() override;

		/// At least two X-ray image sets (single images first, then frame stacks), every entry of the list
		/// one of them and every one cone-beam data.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void compute() override;
		/// The combined set as the only entry; empty after a failed run.
		OwningDataList takeOutput() override;

		/// The sizes of the frames the inputs contribute, in order.
		std::optional<std::vector<Eigen::Vector2i>> outputFrameSizes() const override;

	private:
		struct FramePlan;

		/// The frames to take with their (projection, model-view) pairs; false when an input does not fit.
		bool planFrames(std::vector<FramePlan>& plan) const;
		std::unique_ptr<SharedImageSet> combine(const std::vector<FramePlan>& plan) const;
		/// Warns, naming both, when an input's frames differ in size or kind from the first input's.
		void warnAboutMixedInputs() const;

		std::vector<SharedImageSet*> m_inputs;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
