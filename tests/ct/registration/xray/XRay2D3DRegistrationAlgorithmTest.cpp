#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"
#include "tests/ct/registration/SharedVolumeTest.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"
#include "host/lib/BoxMask.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/Progress.h"
#include "host/lib/TransformationStashDataComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace XRay2D3DRegistrationAlgorithmTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;

	namespace
	{
		using Phase = XRay2D3DRegistrationHistoryEntry::ComputationPhase;
		using Algo = XRay2D3DRegistrationAlgorithm;

		/// Pixels per axis of the shots of the run tests: finer than the fixture's default, same detector.
		constexpr int kRunPixels = 128;

		TransformationStashDataComponent& stashOf(SharedImageSet& set) { return TransformationStashDataComponent::of(set); }

		class Strategy : public XRay2D3DRegistrationInitialization
		{
		public:
			using XRay2D3DRegistrationInitialization::XRay2D3DRegistrationInitialization;
			std::optional<InitializationResult> initialize(ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override
			{
				++calls;
				return result;
			}
			bool canInitialize() const override { return result.has_value(); }
			std::optional<InitializationResult> result;
			int calls = 0;
		};

		class XRay2D3DRegistrationAlgorithmTest : public Fx::SharedVolumeTest
		{
		};
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, ConstructionLevelsAndStash)
	{
		auto shots = Fx::makeShots(2, 90.0);
		// Construction downsamples nothing; the build does each level of each shot once (for a long scan
		// that is real work for every frame).
		const std::uint64_t levelsBefore = ImagePyramid::levelsComputed();
		Algo algo(*shots, *s_volume);
		ASSERT_TRUE(algo.complete());
		EXPECT_EQ(ImagePyramid::levelsComputed() - levelsBefore, 0u);
		EXPECT_EQ(algo.availableResolutionLevels(), 1);
		ASSERT_TRUE(algo.buildResolutionLevels());
		EXPECT_EQ(ImagePyramid::levelsComputed() - levelsBefore, 2u * 2u) << "two shots, levels 1 and 2";
		EXPECT_EQ(algo.availableResolutionLevels(), 3);
		EXPECT_EQ(algo.p_currentResolutionLevel.value(), 0);
		EXPECT_EQ(algo.p_currentResolutionLevel.attribute("max"), "2");
		EXPECT_FALSE(algo.hasInitialized());
		EXPECT_EQ(algo.ownedVolumes(), nullptr);
		EXPECT_EQ(&algo.volumes(), s_volume);
		EXPECT_EQ(algo.ownedShotsWithGeom(0), nullptr);
		EXPECT_EQ(algo.coneBeamGeomAlg().data(), shots.get());
		EXPECT_EQ(algo.coneBeamGeomAlg().factoryInfo().name, "Cone-beam Geometry");
		EXPECT_TRUE(algo.takeOutput().empty());
		ASSERT_EQ(algo.history().size(), 1u);
		EXPECT_EQ(algo.history()[0].id(), 1);
		EXPECT_EQ(algo.history()[0].phase(), Phase::Original);
		TransformationStashDataComponent& stash = stashOf(*s_volume);
		ASSERT_EQ(stash.entries().size(), 1u);
		EXPECT_EQ(stash.entries()[0].first, "xray2d3d__orig");
		ASSERT_EQ(stash.entries()[0].second.size(), 1u);
		EXPECT_TRUE(stash.entries()[0].second[0].isApprox(s_volume->matrix(0)));
		EXPECT_FALSE(algo.survivesDataDeletion(shots.get()));
		EXPECT_FALSE(algo.survivesDataDeletion(s_volume));

		// Level i holds the shots halved i times, with a copy of the geometry and the level-0 settings.
		for (int i = 1; i < 3; ++i)
		{
			SharedImageSet* level = algo.ownedShotsWithGeom(i);
			ASSERT_NE(level, nullptr);
			ASSERT_EQ(level->size(), 2);
			EXPECT_EQ(level->get(0)->dimensions(), Eigen::Vector3i(Fx::kDetector >> i, Fx::kDetector >> i, 1));
			EXPECT_EQ(level->get(1), algo.shotPyramid(1)->level(i));
			EXPECT_TRUE(ConeBeamMetadata::get(*level).geometry().isoMatrix().isApprox(algo.shotsWithGeomGeom().isoMatrix()));
			EXPECT_EQ(algo.nestedRegAlg(i).p_parameterMode.value(), Gl2D3DRegistration::ParameterMode::Global);
			EXPECT_EQ(algo.nestedRegAlg(i).p_drrMode.value(), Gl2D3DRegistration::DRRMode::Full);
		}

		// 3 → 4 levels: level reset, new registrations with the level-0 settings.
		algo.p_currentResolutionLevel = 2;
		int signalled = -1;
		algo.signalResolutionLevelChanged.connect(&algo, [&](int l) { signalled = l; });
		algo.nestedRegAlg(0).p_halfResolution = true;
		EXPECT_TRUE(algo.nestedRegAlg(2).p_halfResolution.value());
		// The old level 1 is told by an optimiser only it holds, not by its address, which the allocator may
		// give to the new one: once the level is destroyed, the test holds the last reference.
		const auto mark = std::make_shared<OptimizerNL>(17, 34);
		algo.nestedRegAlg(1).setOptimizer(mark);
		ASSERT_EQ(mark.use_count(), 2);
		const std::uint64_t levelsBeforeRebuild = ImagePyramid::levelsComputed();
		algo.p_numResolutionLevels = 4;
		EXPECT_FALSE(algo.resolutionLevelsBuilt()) << "the old levels are dropped";
		EXPECT_EQ(algo.ownedShotsWithGeom(1), nullptr);
		EXPECT_EQ(ImagePyramid::levelsComputed() - levelsBeforeRebuild, 0u) << "the new ones wait for the next run";
		EXPECT_EQ(algo.p_currentResolutionLevel.value(), 0);
		EXPECT_EQ(signalled, 0);
		EXPECT_EQ(algo.p_currentResolutionLevel.attribute("max"), "3");
		ASSERT_TRUE(algo.buildResolutionLevels());
		EXPECT_EQ(ImagePyramid::levelsComputed() - levelsBeforeRebuild, 2u * 3u) << "two shots, levels 1 to 3";
		ASSERT_NE(algo.ownedShotsWithGeom(3), nullptr);
		EXPECT_EQ(algo.ownedShotsWithGeom(3)->get(0)->dimensions(), Eigen::Vector3i(12, 12, 1));
		EXPECT_EQ(mark.use_count(), 1) << "the old level 1 still exists";
		EXPECT_NE(algo.nestedRegAlg(1).optimizer(), mark);
		for (int i = 1; i < 4; ++i)
		{
			EXPECT_TRUE(algo.nestedRegAlg(i).p_halfResolution.value());
			EXPECT_EQ(algo.nestedRegAlg(i).p_drrMode.value(), Gl2D3DRegistration::DRRMode::Full);
		}
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, IncompleteAlgorithmsAndCompatibility)
	{
		auto shots = Fx::makeShots(1, 0.0);
		DataList list(std::vector<Data*>{shots.get(), s_volume});
		Algorithm* out = nullptr;
		ASSERT_TRUE(Algo::createCompatible(list, &out));
		ASSERT_NE(out, nullptr);
		delete out;
		EXPECT_FALSE(Algo::createCompatible(DataList(std::vector<Data*>{shots.get()}), nullptr));
		auto other = Fx::makeShots(1, 0.0);
		EXPECT_FALSE(Algo::createCompatible(DataList(std::vector<Data*>{shots.get(), other.get()}), nullptr));

		// Several volumes are compounded into one owned set; the stash stays on the input set.
		SharedImageSet two;
		two.add(s_volume->get(0)->clone());
		two.add(s_volume->get(0)->clone());
		Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
		shift(0, 3) = 10.0;
		two.get(1)->setMatrixToWorld(shift);
		two.setModality(Data::CT);
		{
			Algo compounded(*shots, two);
			ASSERT_TRUE(compounded.complete());
			ASSERT_NE(compounded.ownedVolumes(), nullptr);
			EXPECT_EQ(&compounded.volumes(), compounded.ownedVolumes());
			EXPECT_EQ(compounded.volumesIn(), &two);
			EXPECT_EQ(compounded.volumes().get(0)->dimensions(), Eigen::Vector3i(Fx::kVolume + 5, Fx::kVolume, Fx::kVolume));
			TransformationStashDataComponent& stash = stashOf(two);
			ASSERT_EQ(stash.original().size(), 2u);
			EXPECT_TRUE(stash.original()[1].isApprox(two.matrix(1)));
			EXPECT_FALSE(compounded.survivesDataDeletion(&two));
			EXPECT_FALSE(compounded.survivesDataDeletion(compounded.ownedVolumes()));
		}

		// A failed compounding (two-channel volumes): no algorithm is created, a direct one refuses its work.
		SharedImageSet bad;
		for (int i = 0; i < 2; ++i)
			bad.add(std::unique_ptr<MemImage>(TypedImage<float>::create(4, 4, 4, 2)));
		bad.setModality(Data::CT);
		out = nullptr;
		LogRecorder log;
		EXPECT_FALSE(Algo::createCompatible(DataList(std::vector<Data*>{shots.get(), &bad}), &out));
		EXPECT_EQ(out, nullptr);
		EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Compounding failed"));
		Algo direct(*shots, bad);
		EXPECT_FALSE(direct.complete());
		direct.compute();
		EXPECT_EQ(direct.status(), 2);
		EXPECT_FALSE(direct.initialize());
		EXPECT_FALSE(direct.canInitialize());

		// Shots without cone-beam metadata.
		SharedImageSet plain;
		plain.add(shots->get(0)->clone());
		plain.setModality(Data::XRay);
		EXPECT_FALSE(Algo::createCompatible(DataList(std::vector<Data*>{&plain, s_volume}), nullptr));
		Algo bare(plain, *s_volume);
		EXPECT_FALSE(bare.complete());
		bare.compute();
		EXPECT_EQ(bare.status(), 2);
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, SaveOptimizationResultPerLevel)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		ASSERT_TRUE(algo.buildResolutionLevels());
		const Eigen::Matrix4d start = algo.shotsWithGeomGeom().isoMatrix();
		int geometrySignals = 0;
		algo.signalGeometryChanged.connect(&algo, [&] { ++geometrySignals; });
		Eigen::Matrix4d moved = start;
		moved(0, 3) += 7.0;
		ConeBeamMetadata::get(*algo.ownedShotsWithGeom(2)).geometry().setIsoMatrix(moved);
		algo.saveOptimizationResult(); // level 0
		EXPECT_EQ(geometrySignals, 0);
		EXPECT_TRUE(algo.shotsWithGeomGeom().isoMatrix().isApprox(start));
		algo.p_currentResolutionLevel = 2;
		algo.saveOptimizationResult();
		EXPECT_EQ(geometrySignals, 1);
		EXPECT_TRUE(algo.shotsWithGeomGeom().isoMatrix().isApprox(moved, 1e-9));
		EXPECT_TRUE(ConeBeamMetadata::get(*algo.ownedShotsWithGeom(1)).geometry().isoMatrix().isApprox(moved, 1e-9));
		LogRecorder log;
		algo.p_currentResolutionLevel = 5;
		algo.saveOptimizationResult();
		EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Invalid resolution settings"));
		EXPECT_EQ(geometrySignals, 1);
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, InitialisationDispatchAndRotationCentre)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		ConeBeamGeometry& g = algo.shotsWithGeomGeom();
		const Eigen::Matrix4d iso = g.isoMatrix();
		const Eigen::Vector3d centre = algo.rotationCenter();
		ASSERT_TRUE(algo.canInitialize());
		ASSERT_TRUE(algo.initialize());
		EXPECT_TRUE(algo.hasInitialized());
		EXPECT_TRUE(g.isoMatrix().isApprox(iso, 1e-9));
		EXPECT_TRUE(algo.rotationCenter().isApprox(centre, 1e-9) || (algo.rotationCenter() - centre).norm() < 1e-9);
		TransformationStashDataComponent& stash = stashOf(*s_volume);
		ASSERT_NE(stash.find("xray2d3d__init"), nullptr);
		EXPECT_TRUE(stash.find("xray2d3d__init")->at(0).isApprox(stash.original()[0], 1e-9));
		EXPECT_EQ(algo.history().back().phase(), Phase::Initialization);
		EXPECT_EQ(algo.history().back().id(), 2);
		ASSERT_TRUE(algo.lastInitializationResult().has_value());

		// Custom without a strategy.
		algo.p_initializationMode = Algo::InitializationMode::Custom;
		{
			LogRecorder log;
			EXPECT_FALSE(algo.canInitialize());
			EXPECT_FALSE(algo.initialize());
			EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Custom initializer not set"));
			EXPECT_TRUE(log.contains(Log::ERROR, Algo::kCategory, "Custom initialization not set"));
		}
		EXPECT_EQ(algo.history().size(), 2u);

		// A strategy's transformation X turns I into I·X⁻¹ and sets its centre.
		auto strategy = std::make_unique<Strategy>(algo);
		Strategy* s = strategy.get();
		algo.setCustomInitialization(std::move(strategy));
		EXPECT_FALSE(algo.initialize()); // no result: nothing changes
		EXPECT_EQ(s->calls, 1);
		EXPECT_EQ(stash.count("xray2d3d__init"), 1);
		Eigen::Matrix4d x = Eigen::Matrix4d::Identity();
		x.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.1, Eigen::Vector3d(0, 0, 1)).toRotationMatrix();
		x.block<3, 1>(0, 3) = Eigen::Vector3d(2, -1, 3);
		const Eigen::Vector3d c(5, 6, -7);
		s->result = XRay2D3DRegistrationInitialization::InitializationResult{c, x};
		ASSERT_TRUE(algo.initialize());
		EXPECT_TRUE(g.isoMatrix().isApprox(iso * x.inverse(), 1e-9));
		EXPECT_LT((algo.rotationCenter() - c).norm(), 1e-9);
		EXPECT_EQ(stash.count("xray2d3d__init"), 2);
		// The init entry undoes the change of the iso matrix on the original matrices.
		const Eigen::Matrix4d t = iso.inverse() * g.isoMatrix();
		EXPECT_TRUE(stash.find("xray2d3d__init")->at(0).isApprox(stash.original()[0] * t.inverse(), 1e-9));

		// A mode outside 0 … 3 acts as an empty non-NOOP slot.
		algo.p_initializationMode = Algo::InitializationMode(7);
		EXPECT_FALSE(algo.initialize());

		// setRotationCenter keeps the placement.
		const Eigen::Matrix4d before = g.isoMatrix();
		algo.setRotationCenter(Eigen::Vector3d(1, 2, 3));
		EXPECT_LT((algo.rotationCenter() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
		EXPECT_TRUE(g.isoMatrix().isApprox(before, 1e-9));
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, CoarseToFineRunRecoversThePose)
	{
		auto shots = Fx::makeShots(2, 90.0, {}, kRunPixels);
		const Eigen::Matrix4d truth = Fx::truthIso();
		std::mt19937 rng(69);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		g.setIsoMatrix(Fx::perturbed(truth, 5.0, 3.0, rng));
		Algo algo(*shots, *s_volume);
		algo.p_currentResolutionLevel = 1;
		algo.compute();
		ASSERT_EQ(algo.status(), 0);
		const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
		std::cout << "error after the run: " << dt << " mm, " << dr << " deg\n";
		EXPECT_LE(dt, 0.5);
		EXPECT_LE(dr, 0.5);
		EXPECT_EQ(algo.p_currentResolutionLevel.value(), 1);
		EXPECT_TRUE(ConeBeamMetadata::get(*algo.ownedShotsWithGeom(1)).geometry().isoMatrix().isApprox(g.isoMatrix(), 1e-9));
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(algo.nestedRegAlg(i).p_drrMode.value(), Gl2D3DRegistration::DRRMode::Full);
		TransformationStashDataComponent& stash = stashOf(*s_volume);
		EXPECT_EQ(stash.count("xray2d3d__reg"), 1);
		int optimized = 0;
		for (const auto& e : algo.history())
			optimized += e.phase() == Phase::Optimized;
		EXPECT_EQ(optimized, 1);
		// The "_reg" entry: the start iso matrix A and the found B give the entry M · (A⁻¹B)⁻¹.
		const Eigen::Matrix4d a = algo.nestedRegAlg(0).origPars()->isoMatrix();
		const Eigen::Matrix4d t = a.inverse() * g.isoMatrix();
		EXPECT_TRUE(stash.find("xray2d3d__reg")->at(0).isApprox(stash.original()[0] * t.inverse(), 1e-9));
		// The entry is right in the world: the volume placed by it, seen through the construction-time
		// geometry, casts the shots' shadows.
		{
			std::unique_ptr<SharedImageSet> placed = s_volume->clone(SharedImageSet::ShareImages);
			auto image = std::shared_ptr<SharedImage>(s_volume->get(0)->clone());
			placed->replace(0, image);
			placed->setMatrix(stash.find("xray2d3d__reg")->at(0), 0);
			auto view = Fx::makeShots(2, 90.0, {}, kRunPixels);
			ConeBeamMetadata::get(*view).geometry() = *algo.nestedRegAlg(0).origPars();
			Gl2D3DRegistration drr(view.get(), placed.get());
			drr.p_useVolumeMatrix = true;
			drr.evaluate();
			for (int f = 0; f < 2; ++f)
			{
				SharedImageSet* rendered = drr.computeDrr(f);
				ASSERT_NE(rendered, nullptr);
				TypedImage<float> mem(rendered->gl(0)->descriptor());
				ASSERT_TRUE(rendered->gl(0)->download(mem));
				const auto* shot = static_cast<const TypedImage<float>*>(shots->mem(f));
				auto centroid = [](const float* v, int w, int h) {
					Eigen::Vector2d c = Eigen::Vector2d::Zero();
					double sum = 0.0;
					for (int y = 0; y < h; ++y)
						for (int x = 0; x < w; ++x)
						{
							c += v[y * w + x] * Eigen::Vector2d(x, y);
							sum += v[y * w + x];
						}
					return Eigen::Vector2d(c / sum);
				};
				const Eigen::Vector2d a = centroid(mem.pointer(), kRunPixels, kRunPixels);
				const Eigen::Vector2d b = centroid(shot->pointer(), kRunPixels, kRunPixels);
				std::cout << "frame " << f << ": shadow centroid off by " << (a - b).norm() << " pixels\n";
				EXPECT_LT((a - b).norm(), 0.3) << f;
			}
		}
		// A second run adds a second entry against the same construction-time geometry.
		algo.compute();
		ASSERT_EQ(algo.status(), 0);
		EXPECT_EQ(stash.count("xray2d3d__reg"), 2);
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, MasksReachTheLevelsOfTheirShot)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		ASSERT_TRUE(algo.buildResolutionLevels());
		int signals = 0;
		algo.signalMasksChanged.connect(&algo, [&] { ++signals; });
		ASSERT_TRUE(algo.maskAlg().setMaskType(3, 1));
		EXPECT_EQ(signals, 1);
		Properties corners;
		corners.setParam("min", Eigen::Vector3f(0.25f, 0.25f, -1.0f));
		corners.setParam("max", Eigen::Vector3f(0.5f, 0.75f, 1.0f));
		shots->setFocus(1);
		algo.maskAlg().configure(&corners);
		EXPECT_EQ(signals, 2);
		for (int level : {1, 2})
		{
			SharedImageSet& set = *algo.ownedShotsWithGeom(level);
			EXPECT_EQ(set.get(0)->mask(), nullptr) << level;
			auto* box = dynamic_cast<BoxMask*>(set.get(1)->mask().get());
			ASSERT_NE(box, nullptr) << level;
			EXPECT_EQ(box->dimensions(), Eigen::Vector3i(Fx::kDetector >> level, Fx::kDetector >> level, 1));
			EXPECT_TRUE(box->min().isApprox(Eigen::Vector3f(0.25f, 0.25f, -1.0f)));
		}
		// The snapshot records the mask corners as 3-vectors in the shot's image coordinates (2.5 mm pixels
		// about the centre, 1 mm slice): normalised 0.5 → pixel 47.5 → 0 mm.
		const XRay2D3DRegistrationHistoryEntry entry = algo.currentConfigurationToHistoryEntry(Phase::Original, "c");
		EXPECT_EQ(entry.id(), 2);
		EXPECT_EQ(entry.comment(), "c");
		ASSERT_EQ(entry.m_shots.size(), 2u);
		bool useMask = true;
		EXPECT_TRUE(entry.m_shots[0].param("useMask", useMask) && !useMask);
		EXPECT_TRUE(entry.m_shots[1].param("useMask", useMask) && useMask);
		Eigen::Vector3d max;
		ASSERT_NE(entry.m_shots[1].subProperties("Mask"), nullptr);
		EXPECT_TRUE(entry.m_shots[1].subProperties("Mask")->param("max", max));
		EXPECT_TRUE(max.isApprox(Eigen::Vector3d(0.0, (71.5 - 47.5) * 2.5, 0.5), 1e-9)) << max.transpose();
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, FailedNestedRunEndsTheRunWithItsStatus)
	{
		std::unique_ptr<SharedImageSet> keeper; // outlives the algorithm once the shots are handed over
		auto owned = Fx::makeShots(1, 0.0);
		SharedImageSet* ownedRaw = owned.get();
		Algo algo(std::move(owned), *s_volume);
		EXPECT_EQ(algo.ownedShotsWithGeom(0), ownedRaw);
		// A level-0 optimiser too small for the parameter vector: the coarse run refuses it.
		algo.nestedRegAlg(0).setOptimizer(std::make_shared<OptimizerNL>(3, 34));
		const int before = stashOf(*s_volume).count("xray2d3d__reg");
		algo.compute();
		EXPECT_EQ(algo.status(), 1);
		EXPECT_EQ(stashOf(*s_volume).count("xray2d3d__reg"), before);
		for (const auto& e : algo.history())
			EXPECT_NE(e.phase(), Phase::Optimized);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(algo.nestedRegAlg(i).p_drrMode.value(), Gl2D3DRegistration::DRRMode::Full);
		// The owned shots are handed over once.
		OwningDataList out = algo.takeOutput();
		EXPECT_EQ(out.size(), 1);
		EXPECT_EQ(algo.ownedShotsWithGeom(0), nullptr);
		EXPECT_TRUE(algo.takeOutput().empty());
		// The algorithm keeps working on the set it no longer owns while the caller holds it.
		keeper = out.extractFirstImage();
		EXPECT_EQ(keeper.get(), ownedRaw);
	}

	namespace
	{
		class CountingStrategy : public XRay2D3DRegistrationInitialization
		{
		public:
			CountingStrategy(XRay2D3DRegistrationAlgorithm& a, int& destroyed)
				: XRay2D3DRegistrationInitialization(a)
				, m_destroyed(destroyed)
			{
			}
			~CountingStrategy() override { ++m_destroyed; }
			std::optional<InitializationResult> initialize(ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override
			{
				return std::nullopt;
			}
			bool canInitialize() const override { return false; }

		private:
			int& m_destroyed;
		};
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, InitialisationHolderAndStrategies)
	{
		auto shots = Fx::makeShots(3, 90.0);
		Algo algo(*shots, *s_volume);
		ASSERT_NE(algo.initKeyPoints(), nullptr);
		ASSERT_NE(algo.initPointDirection(), nullptr);
		EXPECT_EQ(algo.customInitialization(), nullptr);
		EXPECT_EQ(algo.initKeyPoints()->regAlg(), &algo);
		EXPECT_DOUBLE_EQ(algo.initKeyPoints()->penalty(algo.shotsWithGeomGeom()), 1.0);
		// Without annotations the built-in strategies cannot initialise.
		algo.p_initializationMode = Algo::InitializationMode::KeyPoints;
		EXPECT_FALSE(algo.canInitialize());
		EXPECT_FALSE(algo.initialize());
		EXPECT_FALSE(algo.hasInitialized());

		// Custom slot: set, replace (the first is destroyed), empty.
		int destroyed = 0;
		auto first = std::make_unique<CountingStrategy>(algo, destroyed);
		CountingStrategy* raw = first.get();
		algo.setCustomInitialization(std::move(first));
		EXPECT_EQ(algo.customInitialization(), raw);
		algo.setCustomInitialization(std::make_unique<CountingStrategy>(algo, destroyed));
		EXPECT_EQ(destroyed, 1);
		algo.setCustomInitialization(nullptr);
		EXPECT_EQ(destroyed, 2);
		EXPECT_EQ(algo.customInitialization(), nullptr);

		// Key points read from a configuration: 3-vectors, 2-vectors in shots, refused other types.
		XRay2D3DRegistrationInitializationKeyPoints& keys = *algo.initKeyPoints();
		ASSERT_EQ(keys.shotKeyPoints().size(), 3u);
		Properties p;
		p.subProperties("Shot0", true)->setParam("keyPoint_tip", Eigen::Vector3d(1, 2, 3));
		p.subProperties("Shot2", true)->setParam("keyPoint_tip", Eigen::Vector2d(4, 5));
		p.subProperties("Shot2", true)->setParam("keyPoint_bad", std::string("x"));
		p.subProperties("Volume", true)->setParam("keyPoint_tip", Eigen::Vector3d(7, 8, 9));
		{
			LogRecorder log;
			keys.configure(&p);
			EXPECT_TRUE(log.contains(Log::ERROR, XRay2D3DRegistrationInitializationKeyPoints::kCategory, "keyPoint_bad"));
		}
		ASSERT_EQ(keys.shotKeyPoints()[0].count("tip"), 1u);
		EXPECT_TRUE(keys.shotKeyPoints()[0].at("tip")->value().isApprox(Eigen::Vector3d(1, 2, 3)));
		EXPECT_TRUE(keys.shotKeyPoints()[2].at("tip")->value().head<2>().isApprox(Eigen::Vector2d(4, 5)));
		EXPECT_EQ(keys.shotKeyPoints()[2].count("bad"), 0u);
		ASSERT_EQ(keys.volumeKeyPoints().count("tip"), 1u);
		EXPECT_EQ(keys.volumeKeyPoints().at("tip")->attribute("hidden"), "true");
		Properties written;
		keys.configuration(&written);
		Eigen::Vector3d v;
		ASSERT_NE(written.subProperties("Volume"), nullptr);
		EXPECT_TRUE(written.subProperties("Volume")->param("keyPoint_tip", v) && v.isApprox(Eigen::Vector3d(7, 8, 9)));

		// Moving a key-point strategy: the destination holds every point and its parameters, the source none.
		XRay2D3DRegistrationInitializationKeyPoints moved(std::move(keys));
		EXPECT_EQ(moved.shotKeyPoints().size(), 3u);
		EXPECT_TRUE(keys.shotKeyPoints().empty());
		EXPECT_TRUE(keys.volumeKeyPoints().empty());
		EXPECT_TRUE(keys.parameters().empty());
		EXPECT_EQ(moved.parameters().size(), 3u);
		XRay2D3DRegistrationInitializationKeyPoints assigned(algo);
		assigned = std::move(moved);
		EXPECT_EQ(assigned.parameters().size(), 3u);
		EXPECT_TRUE(moved.parameters().empty());
		XRay2D3DRegistrationInitializationKeyPoints& self = assigned;
		assigned = std::move(self);
		EXPECT_EQ(assigned.parameters().size(), 3u);

		// Point-direction: two volume parameters and one hidden per shot; a move takes them over.
		XRay2D3DRegistrationInitializationPointDirection& pd = *algo.initPointDirection();
		EXPECT_EQ(pd.parameters().size(), 5u);
		EXPECT_EQ(pd.shotTargetPoints().size(), 3u);
		EXPECT_EQ(pd.shotTargetPoints()[1]->name(), "Shot1/targetPoints");
		pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 1, 1)};
		XRay2D3DRegistrationInitializationPointDirection pdMoved(std::move(pd));
		EXPECT_EQ(pdMoved.parameters().size(), 5u);
		EXPECT_EQ(pdMoved.p_volumeTargetPoints.value().size(), 1u);
		EXPECT_TRUE(pd.shotTargetPoints().empty());
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, SettingsFoundOnlyUnderAnOldNameAreReadWithOneWarning)
	{
		// No setting of the registration has an old name today; one given here must still be honoured, by the
		// algorithm's own settings and the strategies' (also after a move), with one warning per setting read.
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		algo.p_initializationMode.addDeprecatedName("initMode");
		XRay2D3DRegistrationInitializationPointDirection& pd = *algo.initPointDirection();
		pd.p_volumeTargetPoints.addDeprecatedName("Volume/oldTargetPoints");
		const std::vector<Eigen::Vector3d> targets = {{1, 2, 3}, {4, 5, 6}};
		auto warnings = [](const LogRecorder& log) {
			std::vector<std::string> texts;
			for (const Log::Record& r : log.records())
				if (r.category == "Core.Parameter")
				{
					EXPECT_EQ(r.level, Log::WARNING);
					texts.push_back(r.text);
				}
			return texts;
		};

		Properties p;
		p.setParam("initMode", 2);
		p.subProperties("Volume", true)->setParam("oldTargetPoints", targets);
		{
			LogRecorder log;
			algo.configure(&p);
			EXPECT_EQ(algo.p_initializationMode.value(), Algo::InitializationMode::KeyPoints);
			EXPECT_EQ(pd.p_volumeTargetPoints.value(), targets);
			const std::vector<std::string> texts = warnings(log);
			ASSERT_EQ(texts.size(), 2u);
			EXPECT_EQ(std::count(texts.begin(), texts.end(), "Using deprecated parameter name 'initMode'. Please use: 'initializationMode' instead."), 1);
			EXPECT_EQ(std::count(texts.begin(), texts.end(),
								 "Using deprecated parameter name 'Volume/oldTargetPoints'. Please use: 'Volume/targetPoints' instead."),
					  1);
		}
		// The current name wins over the old one, without a warning.
		Properties both;
		both.setParam("initializationMode", 1);
		both.setParam("initMode", 2);
		{
			LogRecorder log;
			algo.configure(&both);
			EXPECT_EQ(algo.p_initializationMode.value(), Algo::InitializationMode::PointDirection);
			EXPECT_TRUE(warnings(log).empty());
		}
		// A moved strategy keeps the old name of its parameter.
		XRay2D3DRegistrationInitializationPointDirection moved(std::move(pd));
		Properties only;
		only.subProperties("Volume", true)->setParam("oldTargetPoints", std::vector<Eigen::Vector3d>{{7, 8, 9}});
		{
			LogRecorder log;
			moved.configure(&only);
			EXPECT_EQ(moved.p_volumeTargetPoints.value(), (std::vector<Eigen::Vector3d>{{7, 8, 9}}));
			EXPECT_EQ(warnings(log), (std::vector<std::string>{
										 "Using deprecated parameter name 'Volume/oldTargetPoints'. Please use: 'Volume/targetPoints' instead."}));
		}
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, SelectionAndDisplayOptionsFollowTheShots)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		ASSERT_TRUE(algo.buildResolutionLevels());
		shots->setSelection(Selection(std::vector<int>{1}));
		DisplayOptions2d& display = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*shots);
		display.setWindow(40.0);
		display.setLevel(12.0);
		for (int level : {1, 2})
		{
			SharedImageSet& set = *algo.ownedShotsWithGeom(level);
			EXPECT_EQ(set.selection().selectedIndices(), std::vector<int>{1}) << level;
			const DisplayOptions2d* options = LazyInstantiatedDataComponent<DisplayOptions2d>::find(set);
			ASSERT_NE(options, nullptr) << level;
			EXPECT_DOUBLE_EQ(options->window(), 40.0);
			EXPECT_DOUBLE_EQ(options->level(), 12.0);
		}
	}

	namespace
	{
		/// Records the fractions and texts of the outermost task.
		class RecordingProgress : public Progress
		{
		public:
			void onTaskAdded(Task* task) override
			{
				if (!outer)
					outer = task;
			}
			void onTaskUpdated(const Task* task) override
			{
				if (task == outer)
				{
					fractions.push_back(task->fraction());
					texts.push_back(task->text());
				}
			}
			void onTaskRemoved(Task* task) override
			{
				if (task == outer)
					outer = nullptr;
			}
			const Task* outer = nullptr;
			std::vector<double> fractions;
			std::vector<std::string> texts;
		};
	}

	TEST_F(XRay2D3DRegistrationAlgorithmTest, SingleLevelRunAndWeightPyramids)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		ASSERT_TRUE(algo.buildResolutionLevels());
		// Level-0 weights reach the downsampled registrations at the next rebuild.
		auto weight = std::make_unique<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(Fx::kDetector, Fx::kDetector)));
		std::fill_n(static_cast<TypedImage<float>*>(weight->mem())->pointer(), Fx::kDetector * Fx::kDetector, 1.0f);
		algo.nestedRegAlg(0).setWeightImages({weight.get()});
		EXPECT_TRUE(algo.nestedRegAlg(1).weightImages().empty());
		algo.p_numResolutionLevels = 2;
		ASSERT_TRUE(algo.buildResolutionLevels());
		ASSERT_NE(algo.weightPyramid(0), nullptr);
		ASSERT_EQ(algo.nestedRegAlg(1).weightImages().size(), 1u);
		EXPECT_EQ(algo.nestedRegAlg(1).weightImages()[0], algo.weightPyramid(0)->level(1));
		EXPECT_EQ(algo.nestedRegAlg(1).weightImages()[0]->dimensions(), Eigen::Vector3i(Fx::kDetector / 2, Fx::kDetector / 2, 1));
		algo.nestedRegAlg(0).setWeightImages({});

		// One level: no downsampled sets, the run optimises at full resolution from one half of the progress.
		algo.p_numResolutionLevels = 1;
		EXPECT_EQ(algo.p_currentResolutionLevel.attribute("max"), "0");
		EXPECT_EQ(algo.ownedShotsWithGeom(0), nullptr);
		RecordingProgress progress;
		algo.setProgress(&progress);
		algo.compute();
		ASSERT_EQ(algo.status(), 0);
		EXPECT_EQ(stashOf(*s_volume).count("xray2d3d__reg"), 1);
		ASSERT_FALSE(progress.fractions.empty());
		for (const std::string& text : progress.texts)
			EXPECT_NE(text, "Registering downsampled");
		double first = -1.0;
		for (double f : progress.fractions)
			if (f > 0.0)
			{
				first = f;
				break;
			}
		EXPECT_GE(first, 0.5);
	}

	namespace
	{
		/// Cancels once the levels' build has reported progress (its first shot), and records the fraction it
		/// had then and the steps of a build of its own.
		class CancelDuringTheBuild : public Progress
		{
		public:
			void onTaskUpdated(const Task* task) override
			{
				if (task->text() != "Preparing the resolution levels")
					return;
				steps = task->numSteps();
				reached = std::max(reached, task->currentStep());
				if (armed && task->fraction() > 0.0 && !wasCanceled())
				{
					cancelledAt = task->fraction();
					cancel();
				}
			}
			bool armed = true;
			int steps = 0;
			int reached = 0;
			double cancelledAt = -1.0;
		};

		/// Records the tasks a run opens on it and their fractions; cancels when the coarse level begins.
		class CancelAtTheCoarseLevel : public Progress
		{
		public:
			void onTaskAdded(Task*) override { ++tasks; }
			void onTaskUpdated(const Task* task) override
			{
				fractions.push_back(task->fraction());
				if (task->text() == "Registering downsampled")
					cancel();
			}
			int tasks = 0;
			std::vector<double> fractions;
		};
	}

	// The first run builds the downsampled levels, one progress step per shot: cancelled after the first shot,
	// it ends as cancelled with no level kept (nothing half built), the next shots never downsampled, and the
	// shots, their geometry, the history and the stash as before; the next build makes them whole.
	TEST_F(XRay2D3DRegistrationAlgorithmTest, TheRunBuildsTheLevelsAndACancelKeepsNoneOfThem)
	{
		auto shots = Fx::makeShots(3, 90.0);
		const std::uint64_t before = ImagePyramid::levelsComputed();
		Algo algo(*shots, *s_volume);
		ASSERT_TRUE(algo.complete());
		EXPECT_EQ(ImagePyramid::levelsComputed() - before, 0u) << "construction downsampled the shots";
		EXPECT_FALSE(algo.resolutionLevelsBuilt());
		EXPECT_EQ(algo.ownedShotsWithGeom(1), nullptr);
		EXPECT_EQ(algo.shotPyramid(0), nullptr);
		ASSERT_TRUE(algo.initialize());
		const Eigen::Matrix4d iso = algo.shotsWithGeomGeom().isoMatrix();
		const size_t history = algo.history().size();
		const size_t stash = stashOf(*s_volume).entries().size();

		CancelDuringTheBuild progress;
		algo.setProgress(&progress);
		algo.compute();
		EXPECT_EQ(algo.status(), Algorithm::Cancelled);
		EXPECT_GT(progress.cancelledAt, 0.0) << "the build did not report to the run's progress";
		EXPECT_LT(progress.cancelledAt, 0.5) << "the build is a part of the coarse level's half of the run";
		EXPECT_EQ(ImagePyramid::levelsComputed() - before, 2u) << "only the first shot's two levels";
		EXPECT_FALSE(algo.resolutionLevelsBuilt());
		EXPECT_EQ(algo.availableResolutionLevels(), 1);
		EXPECT_EQ(algo.ownedShotsWithGeom(1), nullptr);
		EXPECT_EQ(algo.shotPyramid(0), nullptr);
		EXPECT_TRUE(algo.shotsWithGeomGeom().isoMatrix().isApprox(iso));
		EXPECT_EQ(shots->size(), 3);
		EXPECT_EQ(algo.history().size(), history);
		EXPECT_EQ(stashOf(*s_volume).entries().size(), stash);

		progress.resetCancel();
		progress.armed = false;
		ASSERT_TRUE(algo.buildResolutionLevels());
		EXPECT_EQ(progress.steps, 3 + 1) << "a step per shot and one for the levels' registrations";
		EXPECT_EQ(progress.reached, 3 + 1);
		EXPECT_EQ(ImagePyramid::levelsComputed() - before, 2u + 3u * 2u);
		ASSERT_EQ(algo.availableResolutionLevels(), 3);
		for (int level : {1, 2})
			for (int shot = 0; shot < 3; ++shot)
				EXPECT_EQ(algo.ownedShotsWithGeom(level)->get(shot), algo.shotPyramid(shot)->level(level)) << level << " " << shot;

		// A new number of levels drops them; the next run shows their build and its search as one bar that
		// only moves forward (a bar of its own would reach 100 % before the registration starts).
		algo.p_numResolutionLevels = 2;
		ASSERT_FALSE(algo.resolutionLevelsBuilt());
		CancelAtTheCoarseLevel run;
		algo.setProgress(&run);
		algo.compute();
		EXPECT_EQ(algo.status(), Algorithm::Cancelled);
		EXPECT_TRUE(algo.resolutionLevelsBuilt()) << "the build was complete before the Cancel";
		EXPECT_EQ(run.tasks, 1);
		EXPECT_TRUE(std::is_sorted(run.fractions.begin(), run.fractions.end()));
		EXPECT_GT(run.fractions.empty() ? 0.0 : run.fractions.back(), 0.0);
		algo.setProgress(nullptr);
	}

	// The levels' verdicts are not the front end's: only it judges its result. A first run builds its coarse
	// levels after it has silenced the ones that exist; those must be silenced too. Each run starts turned by
	// 12°, beyond the 10° a DRR registration run alone would take without a warning, and the front end brings
	// it back. The same kind of start is run twice, the first time building the levels. 64² shots, three levels.
	TEST_F(XRay2D3DRegistrationAlgorithmTest, OnlyTheFrontEndJudgesTheResultAlsoOnTheRunThatBuildsTheLevels)
	{
		auto shots = Fx::makeShots(2, 90.0, {}, 64);
		const Eigen::Matrix4d truth = Fx::truthIso();
		std::mt19937 rng(31);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		Algo algo(*shots, *s_volume);
		algo.p_numResolutionLevels = 3;
		for (const char* run : {"first run, building the levels", "second run"})
		{
			SCOPED_TRACE(run);
			g.setIsoMatrix(Fx::perturbed(truth, 2.0, 12.0, rng));
			LogRecorder log;
			algo.compute();
			ASSERT_EQ(algo.status(), 0);
			const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
			std::cout << run << ": " << dt << " mm, " << dr << " deg from the truth; coarse level scored "
					  << algo.nestedRegAlg(2).resultSimilarity() << ", the result " << algo.nestedRegAlg(0).resultSimilarity() << "\n";
			EXPECT_LE(dt, 0.5);
			EXPECT_LE(dr, 0.5);
			EXPECT_EQ(log.count("CT.Gl2D3DRegistration"), 0u) << "a level's own verdict";
			// A right result, judged right by the front end.
			EXPECT_FALSE(log.contains(3, XRay2D3DRegistrationAlgorithm::kCategory, "similarity"));
			// The levels speak again outside the front end's run.
			for (int level = 0; level < 3; ++level)
				EXPECT_EQ(algo.nestedRegAlg(level).p_drrMode.value(), Gl2D3DRegistration::DRRMode::Full);
		}
	}
}
