#pragma once

#include "host/lib/Algorithm.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;

	/// Labels the connected components of every frame of a set (ConnectivityAnalysis): the output is one set
	/// with, per frame, an unsigned 16-bit label image of the frame's size, spacing and placement that holds
	/// 1 … K on the components and 0 on the background.
	///
	/// Settings: `connectivity` (4 or 8 within a slice; 6, 18 or 26 for volumes); `foreground`, the value of
	/// the pixels that form components (channel 0, original values, compared exactly; NaN is never
	/// foreground); `scanOrder`: true numbers the components in scan order of their first pixel (x fastest,
	/// then y, then z), false by decreasing size (ties in scan order).
	///
	/// Status 2 (nothing handed out, an error logged) without a set or for an unknown connectivity; status 4
	/// when a frame has no CPU copy or more components than 65535 labels hold. takeOutput hands the label set
	/// over after a success.
	class ConnectedComponentsAlgorithm : public Algorithm
	{
	public:
		/// Works on the set (borrowed; must outlive the algorithm).
		explicit ConnectedComponentsAlgorithm(SharedImageSet* input);
		~ConnectedComponentsAlgorithm() override;

		int connectivity = 4;
		float foreground = 1.0f;
		bool scanOrder = true;

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
