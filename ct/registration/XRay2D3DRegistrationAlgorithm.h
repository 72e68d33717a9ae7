#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/registration/XRay2D3DRegistrationHistoryEntry.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class ImagePyramid;
	class MaskEditor;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometryAlgorithm;
	class Gl2D3DRegistration;
	class XRay2D3DRegistrationAlgorithm;

	/// Registers a CT volume to X-ray shots in the legacy geometry at several resolutions: one nested
	/// `Gl2D3DRegistration` per level (level 0 on the shots, level i on the shots downsampled i times), a
	/// coarse-to-fine run, an initialisation first, and its results as named entries of the input volumes'
	/// transformation stash ("xray2d3d_" + anatomy name + "_orig", "_init", "_reg"); the volumes never move.
	///
	/// Construction makes only level 0. The downsampled levels (every frame of a long scan halved again
	/// and again) are built by the first run that needs them, or by `buildResolutionLevels`, with that
	/// run's progress and Cancel; a new number of levels drops them until then.
	class XRay2D3DRegistrationAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		static constexpr const char* kId = "XRay2D3DRegistration";
		static constexpr const char* kMenuPath = "CT;XRay 2D-3D Registration";
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.Algorithm";
		/// Largest "numResolutionLevels" a configuration may set (the coarsest level of a 2^15-fold
		/// reduction is below one pixel on any detector).
		static constexpr int kMaxResolutionLevels = 16;

		enum class InitializationMode
		{
			NOOP = 0,
			PointDirection = 1,
			KeyPoints = 2,
			Custom = 3
		};

		XRay2D3DRegistrationAlgorithm(SharedImageSet& shots, SharedImageSet& volumes);
		XRay2D3DRegistrationAlgorithm(std::unique_ptr<SharedImageSet> shots, SharedImageSet& volumes);
		~XRay2D3DRegistrationAlgorithm() override;

		/// Two data: a CT volume set (several volumes, else one volume) and one X-ray cone-beam set with at
		/// least one image. No algorithm is left behind when it could not be completed.
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// The coarse-to-fine run, building the downsampled levels first when they are missing. Status 0 on
		/// success; 1 when the initialisation fails, the downsampled levels are missing or a nested run fails
		/// (that run's status, 3 after a cancel); 3 when cancelled while the levels are built (none kept);
		/// 2 for an incomplete algorithm (failed compounding, shots without cone-beam metadata).
		void compute() override;
		OwningDataList takeOutput() override;

		/// Writes the parameters ("initializationMode" hidden, with its value names), the current snapshot's
		/// "Volume", "Initialization" and Shot<i> blocks (annotations and masks), "NestedGl2D3DRegistration"
		/// (the level-0 settings) and "History" (one "HistoryEntry" per entry, oldest first). The shots'
		/// geometry is not written: it travels with the shots.
		void configuration(Properties* properties) const override;
		/// Reads what configuration writes: parameters (an "initializationMode" outside 0 … 3 or a
		/// "numResolutionLevels" outside 1 … kMaxResolutionLevels is refused and the old value kept), annotations
		/// and masks (shots without a stored mask keep theirs), a "Geometry" block when one is present, the
		/// level-0 settings, and the history (made exactly as long as the stored one). Installs the pose
		/// penalty of the current strategy in the level-0 registration.
		void configure(const Properties* properties) override;
		bool survivesDataDeletion(const Data* data) const override;

		virtual bool initialize();
		virtual bool canInitialize();

		/// Whether construction completed (every member exists).
		bool complete() const { return m_complete; }

		/// Copies the geometry of level "currentResolutionLevel" into the shots.
		void saveOptimizationResult();
		/// Appends the "_reg" stash entry and an `Optimized` history entry.
		void finalizeRegistration();

		/// The world point the iso matrix maps onto the geometry's rotation centre.
		Eigen::Vector3d rotationCenter() const;
		/// Moves the rotation centre to the image of the point, the placement unchanged.
		void setRotationCenter(const Eigen::Vector3d& point);

		/// Builds the downsampled levels of every shot and their registrations when they are missing, one
		/// progress step per shot. False, with no level kept, when cancelled or the algorithm is incomplete.
		bool buildResolutionLevels();
		/// Whether the levels of the current "numResolutionLevels" exist.
		bool resolutionLevelsBuilt() const { return m_levelsBuilt; }
		/// Levels whose registration exists: all of them once built, else only level 0.
		int availableResolutionLevels() const { return int(m_nested.size()); }

		/// Refreshes the downsampled levels of shot i (all shots without index) from the shot and its mask.
		void updateMasks(std::optional<int> shot = std::nullopt);
		/// Tells the levels' registrations and the views that the masks changed (the levels already hold them).
		void masksChanged();

		/// Installs the strategy of mode Custom.
		void setCustomInitialization(std::unique_ptr<XRay2D3DRegistrationInitialization> strategy);
		XRay2D3DRegistrationInitialization* customInitialization() const { return m_initializers[3].get(); }
		/// The built-in strategies of slots 2 and 1 (null when the slot holds another class).
		XRay2D3DRegistrationInitializationKeyPoints* initKeyPoints() const;
		XRay2D3DRegistrationInitializationPointDirection* initPointDirection() const;

		const std::deque<XRay2D3DRegistrationHistoryEntry>& history() const { return m_history; }
		std::deque<XRay2D3DRegistrationHistoryEntry>& history() { return m_history; }
		/// Restores a snapshot: masks (shots without a stored mask lose theirs when resetMasks is set),
		/// geometry and the strategies' annotations. False, with nothing changed, when the snapshot does not
		/// hold exactly one block per shot.
		bool loadHistory(const XRay2D3DRegistrationHistoryEntry& entry, bool resetMasks);
		/// Restores the oldest entry with that id (masks reset); false when there is none.
		bool loadHistory(int id);
		/// A snapshot of the current state: the shots' geometry, per shot "useMask" and, with a box mask,
		/// "Mask" with its corners "min" and "max" (3-vectors); the id is the next one, not yet stored.
		XRay2D3DRegistrationHistoryEntry currentConfigurationToHistoryEntry(XRay2D3DRegistrationHistoryEntry::ComputationPhase phase,
																			const std::string& comment) const;
		/// Appends the current state with the next id (largest id + 1) and returns that id.
		int saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::ComputationPhase phase, const std::string& comment);
		/// The largest id of the history (0 when empty).
		int maxHistoryId() const;
		/// The pose penalty of the current strategy on the shots' geometry (1 when its slot is empty).
		double currentPenalty() const;

		SharedImageSet& shotsWithGeom() { return *m_shots; }
		const SharedImageSet& shotsWithGeom() const { return *m_shots; }
		ConeBeamGeometry& shotsWithGeomGeom();
		const ConeBeamGeometry& shotsWithGeomGeom() const;
		SharedImageSet& volumes() { return *m_volumes; }
		const SharedImageSet& volumes() const { return *m_volumes; }
		SharedImageSet* volumesIn() { return m_volumesIn; }
		const SharedImageSet* volumesIn() const { return m_volumesIn; }
		SharedImageSet* ownedVolumes() { return m_ownedVolumes.get(); }
		int numShots() const { return m_numShots; }
		/// The registration of a level; a level above 0 builds the levels first when they are missing (the
		/// caller waits for that work: a window builds them in a run of its own before).
		Gl2D3DRegistration& nestedRegAlg(int level);
		/// Level 0: the shots when the registration owns them, else null. Above: the downsampled shots of
		/// that level, null while the levels are not built.
		SharedImageSet* ownedShotsWithGeom(int level)
		{
			return level >= 0 && size_t(level) < m_ownedShots.size() ? m_ownedShots[size_t(level)].get() : nullptr;
		}
		MaskEditor& maskAlg() { return *m_maskEditor; }
		/// The legacy-geometry editor on the shots (for the controller).
		ConeBeamGeometryAlgorithm& coneBeamGeomAlg() { return *m_geometryEditor; }
		bool hasInitialized() const { return p_initialized.value(); }
		const std::optional<ConeBeamGeometry>& lastInitializationResult() const { return m_lastInit; }
		/// The pyramid of shot j (levels 0 … numResolutionLevels − 1); null while the levels are not built.
		ImagePyramid* shotPyramid(int j) const;
		/// The pyramid of the level-0 weight image k, as of the last level rebuild.
		ImagePyramid* weightPyramid(int k) const
		{
			return k >= 0 && size_t(k) < m_weightPyramids.size() ? m_weightPyramids[size_t(k)].get() : nullptr;
		}

		Parameter<std::string> p_anatomyName{"anatomyName", "", this};
		Parameter<int> p_numResolutionLevels{"numResolutionLevels", 3, this};
		Parameter<int> p_currentResolutionLevel{"currentResolutionLevel", 1, this};
		Parameter<InitializationMode> p_initializationMode{"initializationMode", InitializationMode::NOOP, this};
		Parameter<bool> p_initialized{"initialized", false, this};
		Parameter<int> p_currentHistoryEntry{"currentHistoryEntry", 0, this};

		Signal<> signalGeometryChanged;
		Signal<int> signalResolutionLevelChanged;
		Signal<> signalMasksChanged;
		Signal<> signalHistoryChanged;

	private:
		void construct();
		/// A new number of levels: the current level goes back to 0 and the built levels are dropped.
		void resetResolutionLevels();
		/// Drops the downsampled levels (level sets first: they hold handles on the pyramid levels).
		void dropResolutionLevels();
		/// The build, reporting to the given progress (a part of a run's task, or the algorithm's own).
		bool buildResolutionLevels(Progress* progress);
		void propagateGeometryToLevels();
		/// Gives every downsampled registration its level of the level-0 weight images.
		void updateWeights();
		void copyLevel0Settings();
		void appendStashEntry(const std::string& suffix);
		void selectAllVolumes();
		/// Applies a stored mask box (image coordinates of shot i) to shot i through the mask editor.
		void restoreMask(int shot, const Properties& mask);
		/// The holder slot of the current mode; null for an empty slot or a mode outside 0 … 3.
		XRay2D3DRegistrationInitialization* currentStrategy() const;

		// Members in reverse order of their release.
		std::array<std::unique_ptr<XRay2D3DRegistrationInitialization>, 4> m_initializers;
		std::unique_ptr<SharedImageSet> m_ownedVolumes;
		std::unique_ptr<ConeBeamGeometryAlgorithm> m_geometryEditor;
		std::unique_ptr<MaskEditor> m_maskEditor;
		std::vector<std::unique_ptr<ImagePyramid>> m_shotPyramids;
		std::vector<std::unique_ptr<ImagePyramid>> m_weightPyramids;
		std::vector<std::unique_ptr<Gl2D3DRegistration>> m_nested;
		std::vector<std::unique_ptr<SharedImageSet>> m_ownedShots;
		std::optional<ConeBeamGeometry> m_lastInit;
		std::deque<XRay2D3DRegistrationHistoryEntry> m_history;

		SharedImageSet* m_shots = nullptr;
		SharedImageSet* m_volumesIn = nullptr;
		SharedImageSet* m_volumes = nullptr;
		int m_numShots = 0;
		bool m_complete = false;
		bool m_levelsBuilt = false;
	};
}
