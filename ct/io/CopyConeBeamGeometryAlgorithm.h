#pragma once

#include "host/lib/Algorithm.h"

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Copies the geometry of one cone-beam set (the source) onto another (the target) in place. Two
	/// legacy sets: the target's legacy geometry becomes the source's. Two sets in the per-frame mode with
	/// the same frame count: the target's metadata becomes a copy of the source's and every frame's source
	/// and detector components, and the detector properties, are copied over.
	///
	/// Status 0 on success; 2 with a warning under "CT.CopyConeBeamGeometryAlgorithm" and the target
	/// untouched when the two use different geometry modes, when per-frame sets differ in frame count, or
	/// when one of them is not cone-beam data.
	class CopyConeBeamGeometryAlgorithm : public Algorithm
	{
	public:
		static constexpr const char* kId = "CopyConeBeamGeometryAlgorithm";
		static constexpr const char* kMenuPath = "CT;Copy Cone-Beam Geometry";

		CopyConeBeamGeometryAlgorithm(SharedImageSet& source, SharedImageSet& target);
		~CopyConeBeamGeometryAlgorithm() override;

		/// Exactly two X-ray frame stacks, both cone-beam data with equal frame counts; the first is the
		/// source.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void compute() override;

		/// The set whose geometry is copied.
		SharedImageSet& source() const { return m_source; }
		/// The set whose geometry is replaced.
		SharedImageSet& target() const { return m_target; }

	private:
		void copyPerFrameGeometry();

		SharedImageSet& m_source;
		SharedImageSet& m_target;
	};
}
