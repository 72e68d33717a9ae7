/*
 * Computes a volume of distances from voxel centres to a mesh. compute() checks the mesh, settles
 * the grid, fills a float image on the GPU or, if that is off, unavailable or fails, on the CPU,
 * and squares the values last. The output set is created only after all steps succeeded, so a
 * failed or cancelled run leaves none.
 */
#include "host/lib/DistanceVolumeAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshToLabelMapAlgorithm.h"
#include "host/lib/MeshVoxelization.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TriangleBvh.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>

namespace Ostrelan
{
	DistanceVolumeAlgorithm::DistanceVolumeAlgorithm(const Mesh* mesh, const SharedImageSet* reference)
		: m_mesh(mesh)
		, m_reference(reference)
	{
	}

	DistanceVolumeAlgorithm::~DistanceVolumeAlgorithm() = default;

	std::optional<ImageDescriptorWorld> DistanceVolumeAlgorithm::gridAroundMesh(const Mesh& mesh, double s, PixelType type)
	{
		const Eigen::AlignedBox3d box = mesh.bounds();
		// Written as !(s > 0.0) so that NaN is refused too.
		if (!(s > 0.0) || !std::isfinite(s) || box.isEmpty() || !box.min().allFinite() || !box.max().allFinite())
			return std::nullopt;
		Eigen::Vector3i dims;
		double voxels = 1.0;
		for (int k = 0; k < 3; ++k)
		{
			// An extent of 20 mm at spacing 2 gives 10 + 5 = 15 voxels, or 30 mm, which leaves 5
			// mm on each side. At spacings above 10 the second term is 0 and no margin is added
			// beyond the rounding up.
			const double n = std::ceil((box.max()[k] - box.min()[k]) / s) + std::trunc(10.0 / s);
			// A flat mesh has extent 0 on one axis; with a spacing above 10 that axis would get no
			// voxel, so there is no grid. The upper limit keeps the conversion to int valid.
			if (!(n >= 1.0) || n > 2147483647.0)
				return std::nullopt;
			dims[k] = int(n);
			voxels *= n;
		}
		// The product is kept in double because three valid int sizes can multiply past the
		// integer range.
		if (voxels > 2147483648.0)
			return std::nullopt;
		ImageDescriptor d(type, dims, 1);
		d.spacing = Eigen::Vector3d::Constant(s);
		d.isMetric = true;
		// Placed where the mesh is: the bounds' centre carried into the world by the mesh's own placement.
		const Eigen::Matrix4d toWorld = mesh.matrixToWorld() * Eigen::Affine3d(Eigen::Translation3d(box.center())).matrix();
		return ImageDescriptorWorld(d, toWorld);
	}

	// The corners are moved to the world in double precision, so distances to them are in world
	// units even when the mesh matrix scales.
	std::vector<Eigen::Matrix3d> DistanceVolumeAlgorithm::worldTriangles(const Mesh& mesh)
	{
		const Eigen::Matrix4d m = mesh.matrixToWorld();
		std::vector<Eigen::Matrix3d> out;
		out.reserve(mesh.triangles().size());
		const auto& v = mesh.vertices();
		for (const Eigen::Vector3i& t : mesh.triangles())
		{
			Eigen::Matrix3d corners;
			for (int k = 0; k < 3; ++k)
				corners.col(k) = (m * v[size_t(t[k])].cast<double>().homogeneous()).hnormalized();
			out.push_back(corners);
		}
		return out;
	}

