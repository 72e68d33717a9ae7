/*
 * Checks the components that carry per-frame geometry (source, detector, detector properties), the
 * helpers that recognise and prepare cone-beam sets, and the display options. Three themes recur:
 * when two components count as equal, when a change is announced through a signal, and whether
 * lookups create, find or refuse a component. The sets come from TestSets::makeProjections, whose
 * frames start without geometry components, so creation can be observed. The last tests follow
 * values and listeners of ConeBeamDisplayOptions through copies, moves and assignments.
 */
#include "ConeBeamTestSets.h"

#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/plugin/HostRegistrations.h"

#include "host/core/Log.h"
#include "host/lib/DataComponentFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(PerFrameGeometryModel, DefaultsAndIds)
{
	const SourceDataComponent source;
	const DetectorDataComponent detector;
	const DetectorPropertiesDataComponent properties;
	EXPECT_EQ(source.id(), "CT.Source");
	EXPECT_EQ(detector.id(), "CT.Detector");
	EXPECT_EQ(properties.id(), "DetectorPropertiesDataComponent");
	EXPECT_EQ(source.p_locationSourceInDetectorSpace.value(), Eigen::Vector3d::Zero());
	EXPECT_EQ(detector.p_matrixWorldToDetector.value(), Eigen::Matrix4d::Identity());
	// The pair (-1, -1) marks a frame without a stored index and range.
	EXPECT_EQ(detector.p_persistentIndexAndRange.value(), Eigen::Vector2i(-1, -1));
	EXPECT_EQ(properties.p_curvature.value(), DetectorPropertiesDataComponent::FLAT);
	EXPECT_EQ(properties.p_curvature.attribute("values"), "FLAT, CYLINDRICAL, FANFLAT");
	EXPECT_FALSE(properties.p_radius.value().has_value());
}

TEST(PerFrameGeometryModel, EqualityRules)
{
	struct SourceCase
	{
		Eigen::Vector3d a, b;
		bool equal;
	};
	// The tolerance is relative to the size of the vectors. A difference of 1e-13 at length 1
	// passes, while 1e-30 against an exact zero fails because zero leaves no tolerance; 0.001 at a
	// length of about 3.7 is far too much. NaN equals nothing, not even itself.
	const SourceCase sources[] = {
		{{1, 0, 0}, {1 + 1e-13, 0, 0}, true},
		{{0, 0, 0}, {0, 0, 0}, true},
		{{0, 0, 0}, {1e-30, 0, 0}, false},
		{{1, 2, 3}, {1, 2, 3.001}, false},
		{{std::numeric_limits<double>::quiet_NaN(), 0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0, 0}, false},
	};
	for (const SourceCase& c : sources)
	{
		SourceDataComponent a, b;
		a.p_locationSourceInDetectorSpace = c.a;
		b.p_locationSourceInDetectorSpace = c.b;
		EXPECT_EQ(a == b, c.equal) << c.a.transpose() << " / " << c.b.transpose();
	}

	DetectorDataComponent d1, d2;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 5.0;
	d1.p_matrixWorldToDetector = m;
	// The matrix has a norm of about 5.4, so this difference is near 2e-13 in relative terms and
	// still counts as equal.
	m(0, 3) += 1e-12;
	d2.p_matrixWorldToDetector = m;
	d1.p_persistentIndexAndRange = Eigen::Vector2i(3, 10);
	d2.p_persistentIndexAndRange = Eigen::Vector2i(3, 10);
	EXPECT_TRUE(d1 == d2);
	// The index and range are integers and compared exactly: 3 of 10 is not 3 of 11.
	d2.p_persistentIndexAndRange = Eigen::Vector2i(3, 11);
	EXPECT_FALSE(d1 == d2);

	DetectorPropertiesDataComponent p1, p2;
	p1.p_radius = std::optional<std::vector<float>>(std::vector<float>{100.f});
	EXPECT_TRUE(p1 == p2) << "the radius takes no part";
	// Unlike the radius, the offsets take part: a list on one side only makes the two unequal
	// until the other side gets the same list.
	p1.p_curvedOffsets = std::vector<Eigen::Vector2d>{{1, 2}};
	EXPECT_FALSE(p1 == p2);
	p2.p_curvedOffsets = std::vector<Eigen::Vector2d>{{1, 2}};
	EXPECT_TRUE(p1 == p2);
	p2.p_curvature = DetectorPropertiesDataComponent::CYLINDRICAL;
	EXPECT_FALSE(p1 == p2);
}

