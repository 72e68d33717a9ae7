/*
 * Checks the pose link of cone-beam runs: which image sets may be linked, how setting one pose
 * moves a whole run, and how linked runs follow each other. Synthetic runs come from runMatrices
 * and makeSet, whose options each break one precondition; matricesOf and ChangeLog then read back
 * the matrices and the order of the announcements. Refusals are judged by the recorded log as well
 * as by the return value or the unchanged matrices. The last test covers the registration of data
 * components, which shares the plug-in's registration header.
 */
#include "ct/plugin/HostRegistrations.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/lib/DataComponent.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/LinkPose.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;
using Eigen::Matrix4d;

namespace
{
	/// Cone-beam metadata in the given geometry mode, switched without touching any frame.
	std::unique_ptr<CT::ConeBeamMetadata> makeMetadata(bool legacy)
	{
		auto metadata = std::make_unique<CT::ConeBeamMetadata>();
		Properties p;
		p.setParam("usingLegacyGeometry", legacy);
		metadata->configure(&p);
		return metadata;
	}

	using TestDetector = CT::DetectorDataComponent;

	std::unique_ptr<TestDetector> makeDetector(const Matrix4d& m)
	{
		auto detector = std::make_unique<TestDetector>();
		detector->p_matrixWorldToDetector = m;
		return detector;
	}

	// A second component on every frame. makeSet adds it before the detector, so the detector has
	// to be found by its type and not by being the first component.
	class OtherComponent : public DataComponent<OtherComponent>
	{
	public:
		std::string id() const override { return "Test.PoseLink.Other"; }
	};