	bool DistanceVolumeAlgorithm::computeDistanceVolumeCPU(const Mesh& mesh, SharedImage& target, bool signedDistance, Progress* progress)
	{
		// The shared pointer keeps the CPU copy alive for the whole computation; out is just a
		// view of it.
		const std::shared_ptr<MemImage> mem = target.sharedMem();
		auto* out = dynamic_cast<TypedImage<float>*>(mem.get());
		if (!out || out->descriptor().pixelType != PixelType::Float || out->descriptor().channels != 1)
		{
			LOG_ERROR("DistanceVolumeAlgorithm", "The distance target must be a one-channel float image with a CPU copy.");
			return false;
		}
		const ImageDescriptorWorld grid = target.descriptorWorld();
		const int W = grid.width, H = grid.height, D = grid.slices;
		const Eigen::Matrix4d toWorld = grid.pixelToWorldMatrix();
		const TriangleBvh bvh(worldTriangles(mesh));
		std::vector<uint8_t> inside;
		// The mask is made on the same grid and read with the same index as the distances, x
		// running fastest, then y, then z.
		if (signedDistance)
			inside = MeshToLabelMapAlgorithm::insideMask(mesh, grid);
		// Results are collected here first, so that a cancel leaves the target as it was.
		std::vector<float> values(size_t(W) * size_t(H) * size_t(D));
		Progress::Task task(progress, D, "Distance volume");
		std::atomic<bool> cancelled{false};
		// Slabs of slices between progress reports; the slices of a slab are shared among the threads.
		const int slab = 8;
		// With 20 slices the slabs are 0 to 7, 8 to 15 and 16 to 19. Progress and cancelling are
		// handled between slabs, outside the parallel loop, so a cancel takes effect after the
		// current slab.
		for (int z0 = 0; z0 < D && !cancelled.load(); z0 += slab)
		{
			const int z1 = std::min(D, z0 + slab);
#pragma omp parallel for schedule(static)
			for (int z = z0; z < z1; ++z)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
					{
						// Each voxel has its own index, so the threads write to separate elements
						// and need no lock.
						const size_t i = (size_t(z) * size_t(H) + size_t(y)) * size_t(W) + size_t(x);
						const Eigen::Vector3d p = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).hnormalized();
						const double d = bvh.distance(p);
						// The mask is empty for unsigned distances; signedDistance has to be
						// tested first.
						values[i] = float(signedDistance && inside[i] ? -d : d);
					}
			task.setCurrentStep(z1);
			if (task.wasCanceled())
				cancelled = true;
		}
		if (cancelled.load())
			return false;
		float* dst = out->pointer();
		const ImageDescriptor& od = out->descriptor();
		// The target may have its own shift and scale, so distances are converted to its storage
		// values.
		for (size_t i = 0; i < values.size(); ++i)
			dst[i] = float(od.originalToStorage(values[i]));
		// Must follow the writes: it marks the CPU copy as the changed one.
		target.setDirtyMem();
		return true;
	}

	std::optional<ImageDescriptorWorld> DistanceVolumeAlgorithm::grid() const
	{
		if (m_reference)
		{
			const SharedImage* first = m_reference->get(0);
			if (!first)
				return std::nullopt;
			ImageDescriptorWorld g = first->descriptorWorld();
			// Only size and placement come from the reference. Shift 0 and scale 1 make the stored
			// floats the distances themselves.
			g.pixelType = PixelType::Float;
			g.channels = 1;
			g.shift = 0.0;
			g.scale = 1.0;
			return g;
		}
		return gridAroundMesh(*m_mesh, p_spacing.value(), PixelType::Float);
	}

	void DistanceVolumeAlgorithm::compute()
	{
		setStatus(Running);
		// Drops the result of an earlier run before any check can return.
		m_output.reset();
		if (!m_mesh || m_mesh->numberOfTriangles() == 0 || !m_mesh->isValid())
		{
			LOG_ERROR("DistanceVolumeAlgorithm", "A distance volume needs a valid mesh with triangles.");
			setStatus(InvalidInput);
			return;
		}
		const std::optional<ImageDescriptorWorld> g = grid();
		if (!g)
		{
			LOG_ERROR("DistanceVolumeAlgorithm", "No usable grid: the spacing must be positive and the mesh bounds finite.");
			setStatus(InvalidInput);
			return;
		}
		auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(g->descriptor())));
		image->setMatrixToWorld(g->matrixToWorld());
		bool done = false;
		if (p_useGPU.value() && Voxelization::gpuAvailable())
		{
			done = Voxelization::gpuForms().distance(m_mesh, nullptr, image.get(), p_signedDistance.value(), true, std::nullopt) == Success;
			if (!done)
				LOG_WARN("DistanceVolumeAlgorithm", "The GPU form failed; the distance is computed on the CPU.");
		}
		// The CPU form writes every voxel, so whatever a failed GPU attempt left in the image is
		// replaced.
		if (!done && !computeDistanceVolumeCPU(*m_mesh, *image, p_signedDistance.value(), progress()))
		{
			// The CPU form returns false for both a cancel and an unusable target; the progress
			// object tells them apart.
			setStatus(progress() && progress()->wasCanceled() ? Cancelled : Failure);
			return;
		}
		if (p_squaredDistance.value())
		{
			// After a GPU run the values have to be brought to the CPU copy before they can be
			// squared there.
			auto* mem = image->syncMem() ? dynamic_cast<TypedImage<float>*>(image->mem()) : nullptr;
			if (!mem)
			{
				LOG_ERROR("DistanceVolumeAlgorithm", "The distance could not be read back to square it.");
				setStatus(Failure);
				return;
			}
			float* v = mem->pointer();
			// Multiplying by the absolute value keeps the sign: -3 becomes -9.
			for (size_t i = 0; i < mem->size(); ++i)
				v[i] = v[i] * std::abs(v[i]);
			image->setDirtyMem();
		}
		m_output = std::make_unique<SharedImageSet>();
		m_output->add(image);
		setStatus(Success);
	}

	OwningDataList DistanceVolumeAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
