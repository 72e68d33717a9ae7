#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class Mesh;
	class SharedImage;
	class SharedImageSet;

	/// A label map of a closed mesh on the grid of a reference set's first image: 1 for the voxels whose
	/// centre lies inside the mesh, 0 outside, as unsigned 8-bit voxels; the mesh is placed by its
	/// matrixToWorld().
	///
	/// Inside means an odd number of crossings of the mesh along the voxel's row (the ray towards −x in
	/// pixel coordinates). Crossings are found per triangle in the plane of the rows with the edge rule of
	/// rasterisers (an edge function evaluated in one canonical direction per edge, ties going to top and
	/// left edges), so that a row through a shared edge or vertex of a closed mesh crosses it exactly once.
	/// A mesh that is not a closed 2-manifold gets a warning; its labels follow the same parity rule.
	///
	/// Setting "useGPU": compute on the GPU (computeGPU, in the GL layer) when a context of OpenGL 4.3 or
	/// newer is current. compute() hands out a new label set (takeOutput); without mesh, triangles or a
	/// usable reference the status is 2 and there is no output.
	class MeshToLabelMapAlgorithm : public Algorithm
	{
	public:
		MeshToLabelMapAlgorithm(const Mesh* mesh, const SharedImageSet* reference);
		~MeshToLabelMapAlgorithm() override;

		Parameter<bool> p_useGPU{"useGPU", true, this};

		void compute() override;
		OwningDataList takeOutput() override;

		/// The GPU form (defined in the GL layer): writes the labels into the first image of labels (an
		/// unsigned 8-bit image), or, when labels is null, into a new set on the reference grid that is
		/// returned. Null is also returned on failure, which the status tells (0 done, 2 unusable input,
		/// 4 no context of OpenGL 4.3 or a failed GL step); nothing is written on failure.
		std::unique_ptr<SharedImageSet> computeGPU(SharedImageSet* labels);

		/// Inside flags (1/0) of every voxel of the grid, in memory order (x fastest).
		static std::vector<uint8_t> insideMask(const Mesh& mesh, const ImageDescriptorWorld& grid);
		/// The mesh's vertices in the grid's pixel coordinates (voxel centres at integers).
		static std::vector<Eigen::Vector3d> pixelVertices(const Mesh& mesh, const ImageDescriptorWorld& grid);

	private:
		const Mesh* m_mesh;
		const SharedImageSet* m_reference;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