	// The product applies its right factor first: a rotation by angle (radians) about the axis,
	// then the shift t. AngleAxisd expects a unit vector, so the axis is normalised here and
	// callers may pass any non-zero one.
	Matrix4d rigid(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
	{
		Eigen::Affine3d a = Eigen::Translation3d(t) * Eigen::AngleAxisd(angle, axis.normalized());
		return a.matrix();
	}

	/// The frames' world-to-detector matrices of a small circular run.
	std::vector<Matrix4d> runMatrices(int n)
	{
		// Angle, axis and shift vary with i, so no two frames share a matrix. Frame 0 is already
		// turned by 0.1 rad; were it the identity, a missing inverse of frame 0 would go
		// unnoticed.
		std::vector<Matrix4d> m;
		for (int i = 0; i < n; ++i)
			m.push_back(rigid(0.3 * i + 0.1, {0.1, 1.0, 0.05 * i}, {1.0 + i, -2.0, 700.0}));
		return m;
	}

	// The defaults give a set that canLinkPose accepts, and a test names just the member it wants
	// to break. An empty topDown leaves the property unset, which is not the same as false.
	// missingDetector is a frame index; -1 matches no frame.
	struct SetOptions
	{
		bool metadata = true;
		bool legacy = false;
		Data::Modality modality = Data::XRay;
		std::optional<bool> topDown = true;
		int missingDetector = -1;
	};

	std::unique_ptr<SharedImageSet> makeSet(const std::vector<Matrix4d>& matrices, SetOptions o = {})
	{
		auto set = std::make_unique<SharedImageSet>();
		for (size_t i = 0; i < matrices.size(); ++i)
			set->add(MemImage::create(ImageDescriptor(PixelType::Float, 4, 3)));
		set->setModality(o.modality);
		if (o.topDown)
			set->properties().setParam("topDown", *o.topDown);
		if (o.metadata)
			set->components().add(makeMetadata(o.legacy));
		for (int i = 0; i < int(matrices.size()); ++i)
		{
			set->mutableComponents(i).add(std::make_unique<OtherComponent>());
			if (i != o.missingDetector)
				set->mutableComponents(i).add(makeDetector(matrices[i]));
		}
		return set;
	}

	// Dereferences without a check, so the frame must have a detector. Sets made with
	// missingDetector have to be read through get and a null test instead.
	TestDetector& detector(SharedImageSet& set, int frame) { return *set.mutableComponents(frame).get<TestDetector>(); }

	std::vector<Matrix4d> matricesOf(SharedImageSet& set)
	{
		std::vector<Matrix4d> m;
		for (int i = 0; i < set.size(); ++i)
			m.push_back(detector(set, i).p_matrixWorldToDetector.value());
		return m;
	}

	/// Records the order in which the frames' detector components announce changes.
	struct ChangeLog
	{
		std::vector<int> frames;
		std::vector<std::shared_ptr<SignalConnection>> connections;
		explicit ChangeLog(SharedImageSet& set)
		{
			// The callbacks hold this, so the log must not be copied or moved once connected, and
			// the destructor has to disconnect them before frames goes away.
			for (int i = 0; i < set.size(); ++i)
				connections.push_back(detector(set, i).signalChanged.connect(nullptr, [this, i]() { frames.push_back(i); }));
		}
		~ChangeLog()
		{
			for (auto& c : connections)
				c->disconnect();
		}
	};

	const char* const kLegacyMessage =
		"LinkPose does not support legacy cone beam geometry. Please update the geometry to the new format.";
}

TEST(PoseLink, AcceptsOnlyModernConeBeamDataWithUsableGeometry)
{
	auto good = runMatrices(3);
	auto singular = good;
	singular[0] = Matrix4d::Zero();
	auto rankDeficient = good;
	// Two equal rows make the matrix singular although it is far from zero, so a test for an
	// all-zero matrix would not be enough.
	rankDeficient[0].row(2) = rankDeficient[0].row(1);
	auto notANumber = good;
	// The NaN sits in the translation column, where a look at the rotation block alone would miss
	// it.
	notANumber[0](1, 3) = std::numeric_limits<double>::quiet_NaN();
	auto singularLater = good;
	singularLater[2] = Matrix4d::Zero(); // only frame 0 is inverted

	struct Case
	{
		const char* what;
		std::unique_ptr<SharedImageSet> set;
		bool accepted;
		std::string logged; // empty: no message
	};
	// Refusals come in two kinds. Data of another sort (no metadata, another modality, bottom-up
	// frames) is turned down silently, while cone-beam data whose geometry cannot be used logs
	// exactly one message.
	Case cases[] = {
		{"modern cone-beam data", makeSet(good), true, ""},
		{"singular matrix on a later frame", makeSet(singularLater), true, ""},
		{"no metadata", makeSet(good, {.metadata = false}), false, ""},
		{"modality CT", makeSet(good, {.modality = Data::CT}), false, ""},
		{"bottom-up frames", makeSet(good, {.topDown = false}), false, ""},
		{"no topDown property", makeSet(good, {.topDown = std::nullopt}), true, ""},
		{"legacy geometry", makeSet(good, {.legacy = true}), false, kLegacyMessage},
		{"frame without detector", makeSet(good, {.missingDetector = 1}), false, "frame 1 has no CT.Detector component"},
		{"first frame without detector", makeSet(good, {.missingDetector = 0}), false, "frame 0 has no CT.Detector component"},
		{"no frames", makeSet({}), false, "at least one frame"},
		{"zero matrix", makeSet(singular), false, "cannot be inverted"},
		{"rank-deficient matrix", makeSet(rankDeficient), false, "cannot be inverted"},
		{"NaN in the matrix", makeSet(notANumber), false, "cannot be inverted"},
	};
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LogRecorder rec(0);
		EXPECT_EQ(CT::canLinkPose(c.set.get()), c.accepted);
		if (c.logged.empty())
		{
			EXPECT_EQ(rec.count(), 0u);
		}
		else
		{
			ASSERT_EQ(rec.count(), 1u);
			EXPECT_TRUE(rec.contains(4, "LinkPose", c.logged));
		}
	}

	LogRecorder rec(0);
	// Neither an object that is no image set nor a null pointer counts as an error: both are
	// refused without a message.
	Data plain;
	EXPECT_FALSE(CT::canLinkPose(&plain));
	EXPECT_FALSE(CT::canLinkPose(nullptr));
	EXPECT_EQ(rec.count(), 0u);
}