TEST(PerFrameGeometryModel, ChangesAreAnnouncedOnlyWhenValuesChange)
{
	DetectorDataComponent detector;
	int changes = 0;
	detector.signalChanged.connect(nullptr, [&] { ++changes; });
	// Identity is already the default value, so this assignment changes nothing and must stay
	// silent.
	detector.p_matrixWorldToDetector = Eigen::Matrix4d::Identity();
	EXPECT_EQ(changes, 0);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(1, 3) = 2.0;
	detector.p_matrixWorldToDetector = m;
	EXPECT_EQ(changes, 1);

	// Assigning detector properties announces the curvature in any case.
	DetectorPropertiesDataComponent a, b;
	int curvatureChanges = 0;
	a.p_curvature.signalValueChanged.connect(nullptr, [&] { ++curvatureChanges; });
	a = b;
	EXPECT_EQ(curvatureChanges, 1);
}

TEST(PerFrameGeometryModel, AccessorsOnFramesAndSet)
{
	auto set = TestSets::makeProjections(3);
	EXPECT_EQ(SourceDataComponent::get(*set, 1), nullptr);
	SourceDataComponent* created = SourceDataComponent::getOrCreate(*set, 1);
	ASSERT_NE(created, nullptr);
	// A second call finds the existing component. The frame still holds exactly one, and pointers
	// handed out before stay valid.
	EXPECT_EQ(SourceDataComponent::getOrCreate(*set, 1), created);
	EXPECT_EQ(set->elementwiseComponents().element(1).size(), 1);
	// Even the creating accessor refuses a frame index outside the set instead of extending it;
	// callers have to check for null.
	EXPECT_EQ(DetectorDataComponent::getOrCreate(*set, 7), nullptr) << "frame outside the set";
	EXPECT_EQ(DetectorDataComponent::get(*set, -1), nullptr);

	EXPECT_EQ(Utils::getCurvedDetectorDataComponent(*set), nullptr);
	DetectorPropertiesDataComponent& properties = Utils::createCurvedDetectorDataComponent(*set);
	EXPECT_EQ(properties.p_curvature.value(), DetectorPropertiesDataComponent::FLAT);
	// The component of the whole set is also created only once, which the equal addresses show.
	EXPECT_EQ(&Utils::createCurvedDetectorDataComponent(*set), &properties);

	// Cylindrical consumers: offsets beyond the list are (0, 0), the radius only where listed.
	properties.p_curvedOffsets = std::vector<Eigen::Vector2d>{{1.5, 2.0}};
	// The radius list is longer than the offset list on purpose: index 1 has a radius but no
	// listed offset, and index 2 lies beyond both.
	properties.p_radius = std::optional<std::vector<float>>(std::vector<float>{300.f, 310.f});
	EXPECT_EQ(properties.curvedOffset(0), Eigen::Vector2d(1.5, 2.0));
	EXPECT_EQ(properties.curvedOffset(2), Eigen::Vector2d::Zero());
	EXPECT_EQ(properties.radius(1), 310.0);
	EXPECT_FALSE(properties.radius(2).has_value());
}

