/*
 * Checks the generators that compute a source and detector geometry for each frame: snapshot,
 * global and per-frame relative transformation, motion model and circular trajectory. A generator
 * can be asked directly through computeFullGeometryRepresentation, which returns a geometry, or be
 * added to the ConeBeamMetadata as the selected one, which writes its results into the frames'
 * data components. Frames are matched by their persistent index and range, not by their position
 * in the set, so removing frames or editing that index changes which entry applies. Relative
 * generators start from a base geometry and multiply a transformation onto it. Configuration,
 * equality and cloning are tested along with the geometry.
 */
#include "ConeBeamTestSets.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/MotionModelGenerator.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/RelativeGlobalTransformationGenerator.h"
#include "ct/data/RelativePerFrameTransformationGenerator.h"
#include "ct/data/SnapshotGenerator.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/registry/Registries.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/CombinedParameterWrapper.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GeometryGeneratorsTest
{
	namespace
	{

		Eigen::Matrix4d translation(double x, double y, double z)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
			return m;
		}

		// Angles come first here, while Pose::eulerToMat takes the translation first. Both are
		// Vector3d, so swapped arguments would compile without complaint.
		Eigen::Matrix4d rigid(const Eigen::Vector3d& angles, const Eigen::Vector3d& t) { return Pose::eulerToMat(t, angles); }

		// Reads what the frame's components hold at the moment of the call. Tests take it before
		// they change a frame and use it later as the reference, so it has to be called ahead of
		// the change.
		GeometryUtils::FullGeometryRepresentation frameGeometry(const SharedImageSet& set, int frame)
		{
			return GeometryUtils::FullGeometryRepresentation(*SourceDataComponent::get(set, frame), *DetectorDataComponent::get(set, frame));
		}

		Eigen::Vector3d worldSource(const GeometryUtils::FullGeometryRepresentation& g) { return GeometryUtils::sourcePositionWorld(g); }

		// Sets only the two distances and the angle range; the other parameters keep their
		// defaults. The pointer can be moved into the metadata, or dereferenced to obtain a copy.
		std::unique_ptr<ParametricGeometryGenerator> circle(double d, double p, double range)
		{
			auto g = std::make_unique<ParametricGeometryGenerator>();
			g->p_sourceDetDistance = d;
			g->p_sourcePatDistance = p;
			g->p_angleRange = range;
			return g;
		}
	}

	TEST(GeometryGenerators, RegistryListsAndCreatesTheFiveKinds)
	{
		// Registration comes before the registry is queried, because the test expects the five
		// types to be listed. The registry is a singleton and thus shared with other code in the
		// process.
		registerGeometryGenerators();
		auto& registry = Singleton<GeometryGeneratorFactory>::instance();
		const auto ids = registry.availableTypes();
		ASSERT_EQ(ids.size(), 5u);
		auto set = TestSets::makeModernProjections(3);
		for (const std::string& id : ids)
		{
			// Each kind must be creatable without data, as needed when a stored configuration is
			// read, and also from an existing set.
			auto fromNothing = registry.create(id, std::nullopt);
			ASSERT_NE(fromNothing, nullptr) << id;
			EXPECT_EQ(fromNothing->id(), id);
			auto fromSet = registry.create(id, std::cref(static_cast<const SharedImageSet&>(*set)));
			ASSERT_NE(fromSet, nullptr) << id;
			Properties p;
			fromSet->configuration(&p);
			// The id is saved with the parameters but hidden from display. For a wrapped
			// generator, the stored id decides which kind is created when the configuration is
			// read.
			EXPECT_EQ(p.paramAttributes("id"), (Properties::Attributes{{"hidden", "true"}})) << id;
		}
		LogRecorder rec(0);
		// An unknown type gives a null pointer and a log entry, not an exception, so callers have
		// to check the result.
		EXPECT_EQ(registry.create("NoSuchGenerator", std::nullopt), nullptr);
		EXPECT_TRUE(rec.contains(4, "CT.Factory", "NoSuchGenerator is not a registered type."));
	}

	TEST(GeometryGenerators, SnapshotCapturesAndRestoresByPersistentIndex)
	{
		// Eleven frames make the last stored block "storedGeometry-10", which covers a two-digit
		// suffix.
		auto set = TestSets::makeModernProjections(11);
		const SnapshotGenerator snapshot(*set);
		ASSERT_EQ(snapshot.numStoredGeometries(), 11);
		Properties p;
		snapshot.configuration(&p);
		uint64_t count = 0;
		EXPECT_TRUE(p.param("numStoredGeometries", count));
		EXPECT_EQ(count, 11u);
		EXPECT_NE(p.subProperties("storedGeometry-9"), nullptr);
		EXPECT_NE(p.subProperties("storedGeometry-10"), nullptr);
		EXPECT_EQ(snapshot.storedGeometry(0).p_detectorComponent->p_matrixWorldToDetector.attribute("read-only"), "true");

		// The stored geometry comes back, with the frame's own descriptor.
		const auto before = frameGeometry(*set, 4);
		DetectorDataComponent::get(*set, 4)->p_matrixWorldToDetector = translation(1, 2, 3);
		const auto restored = snapshot.computeFullGeometryRepresentation(*set, 4);
		EXPECT_EQ(restored.matrixWorldToDetector, before.matrixWorldToDetector);
		EXPECT_TRUE(restored.detectorDescriptor.has_value());

		// After removing frame 0, the frame at position 0 (persistent index 1) gets entry 1.
		const auto second = frameGeometry(*set, 1);
		set->remove(0);
		EXPECT_EQ(snapshot.computeFullGeometryRepresentation(*set, 0).matrixWorldToDetector, second.matrixWorldToDetector);

		// Equality, clones, other kinds.
		EXPECT_TRUE(*snapshot.clone() == snapshot);
		EXPECT_FALSE(snapshot == RelativeGlobalTransformationGenerator());
		SnapshotGenerator empty;
		empty.configure(&p);
		EXPECT_TRUE(empty == snapshot) << "configure rebuilds every entry from the stored blocks";
		Properties fewer = p;
		// All eleven blocks are still in the properties, but the count decides: three entries are
		// read, and entry 2 is the last one left.
		fewer.setParam("numStoredGeometries", uint64_t(3));
		empty.configure(&fewer);
		EXPECT_EQ(empty.numStoredGeometries(), 3);
		EXPECT_EQ(empty.storedGeometry(2).p_detectorComponent->p_matrixWorldToDetector.value(),
				  snapshot.storedGeometry(2).p_detectorComponent->p_matrixWorldToDetector.value());

		// A persistent index without stored geometry is an error, not an out-of-range read.
		DetectorDataComponent::get(*set, 0)->p_persistentIndexAndRange = Eigen::Vector2i(40, 41);
		EXPECT_THROW(snapshot.computeFullGeometryRepresentation(*set, 0), std::runtime_error);
	}

	TEST(GeometryGenerators, RelativeGlobalTransformationInWorldAndDetectorSpace)
	{
		auto set = TestSets::makeModernProjections(3, false);
		RelativeGlobalTransformationGenerator generator(*set);
		const auto base = frameGeometry(*set, 1);
		// A freshly built generator has an identity transformation, so the base geometry comes
		// back bit for bit.
		EXPECT_EQ(generator.computeFullGeometryRepresentation(*set, 1).matrixWorldToDetector, base.matrixWorldToDetector);

		// Rotation and translation are combined so that the order of multiplication matters. With
		// a plain shift, a mix-up of the world and detector cases could be harder to notice.
		const Eigen::Matrix4d T = rigid({3, -2, 10}, {5, 1, -4});
		// Refers to the generator's live setup, so every change below takes effect at the next
		// computation without a separate apply step.
		RelativeTransformationSetupWrapper& setup = generator.p_transformationSetup.value();
		setup.p_transformation = T;
		// World reference, source fixed to the detector: the detector moves, the source with it.
		auto g = generator.computeFullGeometryRepresentation(*set, 1);
		EXPECT_TRUE(g.matrixWorldToDetector.isApprox(base.matrixWorldToDetector * T));
		// The source is stored relative to the detector. Unchanged coordinates there mean that it
		// follows the detector through the world.
		EXPECT_EQ(g.locationSourceInDetectorSpace, base.locationSourceInDetectorSpace);
		// The source keeps its world position.
		setup.p_keepSourceFixedRelativeToDetector = false;
		g = generator.computeFullGeometryRepresentation(*set, 1);
		EXPECT_TRUE(worldSource(g).isApprox(worldSource(base), 1e-9));
		// Detector reference: T acts after the world-to-detector map; a free source moves by T in detector space.
		setup.p_reference = RelativeTransformationConfig::Detector;
		g = generator.computeFullGeometryRepresentation(*set, 1);
		EXPECT_TRUE(g.matrixWorldToDetector.isApprox(T * base.matrixWorldToDetector));
		// The expected position is computed independently in homogeneous coordinates and divided
		// by w, then compared with the generator's result.
		const Eigen::Vector4d moved = T * base.locationSourceInDetectorSpace.homogeneous();
		EXPECT_TRUE(g.locationSourceInDetectorSpace.isApprox(moved.head<3>() / moved.w()));
		// Index and range pass through untouched: frame 1 of 3 stays (1, 3).
		EXPECT_EQ(g.persistentIndexAndRange, Eigen::Vector2i(1, 3));

		// Equality ignores the form, not the reference.
		RelativeGlobalTransformationGenerator a(*set), b(*set);
		b.p_transformationSetup->p_useIsoCenterParameters = true;
		EXPECT_TRUE(a == b);
		b.p_transformationSetup->p_reference = RelativeTransformationConfig::Detector;
		EXPECT_FALSE(a == b);
	}

	TEST(GeometryGenerators, TransformationSetupKeepsBothFormsInStep)
	{
		RelativeTransformationSetupWrapper setup;
		// One of the two forms is hidden at a time: the rotation parameter while the matrix is
		// edited, and the matrix once the iso-center form is on.
		EXPECT_EQ(setup.p_isoRotation.attribute("hidden"), "true");
		setup.p_useIsoCenterParameters = true;
		EXPECT_EQ(setup.p_transformation.attribute("hidden"), "true");
		// In the iso-center form the matrix is the derived value and follows each change of
		// offset, rotation or centre.
		setup.p_isoCenterOffset = Eigen::Vector3d(1, 2, 3);
		EXPECT_TRUE(setup.p_transformation.value().isApprox(translation(1, 2, 3)));
		setup.p_isoRotationCenter = Eigen::Vector3d(4, 5, 6);
		EXPECT_TRUE(setup.p_transformation.value().isApprox(translation(1, 2, 3))) << "no rotation: the centre cancels";

		// Matrix form: a rotation and then a centre leave T and give the offset R⁻¹(Rc − c).
		RelativeTransformationSetupWrapper matrixForm;
		const Eigen::Matrix4d R = rigid({0, 0, 90}, {0, 0, 0});
		matrixForm.p_transformation = R;
		const Eigen::Vector3d c(10, 0, 0);
		matrixForm.p_isoRotationCenter = c;
		EXPECT_TRUE(matrixForm.p_transformation.value().isApprox(R));
		const Eigen::Matrix3d r = R.block<3, 3>(0, 0);
		// The offset o enters before the rotation about c, so a point x maps to R(x + o − c) + c.
		// For T to remain the pure rotation R, Ro − Rc + c must be zero, which gives this offset.
		EXPECT_TRUE(matrixForm.p_isoCenterOffset.value().isApprox(r.inverse() * (r * c - c)));
		// Switching the form converts back to the same matrix.
		const Eigen::Matrix4d before = matrixForm.p_transformation.value();
		matrixForm.p_useIsoCenterParameters = true;
		// The tiny change of 1e-13 makes the centre a new value, so the matrix is rebuilt from the
		// iso-center parameters. It must then agree with the earlier one within the tolerance.
		matrixForm.p_isoRotationCenter = Eigen::Vector3d(10, 0, 1e-13);
		EXPECT_TRUE(matrixForm.p_transformation.value().isApprox(before, 1e-9));

		Properties detectorForm;
		RelativeTransformationSetupWrapper detector;
		detector.p_reference = RelativeTransformationConfig::Detector;
		detector.configuration(&detectorForm);
		// With the detector as reference, the iso-center parameters are left out of the
		// configuration and only these three are written.
		EXPECT_EQ(detectorForm.paramNames(), (std::vector<std::string>{"keepSourceFixedRelativeToDetector", "reference", "transformation"}));
	}

	TEST(GeometryGenerators, PerFrameTransformationFollowsThePersistentIndex)
	{
		auto set = TestSets::makeModernProjections(4);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		const auto frame2 = frameGeometry(*set, 2);
		auto owned = std::make_unique<RelativePerFrameTransformationGenerator>(*set);
		// The raw pointer is kept because ownership moves to the metadata below. It stays usable
		// as long as the metadata holds the generator.
		RelativePerFrameTransformationGenerator* generator = owned.get();
		Properties p;
		generator->configuration(&p);
		uint64_t count = 0;
		EXPECT_TRUE(p.param("numTransformationSetups", count));
		EXPECT_EQ(count, 4u);
		EXPECT_NE(p.subProperties("transformationSetup-3"), nullptr);
		metadata.addGenerator(std::move(owned), true);

		// Changing a setup of the selected generator updates the frame at once; no apply call is
		// needed.
		generator->transformationSetup(2).p_transformation = translation(0, 0, 7);
		EXPECT_TRUE(DetectorDataComponent::get(*set, 2)->p_matrixWorldToDetector.value().isApprox(frame2.matrixWorldToDetector * translation(0, 0, 7)));
		// Frames 0 and 1 go, so the former frame 2 stands at position 0 but keeps persistent index
		// 2 and with it setup 2. The shift of 7 appears once and not twice, since the base
		// geometry is not read back from the already shifted frame.
		set->remove(0, 2);
		const auto moved = generator->computeFullGeometryRepresentation(*set, 0);
		EXPECT_TRUE(moved.matrixWorldToDetector.isApprox(frame2.matrixWorldToDetector * translation(0, 0, 7)));

		// Fewer setups keep the leading ones; more recreate all with defaults.
		RelativePerFrameTransformationGenerator copy(*generator);
		Properties two = p;
		// Only the count is lowered; the four setup blocks stay in the properties. The count alone
		// limits how many setups are used.
		two.setParam("numTransformationSetups", uint64_t(2));
		copy.configure(&two);
		EXPECT_EQ(copy.numTransformationSetups(), 2);
		EXPECT_TRUE(RelativePerFrameTransformationGenerator(copy) == copy);

		// A frame whose persistent index has no setup is reported and no frame changes.
		const Eigen::Matrix4d kept = DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector.value();
		DetectorDataComponent::get(*set, 0)->p_persistentIndexAndRange = Eigen::Vector2i(7, 8);
		LogRecorder rec(0);
		// Emitting the signal by hand triggers a recomputation without changing the selection. The
		// failure for persistent index 7 then arrives as a log entry from the metadata and not as
		// an exception.
		metadata.p_selectedGenerator.signalValueChanged.emitSignal();
		EXPECT_TRUE(rec.contains(4, "CT.ConeBeamMetadata", "persistent index 7"));
		EXPECT_EQ(DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector.value(), kept);
	}

	// A stored wrapped generator of another kind replaces the present one instead of being read into it.
	TEST(GeometryGenerators, ConfigureRecreatesTheWrappedGeneratorOfTheStoredKind)
	{
		auto set = TestSets::makeModernProjections(3);
		// Built without a data set, it has no wrapped generator until one is given. The saved
		// configuration holds both the circle and the shift.
		RelativeGlobalTransformationGenerator stored;
		stored.setWrappedGenerator(circle(1000, 750, 180));
		stored.p_transformationSetup->p_transformation = translation(1, 2, 3);
		Properties p;
		stored.configuration(&p);

		RelativeGlobalTransformationGenerator empty;
		// There is nothing wrapped to read into here, so configure has to create the circle from
		// the stored id.
		empty.configure(&p);
		ASSERT_NE(empty.wrappedGenerator(), nullptr);
		EXPECT_TRUE(empty == stored);

		// Built from a set, the generator wraps a snapshot of it. Reading p must swap that
		// snapshot for the parametric kind before its parameters are applied.
		RelativeGlobalTransformationGenerator wrapsSnapshot(*set);
		ASSERT_EQ(wrapsSnapshot.wrappedGenerator()->id(), "SnapshotGenerator");
		wrapsSnapshot.configure(&p);
		EXPECT_EQ(wrapsSnapshot.wrappedGenerator()->id(), "ParametricGeometryGenerator");
		EXPECT_TRUE(wrapsSnapshot == stored);

		// An unknown stored kind is reported; the present generator stays and reads nothing of it.
		Properties unknown = p;
		unknown.subProperties("generator")->setParam("id", std::string("NoSuchGenerator"));
		// The distance of 5 is a marker: if the block were read into the present generator despite
		// the unknown id, the 1000 checked below would be overwritten.
		unknown.subProperties("generator")->setParam("sourceDetDistance", 5.0);
		LogRecorder rec(0);
		wrapsSnapshot.configure(&unknown);
		EXPECT_TRUE(rec.contains(4, "CT.Factory", "NoSuchGenerator"));
		EXPECT_DOUBLE_EQ(dynamic_cast<ParametricGeometryGenerator*>(wrapsSnapshot.wrappedGenerator())->p_sourceDetDistance.value(), 1000.0);

		// Without a wrapped generator there is no base geometry to transform, so the computation
		// throws.
		RelativeGlobalTransformationGenerator noWrapped;
		EXPECT_THROW(noWrapped.computeFullGeometryRepresentation(*set, 0), std::runtime_error);
	}

	TEST(GeometryGenerators, ParametricCircularTrajectory)
	{
		auto set = TestSets::makeModernProjections(4);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		metadata.addGenerator(circle(1000, 750, 180), true);
		for (int i = 0; i < 4; ++i)
		{
			// Both ends of the range are used, so four frames over 180 degrees lie 180 / 3 = 60
			// degrees apart. The source starts on the y axis; frame 1 is at about (649.5, 375, 0).
			const double theta = i * 60.0 * std::numbers::pi / 180.0;
			const auto g = frameGeometry(*set, i);
			EXPECT_NEAR(GeometryUtils::sourceToDetectorDistance(g), 1000.0, 1e-6) << i;
			EXPECT_TRUE(worldSource(g).isApprox(Eigen::Vector3d(750 * std::sin(theta), 750 * std::cos(theta), 0), 1e-9))
				<< i << ": " << worldSource(g).transpose();
		}
		// Frames spread over the range by persistent index; a range of 1 puts a frame at angle 0.
		DetectorDataComponent::get(*set, 3)->p_persistentIndexAndRange = Eigen::Vector2i(359, 360);
		const ParametricGeometryGenerator wide = *circle(1000, 750, 200);
		const double last = 200.0 * std::numbers::pi / 180.0;
		EXPECT_TRUE(worldSource(wide.computeFullGeometryRepresentation(*set, 3)).isApprox(Eigen::Vector3d(750 * std::sin(last), 750 * std::cos(last), 0), 1e-9));
		// A range of 1 would make the divisor, range minus one, zero. The angle is then 0 whatever
		// the index, here 5.
		DetectorDataComponent::get(*set, 3)->p_persistentIndexAndRange = Eigen::Vector2i(5, 1);
		EXPECT_TRUE(worldSource(wide.computeFullGeometryRepresentation(*set, 3)).isApprox(Eigen::Vector3d(0, 750, 0), 1e-9));

		// Equality: the setup takes no part.
		ParametricGeometryGenerator a = *circle(1000, 750, 180), b = a;
		// A shifted setup leaves the generators equal, while one degree more in the angle range
		// does not. Equality therefore does not guarantee that both compute the same geometry.
		b.p_transformationSetup->p_transformation = translation(1, 0, 0);
		EXPECT_TRUE(a == b);
		EXPECT_TRUE(ParametricGeometryGenerator() == ParametricGeometryGenerator());
		b.p_angleRange = 181.0;
		EXPECT_FALSE(a == b);
	}

	TEST(GeometryGenerators, ParametricFromLegacyGeometry)
	{
		ConeBeamGeometry legacy = TestSets::legacyGeometry(8.0, 6.0, true);
		// These entries end up in different places: 6 and 7 become the detector shear, the second
		// with its sign reversed, and 9 becomes the x offset. Entry 14 and the first angle add up
		// to the z rotation, 30 + 5 = 35.
		legacy.m_pars[6] = 0.5;
		legacy.m_pars[7] = 0.25;
		legacy.m_pars[9] = 3.0;
		legacy.m_pars[14] = 30.0;
		legacy.m_angles = {5.0};
		const ParametricGeometryGenerator g(legacy);
		EXPECT_EQ(g.p_detShear.value(), Eigen::Vector2d(0.5, -0.25));
		const RelativeTransformationSetupWrapper& setup = g.p_transformationSetup.value();
		EXPECT_TRUE(setup.p_useIsoCenterParameters.value());
		EXPECT_EQ(setup.p_isoCenterOffset.value(), Eigen::Vector3d(3, 0, 0));
		EXPECT_DOUBLE_EQ(setup.p_isoRotation.value().z(), 35.0);
		// The steps are 2 and 2.5. Uneven angles are logged at level 3, and the generator is still
		// constructed.
		legacy.m_angles = {2, 4, 6.5};
		LogRecorder rec(0);
		const ParametricGeometryGenerator uneven(legacy);
		EXPECT_TRUE(rec.contains(3, "", "angles are not equidistant"));
	}

	TEST(GeometryGenerators, ParametricFitRecoversASimulatedCircle)
	{
		auto set = TestSets::makeModernProjections(12);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		auto truth = circle(1000, 750, 200);
		// A tilted and shifted circle with a rotated detector makes the fit recover the
		// transformation as well as the distances.
		truth->p_transformationSetup->p_transformation = rigid({2, -3, 25}, {4, -3, 2});
		truth->p_detRotation = 2.0;
		// Copied before the original is moved into the metadata, so the true values stay at hand
		// for comparison.
		const ParametricGeometryGenerator reference = *truth;
		metadata.addGenerator(std::move(truth), true);

		// This constructor fits the frames' geometry even though a parametric generator is
		// selected, hence the tolerances. getOrFitParametricGeometry below takes the selected
		// generator instead.
		const ParametricGeometryGenerator fitted(*set);
		EXPECT_NEAR(fitted.p_sourceDetDistance.value(), 1000.0, 1e-6);
		EXPECT_NEAR(fitted.p_sourcePatDistance.value(), 750.0, 1e-6);
		EXPECT_NEAR(fitted.p_angleRange.value(), 200.0, 1e-6);
		EXPECT_NEAR(fitted.p_detRotation.value(), 2.0, 1e-6);
		EXPECT_NEAR(fitted.p_detSrcXShift.value(), 0.0, 1e-6);
		EXPECT_TRUE(fitted.p_transformationSetup->p_transformation.value().isApprox(reference.p_transformationSetup->p_transformation.value(), 1e-9));
		for (int i = 0; i < 12; ++i)
			EXPECT_TRUE(fitted.computeFullGeometryRepresentation(*set, i).matrixWorldToDetector.isApprox(frameGeometry(*set, i).matrixWorldToDetector, 1e-9))
				<< i;

		// The selected generator is returned as it is, without a fit.
		EXPECT_TRUE(ParametricGeometryGenerator::getOrFitParametricGeometry(*set) == reference);

		// A partial selection fits the selected frames alone; their persistent indices place them in the
		// whole scan, so the fit describes every frame.
		Selection firstHalf = Selection::fromFirstLastSkip(0, 5, 0);
		// Frames 0 to 5 cover only 5 / 11 of the scan, about 90.9 of the 200 degrees. The fitted
		// range must still be 200, as must the geometry of the frames left out.
		set->setSelection(firstHalf);
		const ParametricGeometryGenerator partial(*set);
		EXPECT_NEAR(partial.p_sourceDetDistance.value(), 1000.0, 1e-6);
		EXPECT_NEAR(partial.p_sourcePatDistance.value(), 750.0, 1e-6);
		EXPECT_NEAR(partial.p_angleRange.value(), 200.0, 1e-6);
		for (int i = 0; i < 12; ++i)
			EXPECT_TRUE(partial.computeFullGeometryRepresentation(*set, i).matrixWorldToDetector.isApprox(frameGeometry(*set, i).matrixWorldToDetector, 1e-9))
				<< i;

		// Fewer than three frames: reported, and the generator keeps its defaults.
		set->setSelection(Selection::fromFirstLastSkip(0, 1, 0));
		LogRecorder rec(0);
		const ParametricGeometryGenerator tooFew(*set);
		EXPECT_TRUE(rec.contains(4, "CT.ParametricGeometryGenerator", "at least three frames"));
		EXPECT_EQ(tooFew.p_sourcePatDistance.value(), 0.0);
	}

	TEST(GeometryGenerators, MotionModelGeneratorAppliesItsModel)
	{
		auto set = TestSets::makeModernProjections(5, false);
		MotionModelGenerator generator(*set);
		ASSERT_EQ(generator.numControlPointTransforms(), 2);
		// Untouched control points mean no motion, so either reference must return the frame's
		// geometry exactly.
		for (const auto reference : {RelativeTransformationConfig::World, RelativeTransformationConfig::Detector})
		{
			generator.p_transformationConfig->p_reference = reference;
			EXPECT_EQ(generator.computeFullGeometryRepresentation(*set, 2).matrixWorldToDetector,
					  frameGeometry(*set, 2).matrixWorldToDetector);
		}

		const Eigen::Matrix4d last = rigid({0, 0, 8}, {0, 6, 0});
		generator.controlPointTransform(1) = last;
		generator.p_transformationConfig->p_reference = RelativeTransformationConfig::World;
		// Independent reference: the host model driven with the same numbers.
		MotionModel model(5);
		// Two control points with six values each give 12. Slots 0 to 5 stay zero for the first
		// point, and the second point's pose is written from slot 6 on.
		std::vector<double> x(12, 0.0);
		Pose::matToEuler(last, &x[6]);
		model.applyParameters(12, x.data());
		for (int i = 0; i < 5; ++i)
		{
			const auto base = frameGeometry(*set, i);
			const auto g = generator.computeFullGeometryRepresentation(*set, i);
			EXPECT_TRUE(g.matrixWorldToDetector.isApprox(base.matrixWorldToDetector * model.matrices()[size_t(i)], 1e-12)) << i;
			EXPECT_EQ(g.locationSourceInDetectorSpace, base.locationSourceInDetectorSpace);
		}
		// As with the global transformation, a source that is not tied to the detector must keep
		// its world position. The last frame is used because it belongs to the moved end.
		generator.p_transformationConfig->p_keepSourceFixedRelativeToDetector = false;
		const auto free = generator.computeFullGeometryRepresentation(*set, 4);
		EXPECT_TRUE(worldSource(free).isApprox(worldSource(frameGeometry(*set, 4)), 1e-9));

		// Locations return to the even spacing after every change of the model.
		generator.p_motionModel->p_numControlPoints = 4;
		generator.p_motionModel->p_optimizeControlPointPosition = true;
		// Four control points are spaced evenly at 0, 1/3, 2/3 and 1. The two ends are fixed, so
		// only the inner two have a location.
		ASSERT_EQ(generator.numControlPointLocations(), 2);
		EXPECT_DOUBLE_EQ(generator.controlPointLocation(0).value(), 1.0 / 3.0);
		// Moved away from 2/3 on purpose: switching to block mode must discard the 0.9 and restore
		// the even spacing, while the four transforms remain.
		generator.controlPointLocation(1) = 0.9;
		generator.p_motionModel->p_blockMode = true;
		EXPECT_DOUBLE_EQ(generator.controlPointLocation(1).value(), 2.0 / 3.0);
		EXPECT_EQ(generator.numControlPointTransforms(), 4);

		// Equality compares the models' frame transformations only; clones compute the same geometry.
		auto clone = generator.clone();
		EXPECT_TRUE(*clone == generator);
		EXPECT_EQ(clone->computeFullGeometryRepresentation(*set, 3).matrixWorldToDetector,
				  generator.computeFullGeometryRepresentation(*set, 3).matrixWorldToDetector);

		// A frame outside the model is reported instead of read out of range.
		DetectorDataComponent::get(*set, 0)->p_persistentIndexAndRange = Eigen::Vector2i(20, 21);
		EXPECT_THROW(generator.computeFullGeometryRepresentation(*set, 0), std::runtime_error);
	}

	TEST(GeometryGenerators, ParameterWrapperOffersSelectedSetups)
	{
		auto set = TestSets::makeModernProjections(5);
		const RelativePerFrameTransformationGenerator perFrame(*set);
		Selection selection;
		selection.setSelected(1, true);
		selection.setSelected(3, true);
		set->setSelection(selection);
		auto wrapper = perFrame.createParameterWrapper(*set);
		auto* combined = dynamic_cast<CombinedParameterWrapper*>(wrapper.get());
		ASSERT_NE(combined, nullptr);
		// One child is offered for each selected frame, in frame order, and its parameter names
		// carry the frame number so that the entries can be told apart.
		ASSERT_EQ(combined->numChildren(), 2);
		EXPECT_NE(combined->child(0).name(0).find("1"), std::string::npos) << combined->child(0).name(0);
		EXPECT_NE(combined->child(1).name(0).find("3"), std::string::npos) << combined->child(1).name(0);

		const SnapshotGenerator snapshot(*set);
		// A snapshot has nothing to optimize. It still returns a wrapper, with dimension 0, so
		// callers need no null check here.
		EXPECT_EQ(snapshot.createParameterWrapper(*set)->dim(), 0);

		// Writing a vector recomputes the frames once.
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		metadata.addGenerator(circle(1000, 750, 180), true);
		// The wrapper has to act on the generator held by the metadata, because changes to a copy
		// would not recompute the frames. The cast to a reference throws if the selection is of
		// another kind.
		ParametricGeometryGenerator& selected = dynamic_cast<ParametricGeometryGenerator&>(**metadata.selectedGenerator());
		auto parametric = selected.createParameterWrapper(*set);
		// The vector is sized from dim() before serialize, which writes through a bare pointer.
		std::vector<double> x(size_t(parametric->dim()));
		parametric->serialize(x.data());
		// Each entry is shifted, so several parameters change together, yet deserialize must cause
		// a single recomputation. The distance goes from 1000 to 1000.5, which shows that it is
		// passed on without scaling.
		for (double& v : x)
			v += 0.5;
		const int before = metadata.recomputationCount();
		parametric->deserialize(x.data());
		EXPECT_EQ(metadata.recomputationCount(), before + 1);
		EXPECT_DOUBLE_EQ(selected.p_sourceDetDistance.value(), 1000.5);
	}
}
