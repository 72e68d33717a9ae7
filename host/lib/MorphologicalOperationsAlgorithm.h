#pragma once

#include "host/lib/Algorithm.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;

	/// Binary morphology on a set of unsigned 8-bit single-channel masks with a box structuring element.
	///
	/// The box has opSize pixels along every axis of the image (opSize along z too for volumes), anchored
	/// at pixel opSize / 2 of the box, so odd sizes are centred and even sizes reach one pixel further
	/// towards lower coordinates. Pixels outside the image never take part (they neither grow nor shrink a
	/// region at the border). A 2-D frame is processed as one image; a volume slice by slice followed by
	/// the same one-dimensional operation along z, which together equal the 3-D box.
	///
	/// Operation modes: 0 dilation (maximum over the box), 1 erosion (minimum over the box), 2 opening
	/// (erosion then dilation), 3 closing (dilation then erosion). Values other than 0 are not reduced
	/// to 1: the operations work on the stored bytes.
	///
	/// In place (the default) the set's own images are changed; otherwise compute makes a deep copy with
	/// the results, handed over by takeOutput. Every frame of the set is processed, whatever the selection.
	/// compute refuses (status InvalidInput, an error logged, nothing written) frames of another pixel type
	/// or channel count, an unknown mode and a size below 1; a size of 1 leaves the masks as they are.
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

		/// Works on the set (borrowed; must outlive the algorithm).
		explicit MorphologicalOperationsAlgorithm(SharedImageSet* input);
		~MorphologicalOperationsAlgorithm() override;

		void setInPlace(bool inPlace) { m_inPlace = inPlace; }
		bool inPlace() const { return m_inPlace; }
		void setOpSize(int size) { m_opSize = size; }
		int opSize() const { return m_opSize; }
		void setOpMode(int mode) { m_opMode = mode; }
		int opMode() const { return m_opMode; }

		void compute() override;
		/// The processed copy (not in place); nothing in place or before a run.
		OwningDataList takeOutput() override;

	private:
		bool checkInput() const;

		SharedImageSet* m_input;
		bool m_inPlace = true;
		int m_opSize = 3;
		int m_opMode = Dilation;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
