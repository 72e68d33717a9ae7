#pragma once

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class OptimizationProblem;
	class Solver;

	/// The reconstruction a user runs on a cone-beam projection set, and the one the reconstruction
	/// decorators embed. Problem and solver are chosen by registry name ("problem", "solver"; "none" for
	/// neither), and every change of a name rebuilds what depends on it at once, so the algorithm is always
	/// without problem, with a problem and no solver, or with a problem and a solver made for it. A new
	/// problem first drops the solver, so a solver never outlives its problem. `compute` runs the solver on
	/// the output volume.
	///
	/// The output set holds the volume (image 0) and, while "regionOfInterestEnabled", a coarse outer region
	/// around it (image 1) whose cells line up with the volume's borders and whose mask leaves out the cells
	/// the volume covers. Without an initial volume the grid is 512³ float voxels of "reconSize" / 512 mm.
	///
	/// The images are GPU images made when they are first needed (by `compute` with a solver, or by a caller
	/// of `reconstruction` or `takeOutput`): until then grid changes are only recorded, so creating and
	/// configuring the algorithm costs no volume memory. Once made, a grid change rebuilds them at once
	/// unless it is deferred, and a deferred change is applied by the next `compute`.
	///
	/// Everything runs on the calling thread, which must hold the host's GL context.
	class ReconstructionAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		/// Catalogue id and menu path.
		static constexpr const char* kId = "Reconstruction";
		static constexpr const char* kMenuPath = "CT;CT Reconstruction";

		/// Borrows the projections (which should carry cone-beam metadata) and, optionally, an initial
		/// volume set whose first image gives the volume grid and a second one the outer region. May write
		/// 512 into a "reconSize" of 0 of the projections' metadata.
		explicit ReconstructionAlgorithm(SharedImageSet& measurements, SharedImageSet* initReconstruction = nullptr);
		~ReconstructionAlgorithm() override;

		/// One cone-beam projection set, optionally with one CT volume set (in either order).
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// Status 1, then the solver's run on the volume; 0 after a successful one. Without a solver:
		/// "No solver set", status 1, nothing touched.
		void compute() override;
		/// The four settings, the problem's under "OptimizationProblem", the solver's beside them, then the
		/// grids under "VolumeDescriptor" and "ROIVolumeDescriptor".
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		/// The output set while still owned (made first when needed), else nothing.
		OwningDataList takeOutput() override;
		/// False for the output set while the algorithm still owns it; true once it was handed over, because
		/// the algorithm then lets go of it when it is deleted (`dropReconstruction`) and never writes it again.
		bool survivesDataDeletion(const Data* data) const override;
		/// Lets go of the handed-over output set, which its owner is about to delete: a new, empty output set
		/// takes its place, problem and solver are made anew on it with their settings (the "solver" signal
		/// announces the new solver), its images are made when next needed and `takeOutput` hands it over
		/// again. Nothing happens while the algorithm still owns its output. Called by the set's deletion
		/// signal as well, so whoever deletes the set, the algorithm never writes into a deleted one.
		void dropReconstruction();

		const SharedImageSet& measurements() const { return m_measurements; }
		/// The output set (also after `takeOutput`); its images are made first when they were never made.
		SharedImageSet* reconstruction();
		SharedImageSet* initReconstruction() const { return m_initReconstruction; }
		OptimizationProblem* problem() const { return m_problem.get(); }
		Solver* solver() const { return m_solver.get(); }
		const ImageDescriptorWorld& volumeDescriptor() const { return m_volume; }
		const ImageDescriptorWorld& outerRegionVolumeDescriptor() const { return m_outerRegion; }

		/// Sets the volume grid unless it is approximately the current one; rebuilds the images now or, with
		/// deferUpdate, at the next compute; then announces the change. A grid the GPU cannot hold (an empty
		/// axis, a pixel type without GPU form, more than four channels) is refused with an error.
		void setVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool deferUpdate);
		/// Sets the requested outer region the same way (without the comparison).
		void setOuterRegionVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool deferUpdate);

		Parameter<std::string> p_problem{"problem", "none", this};
		Parameter<std::string> p_solver{"solver", "none", this};
		Parameter<bool> p_regionOfInterestEnabled{"regionOfInterestEnabled", false, this};
		/// Shift and scale given to the GPU image of an integer-typed volume.
		Parameter<Eigen::Vector2d> p_shiftAndScale{"shiftAndScale", Eigen::Vector2d(0.0, 1.0), this};

		/// Emitted when the volume or outer-region grid was rebuilt.
		Signal<> signalVolumeChanged;

	protected:
		/// Rebuilds image 0 (and the outer region while enabled) from the volume grid.
		void updateVolume();
		/// Rebuilds image 1 from the requested outer region; nothing while the outer region is off.
		void updateRegionOfInterestVolume();

	private:
		void applyDefaultGrids();
		void onProblemChanged();
		void onSolverChanged();
		void onRegionOfInterestChanged();
		/// The solver registry's names compatible with the current problem (none without one), then "none".
		std::vector<std::string> compatibleSolverChoices() const;
		/// Drops the solver with the "solver" signal blocked and shows "none".
		void dropSolverSilently();
		/// Whether the output images were ever made.
		bool volumeMade() const;
		/// Makes or rebuilds the images for pending grid changes.
		void applyPendingUpdates();
		/// Rebuilds now when the images exist, else records the change for when they are made.
		void requestVolumeUpdate();
		void requestRegionOfInterestUpdate();
		/// Reads "VolumeDescriptor" and "ROIVolumeDescriptor"; returns whether a grid changed, and whether
		/// the outer region's centre moved (which ends the configuration).
		bool readVolumeGrid(const Properties* block);
		bool readOuterRegionGrid(const Properties* block, bool& centreMoved);
		void writeGrid(Properties& properties, const char* name, const ImageDescriptorWorld& grid, bool readOnly) const;
		/// Writes the display level and window into the output's 2-D display options.
		void applyDisplayOptions();

		ImageDescriptorWorld m_volume;
		ImageDescriptorWorld m_outerRegion;
		bool m_volumeDirty = false;
		bool m_outerRegionDirty = false;
		std::unique_ptr<OptimizationProblem> m_problem;
		std::unique_ptr<Solver> m_solver;
		SharedImageSet& m_measurements;
		SharedImageSet* m_initReconstruction = nullptr;
		std::unique_ptr<SharedImageSet> m_output;
		SharedImageSet* m_reconstruction = nullptr;
		/// What 2-D views show of the output: the grey window of this width centred on this level.
		double m_displayLevel = 0.0;
		double m_displayWindow = 1.0;
	};
}
