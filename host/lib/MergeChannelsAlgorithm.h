#pragma once

#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;

	/// Stacks the channels of several image sets into one new set: frame i of the output holds the channels
	/// of frame i of every input, in input order (the channels of an input stay together and keep their
	/// order). The output takes its frame placement, spacing and value mapping from the first input and has
	/// no modality of its own; its frames are CPU images.
	///
	/// The inputs must agree in frame count and, frame by frame, in dimensions, pixel type and value
	/// mapping (shift and scale), since the stored values are copied as they are. Anything else (no input,
	/// a null or empty set, any mismatch) sets the status InvalidInput and makes no output.
	class MergeChannelsAlgorithm : public Algorithm
	{
	public:
		/// The inputs are borrowed and must live until `compute` returns.
		explicit MergeChannelsAlgorithm(std::vector<const SharedImageSet*> inputs);
		~MergeChannelsAlgorithm() override;

		void compute() override;
		/// The merged set (an empty list before a successful compute).
		OwningDataList takeOutput() override;

	private:
		/// Why the inputs cannot be merged, or empty when they can.
		std::string mismatch() const;

		std::vector<const SharedImageSet*> m_inputs;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
