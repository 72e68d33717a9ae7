#pragma once

#include "host/core/Parameter.h"
#include "host/core/Version.h"
#include "host/lib/Algorithm.h"

#include <memory>
#include <optional>

namespace Ostrelan
{
	class DataList;
	class Mesh;
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// A CT-like volume of a surface mesh: every voxel holds exp(−"insideDecay" · D) inside the mesh and
	/// "firstOutsideAmplitude" · exp(−"firstOutsideDecay" · D) + "secondOutsideAmplitude" ·
	/// exp(−"secondOutsideDecay" · D) outside, D being the unsigned distance (mm) from the voxel centre to
	/// the surface, so that the value falls from 1 at the surface towards the inside and from 1.2 outwards.
	///
	/// The grid (32-bit float, cubic voxels of "spacing") spans the mesh's bounds plus trunc(10 / spacing)
	/// voxels and is centred on the bounds, turned and placed with the mesh. With a context of OpenGL 4.3 or
	/// newer the distance and the labels are computed on the GPU on that grid; otherwise on the CPU (the
	/// distance on the distance algorithm's own grid, resampled to the nearest voxel).
	///
	/// Life cycle: built without a target, compute() creates the volume and every later update rebuilds the
	/// grid from the mesh; update() as the first call leaves later updates reusing it. takeOutput() hands the
	/// volume over once; later updates keep writing into it. setMesh(nullptr) zero-fills the target and keeps
	/// the mesh. Status 0 after a complete update; a "spacing" that is not positive, a mesh without bounds or
	/// triangles (2), a failed distance, label or value computation (4) or a cancel (3) are reported with an
	/// error, and then nothing has been written into the target.
	class SyntheticCTFromMeshAlgorithm : public Algorithm
	{
	public:
		static constexpr const char* kId = "SyntheticCTFromMesh";
		static constexpr const char* kMenuPath = "CT;Synthetic CT From Mesh";

		Parameter<double> p_spacing{"spacing", 1.0, this};
		Parameter<double> p_insideDecay{"insideDecay", 0.5, this};
		Parameter<double> p_firstOutsideDecay{"firstOutsideDecay", 10.0, this};
		Parameter<double> p_firstOutsideAmplitude{"firstOutsideAmplitude", 1.0, this};
		Parameter<double> p_secondOutsideDecay{"secondOutsideDecay", 0.2, this};
		Parameter<double> p_secondOutsideAmplitude{"secondOutsideAmplitude", 0.2, this};

		/// The mesh and the target (may be null) are borrowed and must outlive the algorithm.
		SyntheticCTFromMeshAlgorithm(Mesh* mesh, SharedImageSet* target = nullptr);
		~SyntheticCTFromMeshAlgorithm() override;

		/// True only for a list of exactly one item that is a mesh; out receives an algorithm on it without
		/// target.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// A "spacing" that is not a positive number is refused: it keeps its old value and the log says why.
		void configure(const Properties* properties) override;
		void compute() override;
		OwningDataList takeOutput() override;
		bool survivesDataDeletion(const Data* data) const override;

		/// A mesh is stored, marked changed and the volume updated; null zero-fills the target and keeps the
		/// stored mesh.
		void setMesh(Mesh* mesh);
		/// Recomputes the volume.
		void update();

		/// The OpenGL version the GPU test sees instead of the current context's (empty: the context's).
		/// Lets tests run the CPU path on a newer context.
		void setGlVersionOverride(std::optional<Ostrelan::Utils::Version> version) { m_versionOverride = version; }

		Mesh* mesh() const { return m_mesh; }
		SharedImageSet* target() const { return m_target; }
		/// The reference volume set given at construction (null without one), whatever `target` became since.
		SharedImageSet* volume() const { return m_volume; }
		const SharedImageSet* labelMap() const { return m_labelMap.get(); }
		const SharedImage* distanceScratch() const { return m_distanceScratch.get(); }

	private:
		/// The GPU, label map and scratch that one update works with.
		struct Work;

		bool useGpu() const;
		void zeroFillTarget();
		bool isBuilt(bool gpu) const;
		bool computeLabels(Work& work) const;
		bool computeDistance(Work& work);

		Mesh* m_mesh;
		bool m_meshChanged = false;
		std::unique_ptr<SharedImageSet> m_output;
		SharedImageSet* m_target;
		SharedImageSet* m_volume;
		std::unique_ptr<SharedImage> m_distanceScratch;
		std::unique_ptr<SharedImageSet> m_labelMap;
		std::optional<Ostrelan::Utils::Version> m_versionOverride;
	};
}
