/*
 * Registers CT volumes to cone-beam X-ray shots by moving the shots' geometry, first on
 * downsampled images and then at full size. construct() sets up level 0, the mask editor and the
 * initializers; if it stops early, m_complete stays false and the main operations return without
 * work. compute() initializes if needed, searches the coarsest level, copies its geometry to the
 * shots, searches level 0 and records the result in the stash and the history. The geometry on
 * m_shots is the reference: the level sets hold copies, which signalGeometryChanged refreshes
 * after a write. Index i means the same level in m_ownedShots and m_nested, and the levels above 0
 * are built on demand and dropped together. A history entry also serves as the snapshot through
 * which settings are written and read back.
 */
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/registration/Gl2D3DRegistration.h"

#include "host/core/BlockAttributes.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/BoxMask.h"
#include "host/lib/DataList.h"
#include "host/lib/GlVolumeCompounding.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "host/reg/SimilarityMeasure.h"

#include <algorithm>
#include <limits>

namespace Ostrelan::CT
{
	namespace
	{
		using Phase = XRay2D3DRegistrationHistoryEntry::ComputationPhase;

		/// The block name of shot i: "Shot" and the number without leading zeros.
		std::string shotKey(int i) { return "Shot" + std::to_string(i); }

		/// Puts a set's selection back without announcing it.
		void restoreSelection(SharedImageSet& set, const Selection& selection)
		{
			// Must be in place before the assignment. It also keeps the handler connected in
			// construct() from copying a passing selection to the level sets.
			SignalBlocker block(set.signalSelectionChanged);
			set.setSelection(selection);
		}
	}

	// Borrows both inputs: slot 0 of m_ownedShots stays null, and the caller must keep the sets
	// alive as long as the algorithm uses them.
	XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm(SharedImageSet& shots, SharedImageSet& volumes)
		: m_shots(&shots)
		, m_volumesIn(&volumes)
		, m_volumes(&volumes)
	{
		construct();
	}

	// Takes ownership of the shots, while m_shots keeps pointing at the same object. The pointer
	// is stored after construct() because construct() creates slot 0 of m_ownedShots.
	XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm(std::unique_ptr<SharedImageSet> shots, SharedImageSet& volumes)
		: m_shots(shots.get())
		, m_volumesIn(&volumes)
		, m_volumes(&volumes)
	{
		construct();
		m_ownedShots[0] = std::move(shots);
	}

	XRay2D3DRegistrationAlgorithm::~XRay2D3DRegistrationAlgorithm()
	{
		// Level sets hold non-owning handles on pyramid levels: they go first.
		m_history.clear();
		m_lastInit.reset();
		m_ownedShots.clear();
		m_nested.clear();
		m_weightPyramids.clear();
		m_shotPyramids.clear();
		m_maskEditor.reset();
		m_geometryEditor.reset();
		m_ownedVolumes.reset();
		for (auto& s : m_initializers)
			s.reset();
	}