TEST(PoseLink, SetPoseMovesTheWholeRunRigidly)
{
	const auto old = runMatrices(4);
	auto set = makeSet(old);
	const Matrix4d pose = rigid(-0.4, {1, 0.2, 0}, {5, 6, 650});
	ChangeLog changes(*set);

	// Frame i becomes old[i] · M with M = old[0]⁻¹ · pose. The motion multiplies from the world
	// side, which is why now[i] · pose⁻¹ equals old[i] · old[0]⁻¹ below.
	CT::setLinkPoseMatrix(set.get(), pose);

	EXPECT_EQ(changes.frames, (std::vector<int>{0, 1, 2, 3})); // frame 0 first
	const auto now = matricesOf(*set);
	// Exact equality: frame 0 has to take the pose as given. Computing it as old[0] · old[0]⁻¹ ·
	// pose would bring in rounding.
	EXPECT_EQ(now[0], pose);
	EXPECT_EQ(CT::linkPoseMatrix(set.get()), pose);
	// Every frame keeps its geometry relative to frame 0.
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE((now[i] * pose.inverse()).isApprox(old[i] * old[0].inverse(), 1e-12)) << i;
}

TEST(PoseLink, SetPoseAnnouncesOnlyRealChanges)
{
	const auto old = runMatrices(3);
	auto set = makeSet(old);
	ChangeLog changes(*set);
	CT::setLinkPoseMatrix(set.get(), old[0]);
	// Frame 0 keeps its exact value; the others change only by rounding, if at all.
	EXPECT_TRUE(std::find(changes.frames.begin(), changes.frames.end(), 0) == changes.frames.end());
	const auto now = matricesOf(*set);
	EXPECT_EQ(now[0], old[0]);
	for (int i = 1; i < 3; ++i)
	{
		EXPECT_TRUE(now[i].isApprox(old[i], 1e-12));
		const bool announced = std::find(changes.frames.begin(), changes.frames.end(), i) != changes.frames.end();
		// Checked both ways: a matrix that changed in any element must be announced, and one that
		// stayed equal must stay silent.
		EXPECT_EQ(announced, now[i] != old[i]) << i;
	}

	auto single = makeSet(runMatrices(1));
	const Matrix4d pose = rigid(1.0, {0, 0, 1}, {0, 0, 500});
	CT::setLinkPoseMatrix(single.get(), pose);
	EXPECT_EQ(matricesOf(*single), std::vector<Matrix4d>{pose});
}

TEST(PoseLink, SetPoseRefusesWhatWouldCorruptTheGeometry)
{
	auto good = runMatrices(3);
	auto singular = good;
	singular[0] = Matrix4d::Zero();
	const Matrix4d pose = rigid(0.2, {0, 1, 0}, {0, 0, 600});
	Matrix4d nanPose = pose;
	nanPose(0, 0) = std::numeric_limits<double>::quiet_NaN();

	struct Case
	{
		const char* what;
		std::unique_ptr<SharedImageSet> set;
		Matrix4d pose;
		std::string logged;
	};
	// The missing detector is on the last of three frames, so a call that checked each frame only
	// while writing would already have moved frames 0 and 1.
	Case cases[] = {
		{"singular frame-0 matrix", makeSet(singular), pose, "cannot be inverted"},
		{"frame without detector", makeSet(good, {.missingDetector = 2}), pose, "frame 2 has no CT.Detector"},
		{"non-finite new pose", makeSet(good), nanPose, "non-finite"},
	};
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Frames without a detector are skipped, as one case lacks it on frame 2. The lists before
		// and after line up as long as the call adds or removes no detector, which the size check
		// covers.
		std::vector<Matrix4d> before;
		for (int i = 0; i < c.set->size(); ++i)
			if (auto* d = c.set->mutableComponents(i).get<TestDetector>())
				before.push_back(d->p_matrixWorldToDetector.value());
		LogRecorder rec(0);
		CT::setLinkPoseMatrix(c.set.get(), c.pose);
		EXPECT_TRUE(rec.contains(4, "LinkPose", c.logged));
		std::vector<Matrix4d> after;
		for (int i = 0; i < c.set->size(); ++i)
			if (auto* d = c.set->mutableComponents(i).get<TestDetector>())
				after.push_back(d->p_matrixWorldToDetector.value());
		EXPECT_EQ(after.size(), before.size());
		// NaN never equals itself, so an element that is NaN both before and after is accepted
		// separately; one that became NaN fails.
		for (size_t i = 0; i < after.size(); ++i)
			EXPECT_TRUE(((after[i].array() == before[i].array()) || (after[i].array().isNaN() && before[i].array().isNaN())).all()) << i;
	}
}

