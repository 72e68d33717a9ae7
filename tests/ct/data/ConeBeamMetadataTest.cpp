/*
 * Exercises ConeBeamMetadata on small synthetic projection sets: the list of geometry generators
 * and its keys, the selected generator that writes the per-frame detector and source components,
 * storing and restoring through Properties, and the conversion from legacy geometry. Tests of
 * recomputation start from TestSets::makeModernProjections, because generators are refused while
 * the metadata is in legacy mode. Changes then run from a property of the generator's setup,
 * through the generator's change signal, to the metadata, which rewrites the frames and raises
 * recomputationCount(). Refused or failing input is checked through LogRecorder, by channel and
 * message text, together with the state that must stay untouched.
 */
#include "ConeBeamTestSets.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/RelativeGlobalTransformationGenerator.h"
#include "ct/data/SnapshotGenerator.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ConeBeamMetadataTest
{
	namespace
	{
		// Copies the matrices by value, so a result taken before a change can be compared with the
		// frames after it. Each frame must already hold a DetectorDataComponent, which limits its
		// use to sets with per-frame geometry.
		std::vector<Eigen::Matrix4d> detectorMatrices(const SharedImageSet& set)
		{
			std::vector<Eigen::Matrix4d> m;
			for (int i = 0; i < set.size(); ++i)
				m.push_back(DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.value());
			return m;
		}

		// The tests multiply this on the right of a world-to-detector matrix, so the shift acts on
		// the world point first: with translation(1, 0, 0) the point (0, 0, 0) is projected as (1,
		// 0, 0) was before.
		Eigen::Matrix4d translation(double x, double y, double z)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
			return m;
		}

		// Returns a reference into the live generator, so assigning to one of its properties
		// triggers the same update as an edit by a user. The key must name an entry holding a
		// RelativeGlobalTransformationGenerator, since the cast result is used unchecked.
		RelativeTransformationSetupWrapper& setupOf(ConeBeamMetadata& metadata, const std::string& key)
		{
			auto* generator = dynamic_cast<RelativeGlobalTransformationGenerator*>(metadata.p_generator(key)->get());
			return generator->p_transformationSetup.value();
		}
	}

	TEST(ConeBeamMetadata, GeneratorKeysAndModes)
	{
		auto set = TestSets::makeProjections(2);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		{
			LogRecorder rec(0);
			// An empty key signals that the call was refused; the recorder's own block limits the
			// log check to this one call.
			EXPECT_EQ(metadata.addGenerator(std::make_unique<SnapshotGenerator>(), false), "");
			EXPECT_TRUE(rec.contains(4, "CT.ConeBeamMetadata", "when using legacy geometry representation"));
		}
		metadata.enableModernGeometry();
		// Switching to modern geometry is what gives the frames their components; a freshly made
		// legacy set has none.
		EXPECT_NE(SourceDataComponent::get(*set, 1), nullptr);
		EXPECT_EQ(metadata.p_selectedGenerator.attribute("values"), "");
		EXPECT_EQ(metadata.addGenerator(std::make_unique<SnapshotGenerator>(), false), "SnapshotGenerator-0");
		EXPECT_EQ(metadata.addGenerator(std::make_unique<SnapshotGenerator>(), false), "SnapshotGenerator-1");
		EXPECT_EQ(metadata.p_selectedGenerator.attribute("read-only"), "false");
		metadata.removeGenerator("SnapshotGenerator-0");
		// The suffix is the first free number, not the size of the list: with only
		// SnapshotGenerator-1 left, the size would give 1 and collide with the existing key.
		EXPECT_EQ(metadata.addGenerator(std::make_unique<SnapshotGenerator>(), false), "SnapshotGenerator-0");
		// The choices follow the order of insertion, so the reused number 0 comes after 1.
		EXPECT_EQ(metadata.p_selectedGenerator.attribute("values"), "SnapshotGenerator-1,SnapshotGenerator-0");
		metadata.clearGenerators();
		EXPECT_EQ(metadata.numGenerators(), 0);
		// With no generator left there is nothing to choose from, so the selection becomes
		// read-only again.
		EXPECT_EQ(metadata.p_selectedGenerator.attribute("read-only"), "true");
		EXPECT_EQ(metadata.p_selectedGenerator.attribute("values"), "");

		// Without a parent the generator is kept unselected.
		ConeBeamMetadata loose;
		// Switching off and on again ends in modern mode whatever mode a new object starts in, so
		// the refusal tested above cannot be the reason for the empty key below.
		loose.disableModernGeometry();
		loose.enableModernGeometry();
		LogRecorder rec(0);
		// Here the empty key does not mean that nothing was added: the entry is in the list, only
		// the requested selection failed. Callers cannot tell the two cases apart by the key
		// alone.
		EXPECT_EQ(loose.addGenerator(std::make_unique<SnapshotGenerator>(), true), "");
		EXPECT_EQ(loose.numGenerators(), 1);
		EXPECT_FALSE(loose.p_selectedGenerator.value().has_value());
		EXPECT_TRUE(rec.contains(4, "CT.ConeBeamMetadata", "Parent data is not a SharedImageSet or is null."));
	}

	TEST(ConeBeamMetadata, IntensityModeFollowsI0AndParentMustBeTopDown)
	{
		ConeBeamMetadata metadata;
		int modeChanges = 0;
		// Counts changes of the mode, not of I0: going to 5.0 switches to KnownI0 once, and going
		// on to 7.0 keeps that mode, so the count stays at 1.
		metadata.p_intensityMode.signalValueChanged.connect(nullptr, [&] { ++modeChanges; });
		metadata.setI0(5.0);
		EXPECT_EQ(metadata.p_intensityMode.value(), ConeBeamMetadata::IntensityMode::KnownI0);
		metadata.setI0(7.0);
		EXPECT_EQ(modeChanges, 1);
		// Zero stands for an unknown intensity and takes the mode back.
		metadata.setI0(0.0);
		EXPECT_EQ(metadata.p_intensityMode.value(), ConeBeamMetadata::IntensityMode::UnknownI0);

		auto set = TestSets::makeProjections(1);
		ConeBeamMetadata& attached = ConeBeamMetadata::get(*set);
		EXPECT_EQ(attached.parentSet(), set.get());
		SharedImageSet bottomUp;
		bottomUp.properties().setParam("topDown", false);
		LogRecorder rec(0);
		// A set marked as not top-down is rejected as parent, and the previous parent stays
		// attached instead of being cleared.
		attached.setParentData(&bottomUp);
		EXPECT_TRUE(rec.contains(4, "CT.ConeBeamMetadata", "SharedImageSet passed to ConeBeamMetadata is invalid."));
		EXPECT_EQ(attached.parentSet(), set.get());
	}

	TEST(ConeBeamMetadata, SelectedGeneratorWritesFramesAndFollowsTheSelection)
	{
		auto set = TestSets::makeModernProjections(6);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		// Taken before the generator exists; every expectation below is built on these matrices
		// and not on the result of the preceding step.
		const auto original = detectorMatrices(*set);
		const std::string key = metadata.addGenerator(std::make_unique<RelativeGlobalTransformationGenerator>(*set), true);
		ASSERT_EQ(key, "RelativeGlobalTransformationGenerator-0");
		EXPECT_EQ(detectorMatrices(*set), original) << "an identity transformation keeps the geometry";

		// Selected frames 2 and 5: only they are rewritten.
		Selection selection;
		selection.setSelected(2, true);
		selection.setSelected(5, true);
		set->setSelection(selection);
		setupOf(metadata, key).p_transformation = translation(1, 0, 0);
		auto now = detectorMatrices(*set);
		for (int i = 0; i < 6; ++i)
		{
			const bool rewritten = i == 2 || i == 5;
			// Both comparisons must agree with the flag, so a frame that is neither the original
			// nor the expected product fails as well.
			EXPECT_EQ(now[size_t(i)] == original[size_t(i)] * translation(1, 0, 0), rewritten) << i;
			EXPECT_EQ(now[size_t(i)] == original[size_t(i)], !rewritten) << i;
		}

		// An empty selection rewrites every frame; without "generatorUsesSelection" every frame too.
		set->setSelection(Selection());
		// Frames 2 and 5 already carry the shift by 1. They must now show 2 and not 1 + 2 = 3,
		// because the generator starts from its base geometry each time instead of accumulating.
		setupOf(metadata, key).p_transformation = translation(2, 0, 0);
		now = detectorMatrices(*set);
		for (int i = 0; i < 6; ++i)
			EXPECT_EQ(now[size_t(i)], original[size_t(i)] * translation(2, 0, 0)) << i;
		set->setSelection(selection);
		// The selection of frames 2 and 5 is active again, but with this switch off it is ignored
		// and all six frames get the shift by 3.
		metadata.p_generatorUsesSelection = false;
		setupOf(metadata, key).p_transformation = translation(3, 0, 0);
		now = detectorMatrices(*set);
		for (int i = 0; i < 6; ++i)
			EXPECT_EQ(now[size_t(i)], original[size_t(i)] * translation(3, 0, 0)) << i;
	}

	TEST(ConeBeamMetadata, DelayedUpdatesRecomputeOnce)
	{
		auto set = TestSets::makeModernProjections(4);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		const std::string key = metadata.addGenerator(std::make_unique<RelativeGlobalTransformationGenerator>(*set), true);
		// Adding and selecting the generator may already have computed, so the count is compared
		// with this baseline.
		const int before = metadata.recomputationCount();
		metadata.delayGeneratorUpdateBegin();
		for (int k = 1; k <= 10; ++k)
			setupOf(metadata, key).p_transformation = translation(k, 0, 0);
		// All ten assignments fall inside the bracket and are only noted; closing it computes
		// once, with the last value, a shift by 10.
		EXPECT_EQ(metadata.recomputationCount(), before);
		metadata.delayGeneratorUpdateEnd();
		EXPECT_EQ(metadata.recomputationCount(), before + 1);
		EXPECT_TRUE(DetectorDataComponent::get(*set, 0)->p_matrixWorldToDetector.value().isApprox(
			GeometryUtils::perFrameGeometry(*set)[0].matrixWorldToDetector));
		// Without pending changes the end of a bracket computes nothing.
		metadata.delayGeneratorUpdateBegin();
		metadata.delayGeneratorUpdateEnd();
		EXPECT_EQ(metadata.recomputationCount(), before + 1);
	}

	// A generator that is no longer selected never rewrites the frames, and neither repeated selections
	// nor repeated parents multiply the recomputations.
	TEST(ConeBeamMetadata, OnlyTheSelectedGeneratorRewritesFramesOnce)
	{
		auto set = TestSets::makeModernProjections(3);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		const std::string first = metadata.addGenerator(std::make_unique<RelativeGlobalTransformationGenerator>(*set), true);
		const std::string second = metadata.addGenerator(std::make_unique<RelativeGlobalTransformationGenerator>(*set), true);
		// Adding with selection replaces the earlier choice, which leaves the first generator in
		// the list but inactive.
		ASSERT_EQ(*metadata.p_selectedGenerator.value(), second);
		const auto frames = detectorMatrices(*set);
		int count = metadata.recomputationCount();
		setupOf(metadata, first).p_transformation = translation(0, 9, 0);
		EXPECT_EQ(detectorMatrices(*set), frames);
		EXPECT_EQ(metadata.recomputationCount(), count);

		// Reselecting, emitting the signal without a change and setting the same parent twice
		// would each leave an additional connection if the old one were not dropped. The count
		// below would then exceed the number of announcements.
		metadata.p_selectedGenerator = std::optional<std::string>(first);
		metadata.p_selectedGenerator = std::optional<std::string>(second);
		metadata.p_selectedGenerator.signalValueChanged.emitSignal();
		metadata.setParentData(set.get());
		metadata.setParentData(set.get());
		// Each announcement of the selected generator recomputes exactly once.
		count = metadata.recomputationCount();
		int announcements = 0;
		// How many signals two property changes cause is not fixed here, so they are counted and
		// compared with the recomputations one to one.
		metadata.p_generator(second)->signalValueChanged.connect(nullptr, [&] { ++announcements; });
		setupOf(metadata, second).p_keepSourceFixedRelativeToDetector = false;
		setupOf(metadata, second).p_transformation = translation(0, 0, 4);
		EXPECT_GT(announcements, 1);
		EXPECT_EQ(metadata.recomputationCount(), count + announcements);
		count = metadata.recomputationCount();
		metadata.p_selectedGenerator = std::optional<std::string>(first);
		EXPECT_EQ(metadata.recomputationCount(), count + 1) << "selecting computes once";
	}

	TEST(ConeBeamMetadata, PersistenceRoundTripReproducesTheGeometry)
	{
		// Uses the non-plain geometry, so shears, offsets, tilt and volume rotation take part in
		// the comparison.
		auto set = TestSets::makeModernProjections(5, false);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		metadata.addGenerator(std::make_unique<SnapshotGenerator>(*set), false);
		auto parametric = std::make_unique<ParametricGeometryGenerator>();
		parametric->p_sourceDetDistance = 1100.0;
		parametric->p_detShear = Eigen::Vector2d(0.3, -0.2);
		// Ownership moves to the metadata; from here on the generator is reachable only through
		// its key.
		metadata.addGenerator(std::move(parametric), false);
		const std::string relative = metadata.addGenerator(std::make_unique<RelativeGlobalTransformationGenerator>(*set), true);
		RelativeTransformationSetupWrapper& setup = setupOf(metadata, relative);
		setup.p_useIsoCenterParameters = true;
		setup.p_isoRotation = Eigen::Vector3d(1.0, -2.0, 3.5);
		setup.p_isoCenterOffset = Eigen::Vector3d(0.25, 4.0, -1.0);
		metadata.p_globalScaling = 2.0;
		metadata.p_folder = "/data/run";
		metadata.setI0(1234.5);

		Properties stored;
		metadata.configuration(&stored);
		EXPECT_EQ(stored.paramAttributes("numGenerators"), (Properties::Attributes{{"hidden", "true"}}));
		double intensityScale = 0.0;
		EXPECT_TRUE(stored.subProperties("Geometry")->param("intensityScale", intensityScale));
		// The stored scale is the inverse square of the global scaling: 1 / (2.0 * 2.0) = 0.25.
		EXPECT_DOUBLE_EQ(intensityScale, 0.25);

		// Starts in legacy mode with the same number of frames, so configure() has to switch the
		// mode itself before it can restore the generators.
		auto copy = TestSets::makeProjections(5);
		ConeBeamMetadata& restored = ConeBeamMetadata::get(*copy);
		restored.configure(&stored);
		EXPECT_FALSE(restored.usingLegacyGeometry());
		EXPECT_EQ(restored.generatorKeys(), metadata.generatorKeys());
		EXPECT_EQ(restored.p_selectedGenerator.value(), metadata.p_selectedGenerator.value());
		EXPECT_DOUBLE_EQ(restored.p_globalScaling.value(), 2.0);
		EXPECT_EQ(restored.p_folder.value(), "/data/run");
		for (int i = 0; i < 5; ++i)
		{
			// Compared exactly, without tolerance: the restored generator has to repeat the same
			// computation from the same stored values.
			EXPECT_EQ(DetectorDataComponent::get(*copy, i)->p_matrixWorldToDetector.value(),
					  DetectorDataComponent::get(*set, i)->p_matrixWorldToDetector.value()) << i;
			EXPECT_EQ(SourceDataComponent::get(*copy, i)->p_locationSourceInDetectorSpace.value(),
					  SourceDataComponent::get(*set, i)->p_locationSourceInDetectorSpace.value()) << i;
		}
		EXPECT_TRUE(restored == metadata);
		const auto* restoredParametric = dynamic_cast<const ParametricGeometryGenerator*>(restored.p_generator("ParametricGeometryGenerator-0")->get());
		ASSERT_NE(restoredParametric, nullptr);
		EXPECT_EQ(restoredParametric->p_detShear.value(), Eigen::Vector2d(0.3, -0.2));

		// Entries whose names match are kept and only reconfigured.
		const GeometryGenerator* kept = restored.p_generator(relative)->get();
		restored.configure(&stored);
		EXPECT_EQ(restored.p_generator(relative)->get(), kept);

		// A count that does not match the blocks leaves the list alone.
		Properties wrongCount = stored;
		// Three generator blocks are stored, but four are announced.
		wrongCount.setParam("numGenerators", uint64_t(4));
		ConeBeamMetadata other;
		other.configure(&wrongCount);
		EXPECT_EQ(other.numGenerators(), 0);
	}

	TEST(ConeBeamMetadata, IntensityScaleAndDeprecatedGeometryBlock)
	{
		Properties p;
		p.subProperties("Recon3DPars", true)->setParam("sourceDetDistance", 1200.0);
		// Asking for the block again returns the one created above, so both values end up side by
		// side.
		p.subProperties("Recon3DPars", true)->setParam("intensityScale", 0.25);
		ConeBeamMetadata metadata;
		{
			LogRecorder rec(0);
			metadata.configure(&p);
			EXPECT_TRUE(rec.contains(4, "CT.ConeBeamMetadata", "Recon3DPars is deprecated"));
		}
		EXPECT_DOUBLE_EQ(metadata.geometry().m_pars[0], 1200.0);
		// The inverse of the stored form: 1 / sqrt(0.25) = 2.
		EXPECT_DOUBLE_EQ(metadata.p_globalScaling.value(), 2.0);
		// An explicit globalScaling wins over the intensityScale of 0.25 that is still present in
		// the block and would give 2.
		p.setParam("globalScaling", 3.0);
		metadata.configure(&p);
		EXPECT_DOUBLE_EQ(metadata.p_globalScaling.value(), 3.0);

		// A zero scale has no finite scaling: it is reported and changes nothing.
		Properties zero;
		zero.subProperties("Geometry", true)->setParam("intensityScale", 0.0);
		LogRecorder rec(0);
		metadata.configure(&zero);
		EXPECT_TRUE(rec.contains(4, "CT.ConeBeamMetadata", "intensity scale"));
		EXPECT_DOUBLE_EQ(metadata.p_globalScaling.value(), 3.0);

		Properties written;
		ConeBeamMetadata plain;
		plain.configuration(&written);
		EXPECT_FALSE(written.subProperties("Geometry")->contains("intensityScale"));
	}

	// An entry whose stored kind is unknown stays without generator; selecting it is an error, not a crash.
	TEST(ConeBeamMetadata, EntryWithoutGeneratorIsReported)
	{
		auto set = TestSets::makeModernProjections(2);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		const auto frames = detectorMatrices(*set);
		Properties p;
		p.setParam("usingLegacyGeometry", false);
		// The count has to match the single block below, otherwise the list would be left alone
		// and the unknown kind would not be reached.
		p.setParam("numGenerators", uint64_t(1));
		p.subProperties("UnknownGenerator-0", true)->setParam("id", std::string("UnknownGenerator"));
		p.setParam("selectedGenerator", std::string("UnknownGenerator-0"));
		LogRecorder rec(0);
		metadata.configure(&p);
		EXPECT_TRUE(rec.contains(4, "CT.Factory", "UnknownGenerator is not a registered type."));
		EXPECT_TRUE(rec.contains(4, "CT.ConeBeamMetadata", "holds no generator"));
		// The entry keeps its place in the list although it holds nothing, so code walking the
		// entries must expect an empty one.
		EXPECT_EQ(metadata.numGenerators(), 1);
		EXPECT_EQ(detectorMatrices(*set), frames);
	}

	TEST(ConeBeamMetadata, SyncToModernGeometryOfAParametricFanBeamGeometry)
	{
		auto set = TestSets::makeProjections(4);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		metadata.geometry() = TestSets::legacyGeometry(8.0, 6.0, true);
		// Selects the conversion to a ParametricGeometryGenerator; with matrices switched on but
		// none stored, as in makeModernProjections, no generator results.
		metadata.geometry().m_useMatrices = false;
		metadata.geometry().m_useFanBeam = true;
		// This parameter has to arrive as p_reconSize after the conversion.
		metadata.geometry().m_pars[8] = 40.0;
		metadata.syncToModernGeometry();
		EXPECT_FALSE(metadata.usingLegacyGeometry());
		EXPECT_EQ(metadata.p_selectedGenerator.value(), std::optional<std::string>("ParametricGeometryGenerator-0"));
		EXPECT_EQ(DetectorPropertiesDataComponent::get(*set)->p_curvature.value(), DetectorPropertiesDataComponent::FANFLAT);
		EXPECT_DOUBLE_EQ(metadata.p_reconSize.value(), 40.0);
		const int generators = metadata.numGenerators();
		metadata.syncToModernGeometry();
		EXPECT_EQ(metadata.numGenerators(), generators) << "a modern metadata does nothing";

		// Per-frame legacy transformations become a per-frame relative generator.
		auto withMotion = TestSets::makeProjections(3);
		ConeBeamMetadata& moving = ConeBeamMetadata::get(*withMotion);
		moving.geometry() = TestSets::legacyGeometry(8.0, 6.0, true);
		// Two matrices for three frames: a list shorter than the set still leads to the per-frame
		// generator.
		moving.geometry().m_frameIsoMatrices = {Eigen::Matrix4d::Identity(), translation(0, 0, 2)};
		const ConeBeamGeometry legacy = moving.geometry();
		moving.syncToModernGeometry();
		EXPECT_EQ(moving.p_selectedGenerator.value(), std::optional<std::string>("RelativePerFrameTransformationGenerator-0"));
	}
}