	// Builds everything that needs valid inputs and sets m_complete only near the end. An early
	// return leaves m_nested empty and no signal connected, so code that uses m_nested[0] or the
	// editors has to check m_complete first.
	void XRay2D3DRegistrationAlgorithm::construct()
	{
		// Slot 0 is reserved for shots the algorithm owns, so level i can always be found at index
		// i. It exists even when the set-up stops below.
		m_ownedShots.resize(1);
		if (!m_shots)
		{
			// Nothing to register to (a conversion that gave no shots): the algorithm stays incomplete.
			LOG_ERROR(kCategory, "No shots to register to");
			return;
		}
		m_numShots = m_shots->size();
		p_numResolutionLevels.setAttribute("min", "1");
		p_currentResolutionLevel.setAttribute("min", "0");
		p_initialized.setAttribute("hidden", "true");

		// Several volumes are merged into one for the search. m_volumesIn still names the input,
		// because the stash keeps one matrix for each input volume.
		if (m_volumesIn->size() > 1)
		{
			std::optional<OwningDataList> out =
				AlgorithmUtils::execute<GlVolumeCompounding>(DataList(std::vector<Data*>{m_volumesIn}), Properties(), progress());
			std::unique_ptr<SharedImageSet> compounded = out ? out->extractFirstImage() : nullptr;
			if (!compounded)
			{
				// The algorithm stays incomplete: every operation refuses its work.
				LOG_ERROR(kCategory, "Compounding failed");
				return;
			}
			m_ownedVolumes = std::move(compounded);
			m_volumes = m_ownedVolumes.get();
		}
		if (!Utils::isConeBeamData(*m_shots) || m_numShots < 1)
		{
			LOG_ERROR(kCategory, "The shots are no cone-beam data");
			return;
		}

		m_geometryEditor = std::make_unique<ConeBeamGeometryAlgorithm>(*m_shots);
		m_geometryEditor->setFactoryInfo(FactoryInfo("", "Cone-beam Geometry", DataList()));

		// Level 0 works directly on the shots and the volume. Its settings are the master copy:
		// the coarser levels take theirs from it when they are built and whenever its parameters
		// change.
		auto level0 = std::make_unique<Gl2D3DRegistration>(m_shots, m_volumes);
		level0->p_drrMode = Gl2D3DRegistration::DRRMode::Full;
		level0->setFactoryInfo(FactoryInfo("", "2D-3D Registration", DataList(std::vector<Data*>{m_shots, m_volumes})));
		level0->p_drrMask = true;
		level0->p_projMask = true;
		level0->p_useVolumeMatrix = true;
		level0->p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
		level0->similarityMeasure().setMode(3);
		m_nested.push_back(std::move(level0));

		m_maskEditor = std::make_unique<MaskEditor>(*m_shots);
		m_maskEditor->setFactoryInfo(FactoryInfo("", "Edit Mask", DataList()));
		m_maskEditor->setMaskMode(0);

		// The index is the initialization mode. Slot 0 is never filled and slot 3 waits for a
		// custom strategy, see currentStrategy().
		m_initializers[1] = std::make_unique<XRay2D3DRegistrationInitializationPointDirection>(*this);
		m_initializers[2] = std::make_unique<XRay2D3DRegistrationInitializationKeyPoints>(*this);

		selectAllVolumes();
		// The matrices as they are now become the base of every later stash entry. They have to be
		// stored before anything is registered, since appendStashEntry() applies the total motion
		// to them and not to the previous entry.
		TransformationStashDataComponent& stash = TransformationStashDataComponent::of(*m_volumesIn);
		TransformationStashDataComponent::Matrices original;
		for (int i = 0; i < m_volumesIn->size(); ++i)
			original.push_back(m_volumesIn->matrix(i));
		stash.setOriginal(original);
		stash.append(original, "xray2d3d_" + p_anatomyName.value() + "_orig");

		// Needs the mask editor and the initializers from above, whose state goes into the entry.
		// The history is still empty here, so this first entry gets id 1.
		saveCurrentConfigurationToHistory(Phase::Original, p_anatomyName.value());
		signalHistoryChanged.emitSignal();

		// Has to come before the call below, which does nothing while the algorithm is incomplete.
		m_complete = true;
		// Only level 0 here: downsampling every frame of a long scan is left to the first run that needs the
		// levels, which reports it and can be cancelled.
		resetResolutionLevels();

		// Connected last, so that nothing set up above triggers a handler on a half-built object.
		p_numResolutionLevels.signalValueChanged.connect(this, [this] { resetResolutionLevels(); });
		m_nested[0]->signalParametersChanged.connect(this, [this] { copyLevel0Settings(); });
		// A level outside the current number is not announced: with 2 levels, the values 0 and 1
		// are passed on and 2 is not.
		p_currentResolutionLevel.signalValueChanged.connect(this, [this] {
			if (p_currentResolutionLevel.value() < p_numResolutionLevels.value())
				signalResolutionLevelChanged.emitSignal(p_currentResolutionLevel.value());
		});
		signalGeometryChanged.connect(this, [this] { propagateGeometryToLevels(); });
		m_shots->signalSelectionChanged.connect(this, [this] {
			for (size_t i = 1; i < m_ownedShots.size(); ++i)
				if (m_ownedShots[i])
					m_ownedShots[i]->setSelection(m_shots->selection());
		});
		// The index is captured by value, so a change of shot 4 downsamples shot 4 again and
		// leaves the other pyramids as they are.
		for (int i = 0; i < m_numShots; ++i)
		{
			// Pixels and masks alike (a mask editor announces a changed mask as a property change).
			m_shots->get(i)->signalImageChanged.connect(this, [this, i](SharedImage*) { updateMasks(i); });
			m_shots->get(i)->signalPropertiesChanged.connect(this, [this, i](SharedImage*) { updateMasks(i); });
		}
		DisplayOptions2d& display = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*m_shots);
		display.signalParametersChanged.connect(this, [this, &display] {
			for (size_t i = 1; i < m_ownedShots.size(); ++i)
				if (m_ownedShots[i])
					LazyInstantiatedDataComponent<DisplayOptions2d>::get(*m_ownedShots[i]) = display;
		});
	}

	// Accepts exactly two inputs: a CT volume set or, failing that, a single CT volume, and one
	// non-empty X-ray set with cone-beam data. Without an output pointer only the inputs are
	// checked and nothing is built.
	bool XRay2D3DRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() != 2)
			return false;
		SharedImageSet* volumes = data.getImage(Data::VolumeSet, Data::CT);
		if (!volumes)
			volumes = data.getImage(Data::Volume, Data::CT);
		if (!volumes)
			return false;
		const std::vector<SharedImageSet*> xray = data.getImages(Data::AnyKind, Data::XRay);
		if (xray.size() != 1 || !Utils::isConeBeamData(*xray[0]) || xray[0]->empty())
			return false;
		if (output)
		{
			// Building can still fail, for instance when compounding does. The incomplete object
			// is then destroyed here and the caller's pointer stays untouched; on success
			// ownership passes to the caller.
			auto algorithm = std::make_unique<XRay2D3DRegistrationAlgorithm>(*xray[0], *volumes);
			if (!algorithm->complete())
				return false;
			*output = algorithm.release();
		}
		return true;
	}

	ConeBeamGeometry& XRay2D3DRegistrationAlgorithm::shotsWithGeomGeom() { return ConeBeamMetadata::get(*m_shots).geometry(); }
	const ConeBeamGeometry& XRay2D3DRegistrationAlgorithm::shotsWithGeomGeom() const { return ConeBeamMetadata::get(std::as_const(*m_shots)).geometry(); }

	// Null for an index out of range, and for every shot as long as the levels have not been
	// built.
	ImagePyramid* XRay2D3DRegistrationAlgorithm::shotPyramid(int j) const
	{
		return j >= 0 && size_t(j) < m_shotPyramids.size() ? m_shotPyramids[size_t(j)].get() : nullptr;
	}

	// Slot 0 holds a set only when the shots were handed over with ownership; borrowed shots are
	// not there to be taken.
	OwningDataList XRay2D3DRegistrationAlgorithm::takeOutput() { return takeOutputFrom(m_ownedShots[0]); }

	// The algorithm works on its inputs through plain pointers, so it cannot outlive any of them.
	// With several volumes m_volumes is the compounded set, which is why m_volumesIn is tested as
	// well.
	bool XRay2D3DRegistrationAlgorithm::survivesDataDeletion(const Data* data) const
	{
		if (data == m_shots || data == m_volumes || data == m_volumesIn)
			return false;
		return Algorithm::survivesDataDeletion(data);
	}

	void XRay2D3DRegistrationAlgorithm::selectAllVolumes()
	{
		Selection all;
		all.setAll(m_volumesIn->size());
		m_volumesIn->setSelection(all);
	}

	// Back to level 0 alone: slot 0 of both vectors survives, so owned shots and the level 0
	// settings are kept.
	void XRay2D3DRegistrationAlgorithm::dropResolutionLevels()
	{
		m_levelsBuilt = false;
		// Level sets first: they hold handles on the pyramid levels.
		m_ownedShots.resize(1);
		m_nested.resize(1);
		m_shotPyramids.clear();
	}

	// Runs after a change of the number of levels. The levels are only dropped here; the next run
	// or nestedRegAlg() call that needs them builds them again.
	void XRay2D3DRegistrationAlgorithm::resetResolutionLevels()
	{
		if (!m_complete)
			return;
		const int n = p_numResolutionLevels.value();
		p_currentResolutionLevel = 0;
		// Levels count from 0, so 3 levels give a maximum of 2. The current level was set to 0
		// just before, which is valid under the old maximum and the new one.
		p_currentResolutionLevel.setAttribute("max", std::to_string(static_cast<long long>(n) - 1));
		dropResolutionLevels();
		signalResolutionLevelChanged.emitSignal(0);
	}

	// Asking for a level above 0 may start the downsampling and take a while. If that was
	// cancelled, or the level does not exist, at() throws std::out_of_range.
	Gl2D3DRegistration& XRay2D3DRegistrationAlgorithm::nestedRegAlg(int level)
	{
		if (level > 0 && !m_levelsBuilt)
			buildResolutionLevels();
		return *m_nested.at(size_t(level));
	}

	bool XRay2D3DRegistrationAlgorithm::buildResolutionLevels() { return buildResolutionLevels(progress()); }

	// Returns true when the levels stand, also when they already did. A false return leaves
	// m_levelsBuilt unset, so the next call starts over from the first shot.
	bool XRay2D3DRegistrationAlgorithm::buildResolutionLevels(Progress* progress)
	{
		if (!m_complete)
			return false;
		if (m_levelsBuilt)
			return true;
		// The number counts level 0. With 3, two level sets and two registrations are added, for
		// levels 1 and 2; with 1, the pyramids are made but no set is added.
		const int c = std::max(p_numResolutionLevels.value(), 0);
		dropResolutionLevels();
		if (c < 1)
		{
			m_levelsBuilt = true;
			return true;
		}

		// The shots' pyramids, one step per shot; a Cancel keeps none of them.
		Progress::Task task(progress, m_numShots + 1, "Preparing the resolution levels");
		// Collected in a local vector and moved to the member only when all shots are done, so a
		// Cancel throws away the partial work without touching the object's state.
		std::vector<std::unique_ptr<ImagePyramid>> pyramids;
		pyramids.reserve(size_t(m_numShots));
		for (int j = 0; j < m_numShots; ++j)
		{
			if (task.wasCanceled())
				return false;
			auto pyramid = std::make_unique<ImagePyramid>(*m_shots->get(j), false, false, true);
			pyramid->uploadLevels = false;
			pyramid->createLevels(c);
			pyramids.push_back(std::move(pyramid));
			task.incrementStep();
		}
		if (task.wasCanceled())
			return false;
		m_shotPyramids = std::move(pyramids);

		const DisplayOptions2d* display = LazyInstantiatedDataComponent<DisplayOptions2d>::find(std::as_const(*m_shots));
		for (int i = 1; i < c; ++i)
		{
			// The clone shares the images of the shots, then each frame is swapped for its pyramid
			// level. The swapped-in handles do not own their image, so m_shotPyramids must outlive
			// these sets.
			std::unique_ptr<SharedImageSet> set = m_shots->clone(SharedImageSet::ShareImages);
			for (int j = 0; j < m_numShots; ++j)
				set->replace(j, m_shotPyramids[size_t(j)]->levelHandle(i));
			// The level shows and selects what the shots do (later changes follow through the shots' signals).
			set->setSelection(m_shots->selection());
			if (display)
				LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set) = *display;
			m_ownedShots.push_back(std::move(set));
		}
		for (int i = 1; i < c; ++i)
		{
			// Each level set has a geometry of its own, which its registration moves during a
			// search. It starts as a copy of the shots' geometry.
			ConeBeamMetadata::get(*m_ownedShots[size_t(i)]).geometry() = shotsWithGeomGeom();
			auto reg = std::make_unique<Gl2D3DRegistration>(m_ownedShots[size_t(i)].get(), m_volumes);
			Properties settings;
			m_nested[0]->configuration(&settings);
			reg->configure(&settings);
			// Set after the copied settings, so that they cannot override it.
			reg->p_drrMode = Gl2D3DRegistration::DRRMode::Full;
			m_nested.push_back(std::move(reg));
		}
		m_levelsBuilt = true;
		// The levels were just built from the shots, masks included: downsampling them again here would
		// only double the time a large scan takes.
		masksChanged();
		updateWeights();
		// The extra step that was added to the number of shots when the task was opened.
		task.incrementStep();
		return true;
	}

	void XRay2D3DRegistrationAlgorithm::copyLevel0Settings()
	{
		Properties settings;
		m_nested[0]->configuration(&settings);
		for (size_t i = 1; i < m_nested.size(); ++i)
			m_nested[i]->configure(&settings);
	}

	// Overwrites the geometry of every coarser level with the one of the shots. A result found on
	// a level has to be copied to the shots before signalGeometryChanged is emitted, or this
	// handler erases it.
	void XRay2D3DRegistrationAlgorithm::propagateGeometryToLevels()
	{
		for (size_t i = 1; i < m_ownedShots.size(); ++i)
			if (m_ownedShots[i])
				ConeBeamMetadata::get(*m_ownedShots[i]).geometry() = shotsWithGeomGeom();
	}

	// Without an index all pyramids are refreshed, otherwise only the one of that shot. Before the
	// levels are built there is no pyramid to refresh, but the registrations and listeners are
	// still told.
	void XRay2D3DRegistrationAlgorithm::updateMasks(std::optional<int> shot)
	{
		for (int j = 0; j < int(m_shotPyramids.size()); ++j)
			if ((!shot || *shot == j) && m_shotPyramids[size_t(j)])
				m_shotPyramids[size_t(j)]->propagateDown(0);
		masksChanged();
	}

	void XRay2D3DRegistrationAlgorithm::masksChanged()
	{
		for (auto& r : m_nested)
			if (r)
				r->resetInternalSimilarityImage2();
		signalMasksChanged.emitSignal();
	}

	// Gives each coarser level the weight images of level 0 in its own size. Pyramid k belongs to
	// weight image k and is kept while that image is the same object; another image gets a new
	// pyramid.
	void XRay2D3DRegistrationAlgorithm::updateWeights()
	{
		const int c = std::max(p_numResolutionLevels.value(), 0);
		const std::vector<SharedImage*> weights = m_nested[0]->weightImages();
		m_weightPyramids.resize(weights.size());
		for (size_t k = 0; k < weights.size(); ++k)
		{
			std::unique_ptr<ImagePyramid>& pyramid = m_weightPyramids[k];
			if (pyramid && &pyramid->image() == weights[k])
				pyramid->propagateDown(0);
			else
			{
				pyramid = std::make_unique<ImagePyramid>(*weights[k], false, false, true);
				pyramid->createLevels(c);
			}
		}
		// With 3 levels this serves levels 1 and 2; level 0 already has the originals. The size
		// check covers a call made before the levels exist.
		for (int j = 1; j < c && size_t(j) < m_nested.size(); ++j)
		{
			std::vector<SharedImage*> level;
			for (const auto& pyramid : m_weightPyramids)
				if (SharedImage* image = pyramid->level(j))
					level.push_back(image);
			m_nested[size_t(j)]->setWeightImages(level);
		}
	}

	void XRay2D3DRegistrationAlgorithm::compute()
	{
		if (!m_complete)
		{
			setStatus(2);
			return;
		}
		selectAllVolumes();
		setStatus(1);
		// A pose that was initialized earlier, by hand or by a previous run, is kept as the start;
		// the strategy only runs when there is none.
		if (!p_initialized.value())
		{
			initialize();
			if (!p_initialized.value())
				return;
		}

		// Puts full DRRs and the warning back on every way out of the run, cancelled and failed
		// ones included. It refers to the vector itself, so levels built after its creation are
		// covered too.
		struct FullAgain
		{
			std::vector<std::unique_ptr<Gl2D3DRegistration>>& levels;
			~FullAgain()
			{
				for (auto& r : levels)
				{
					r->p_drrMode = Gl2D3DRegistration::DRRMode::Full;
					r->setWarnOnLowSimilarity(true);
				}
			}
		};
		FullAgain guard{m_nested};
		// The levels' results are judged here, once, on the last one: a coarse level's low score is no
		// verdict on what the fine level makes of it. Set on every level that exists when the search
		// starts, the ones this run builds first among them.
		const auto searchLevels = [this] {
			for (auto& r : m_nested)
			{
				r->p_drrMode = Gl2D3DRegistration::DRRMode::Masked;
				r->setWarnOnLowSimilarity(false);
			}
		};

		// Every return from here on must put this selection back, because the search changes it
		// while it steps through the frames.
		const Selection selection = m_shots->selection();
		const int n = p_numResolutionLevels.value();
		Progress::Task task(progress(), 2, "Registering");
		// A first run (or the first after a new number of levels) downsamples the shots first, in the
		// first part of the coarse level's half of the run.
		double coarseBegin = 0.0;
		if (n > 1 && !m_levelsBuilt)
		{
			task.setText("Preparing the resolution levels");
			coarseBegin = 0.1;
			bool built = false;
			{
				SubProgress sub(task, 0.0, coarseBegin, 100);
				built = buildResolutionLevels(&sub);
			}
			if (!built)
			{
				restoreSelection(*m_shots, selection);
				setStatus(task.wasCanceled() ? Cancelled : 1);
				return;
			}
		}
		searchLevels();
		// Only the coarsest level and level 0 are searched. With 3 levels that is level 2 and then
		// level 0; level 1 is there for viewing and for use from outside.
		if (n > 1)
		{
			task.setText("Registering downsampled");
			if (m_ownedShots.empty() || !m_ownedShots.back())
			{
				LOG_ERROR(kCategory, "Missing downsampled projections!");
				restoreSelection(*m_shots, selection);
				return;
			}
			const int saved = p_currentResolutionLevel.value();
			p_currentResolutionLevel = n - 1;
			Gl2D3DRegistration& coarse = *m_nested.back();
			// On a first run with several levels the bar goes from 0 to 0.1 for the downsampling,
			// to 0.5 for the coarse search and to 1.0 for the fine one. On later runs the coarse
			// search takes the whole first half.
			SubProgress sub(task, coarseBegin, 0.5, 100);
			coarse.setProgress(&sub);
			coarse.setPosePenalty(m_nested[0]->posePenalty());
			if (std::shared_ptr<Optimizer> optimizer = m_nested[0]->optimizer())
			{
				coarse.setOptimizer(optimizer);
				optimizer->setProgress(progress());
			}
			coarse.compute();
			// The sub-progress is a local object, so the registration must not keep a pointer to
			// it beyond this block.
			coarse.setProgress(progress());
			if (coarse.status() != 0)
			{
				restoreSelection(*m_shots, selection);
				p_currentResolutionLevel = saved;
				setStatus(coarse.status());
				return;
			}
			// The coarse result becomes the start of the fine search. The signal then brings all
			// level sets to the same pose.
			shotsWithGeomGeom() = ConeBeamMetadata::get(*m_ownedShots.back()).geometry();
			signalGeometryChanged.emitSignal();
			p_currentResolutionLevel = saved;
			task.incrementStep();
			// One Cancel ends the whole run, also when it came as the coarse level finished.
			if (task.wasCanceled())
			{
				restoreSelection(*m_shots, selection);
				setStatus(Cancelled);
				return;
			}
		}
		task.setText("Registering");
		{
			Gl2D3DRegistration& fine = *m_nested[0];
			SubProgress sub(task, 0.5, 1.0, 100);
			fine.setProgress(&sub);
			fine.compute();
			fine.setProgress(progress());
			// The status only tells whether the search ran to its end. The score below is tested
			// in negated form so that a NaN, which fails every comparison, also gives the warning.
			if (fine.status() != 0)
			{
				restoreSelection(*m_shots, selection);
				setStatus(fine.status());
				return;
			}
			// Every level ends with status 0 wherever its search stopped; a start outside the capture range
			// shows in the score of the end, not in the status.
			if (const double similarity = fine.resultSimilarity(); !(similarity >= Gl2D3DRegistration::kLowSimilarity))
				LOG_WARN(kCategory, "The registration ended at a mean similarity of "
										<< similarity << " of the shots and their DRRs, below the " << Gl2D3DRegistration::kLowSimilarity
										<< " that DRRs matching the shots reach: the result is probably not the true pose (the start may lie "
										   "outside the capture range; initialise closer to it)");
		}
		task.close();
		restoreSelection(*m_shots, selection);
		// The guard would do this only on return, but the DRRs computed next have to cover the
		// whole image and not just the masked part.
		for (auto& r : m_nested)
			r->p_drrMode = Gl2D3DRegistration::DRRMode::Full;
		// The clamp keeps the index inside the levels that exist, whatever the parameter holds.
		Gl2D3DRegistration& current = *m_nested[size_t(std::clamp(p_currentResolutionLevel.value(), 0, int(m_nested.size()) - 1))];
		for (int i = 0; i < current.numDRRs(); ++i)
			current.computeDrr(i);
		finalizeRegistration();
		setStatus(0);
		signalOutputChanged.emitSignal();
	}

	// Takes over the pose of the level being viewed, for a search that was run on that level
	// alone. Level 0 works on the shots themselves, so there is nothing to copy.
	void XRay2D3DRegistrationAlgorithm::saveOptimizationResult()
	{
		const int level = p_currentResolutionLevel.value(), n = p_numResolutionLevels.value();
		if (level >= n || n < 0 || level < 0 || size_t(level) >= m_ownedShots.size())
		{
			LOG_ERROR(kCategory, "Invalid resolution settings");
			return;
		}
		if (level == 0)
			return;
		shotsWithGeomGeom() = ConeBeamMetadata::get(*m_ownedShots[size_t(level)]).geometry();
		signalGeometryChanged.emitSignal();
	}

	// Stores where the input volumes would lie if the volumes had moved and the shots had stayed.
	void XRay2D3DRegistrationAlgorithm::appendStashEntry(const std::string& suffix)
	{
		TransformationStashDataComponent& stash = TransformationStashDataComponent::of(*m_volumesIn);
		const Eigen::Matrix4d a = m_nested[0]->origPars() ? m_nested[0]->origPars()->isoMatrix() : Eigen::Matrix4d::Identity();
		// The motion since the original pose A. If the geometry went from A to A * inverse(X),
		// then t is inverse(X), its inverse is X, and each original matrix M is stored as M * X.
		// Without original parameters A counts as the identity.
		const Eigen::Matrix4d t = a.inverse() * shotsWithGeomGeom().isoMatrix();
		const Eigen::Matrix4d tInverse = t.inverse();
		TransformationStashDataComponent::Matrices list;
		for (const Eigen::Matrix4d& m : stash.original())
			list.push_back(m * tInverse);
		stash.append(list, "xray2d3d_" + p_anatomyName.value() + suffix);
	}

	void XRay2D3DRegistrationAlgorithm::finalizeRegistration()
	{
		if (!m_complete)
			return;
		selectAllVolumes();
		appendStashEntry("_reg");
		signalGeometryChanged.emitSignal();
		saveCurrentConfigurationToHistory(Phase::Optimized, p_anatomyName.value());
		signalHistoryChanged.emitSignal();
	}

	// Null for slot 0 and for a custom mode without a strategy. Callers tell the two apart by
	// testing for NOOP, which is valid, while the other case is logged as an error.
	XRay2D3DRegistrationInitialization* XRay2D3DRegistrationAlgorithm::currentStrategy() const
	{
		const int mode = int(p_initializationMode.value());
		return mode >= 0 && mode < 4 ? m_initializers[size_t(mode)].get() : nullptr;
	}

	// Replaces and destroys the previous custom strategy; passing null empties the slot. The mode
	// is not changed, so the strategy is used only once the custom mode is selected.
	void XRay2D3DRegistrationAlgorithm::setCustomInitialization(std::unique_ptr<XRay2D3DRegistrationInitialization> strategy)
	{
		if (strategy.get() != m_initializers[3].get())
			m_initializers[3] = std::move(strategy);
	}

	XRay2D3DRegistrationInitializationKeyPoints* XRay2D3DRegistrationAlgorithm::initKeyPoints() const
	{
		return dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(m_initializers[2].get());
	}

	XRay2D3DRegistrationInitializationPointDirection* XRay2D3DRegistrationAlgorithm::initPointDirection() const
	{
		return dynamic_cast<XRay2D3DRegistrationInitializationPointDirection*>(m_initializers[1].get());
	}

	bool XRay2D3DRegistrationAlgorithm::canInitialize()
	{
		if (!m_complete)
			return false;
		if (XRay2D3DRegistrationInitialization* s = currentStrategy())
			return s->canInitialize();
		if (p_initializationMode.value() == InitializationMode::NOOP)
			return true;
		LOG_ERROR(kCategory, "Custom initializer not set");
		return false;
	}

	// Returns false without touching the pose when the strategy gives no result. p_initialized
	// then keeps its value, so compute() will try again if it was not set.
	bool XRay2D3DRegistrationAlgorithm::initialize()
	{
		if (!m_complete)
			return false;
		TransformationStashDataComponent::of(*m_volumesIn);
		ConeBeamGeometry& g = shotsWithGeomGeom();
		Eigen::Vector3d centre;
		Eigen::Matrix4d x = Eigen::Matrix4d::Identity();
		if (XRay2D3DRegistrationInitialization* s = currentStrategy())
		{
			const auto r = s->initialize(g, *m_shots, *m_volumes, m_maskEditor.get());
			if (!r)
				return false;
			centre = r->rotationCenter;
			x = r->transformation;
		}
		else if (p_initializationMode.value() != InitializationMode::NOOP)
		{
			LOG_ERROR(kCategory, "Custom initialization not set");
			return false;
		}
		else
			centre = rotationCenter();
		p_initialized = true;
		// The strategy returns a motion X of the volume, but it is the shots' geometry that moves,
		// hence the inverse on the right: the point X * q now projects where q did before. For
		// NOOP X is the identity and the pose stays.
		g.setIsoMatrix(g.isoMatrix() * x.inverse());
		// Needs the new matrix, as it maps the point through it. It also emits
		// signalGeometryChanged, which carries the new pose to the levels.
		setRotationCenter(centre);
		appendStashEntry("_init");
		saveCurrentConfigurationToHistory(Phase::Initialization, p_anatomyName.value());
		signalHistoryChanged.emitSignal();
		if (m_lastInit)
			*m_lastInit = g;
		else
			m_lastInit.emplace(g);
		// The strategy was given the mask editor and may have changed masks, so the coarser levels
		// are refreshed.
		updateMasks();
		return true;
	}

	// Undoes the mapping of setRotationCenter(): the stored centre is c = R * p + t, so p =
	// inverse(R) * (c - t). With R the identity, t = (0, 0, 5) and c = (1, 2, 8), the result is
	// (1, 2, 3).
	Eigen::Vector3d XRay2D3DRegistrationAlgorithm::rotationCenter() const
	{
		const ConeBeamGeometry& g = shotsWithGeomGeom();
		const Eigen::Matrix4d iso = g.isoMatrix();
		const Eigen::Matrix3d r = iso.block<3, 3>(0, 0);
		return r.inverse() * (g.m_isoMatRotCtr - iso.block<3, 1>(0, 3));
	}

	void XRay2D3DRegistrationAlgorithm::setRotationCenter(const Eigen::Vector3d& point)
	{
		ConeBeamGeometry& g = shotsWithGeomGeom();
		const Eigen::Matrix4d iso = g.isoMatrix();
		g.m_isoMatRotCtr = iso.block<3, 3>(0, 0) * point + iso.block<3, 1>(0, 3);
		g.setIsoMatrix(iso);
		signalGeometryChanged.emitSignal();
	}

	// 0 for an empty history. With the ids 3, 7 and 5 it returns 7, and the next entry gets 8.
	int XRay2D3DRegistrationAlgorithm::maxHistoryId() const
	{
		int id = 0;
		for (const auto& e : m_history)
			id = std::max(id, e.id());
		return id;
	}

	// Collects geometry, annotations and masks into one entry without adding it to the history.
	// configuration() and configure() use it too, as a snapshot of the current state.
	XRay2D3DRegistrationHistoryEntry XRay2D3DRegistrationAlgorithm::currentConfigurationToHistoryEntry(Phase phase, const std::string& comment) const
	{
		// A stored history may hold the largest id already: the next one then repeats it (the oldest wins).
		const int last = maxHistoryId();
		XRay2D3DRegistrationHistoryEntry entry(last < std::numeric_limits<int>::max() ? last + 1 : last, shotsWithGeomGeom(), phase);
		entry.p_comment = comment;
		entry.m_shots.resize(size_t(m_numShots));
		for (int i = 0; i < m_numShots; ++i)
			entry.m_shots[size_t(i)].setName(shotKey(i));

		// The strategies' annotations, split into the shot blocks, "Volume" and "Initialization".
		Properties annotations;
		for (size_t k = m_initializers.size(); k-- > 0;)
			if (m_initializers[k])
				m_initializers[k]->configuration(&annotations);
		// Each shot's block moves from the common tree into the entry. It is named again after the
		// copy because the entry's blocks are told apart by their names; a shot without
		// annotations keeps its empty block.
		for (int i = 0; i < m_numShots; ++i)
			if (Properties* block = annotations.subProperties(shotKey(i), false))
			{
				entry.m_shots[size_t(i)] = *block;
				entry.m_shots[size_t(i)].setName(shotKey(i));
				annotations.deleteSubProperty(block);
			}
		if (Properties* volume = annotations.subProperties("Volume", false))
		{
			entry.p_volume->configure(volume);
			annotations.deleteSubProperty(volume);
		}
		if (const Properties* initialization = annotations.subProperties("Initialization", false))
			entry.p_initialization->configure(initialization);

		// Mask boxes in the image coordinates of their shot.
		for (int i = 0; i < m_numShots && i < m_shots->size(); ++i)
		{
			Properties& block = entry.m_shots[size_t(i)];
			const std::shared_ptr<Mask> mask = m_maskEditor ? m_maskEditor->mask(i) : nullptr;
			block.setParam("useMask", mask != nullptr);
			block.setParamType("useMask", PropertiesDetail::TypeBool);
			if (!mask)
				continue;
			Properties* stored = block.subProperties("Mask", true);
			Properties corners;
			mask->configuration(&corners);
			Eigen::Vector3d min, max;
			if (!corners.param("min", min) || !corners.param("max", max))
			{
				LOG_ERROR(kCategory, "Unable to store masks in history");
				continue;
			}
			const ImageDescriptor& d = m_shots->get(i)->descriptor();
			const Eigen::Vector3d dims = d.dimensions().cast<double>();
			// Mask corners are fractions of the image size, and whole numbers are pixel centres,
			// so the edge lies half a pixel lower. On 512 pixels a corner at 0.25 is pixel
			// position 127.5 and one at 1 is 511.5. restoreMask() reverses this.
			stored->setParam("min", d.pixelToImage(min.cwiseProduct(dims) - Eigen::Vector3d::Constant(0.5)));
			stored->setParam("max", d.pixelToImage(max.cwiseProduct(dims) - Eigen::Vector3d::Constant(0.5)));
		}
		return entry;
	}

	int XRay2D3DRegistrationAlgorithm::saveCurrentConfigurationToHistory(Phase phase, const std::string& comment)
	{
		m_history.push_back(currentConfigurationToHistoryEntry(phase, comment));
		return m_history.back().id();
	}
}

