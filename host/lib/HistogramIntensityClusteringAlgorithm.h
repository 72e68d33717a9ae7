#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;

	/// Splits the intensities of an image set into clusters: k-means over a histogram of the original values
	/// of every frame's first channel (256 equal bins between the smallest and the largest finite value),
	/// each bin weighted by its count and placed at its centre. The k centres start at the quantiles
	/// (j + 0.5) / k of the counts and move by Lloyd iterations until no bin changes cluster.
	///
	/// The output is a label set: one unsigned 8-bit image per frame, of the frame's size, placement and
	/// spacing, holding the label of each voxel's bin (0 for NaN voxels). Labels 1 … m number the clusters
	/// that hold voxels in the order of increasing cluster mean, so 1 is the darkest; clusters left empty are
	/// dropped (a constant image has one). `orderAscBySize` lists the labels by increasing voxel count
	/// (ties by label).
	///
	/// "numClusters" (default 2) must be 1 … 255; a set without images or without a finite value gives
	/// InvalidInput and no output.
	class HistogramIntensityClusteringAlgorithm : public Algorithm
	{
	public:
		explicit HistogramIntensityClusteringAlgorithm(SharedImageSet& input);
		~HistogramIntensityClusteringAlgorithm() override;

		/// One non-empty image set.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void compute() override;
		/// The label set of the last run, handed over once.
		OwningDataList takeOutput() override;

		/// The labels of the last run by increasing voxel count.
		std::vector<int> orderAscBySize() const;

		static constexpr int kBins = 256;

		Parameter<int> p_numClusters{"numClusters", 2, this};

	private:
		/// The cluster of each bin for the histogram between lo and hi; false when there is no finite value.
		bool clusterBins(double& lo, double& hi, std::vector<int>& binLabel);
		/// The label volume of every frame from the bin labels.
		void writeLabels(double lo, double hi, const std::vector<int>& binLabel);

		SharedImageSet& m_input;
		std::unique_ptr<SharedImageSet> m_output;
		/// Voxel count per label (index label − 1).
		std::vector<long long> m_sizes;
	};
}
