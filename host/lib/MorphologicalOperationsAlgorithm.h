#pragma once

#include "host/lib/Algorithm.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;

	/// Morphology on a set of unsigned 8-bit single-channel masks or single-channel float frames (grey-value:
	/// dilation is the maximum over the element, erosion the minimum).
	///
	/// Distance kind 0 (the default, `Box`): the box has opSize pixels along every axis of the image (opSize
	/// along z too for volumes), anchored at pixel opSize / 2 of the box, so odd sizes are centred and even
	/// sizes reach one pixel further towards lower coordinates. A 2-D frame is processed as one image; a
	/// volume slice by slice followed by the same one-dimensional operation along z, which together equal
	/// the 3-D box. Distance kind 1 (`Disc`): the pixels within Euclidean distance opSize of the pixel itself,
	/// so opSize is a radius (a closing of size ⌈1.2 r⌉ fills dark discs of radius r); 2-D frames only.
	/// Pixels outside the image never take part (they neither grow nor shrink a region at the border).
	///
	/// Operation modes: 0 dilation (maximum over the box), 1 erosion (minimum over the box), 2 opening
	/// (erosion then dilation), 3 closing (dilation then erosion). Values other than 0 are not reduced
	/// to 1: the operations work on the stored bytes.
	///
	/// In place (the default) the set's own images are changed; otherwise compute makes a deep copy with
	/// the results, handed over by takeOutput. Every frame of the set is processed, whatever the selection.
	/// compute reports progress steps (one per 2-D frame, one per slice and pass for volumes) and asks for
	/// Cancel at each: a cancelled run ends with status Cancelled, no output and the input unchanged (in
	/// place, the results are computed on copies and written into the set only when every frame is done).
	/// compute refuses (status InvalidInput, an error logged, nothing written) frames of another pixel type
	/// or channel count, an unknown mode or distance kind, a size below 1 and, with the disc, volumes; a box
	/// of size 1 leaves the frames as they are.
	class MorphologicalOperationsAlgorithm : public Algorithm
	{
	public:
		enum OpMode
		{
			Dilation = 0,
			Erosion = 1,
			Opening = 2,
			Closing = 3
		};
		/// Structuring elements.
		enum Distance
		{
			Box = 0,
			Disc = 1
		};

		/// Works on the set (borrowed; must outlive the algorithm).
		explicit MorphologicalOperationsAlgorithm(SharedImageSet* input);
		~MorphologicalOperationsAlgorithm() override;

		void setInPlace(bool inPlace) { m_inPlace = inPlace; }
		bool inPlace() const { return m_inPlace; }
		void setOpSize(int size) { m_opSize = size; }
		int opSize() const { return m_opSize; }
		void setOpMode(int mode) { m_opMode = mode; }
		int opMode() const { return m_opMode; }
		void setDistance(int kind) { m_distance = kind; }
		int distance() const { return m_distance; }

		void compute() override;
		/// The processed copy (not in place); nothing in place or before a run.
		OwningDataList takeOutput() override;

	private:
		bool checkInput() const;

		SharedImageSet* m_input;
		bool m_inPlace = true;
		int m_opSize = 3;
		int m_opMode = Dilation;
		int m_distance = Box;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