namespace Ostrelan::CT
{
	namespace
	{
		/// A tree without the parameters the algorithm refuses (logged), or null when it has none to refuse.
		std::unique_ptr<Properties> withoutRefusedParameters(const Properties& properties)
		{
			// The copy is made only when something has to be removed; null tells the caller to use
			// the original tree. One bad value therefore does not keep the other settings from
			// being applied.
			std::unique_ptr<Properties> copy;
			int mode = 0;
			if (properties.contains("initializationMode") && (!properties.param("initializationMode", mode) || mode < 0 || mode > 3))
			{
				std::string text;
				properties.param("initializationMode", text);
				LOG_ERROR(XRay2D3DRegistrationAlgorithm::kCategory,
						  "Invalid initialization mode '" << text << "' (0 to 3); the mode stays as it was");
				copy = std::make_unique<Properties>(properties);
				copy->removeParam("initializationMode");
			}
			// Only a number that can be read and lies out of range is refused here, whereas a mode
			// that cannot be read is refused above.
			int levels = 1;
			if (properties.contains("numResolutionLevels") && properties.param("numResolutionLevels", levels) &&
				(levels < 1 || levels > XRay2D3DRegistrationAlgorithm::kMaxResolutionLevels))
			{
				LOG_ERROR(XRay2D3DRegistrationAlgorithm::kCategory,
						  "Invalid number of resolution levels " << levels << " (1 to " << XRay2D3DRegistrationAlgorithm::kMaxResolutionLevels
																  << "); the number stays as it was");
				if (!copy)
					copy = std::make_unique<Properties>(properties);
				copy->removeParam("numResolutionLevels");
			}
			return copy;
		}
	}