TEST(PoseLink, LinkedSetsFollowEachOther)
{
	CT::registerPoseLinkHandler();
	const auto runA = runMatrices(3);
	// b starts from another pose than a, so simply copying a's new pose into b would fail the
	// checks below.
	std::vector<Matrix4d> runB;
	for (const Matrix4d& m : runMatrices(2))
		runB.push_back(m * rigid(0.5, {0, 0, 1}, {10, 0, 0}));
	auto a = makeSet(runA);
	auto b = makeSet(runB);
	auto legacy = makeSet(runMatrices(2), {.legacy = true});
	Data plain;

	LogRecorder rec(0);
	LinkPose link({a.get(), b.get(), legacy.get(), &plain, nullptr});
	// Of the five inputs two stay. The legacy set, the plain data object and the null pointer are
	// left out without making the whole link fail.
	EXPECT_EQ(link.size(), 2);
	EXPECT_TRUE(rec.contains(4, "LinkPose", kLegacyMessage));

	// Moving a's run moves b's by the same motion; b's frames keep their places relative to each other.
	const Matrix4d pose = rigid(0.3, {0, 1, 0}, {1, 2, 680});
	CT::setLinkPoseMatrix(a.get(), pose);
	// The motion of a on the world side, A₀⁻¹ · pose. Multiplied from the right it applies to b's
	// matrices as well, whatever pose b had.
	const Matrix4d motion = runA[0].inverse() * pose;
	const auto nowB = matricesOf(*b);
	EXPECT_TRUE(nowB[0].isApprox(runB[0] * motion, 1e-12));
	EXPECT_TRUE((nowB[1] * nowB[0].inverse()).isApprox(runB[1] * runB[0].inverse(), 1e-12));
	EXPECT_TRUE(matricesOf(*a)[0] == pose); // b's change did not echo back into a
}

TEST(PoseLink, ConnectionWithoutLinkPoseObjectCallsNothing)
{
	auto set = makeSet(runMatrices(2));
	// There is no object to call poseChanged on, yet the connection must be a real one, so that
	// the caller can disconnect it as usual. The pose change below must not end in a call on the
	// null object.
	auto connection = CT::connectLinkPose(nullptr, set.get(), &LinkPose::poseChanged);
	ASSERT_NE(connection, nullptr);
	CT::setLinkPoseMatrix(set.get(), rigid(0.1, {1, 0, 0}, {0, 0, 0}));
	connection->disconnect();
}

TEST(PoseLink, DataComponentsRegisterUnderTheIdTheirInstanceReports)
{
	struct First : DataComponent<First>
	{
		std::string id() const override { return "Test.Registration.First"; }
	};
	struct Second : DataComponent<Second>
	{
		std::string id() const override { return "Test.Registration.Second"; }
	};
	// An empty function and one that returns null have no instance to ask for an id, so they must
	// be skipped. First stands after both and is found only if the loop goes on past them.
	CT::registerDataComponents({[] { return std::make_unique<Second>(); }, nullptr,
								[] { return std::unique_ptr<DataComponentBase>(); },
								[] { return std::make_unique<First>(); }});
	auto ids = DataComponentFactory::get().ids();
	auto second = std::find(ids.begin(), ids.end(), "Test.Registration.Second");
	auto first = std::find(ids.begin(), ids.end(), "Test.Registration.First");
	ASSERT_NE(second, ids.end());
	ASSERT_NE(first, ids.end());
	EXPECT_LT(second, first); // in the order given
	auto made = DataComponentFactory::get().create("Test.Registration.First");
	ASSERT_NE(made, nullptr);
	EXPECT_NE(dynamic_cast<First*>(made.get()), nullptr);
}