TEST(PerFrameGeometryModel, ConeBeamDataRecognition)
{
	struct Case
	{
		const char* what;
		bool metadata;
		Data::Modality modality;
		// Empty means that the property is not set at all, which counts as top-down; only an
		// explicit false rules the set out.
		std::optional<bool> topDown;
		bool expected;
	};
	const Case cases[] = {
		{"metadata, X-ray, no topDown", true, Data::XRay, std::nullopt, true},
		{"topDown true", true, Data::XRay, true, true},
		{"topDown false", true, Data::XRay, false, false},
		{"no metadata", false, Data::XRay, true, false},
		{"CT modality", true, Data::CT, std::nullopt, false},
	};
	for (const Case& c : cases)
	{
		SharedImageSet set;
		set.setModality(c.modality);
		if (c.topDown)
			set.properties().setParam("topDown", *c.topDown);
		if (c.metadata)
			set.components().add(std::make_unique<ConeBeamMetadata>());
		EXPECT_EQ(Utils::isConeBeamData(set), c.expected) << c.what;
	}

	SharedImageSet set;
	// The table above shows that this value alone makes recognition fail, so makeConeBeamData has
	// to correct it besides adding the metadata.
	set.properties().setParam("topDown", false);
	Utils::makeConeBeamData(set);
	EXPECT_TRUE(Utils::isConeBeamData(set));
	ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>();
	ASSERT_NE(metadata, nullptr);
	EXPECT_TRUE(metadata->usingLegacyGeometry());
	// A second call must not replace the metadata, since that would discard its settings and leave
	// pointers to it dangling.
	Utils::makeConeBeamData(set);
	EXPECT_EQ(set.components().get<ConeBeamMetadata>(), metadata) << "an existing metadata stays";
	EXPECT_EQ(set.components().size(), 1);

	auto made = Utils::makeConeBeamData();
	EXPECT_EQ(made->size(), 0);
	EXPECT_TRUE(Utils::isConeBeamData(*made));
}

TEST(PerFrameGeometryModel, DetectorScalingKeepsTheMatrixRatio)
{
	ConeBeamGeometry g = TestSets::legacyGeometry(8.0, 6.0, true);
	// The projection fixes only the ratio of detector width to source distance, here 8 / 1000 =
	// 0.008. One of the two lengths has to come from the geometry's parameters.
	const Eigen::Matrix4d M = g.matrixWorldToNormalizedImage(3, 10);
	auto [w, d] = Utils::getDetectorScaling(M, g);
	// Without fan beam the width is taken from the parameters and the distance follows from the
	// ratio: 8 / 0.008 = 1000.
	EXPECT_DOUBLE_EQ(w, 8.0);
	EXPECT_NEAR(d, 1000.0, 1e-6);
	g.m_useFanBeam = true;
	std::tie(w, d) = Utils::getDetectorScaling(M, g);
	// With fan beam the roles are swapped: the distance is taken as it stands and the width
	// follows as 1000 * 0.008 = 8.
	EXPECT_DOUBLE_EQ(d, 1000.0);
	EXPECT_NEAR(w, 8.0, 1e-6);
	// With both parameters at zero neither length is known. The absolute values are then left
	// open, but their ratio must still be that of the matrix.
	g.m_pars[0] = 0.0;
	g.m_pars[2] = 0.0;
	const auto [w0, d0] = Utils::getDetectorScaling(M, g);
	EXPECT_NEAR(w0 / d0, 8.0 / 1000.0, 1e-12);
}

TEST(PerFrameGeometryModel, ComponentsAreRegisteredWithTheHost)
{
	CT::registerDataComponents();
	const auto ids = DataComponentFactory::get().ids();
	for (const char* id : {"ConeBeamMetadata", "CT.Detector", "CT.Source", "DetectorPropertiesDataComponent", "ConeBeamDisplayOptions"})
	{
		EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
		// The created object has to report the id it was asked for, so that a stored id leads back
		// to the same type.
		auto made = DataComponentFactory::get().create(id);
		ASSERT_NE(made, nullptr);
		EXPECT_EQ(made->id(), id);
	}
}

TEST(ConeBeamDisplayOptionsComponent, DefaultsCopiesAndChangeAnnouncements)
{
	CT::ConeBeamDisplayOptions a;
	EXPECT_EQ(a.p_renderMode3d.value(), CT::ConeBeamDisplayOptions::Image);
	EXPECT_TRUE(a.p_renderSource.value());
	EXPECT_EQ(a.p_sliceOpacity.value(), 1.0);

	CT::ConeBeamDisplayOptions b;
	int changes = 0;
	b.p_renderMode3d.signalValueChanged.connect(nullptr, [&] { ++changes; });
	b = a;
	EXPECT_EQ(changes, 0) << "equal values announce nothing";
	a.p_renderMode3d = CT::ConeBeamDisplayOptions::Outline;
	EXPECT_FALSE(a == b);
	b = a;
	EXPECT_EQ(changes, 1);
	EXPECT_TRUE(a == b);
	// Compares through the component interface with a clone, which has to carry all values.
	EXPECT_TRUE(b.equals(*a.clone()));

	a.p_sliceOpacity = std::nan("");
	b = a;
	EXPECT_FALSE(a == b) << "a NaN opacity is never equal";
}