	double XRay2D3DRegistrationAlgorithm::currentPenalty() const
	{
		XRay2D3DRegistrationInitialization* strategy = currentStrategy();
		return strategy && m_shots ? strategy->penalty(shotsWithGeomGeom()) : 1.0;
	}

	// Writes the parameters, the current annotations and masks, the settings of level 0 and the
	// whole history. An incomplete algorithm writes its plain parameters only.
	void XRay2D3DRegistrationAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		if (!m_complete)
			return;

		const XRay2D3DRegistrationHistoryEntry snapshot = currentConfigurationToHistoryEntry(Phase(0), "");
		Properties tree;
		snapshot.configuration(&tree);
		// These keys and the geometry describe a history entry and not the algorithm's settings,
		// so they are left out of the top level. The entries under "History" keep theirs.
		for (const char* key : {"id", "comment", "computationPhase"})
			tree.removeParam(key);
		tree.deleteSubProperty(tree.subProperties("Geometry", false));
		properties->copyFrom(tree);

		if (Properties* volume = properties->subProperties("Volume", false))
			setBlockAttribute(*volume, "hidden", "true");
		// The shots' blocks and the history hold one entry per shot: they follow the inputs, and a host that
		// checks settings on stand-ins for inputs still to come leaves them to the real ones.
		for (int i = 0; i < m_numShots; ++i)
		{
			setBlockAttribute(*properties->subProperties(shotKey(i), true), "hidden", "true");
			setBlockAttribute(*properties->subProperties(shotKey(i), true), "from-inputs", "one block per shot");
		}

