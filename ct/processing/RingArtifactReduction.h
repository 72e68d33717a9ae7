#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptor.h"

#include <memory>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Removes ring artefacts (rings about the slice centre) from the focused image of a set, slice by
	/// slice: the slice is resampled on the GPU onto a polar grid, where a ring is a row of nearly constant
	/// value; a radial median separates fine radial detail from the rest (samples further than
	/// "diffThreshold" from their median count as structure); the residual is averaged along the angle
	/// ("meanFilterSize" columns, clipped to one standard deviation) into a ring estimate, which goes back
	/// to the slice grid and is subtracted. "numIterations" refines the estimate from what remains.
	///
	/// The polar grid comes from the focused image at construction: Rmax = half the slice diagonal (mm),
	/// s = the smaller in-plane spacing, round(Rmax / s) rows of s and round(Rmax · π / s) columns.
	/// With "inPlace" the input is corrected: the slices are corrected in a copy of the focused image (twice
	/// the volume's memory during the run), and the input takes the copy's pixels only once every slice is
	/// done. Otherwise a copy of the whole set becomes the output. Status 0 when every slice was done; 1 when
	/// cancelled, impossible or a slice failed: the input is then left byte for byte as it was and no output
	/// is handed over (the hosts report a run whose progress was cancelled as cancelled).
	class RingArtifactReduction : public Algorithm
	{
	public:
		static constexpr const char* kId = "RingArtifactReduction";
		static constexpr const char* kMenuPath = "CT;Ring Artifact Reduction";

		explicit RingArtifactReduction(SharedImageSet& input);
		~RingArtifactReduction() override;

		/// Exactly one entry holding an image set.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void compute() override;
		OwningDataList takeOutput() override;

		/// The polar grid: float, angles × radii × 1, spacing (360 / angles, s).
		const ImageDescriptor& polarGrid() const { return m_polarGrid; }

		Parameter<bool> p_inPlace{"inPlace", true, this};
		Parameter<int> p_medianFilterRadius{"medianFilterRadius", 15, this};
		Parameter<int> p_meanFilterSize{"meanFilterSize", 5000, this};
		Parameter<int> p_numIterations{"numIterations", 1, this};
		Parameter<float> p_diffThreshold{"diffThreshold", 100.f, this};

	private:
		struct WorkImages;
		bool correctSlice(int slice, SharedImage& target, WorkImages& work);

		SharedImageSet& m_input;
		ImageDescriptor m_polarGrid;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
