#pragma once

#include "host/lib/Algorithm.h"

#include <memory>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;

	/// Combines all volumes of one set into one float volume: the axis-aligned world box that holds every
	/// volume's box, at the finest spacing of the volumes (per axis); each voxel is the mean of the volumes
	/// that cover its centre (each read with trilinear interpolation of its original values, edge pixels
	/// repeated up to its box), 0 where none does. The result takes the modality of the input. Runs on the
	/// CPU (any image on another grid is read through its CPU copy).
	class GlVolumeCompounding : public Algorithm
	{
	public:
		explicit GlVolumeCompounding(SharedImageSet& volumes);
		~GlVolumeCompounding() override;

		/// One image set of at least two volumes.
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// Status 0 on success, 2 when a volume has no CPU copy or several channels, 3 when cancelled.
		void compute() override;
		OwningDataList takeOutput() override;

	private:
		SharedImageSet& m_volumes;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
