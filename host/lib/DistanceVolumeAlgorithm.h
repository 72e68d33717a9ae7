#pragma once

#include "host/core/Parameter.h"
#include "host/core/PixelType.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Ostrelan
{
	class Mesh;
	class SharedImage;
	class SharedImageSet;

	/// The Euclidean distance in millimetres from every voxel centre of a grid to the nearest triangle of a
	/// mesh, the mesh placed in the world by its matrixToWorld().
	///
	/// The grid is that of the reference set's first image when one is given, otherwise the mesh's own grid
	/// (gridAroundMesh with "spacing"). compute() hands out one float volume (takeOutput). The CPU form uses a
	/// bounding-volume hierarchy over the triangles and OpenMP over the slices; the GPU form
	/// (computeDistanceVolumeGPU, in the GL layer) traverses the same hierarchy in a compute shader.
	///
	/// Settings: "spacing" (mm, own grid only), "signedDistance" (negative inside the closed mesh, by the
	/// inside test of MeshToLabelMapAlgorithm), "squaredDistance" (the square of the distance, keeping the sign) and "useGPU"
	/// (compute on the GPU when a context of OpenGL 4.3 or newer is current). A mesh without triangles, an
	/// unusable grid or a cancel give status 2 (3 when cancelled) and no output.
	class DistanceVolumeAlgorithm : public Algorithm
	{
	public:
		DistanceVolumeAlgorithm(const Mesh* mesh, const SharedImageSet* reference = nullptr);
		~DistanceVolumeAlgorithm() override;

		Parameter<double> p_spacing{"spacing", 1.0, this};
		Parameter<bool> p_signedDistance{"signedDistance", false, this};
		Parameter<bool> p_squaredDistance{"squaredDistance", false, this};
		Parameter<bool> p_useGPU{"useGPU", true, this};

		void compute() override;
		OwningDataList takeOutput() override;

		/// The grid around a mesh: cubic voxels of the spacing, per axis ceil(extent / spacing) +
		/// trunc(10 / spacing) voxels (about 5 mm of margin on each side), centred on the centre of the mesh's
		/// bounds and turned with the mesh (image to world = mesh to world, then the bounds' centre). Empty
		/// for a spacing that is not positive and finite, a mesh without finite bounds, or a grid of more
		/// than 2^31 voxels.
		static std::optional<ImageDescriptorWorld> gridAroundMesh(const Mesh& mesh, double spacing, PixelType type);

		/// The mesh's triangles in the world, as corner columns.
		static std::vector<Eigen::Matrix3d> worldTriangles(const Mesh& mesh);

		/// Writes the distance into target (a float image) on the CPU; signedDistance makes it negative
		/// inside. False (target unchanged) for a target that is not a float image with a CPU copy, or when
		/// the progress asked to cancel.
		static bool computeDistanceVolumeCPU(const Mesh& mesh, SharedImage& target, bool signedDistance,
			Progress* progress = nullptr);

		/// The GPU form (defined in the GL layer): the nearest distance of every voxel of target's grid is
		/// kept as float bits in the scratch image (a GPU image of internal format GL_R32UI with target's
		/// dimensions; a temporary one when null) by atomic minima, trianglesPerPass triangles per compute pass (all in one pass when
		/// empty); resetScratch starts from +infinity, otherwise the minima continue from what the scratch
		/// holds (several meshes one after the other). Then target's GPU copy receives the distances
		/// (negated inside for signedDistance). Returns an Algorithm::Status: 0 when done; 2 for unusable
		/// arguments (checked before anything is written), 4 without a context of OpenGL 4.3 or when a GL
		/// step fails.
		static int computeDistanceVolumeGPU(const Mesh* mesh, SharedImage* scratch, SharedImage* target,
			bool signedDistance, bool resetScratch, std::optional<uint64_t> trianglesPerPass);

	private:
		std::optional<ImageDescriptorWorld> grid() const;

		const Mesh* m_mesh;
		const SharedImageSet* m_reference;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