// Copies and moves: the new object takes the values, announces its own changes (and only its own) through
// its change signal, and never takes the listeners of the source; assigning an object to itself
// announces nothing, even with a NaN opacity that never compares equal; an assignment announces each
// differing value once.
TEST(ConeBeamDisplayOptionsComponent, CopiesMovesAndSelfAssignment)
{
	using Options = CT::ConeBeamDisplayOptions;
	// The listener keeps a reference to the counter, so the counter must live as long as changes
	// can still be announced.
	auto countChanges = [](Options& o, int& n) { o.signalChanged.connect(nullptr, [&n] { ++n; }); };

	Options source;
	source.p_renderMode3d = Options::Trajectory;
	source.p_renderSource = false;
	// A check value by value would find NaN different from itself and announce a change, so this
	// value exposes a missing test for self-assignment.
	source.p_sliceOpacity = std::nan("");
	int sourceChanges = 0;
	countChanges(source, sourceChanges);

	Options& same = source;
	source = same;
	EXPECT_EQ(sourceChanges, 0) << "self-assignment";
	EXPECT_TRUE(std::isnan(source.p_sliceOpacity.value()));
	EXPECT_TRUE(source.assign(source));
	EXPECT_EQ(sourceChanges, 0) << "self-assignment through the component interface";
	// Shows that the listener survived both self-assignments; otherwise the zero counts above
	// would prove nothing.
	source.p_sliceOpacity = 0.5;
	EXPECT_EQ(sourceChanges, 1);
	sourceChanges = 0;

	struct Made
	{
		const char* how;
		// Takes a non-const reference because two of the ways move from the source.
		std::function<std::unique_ptr<Options>(Options&)> make;
	};
	const Made ways[] = {
		{"copy", [](Options& o) { return std::make_unique<Options>(o); }},
		{"move", [](Options& o) { return std::make_unique<Options>(std::move(o)); }},
		{"clone", [](Options& o) { return o.cloneDerived(); }},
		{"copy assignment", [](Options& o) {
			 auto made = std::make_unique<Options>();
			 *made = o;
			 return made;
		 }},
		{"move assignment", [](Options& o) {
			 auto made = std::make_unique<Options>();
			 *made = std::move(o);
			 return made;
		 }},
	};
	for (const Made& way : ways)
	{
		SCOPED_TRACE(way.how);
		Options from;
		// All three values differ from their defaults, so a member left out of a copy or move
		// shows up below.
		from.p_renderMode3d = Options::Trajectory;
		from.p_renderSource = false;
		from.p_sliceOpacity = 0.5;
		int fromChanges = 0;
		countChanges(from, fromChanges);
		std::unique_ptr<Options> made = way.make(from);
		ASSERT_NE(made, nullptr);
		EXPECT_EQ(made->p_renderMode3d.value(), Options::Trajectory);
		EXPECT_FALSE(made->p_renderSource.value());
		EXPECT_EQ(made->p_sliceOpacity.value(), 0.5);
		// Being copied or moved from is no change of the source, so its listeners hear nothing.
		EXPECT_EQ(fromChanges, 0);

		int madeChanges = 0;
		countChanges(*made, madeChanges);
		made->p_renderMode3d = Options::Everything;
		EXPECT_EQ(madeChanges, 1) << "the new object announces its own changes";
		EXPECT_EQ(fromChanges, 0) << "and never through the source's listeners";
		// The source is used again after a move as well: it must keep its listeners and go on
		// announcing.
		from.p_renderMode3d = Options::Outline;
		EXPECT_EQ(fromChanges, 1) << "the source still announces its own";
		EXPECT_EQ(madeChanges, 1);
		EXPECT_EQ(made->p_renderMode3d.value(), Options::Everything);

		// Assigning the defaults back: the three values differ, each is announced once.
		*made = Options();
		// One change from the render mode above plus three now: Everything to Image, false to true
		// and 0.5 to 1.0. The listener stays attached because assignment transfers values only.
		EXPECT_EQ(madeChanges, 4);
		EXPECT_TRUE(*made == Options());
	}
}
