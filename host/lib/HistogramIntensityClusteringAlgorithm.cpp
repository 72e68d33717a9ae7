/*
 * Splits the intensities of an image set into clusters and writes one label image per frame. The
 * values are reduced to a histogram of kBins equal bins, and the clustering works on bins, so its
 * iterations do not grow with the number of voxels. In compute, clusterBins finds the finite
 * range, a label per bin and m_sizes; writeLabels then looks up each voxel's bin. Both steps must
 * use the same range and binOf, or voxels would take the labels of other bins.
 */
#include "host/lib/HistogramIntensityClusteringAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace Ostrelan
{
	namespace
	{
		const char* const kHistogramIntensityClusteringAlgorithmCategory = "HistogramIntensityClusteringAlgorithm";
		// Ends a run that has not settled; the assignment of the last pass is then used.
		constexpr int kMaxIterations = 1000;

		/// Calls f with the original value of the first channel of every voxel of every frame.
		void forEachValue(const SharedImageSet& set, const std::function<void(size_t frame, size_t voxel, double value)>& f)
		{
			for (int i = 0; i < set.size(); ++i)
			{
				// A skipped frame leaves a gap in the frame numbers passed to f, so they still
				// match the set's own indices.
				const MemImage* mem = set.get(i)->mem();
				if (!mem)
					continue;
				const ImageDescriptor& d = mem->descriptor();
				const size_t voxels = size_t(d.width) * size_t(d.height) * size_t(d.slices);
				// Channels are interleaved: with 3 channels, voxel 2 reads element 6.
				for (size_t v = 0; v < voxels; ++v)
					f(size_t(i), v, d.storageToOriginal(mem->valueDouble(v * size_t(d.channels))));
			}
		}

		int binOf(double value, double lo, double hi)
		{
			// When all values are equal the range is empty, and bin 0 avoids a division by zero.
			if (!(hi > lo))
				return 0;
			const int bin = int((value - lo) / (hi - lo) * HistogramIntensityClusteringAlgorithm::kBins);
			// A value equal to hi computes to kBins, one past the end, and is put into the last
			// bin.
			return std::clamp(bin, 0, HistogramIntensityClusteringAlgorithm::kBins - 1);
		}

		/// Weighted Lloyd iterations over the bins; returns the cluster of each bin.
		std::vector<int> kMeans(const std::vector<double>& counts, const std::vector<double>& centres, int k)
		{
			const int bins = int(counts.size());
			const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
			// Start at the quantiles of the counts.
			std::vector<double> means(static_cast<size_t>(k));
			double cumulative = 0.0;
			int bin = 0;
			for (int j = 0; j < k; ++j)
			{
				// For k = 2 the targets are 25% and 75% of the total count. They rise with j, so
				// bin and cumulative carry on from the previous cluster instead of starting again.
				const double target = (j + 0.5) / k * total;
				while (bin < bins - 1 && cumulative + counts[size_t(bin)] < target)
					cumulative += counts[size_t(bin++)];
				means[size_t(j)] = centres[size_t(bin)];
			}
			// No cluster is -1, so the first pass counts as a change and the means are updated at
			// least once.
			std::vector<int> assignment(size_t(bins), -1);
			for (int iteration = 0; iteration < kMaxIterations; ++iteration)
			{
				bool changed = false;
				for (int b = 0; b < bins; ++b)
				{
					int best = 0;
					// The strict comparison gives a tie to the lower index, so of two clusters
					// with equal means the later one receives no bins.
					for (int j = 1; j < k; ++j)
						if (std::abs(centres[size_t(b)] - means[size_t(j)]) < std::abs(centres[size_t(b)] - means[size_t(best)]))
							best = j;
					changed = changed || assignment[size_t(b)] != best;
					assignment[size_t(b)] = best;
				}
				// The means follow from the assignment, so further passes would repeat this
				// result.
				if (!changed)
					break;
				std::vector<double> sum(size_t(k), 0.0), weight(size_t(k), 0.0);
				for (int b = 0; b < bins; ++b)
				{
					sum[size_t(assignment[size_t(b)])] += counts[size_t(b)] * centres[size_t(b)];
					weight[size_t(assignment[size_t(b)])] += counts[size_t(b)];
				}
				// A cluster without voxels keeps its previous mean, which avoids dividing by zero
				// and lets it still win bins in a later pass.
				for (int j = 0; j < k; ++j)
					if (weight[size_t(j)] > 0.0)
						means[size_t(j)] = sum[size_t(j)] / weight[size_t(j)];
			}
			return assignment;
		}
	}

	HistogramIntensityClusteringAlgorithm::HistogramIntensityClusteringAlgorithm(SharedImageSet& input)
		: m_input(input)
	{
	}

	HistogramIntensityClusteringAlgorithm::~HistogramIntensityClusteringAlgorithm() = default;

	bool HistogramIntensityClusteringAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		SharedImageSet* set = data.size() == 1 ? data.getImage() : nullptr;
		if (!set || set->empty())
			return false;
		if (algorithm)
			*algorithm = new HistogramIntensityClusteringAlgorithm(*set);
		return true;
	}

	// Returns false when there is no finite value. The pixels are read twice because the bin width
	// is known only after the full range has been found.
	bool HistogramIntensityClusteringAlgorithm::clusterBins(double& lo, double& hi, std::vector<int>& binLabel)
	{
		lo = std::numeric_limits<double>::infinity();
		hi = -lo;
		forEachValue(m_input, [&](size_t, size_t, double v) {
			if (std::isfinite(v))
			{
				lo = std::min(lo, v);
				hi = std::max(hi, v);
			}
		});
		// Without a finite value lo is still +infinity and hi -infinity, so this test fails.
		if (!(lo <= hi))
			return false;
		std::vector<double> counts(kBins, 0.0), centres(kBins, lo);
		// The centre stands for every value in its bin: if hi - lo equals kBins and lo is 0, bin 3
		// has centre 3.5.
		for (int b = 0; b < kBins; ++b)
			centres[size_t(b)] = lo + (b + 0.5) * (hi - lo) / kBins;
		forEachValue(m_input, [&](size_t, size_t, double v) {
			if (std::isfinite(v))
				counts[size_t(binOf(v, lo, hi))] += 1.0;
		});
		const std::vector<int> cluster = kMeans(counts, centres, p_numClusters.value());

		// Number the clusters that hold voxels by increasing mean.
		const int k = p_numClusters.value();
		// The sums are built again because kMeans returns the assignment but not its means.
		std::vector<double> sum(size_t(k), 0.0), weight(size_t(k), 0.0);
		for (int b = 0; b < kBins; ++b)
		{
			sum[size_t(cluster[size_t(b)])] += counts[size_t(b)] * centres[size_t(b)];
			weight[size_t(cluster[size_t(b)])] += counts[size_t(b)];
		}
		std::vector<int> used;
		for (int j = 0; j < k; ++j)
			if (weight[size_t(j)] > 0.0)
				used.push_back(j);
		// Only clusters with a positive weight are in used, so these divisions are defined.
		std::sort(used.begin(), used.end(), [&](int a, int b) { return sum[size_t(a)] / weight[size_t(a)] < sum[size_t(b)] / weight[size_t(b)]; });
		// Clusters without voxels keep 0, which no finite voxel can meet because their bins are
		// empty. The other labels have no gaps: if only clusters 0 and 2 of three hold voxels, the
		// labels are 1 and 2.
		std::vector<int> labelOf(size_t(k), 0);
		m_sizes.assign(used.size(), 0);
		for (size_t n = 0; n < used.size(); ++n)
		{
			labelOf[size_t(used[n])] = int(n) + 1;
			m_sizes[n] = (long long)weight[size_t(used[n])];
		}
		binLabel.resize(kBins);
		for (int b = 0; b < kBins; ++b)
			binLabel[size_t(b)] = labelOf[size_t(cluster[size_t(b)])];
		return true;
	}

	void HistogramIntensityClusteringAlgorithm::writeLabels(double lo, double hi, const std::vector<int>& binLabel)
	{
		auto output = m_input.clone(SharedImageSet::WithoutImages);
		std::vector<std::shared_ptr<TypedImage<uint8_t>>> labels;
		for (int i = 0; i < m_input.size(); ++i)
		{
			const ImageDescriptor& d = m_input.get(i)->descriptor();
			ImageDescriptor labelDescriptor(PixelType::UByte, d.width, d.height, d.slices, 1);
			labelDescriptor.spacing = d.spacing;
			labelDescriptor.isMetric = d.isMetric;
			// Pushed for every frame, even one whose pixels cannot be read, so that the frame
			// number can index this list below.
			labels.push_back(std::shared_ptr<TypedImage<uint8_t>>(TypedImage<uint8_t>::create(labelDescriptor)));
		}
		// The finite test must come before binOf, since converting NaN or infinity to int is
		// undefined.
		forEachValue(m_input, [&](size_t frame, size_t voxel, double v) {
			(*labels[frame])[voxel] = std::isfinite(v) ? uint8_t(binLabel[size_t(binOf(v, lo, hi))]) : uint8_t(0);
		});
		for (int i = 0; i < m_input.size(); ++i)
		{
			auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(labels[size_t(i)]));
			image->setMatrix(m_input.get(i)->matrix());
			output->add(image);
		}
		output->setModality(Data::LabelMap);
		m_output = std::move(output);
	}

	void HistogramIntensityClusteringAlgorithm::compute()
	{
		setStatus(Running);
		// Earlier results go first, so a run that fails leaves no old output or sizes behind.
		m_output.reset();
		m_sizes.clear();
		const int k = p_numClusters.value();
		// Labels run from 1 to k in 8 bits and 0 is taken by non-finite values, which leaves room
		// for 255 clusters.
		if (k < 1 || k > 255)
		{
			LOG_ERROR(kHistogramIntensityClusteringAlgorithmCategory, "The number of clusters must be 1 to 255, not " << k);
			setStatus(InvalidInput);
			return;
		}
		double lo = 0.0, hi = 0.0;
		std::vector<int> binLabel;
		if (m_input.empty() || !clusterBins(lo, hi, binLabel))
		{
			LOG_ERROR(kHistogramIntensityClusteringAlgorithmCategory, "The image set holds no finite value to cluster");
			m_sizes.clear();
			setStatus(InvalidInput);
			return;
		}
		writeLabels(lo, hi, binLabel);
		// Emitted once m_output and m_sizes are both in place, so a receiver finds the new
		// results.
		signalOutputChanged.emitSignal();
		setStatus(Success);
	}

	// Returns labels, not indices; label n has its size at n - 1. Sizes 50, 10 and 30 give 2, 3,
	// 1. The stable sort keeps clusters of equal size in order of increasing mean.
	std::vector<int> HistogramIntensityClusteringAlgorithm::orderAscBySize() const
	{
		std::vector<int> labels(m_sizes.size());
		std::iota(labels.begin(), labels.end(), 1);
		std::stable_sort(labels.begin(), labels.end(), [&](int a, int b) { return m_sizes[size_t(a - 1)] < m_sizes[size_t(b - 1)]; });
		return labels;
	}

	OwningDataList HistogramIntensityClusteringAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
