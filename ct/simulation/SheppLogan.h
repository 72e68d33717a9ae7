#pragma once

#include "host/core/PixelType.h"
#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// A synthetic CT volume made of ellipsoids: every voxel holds the sum of the intensities of the
	/// ellipsoids that contain its centre, with an optional soft edge. "mode" 0 is the 3-D Shepp–Logan head
	/// phantom (ten ellipsoids, intensities 1, −0.8, −0.2, 0.1); any other mode a ring phantom of 254
	/// ellipsoids (two long coaxial ellipsoids and nine rings of 28 balls).
	///
	/// Coordinates are normalised: voxel (j, i, d) lies at ((j + 0.5 − dim/2), (i + 0.5 − dim/2),
	/// (d + 0.5 − dim/2)) · 2/dim (z = 0 for a single slice), and an ellipsoid row (A, a, b, c, x0, y0, z0,
	/// φ, θ, ψ) contains the point p when q = R·p − (x0, y0, z0) satisfies q.x²/a² + q.y²/b² + q.z²/c² ≤ 1,
	/// R being the transpose of Rz(φ)·Rx(θ)·Rz(ψ). The soft edge ("smooth" voxels wide) adds
	/// A·(1 − G)/(H − G) between the ellipsoid (H = 1) and the one grown by w = 2·smooth/dim (G = 1).
	///
	/// Output: one volume of unsigned 8-bit, unsigned 16-bit (the default) or float voxels, sums scaled by
	/// the integer type's largest value and truncated, spacing "extent"/"dim", modality CT; "type" offers
	/// these three and refuses any other one (it stays). Any other type given by `setParameters` gives no
	/// volume: the status says 2 and an error is logged.
	class SheppLogan : public Algorithm
	{
	public:
		static constexpr const char* kId = "SheppLogan";
		static constexpr const char* kMenuPath = "CT;Shepp-Logan Phantom";

		SheppLogan() = default;
		~SheppLogan() override;

		/// True only for an empty list.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void compute() override;
		OwningDataList takeOutput() override;

		void setParameters(int mode, PixelType type, int dim, double extent, double smooth, int zDim);

		/// The ten rows of the head phantom and the 254 rows of the ring phantom, ten values each.
		static std::vector<double> sheppLoganTable();
		static std::vector<double> ringTable();

	private:
		int m_mode = 0;
		PixelType m_type = PixelType::UShort;
		int m_dim = 256;
		int m_zDim = 0;
		double m_extent = 51.2;
		double m_smooth = 1.0;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
