#pragma once

#include "ct/reconstruction/frontend/AlgorithmReconstructionDecorator.h"
#include "ct/reconstruction/operators/Status.h"

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
	namespace ImageMath
	{
		class ExprBase;
	}
}

namespace Ostrelan::CT
{
	class LinearOperator;

	/// Metal-artefact reduction by correcting the projections: reconstructs them once with the embedded
	/// reconstruction, takes every voxel above "metalThreshold" as metal (in the optional volume input, else
	/// in that reconstruction), forward-projects the metal into each frame, marks the pixels where that
	/// projection is positive as the frame's metal trace, fills the trace by interpolation along the detector
	/// rows on the GPU and smooths the filled region. It hands over the reconstruction with a mask that leaves
	/// the metal out, the corrected projections (unless corrected in place) and, with
	/// "outputProjectionMasks", the per-frame traces before any morphology. It does not reconstruct the
	/// corrected projections.
	///
	/// Per frame: trace := forward projection > 0; closing and dilation of the trace ("morphologicalOpSize");
	/// inpainting under the trace; dilation by 10 more pixels; smoothing ("gaussianKernelSize") of the pixels
	/// under the widened trace only, every other pixel keeping its value.
	///
	/// Status: 1 on entry and on every refusal (unset threshold, no embedded reconstruction or data-term
	/// operator, a volume input on another grid, frames of different shapes), 1 after a failed embedded
	/// reconstruction and after a frame whose forward projection or GPU correction failed (in the copy the
	/// frames before it stay corrected, the later ones are left as they were and have no trace), 3 after a
	/// cancel, 0 after a complete run. A cancel is seen between frames and inside the morphological operations
	/// of a frame, which report into the frame's step of the progress; a frame cancelled there keeps its values.
	/// In place, the frames are corrected in a copy whose pixels the projections take only after a complete
	/// run: a failed or cancelled run leaves them as they were.
	class MetalArtifactReduction : public AlgorithmReconstructionDecorator<Algorithm>
	{
	public:
		static constexpr const char* kId = "MetalArtifactReduction";
		static constexpr const char* kMenuPath = "CT;Metal Artifact Reduction";
		static constexpr const char* kCategory = "CT.MetalArtifactReduction";
		/// The extra dilation of the trace before smoothing, in pixels.
		static constexpr int kSmoothingMargin = 10;

		/// Borrows the projections and the optional volume in which metal is segmented instead of the first
		/// reconstruction (null: none). The volume must lie on the reconstruction's grid.
		MetalArtifactReduction(SharedImageSet& projections, SharedImageSet* volume);
		~MetalArtifactReduction() override;

		/// Projections: the first X-ray image set that is cone-beam data; volume: the first CT volume,
		/// required when the list holds a second entry. At most two entries.
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// A threshold that is not a finite number, a smoothing kernel below one pixel or a negative
		/// morphological size is refused: the setting keeps its old value and the log says why.
		void configure(const Properties* properties) override;
		void compute() override;
		/// The output volume, the corrected copy of the projections (empty entry in place) and, with
		/// "outputProjectionMasks", the per-frame traces; the members are left empty.
		OwningDataList takeOutput() override;

		/// The per-frame traces of the last run (one float image per frame, 0 or 1), null before a run and
		/// after takeOutput handed them over.
		SharedImageSet* projMetalMask() const { return m_projMetalMask.get(); }

		Parameter<bool> p_inPlace{"inPlace", false, this};
		/// A voxel is metal when strictly above; exactly 0 means unset and stops compute.
		Parameter<double> p_metalThreshold{"metalThreshold", 0.0, this};
		Parameter<int> p_gaussianKernelSize{"gaussianKernelSize", 15, this};
		Parameter<int> p_morphologicalOpSize{"morphologicalOpSize", 3, this};
		Parameter<bool> p_outputProjectionMasks{"outputProjectionMasks", false, this};

	protected:
		/// The working objects of one run.
		class Run;

		/// The two GPU steps of a frame, each a failure point of the run.
		/// Forward-projects the metal into the frame selected in window.
		virtual CT::Status projectMetal(int frame, const LinearOperator& A, const ImageMath::ExprBase& metal, const SharedImageSet& volume,
			SharedImageSet& window) const;
		/// Fills frame `frame` of target under the run's trace and smooths the widened trace; false when the
		/// GPU could not. The run's mask is the frame's mask meanwhile.
		virtual bool correctFrame(int frame, Run& run, SharedImageSet& target) const;

	private:
		bool checkInputs() const;
		/// In place: the projections take the pixels of the corrected copy.
		bool writeBack(const SharedImageSet& corrected);

		SharedImageSet* m_volume = nullptr;
		std::unique_ptr<SharedImageSet> m_outputVolume;
		std::unique_ptr<SharedImageSet> m_outputProjections;
		std::unique_ptr<SharedImageSet> m_projMetalMask;
	};
}
