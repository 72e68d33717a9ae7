/*
 * Rasterises a mesh into a 0/1 volume by counting surface crossings along the x rows of the
 * reference grid. compute checks its inputs, tries the installed GPU form, and otherwise calls
 * insideMask, which takes the vertices to pixel coordinates, marks the crossings and turns the
 * marks into labels in the same buffer. The labelled image then gets the spacing and placement of
 * the reference.
 */
#include "host/lib/MeshToLabelMapAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshVoxelization.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	MeshToLabelMapAlgorithm::MeshToLabelMapAlgorithm(const Mesh* mesh, const SharedImageSet* reference)
		: m_mesh(mesh)
		, m_reference(reference)
	{
	}

	MeshToLabelMapAlgorithm::~MeshToLabelMapAlgorithm() = default;

	std::vector<Eigen::Vector3d> MeshToLabelMapAlgorithm::pixelVertices(const Mesh& mesh, const ImageDescriptorWorld& grid)
	{
		// Read right to left: mesh to world, then world to pixel.
		const Eigen::Matrix4d toPixel = grid.worldToPixelMatrix() * mesh.matrixToWorld();
		std::vector<Eigen::Vector3d> out;
		out.reserve(mesh.vertices().size());
		for (const Eigen::Vector3f& v : mesh.vertices())
			out.push_back((toPixel * v.cast<double>().homogeneous()).hnormalized());
		return out;
	}

	std::vector<uint8_t> MeshToLabelMapAlgorithm::insideMask(const Mesh& mesh, const ImageDescriptorWorld& grid)
	{
		const int W = grid.width, H = grid.height, D = grid.slices;
		// Negative sizes are clamped to 0, as converting them to size_t would ask for a huge
		// buffer.
		std::vector<uint8_t> marks(size_t(std::max(W, 0)) * size_t(std::max(H, 0)) * size_t(std::max(D, 0)), 0);
		if (marks.empty())
			return marks;
		const std::vector<Eigen::Vector3d> p = pixelVertices(mesh, grid);
		// Each crossing of a row flips the voxel just behind it; the running parity along the row then says
		// inside or outside.
		for (const Eigen::Vector3i& t : mesh.triangles())
			Voxelization::forEachRowCrossing(p[size_t(t[0])], p[size_t(t[1])], p[size_t(t[2])], H, D,
				[&](int y, int z, double x) {
					// The first voxel centre strictly beyond the crossing: x = 2.3 and x = 2.0
					// both give 3. A crossing at −4.2 lies before the whole row and flips voxel 0;
					// one past the last centre affects no voxel. The range test is done in double,
					// before the conversion to int.
					const double start = std::floor(x) + 1.0;
					if (start >= W)
						return;
					const int s = start < 0.0 ? 0 : int(start);
					// XOR lets two crossings between the same pair of voxel centres cancel out.
					marks[(size_t(z) * size_t(H) + size_t(y)) * size_t(W) + size_t(s)] ^= 1;
				});
#pragma omp parallel for schedule(static)
		// Each slice touches only its own rows, so slices can run in parallel. The marking above
		// stays serial because different triangles may flip the same voxel.
		for (int z = 0; z < D; ++z)
			for (int y = 0; y < H; ++y)
			{
				uint8_t* row = marks.data() + (size_t(z) * size_t(H) + size_t(y)) * size_t(W);
				uint8_t parity = 0;
				for (int x = 0; x < W; ++x)
				{
					// Crossings at 1.5 and 4.2 leave marks at 2 and 5, so voxels 2, 3 and 4 become
					// 1 and the parity is back to 0 from voxel 5 on.
					parity ^= row[x];
					row[x] = parity;
				}
			}
		return marks;
	}

	void MeshToLabelMapAlgorithm::compute()
	{
		setStatus(Running);
		m_output.reset();
		// The validity check matters for memory access too: insideMask indexes the vertices by the
		// triangles without testing the range.
		if (!m_mesh || m_mesh->numberOfTriangles() == 0 || !m_mesh->isValid() || !m_reference || !m_reference->get(0))
		{
			LOG_ERROR("MeshToLabelMapAlgorithm", "A label map needs a valid mesh with triangles and a reference image.");
			setStatus(InvalidInput);
			return;
		}
		if (p_useGPU.value() && Voxelization::gpuAvailable())
		{
			std::unique_ptr<SharedImageSet> labels = Voxelization::gpuForms().labels(*this, nullptr);
			if (labels)
			{
				m_output = std::move(labels);
				// Returns with the status the GPU form left.
				return;
			}
			LOG_WARN("MeshToLabelMapAlgorithm", "The GPU form failed; the labels are computed on the CPU.");
			// Replaces whatever status the failed attempt left behind.
			setStatus(Running);
		}
		if (!m_mesh->isManifold())
			LOG_WARN("MeshToLabelMapAlgorithm", "The mesh is not a closed 2-manifold; its inside is taken by the parity of crossings.");
		const ImageDescriptorWorld grid = m_reference->get(0)->descriptorWorld();
		std::vector<uint8_t> inside = insideMask(*m_mesh, grid);
		ImageDescriptor d(PixelType::UByte, grid.width, grid.height, grid.slices, 1);
		// The constructor takes only type and size, so the physical scale has to be copied
		// separately.
		d.spacing = grid.spacing;
		d.isMetric = grid.isMetric;
		auto image = TypedImage<uint8_t>::create(d);
		std::copy(inside.begin(), inside.end(), image->pointer());
		auto shared = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
		shared->setMatrixToWorld(grid.matrixToWorld());
		m_output = std::make_unique<SharedImageSet>();
		m_output->add(shared);
		m_output->setModality(Data::LabelMap);
		setStatus(Success);
	}

	OwningDataList MeshToLabelMapAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
