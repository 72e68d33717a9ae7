#pragma once

#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class GlFilter;
	class SharedImage;
	class SharedImageSet;

	/// Runs one image filter over every frame of an image set, either into a new set (`filterAll`, the
	/// algorithm's `compute`) or in place (`filterAllInPlace`).
	///
	/// The filter is the one given (borrowed), or, without one, a filter of the kind that the set makes and
	/// owns: kind 1 is Gaussian smoothing (`GlGaussianFilter`), kind 8 photon noise (`GlNoiseFilter`),
	/// kind 10 the gradient magnitude (`GlGradientFilter`). A kind the set cannot make leaves it without
	/// filter, and every run then fails with an error logged. A run that fails on any frame keeps nothing:
	/// no output set, and in place the frames are written only after all of them were filtered.
	class GlFilterSet : public Algorithm
	{
	public:
		enum FilterKind
		{
			Smoothing = 1,
			Noise = 8,
			GradientMagnitude = 10
		};

		GlFilterSet(SharedImageSet* input, int kind, GlFilter* filter = nullptr);
		~GlFilterSet() override;

		/// The filter in use (given or made), or null.
		GlFilter* filter() const { return m_filter; }
		int kind() const { return m_kind; }
		void setInput(SharedImageSet* input) { m_input = input; }
		/// The first image set of the list becomes the input (none: no input).
		void setInput(const DataList& data);
		/// Whether `compute` filters the input in place (no output set) instead of into a new set.
		void setInPlace(bool inPlace) { m_inPlace = inPlace; }
		bool inPlace() const { return m_inPlace; }
		/// Forwarded to the filter when it is a smoothing filter (the half kernel size, see
		/// GlGaussianFilter) and, for the metric mode, a gradient filter; ignored otherwise.
		void setHalfKernelSize(double size);
		void setMetricMode(bool metric);

		/// Filters every frame into a new set (the input's components, matrices and timestamps, new images of
		/// the same layout, on the GPU where the input frame has a GPU copy). Status 0 on success, else 4
		/// (2 without input or filter); false on failure.
		bool filterAll();
		/// Filters every frame in place. Same status rules.
		bool filterAllInPlace();

		/// `filterAll`, or `filterAllInPlace` when in place.
		void compute() override;
		/// The set of the last `filterAll`, handed over once.
		OwningDataList takeOutput() override;

	private:
		bool ready();
		/// Filters every frame into a new image each; false (logged, status set) when one fails.
		bool filterFrames(std::vector<std::shared_ptr<SharedImage>>& results);

		SharedImageSet* m_input = nullptr;
		int m_kind = 0;
		bool m_inPlace = false;
		std::unique_ptr<GlFilter> m_ownFilter;
		GlFilter* m_filter = nullptr;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
