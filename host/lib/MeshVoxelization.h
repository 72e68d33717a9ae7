#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

namespace Ostrelan
{
	class Mesh;
	class MeshToLabelMapAlgorithm;
	class SharedImage;
	class SharedImageSet;
}

/// Pieces shared by the mesh voxelisation algorithms and their GPU forms.
namespace Ostrelan::Voxelization
{
	/// The GPU forms, installed by the GL layer while it is loaded (the image library cannot call it).
	struct GpuForms
	{
		/// True when a context of OpenGL 4.3 or newer is current on this thread.
		bool (*ready)() = nullptr;
		int (*distance)(const Mesh*, SharedImage*, SharedImage*, bool, bool, std::optional<uint64_t>) = nullptr;
		std::unique_ptr<SharedImageSet> (*labels)(MeshToLabelMapAlgorithm&, SharedImageSet*) = nullptr;
	};
	void setGpuForms(const GpuForms& forms);
	const GpuForms& gpuForms();
	/// The GPU forms are installed and ready on this thread.
	bool gpuAvailable();

	/// Edge function of the directed edge p0 → p1 at q in the (y, z) plane, evaluated in one canonical
	/// direction per edge so that the two triangles sharing an edge get exactly opposite values.
	inline double edgeFunction(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, double qy, double qz)
	{
		const bool forward = p0.y() < p1.y() || (p0.y() == p1.y() && p0.z() < p1.z());
		const Eigen::Vector3d& a = forward ? p0 : p1;
		const Eigen::Vector3d& b = forward ? p1 : p0;
		const double w = (b.y() - a.y()) * (qz - a.z()) - (b.z() - a.z()) * (qy - a.y());
		return forward ? w : -w;
	}

	/// Whether a point on the edge p0 → p1 of a counter-clockwise triangle belongs to it: left edges (going
	/// down) and top edges (horizontal, going left) do, so that exactly one of two neighbours takes it.
	inline bool ownsEdge(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1)
	{
		const double dy = p1.y() - p0.y(), dz = p1.z() - p0.z();
		return dz < 0.0 || (dz == 0.0 && dy < 0.0);
	}

	/// Calls f(y, z, x) for every row (y, z) of a grid of H rows by D slices whose centre line x ↦ (x, y, z)
	/// crosses the triangle a, b, c (pixel coordinates), x being where it crosses. Triangles seen edge-on
	/// from the rows cross nothing.
	template <typename F>
	void forEachRowCrossing(const Eigen::Vector3d& a, Eigen::Vector3d b, Eigen::Vector3d c, int H, int D, F&& f)
	{
		const double area = edgeFunction(a, b, c.y(), c.z());
		if (area == 0.0 || !std::isfinite(area))
			return;
		if (area < 0.0)
			std::swap(b, c);
		const double y0 = std::max(0.0, std::ceil(std::min({a.y(), b.y(), c.y()})));
		const double y1 = std::min(double(H - 1), std::floor(std::max({a.y(), b.y(), c.y()})));
		const double z0 = std::max(0.0, std::ceil(std::min({a.z(), b.z(), c.z()})));
		const double z1 = std::min(double(D - 1), std::floor(std::max({a.z(), b.z(), c.z()})));
		for (double z = z0; z <= z1; z += 1.0)
			for (double y = y0; y <= y1; y += 1.0)
			{
				const double wa = edgeFunction(b, c, y, z), wb = edgeFunction(c, a, y, z), wc = edgeFunction(a, b, y, z);
				const bool inside = (wa > 0.0 || (wa == 0.0 && ownsEdge(b, c))) && (wb > 0.0 || (wb == 0.0 && ownsEdge(c, a))) &&
									(wc > 0.0 || (wc == 0.0 && ownsEdge(a, b)));
				if (inside)
					f(int(y), int(z), (wa * a.x() + wb * b.x() + wc * c.x()) / (wa + wb + wc));
			}
	}
}