		if (!m_nested.empty() && m_nested[0])
		{
			Properties* nested = properties->addSubProperties("NestedGl2D3DRegistration");
			m_nested[0]->configuration(nested);
			setBlockAttribute(*nested, "hidden", "true");
		}

		// The names are not listed in the order of their numbers: "keys" gives each name its number, so that
		// a name given on the command line or in a panel sets that mode and not the one at its position.
		properties->setParamAttributes("initializationMode", "values:'PointDirection,KeyPoints,NOOP,Custom'");
		const auto code = [](InitializationMode mode) { return std::to_string(int(mode)); };
		properties->setParamAttributes(
			"initializationMode",
			Properties::Attributes{{"keys", code(InitializationMode::PointDirection) + "," + code(InitializationMode::KeyPoints) + "," +
												 code(InitializationMode::NOOP) + "," + code(InitializationMode::Custom)},
								   {"hidden", "true"}});

		Properties* history = properties->subProperties("History", true);
		for (const XRay2D3DRegistrationHistoryEntry& entry : m_history)
		{
			auto block = std::make_unique<Properties>();
			entry.configuration(block.get());
			block->setName("HistoryEntry");
			history->addSubProperties(std::move(block));
		}
		setBlockAttribute(*history, "hidden", "true");
		setBlockAttribute(*history, "from-inputs", "the registration's history, one block per shot in each entry");
	}

	// Applies a tree over the current state: what the tree does not mention stays as it is. The
	// plain parameters are set even on an incomplete algorithm, the rest needs a complete one.
	void XRay2D3DRegistrationAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		const std::unique_ptr<Properties> accepted = withoutRefusedParameters(*properties);
		Configurable::configure(accepted ? accepted.get() : properties);
		if (!m_complete)
			return;

		// Annotations, masks and (when the tree carries one) the geometry, over the current state.
		XRay2D3DRegistrationHistoryEntry snapshot = currentConfigurationToHistoryEntry(Phase(0), "");
		// The snapshot already holds the current values, so blocks absent from the tree load back
		// unchanged. Passing false below keeps the mask of a shot without a mask block instead of
		// resetting it.
		snapshot.configure(properties);
		loadHistory(snapshot, false);

		if (const Properties* nested = properties->subProperties("NestedGl2D3DRegistration"))
			m_nested[0]->configure(nested);
		// The strategy is looked up on each call, so a later change of the initialization mode
		// takes effect without installing the penalty again.
		m_nested[0]->setPosePenalty([this](int, const double*) { return currentPenalty(); });

		if (properties->subProperties("History"))
		{
			const std::vector<const Properties*> stored = properties->subProperties("History")->subPropertiesAll("HistoryEntry");
			// Brings the history to the stored length first and then fills it in order. With 1
			// entry present and 3 stored, two placeholders are added and all three are configured;
			// with 3 present and 1 stored, the last two go.
			while (m_history.size() > stored.size())
				m_history.pop_back();
			while (m_history.size() < stored.size())
				m_history.emplace_back(int(m_history.size()), shotsWithGeomGeom(), Phase(0));
			for (size_t k = 0; k < stored.size(); ++k)
			{
				XRay2D3DRegistrationHistoryEntry& entry = m_history[k];
				// A new placeholder has no shot blocks yet. They are created under their names so
				// that the stored blocks can be matched to them.
				if (entry.m_shots.empty() && m_numShots > 0)
				{
					entry.m_shots.resize(size_t(m_numShots));
					for (int i = 0; i < m_numShots; ++i)
						entry.m_shots[size_t(i)].setName(shotKey(i));
				}
				entry.configure(stored[k]);
			}
		}

		signalHistoryChanged.emitSignal();
		signalParametersChanged.emitSignal();
		updateMasks();
	}

	// Applies a stored box, given in image coordinates, to one shot through the mask editor. The
	// focus moves to that shot for the edit, quietly, and the selection is put back on every
	// return.
	void XRay2D3DRegistrationAlgorithm::restoreMask(int shot, const Properties& stored)
	{
		const Selection selection = m_shots->selection();
		struct Restore
		{
			SharedImageSet& shots;
			const Selection& selection;
			~Restore() { restoreSelection(shots, selection); }
		} restore{*m_shots, selection};
		{
			SignalBlocker block(m_shots->signalSelectionChanged);
			// The editor's configure() at the end is given no shot number, so the shot has to be
			// in focus before the editing starts.
			m_shots->setFocus(shot);
		}
		Eigen::Vector3d min, max;
		if (!stored.param("min", min) || !stored.param("max", max) || !min.allFinite() || !max.allFinite())
		{
			// A box that cannot be read is not applied; the shot keeps its mask.
			LOG_ERROR(kCategory, "Wrong type for mask min or mask max");
			return;
		}
		m_maskEditor->setMaskMode(0);
		const ImageDescriptor& d = m_shots->get(shot)->descriptor();
		const Eigen::Vector3d pmin = d.imageToPixel(min), pmax = d.imageToPixel(max);
		// One corner with no negative coordinate is enough. A box that starts at the image edge
		// has its lower corner at -0.5, so testing only that corner would turn down a mask over
		// the full image.
		if (!((pmin.array() >= 0.0).all() || (pmax.array() >= 0.0).all()))
			return;
		if (!m_maskEditor->setMaskType(3, -1))
			return;
		const Eigen::Vector3d dims = d.dimensions().cast<double>();
		Properties corners;
		// Starts from the mask's present configuration, so that only the two corners are replaced
		// and its other parameters stay.
		if (std::shared_ptr<Mask> mask = m_maskEditor->mask(shot))
			mask->configuration(&corners);
		// Back from pixel positions to fractions: 127.5 on 512 pixels gives (127.5 + 0.5) / 512 =
		// 0.25, the value the corner had when it was saved.
		corners.setParam("min", Eigen::Vector3d((pmin + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(dims)));
		corners.setParam("max", Eigen::Vector3d((pmax + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(dims)));
		// Through the editor, so that the shot announces its changed mask to the levels.
		m_maskEditor->configure(&corners);
	}

	// Makes an entry the current state: masks, then geometry, then the strategies' annotations.
	// The number of shots is checked before anything is changed, so a malformed entry leaves the
	// state as it was.
	bool XRay2D3DRegistrationAlgorithm::loadHistory(const XRay2D3DRegistrationHistoryEntry& entry, bool resetMasks)
	{
		if (!m_complete)
			return false;
		if (entry.m_shots.size() != size_t(m_numShots))
		{
			LOG_ERROR(kCategory, "Malformed history entry, not all shots have an entry");
			return false;
		}
		for (int i = 0; i < m_numShots; ++i)
		{
			const Properties block = entry.m_shots[size_t(i)];
			if (const Properties* mask = block.subProperties("Mask"))
				restoreMask(i, *mask);
			else if (resetMasks)
				m_maskEditor->setMaskType(0, i);
		}

		shotsWithGeomGeom() = entry.geometry();

		// The strategies get only the blocks they wrote themselves, without the entry's id, phase
		// or geometry.
		Properties written;
		entry.configuration(&written);
		Properties annotations;
		for (const char* name : {"Initialization", "Volume"})
			if (const Properties* block = written.subProperties(name))
				*annotations.addSubProperties(name) = *block;
		for (int i = 0; i < m_numShots; ++i)
			if (const Properties* block = written.subProperties(shotKey(i)))
				*annotations.addSubProperties(shotKey(i)) = *block;
		for (auto& strategy : m_initializers)
			if (strategy)
				strategy->configure(&annotations);

		// Emitted once the whole state is in place, so listeners do not see the new geometry with
		// old annotations; it also updates the level sets.
		signalGeometryChanged.emitSignal();
		return true;
	}

	// The first match from the front is loaded, which is the oldest entry if an id occurs twice.
	// Unlike configure(), this resets the mask of a shot for which the entry stores none. False
	// means no such id, or an entry that could not be loaded.
	bool XRay2D3DRegistrationAlgorithm::loadHistory(int id)
	{
		for (const XRay2D3DRegistrationHistoryEntry& entry : m_history)
			if (entry.id() == id)
				return loadHistory(entry, true);
		return false;
	}
}
