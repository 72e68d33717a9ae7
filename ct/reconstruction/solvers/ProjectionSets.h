#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// Splits the projection indices 0 .. n - 1 into ordered subsets for the ordered-subset solvers; the list
	/// order is the visiting order.
	/// - Interleaved (default): m = ceil(n / k) subsets, subset s holding O[s] + j m (j < k, below n), where the
	///   offsets O spread consecutive subsets far apart (m = 8 gives 0, 4, 2, 6, 3, 7, 5, 1).
	/// - Random: a new random permutation per `compute`, cut into runs of k.
	/// - PairedSweeps: for two sweeps over the same arc (the angle drops once between them): interleaved
	///   half-subsets of the first sweep, each frame paired with the nearest-angle frame of the second.
	/// A subset size below the mode's minimum (1, for PairedSweeps 2) or PairedSweeps angles that do not fit
	/// (not one per projection, or no second sweep) leave no subsets; n <= 0 and PairedSweeps without a
	/// geometry keep the previous ones.
	class ProjectionSets
	{
	public:
		enum SetMode : int32_t
		{
			Interleaved = 0,
			Random = 1,
			PairedSweeps = 2
		};

		/// geometry (may be null, not owned) supplies the per-frame angles of PairedSweeps.
		explicit ProjectionSets(const ConeBeamGeometry* geometry);

		/// Takes effect at the next `compute`.
		void setMode(SetMode mode) { m_mode = mode; }
		SetMode mode() const { return m_mode; }

		/// Replaces the subsets by those of the current mode for n projections and subset size k.
		void compute(int n, int subsetSize);

		int size() const { return int(m_sets.size()); }
		/// Subset i, 0 <= i < size() (unchecked).
		const std::vector<int>& operator[](int i) const { return m_sets[size_t(i)]; }

		/// The interleaved offsets for m subsets (exposed for the paired split and the tests).
		static std::vector<int> interleavedOffsets(int m);

	private:
		const ConeBeamGeometry* m_geometry;
		SetMode m_mode = Interleaved;
		std::vector<std::vector<int>> m_sets;
	};
}
