/*
 * Checks how a cone-beam geometry travels through a settings tree, and what its defaults, copies
 * and moves hold. Several tests start from one helper that fills a geometry with values unlike the
 * defaults, pass it through configuration() or configure(), and compare the public members
 * exactly. The numeric parameters sit in one array, so the tests also tie key names to array
 * positions. A log recorder has to exist before configure() runs, since it is what shows a refusal
 * or a deprecated key.
 */
#include "ct/Legacy/ConeBeamGeometry.h"
#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// Up to angleStart, the position in this list equals the m_pars index the tests use:
	// detRotation is 5, reconSize is 8, angleStart is 14. The vector isoMatRotCtr then comes in
	// between, so angleTilt stands at 17 here but at index 16 in m_pars.
	const char* const kKeys[22] = {"sourceDetDistance", "sourcePatDistance", "detSizeX", "detSizeY", "detOffsetX",
								   "detRotation", "detShearX", "detShearY", "reconSize", "reconOffsetX",
								   "reconOffsetY", "reconOffsetZ", "reconRotX", "reconRotY", "angleStart",
								   "isoMatRotCtr", "angleRange", "angleTilt", "useMatrices", "useFanBeam",
								   "offsets", "angles"};

	ConeBeamGeometry filledGeometry()
	{
		ConeBeamGeometry g;
		// Each slot gets its own value, so two swapped keys cannot pass: slot 5 holds 50.125 and
		// slot 16 holds 160.125. The 0.125 is exact in binary and keeps slot 0 above zero, as a
		// source distance must be.
		for (int i = 0; i < 17; ++i)
			g.m_pars[size_t(i)] = 10.0 * i + 0.125;
		g.m_isoMatRotCtr = Eigen::Vector3d(1.5, -2.25, 3.0);
		// Both flags are the opposite of their defaults; a flag lost on the way would otherwise go
		// unnoticed.
		g.m_useMatrices = false;
		g.m_useFanBeam = true;
		// Values such as 1e-9 here and 1/3 below are compared exactly after the round trip, so the
		// settings must keep full double precision.
		g.m_offsets = {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-4, 5.5, 1e-9)};
		g.m_angles = {0.0, 1.0 / 3.0, -90.0};
		// The matrices, records and frame parameters are filled so that the tests can tell "not
		// carried" from "was empty anyway".
		g.m_projMatrices = {Eigen::Matrix4d::Constant(2.0)};
		g.m_modelViewMatrices = {Eigen::Matrix4d::Constant(3.0)};
		g.m_frameIsoMatrices = {Eigen::Matrix4d::Constant(4.0)};
		g.m_frameRecords = std::vector<double>(9, 1.0);
		g.m_framePars.setDetPar(2, 1, 5.0);
		return g;
	}
}

TEST(ConeBeamGeometrySettings, DefaultsAndParameterNames)
{
	const ConeBeamGeometry g;
	for (double v : g.m_pars)
		EXPECT_EQ(v, 0.0);
	EXPECT_TRUE(g.m_useMatrices);
	EXPECT_FALSE(g.m_useFanBeam);
	// This flag has no key in kKeys, so it keeps its default through a settings round trip.
	EXPECT_TRUE(g.m_useFrameMotion);
	EXPECT_EQ(g.m_isoMatRotCtr, Eigen::Vector3d::Zero());
	EXPECT_TRUE(g.m_projMatrices.empty() && g.m_modelViewMatrices.empty() && g.m_frameIsoMatrices.empty());
	EXPECT_TRUE(g.m_frameRecords.empty() && g.m_angles.empty() && g.m_offsets.empty());

	EXPECT_EQ(ConeBeamGeometry::numPars(), 17);
	EXPECT_STREQ(ConeBeamGeometry::parName(0), "Source-Detector Distance");
	EXPECT_STREQ(ConeBeamGeometry::parName(5), "Detector Rotation");
	EXPECT_STREQ(ConeBeamGeometry::parName(14), "Start Angle");
	EXPECT_STREQ(ConeBeamGeometry::parName(16), "Tilt Angle");
	// 17 is one past the last index. Both ends give a null pointer, so a caller can stop on it.
	EXPECT_EQ(ConeBeamGeometry::parName(17), nullptr);
	EXPECT_EQ(ConeBeamGeometry::parName(-1), nullptr);
}

TEST(ConeBeamGeometrySettings, ConfigurationWritesTheKeysWithTheirAttributes)
{
	const ConeBeamGeometry g = filledGeometry();
	Properties p;
	g.configuration(&p);
	for (const char* key : kKeys)
		EXPECT_TRUE(p.contains(key)) << key;
	// Together with the loop above this fixes the exact set: 22 different keys are present and
	// there are 22 names, so no extra key can slip in.
	EXPECT_EQ(p.paramNames().size(), 22u);
	for (const char* key : kKeys)
	{
		// A reconstruction size of 0 stands for a quarter of the source-detector distance.
		const bool hasMin = std::string(key) == "detSizeX" || std::string(key) == "detSizeY";
		// The distances from the source are above 0, an end that is no value of theirs: the description says it.
		const bool distance = std::string(key) == "sourceDetDistance" || std::string(key) == "sourcePatDistance";
		const Properties::Attributes expected = hasMin							  ? Properties::Attributes{{"min", "1"}}
												: std::string(key) == "reconSize" ? Properties::Attributes{{"min", "0"}}
																				  : Properties::Attributes{};
		// Only a piece of the description is compared, so the rest of its wording may change.
		if (distance)
			EXPECT_NE(attributeOf(p.paramAttributes(key), "description").find("above 0"), std::string::npos) << key;
		else
			EXPECT_EQ(p.paramAttributes(key), expected) << key;
	}
	double v = 0.0;
	ASSERT_TRUE(p.param("detRotation", v));
	EXPECT_EQ(v, g.m_pars[5]);
	ASSERT_TRUE(p.param("angleTilt", v));
	EXPECT_EQ(v, g.m_pars[16]);
	// Nothing else travels through the settings.
	EXPECT_FALSE(p.contains("detOffsetY"));
	// A null tree has no result to compare; the call only has to return.
	g.configuration(nullptr);
}

TEST(ConeBeamGeometrySettings, RoundTripThroughProperties)
{
	const ConeBeamGeometry source = filledGeometry();
	Properties p;
	source.configuration(&p);

	ConeBeamGeometry target;
	LogRecorder rec(0);
	target.configure(&p);
	// Had configuration() written the old detOffsetY key, configure() would log its deprecation
	// here.
	EXPECT_FALSE(rec.contains("deprecated"));
	EXPECT_EQ(target.m_pars, source.m_pars);
	EXPECT_EQ(target.m_isoMatRotCtr, source.m_isoMatRotCtr);
	EXPECT_EQ(target.m_useMatrices, source.m_useMatrices);
	EXPECT_EQ(target.m_useFanBeam, source.m_useFanBeam);
	EXPECT_EQ(target.m_offsets, source.m_offsets);
	EXPECT_EQ(target.m_angles, source.m_angles);
	// Stored matrices, per-frame iso matrices, records and frame parameters do not travel.
	EXPECT_TRUE(target.m_projMatrices.empty() && target.m_modelViewMatrices.empty());
	EXPECT_TRUE(target.m_frameIsoMatrices.empty() && target.m_frameRecords.empty());
	EXPECT_TRUE(target.m_framePars.detMatrix(2).isIdentity());
}

TEST(ConeBeamGeometrySettings, ConfigureKeepsMembersForAbsentKeys)
{
	ConeBeamGeometry g = filledGeometry();
	const ConeBeamGeometry before = g;
	Properties empty;
	g.configure(&empty);
	// An empty tree and a null one are treated alike: neither resets a member to its default.
	g.configure(nullptr);
	EXPECT_EQ(g.m_pars, before.m_pars);
	EXPECT_EQ(g.m_offsets, before.m_offsets);
	EXPECT_EQ(g.m_angles, before.m_angles);
	EXPECT_EQ(g.m_projMatrices.size(), 1u);

	Properties some;
	some.setParam("reconSize", 250.0);
	g.configure(&some);
	// Only slot 8 moves, from 80.125 to 250, while slot 0 keeps its 0.125.
	EXPECT_EQ(g.m_pars[8], 250.0);
	EXPECT_EQ(g.m_pars[0], before.m_pars[0]);
}

// The source must lie in front of the detector and the patient: a distance of 0 or below is refused and the
// old one stays, unless the geometry holds it already (one given by its matrices alone holds 0 and reads
// back as it is).
TEST(ConeBeamGeometrySettings, ADistanceFromTheSourceMustBeAboveZero)
{
	// One row: the value in the geometry before, the value in the settings, and the value expected
	// afterwards.
	struct Case
	{
		double held;
		double given;
		double kept;
	};
	// The row 0 → 0 passes quietly because nothing changes, while 0 → -5 is refused although the
	// old value is itself not above 0.
	const Case cases[] = {{1000.0, -100.0, 1000.0}, {1000.0, 0.0, 1000.0}, {1000.0, 750.0, 750.0}, {0.0, 0.0, 0.0}, {0.0, -5.0, 0.0}};
	for (const char* key : {"sourceDetDistance", "sourcePatDistance"})
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::string(key) + " " + std::to_string(c.held) + " -> " + std::to_string(c.given));
			ConeBeamGeometry g;
			const size_t index = std::string(key) == "sourceDetDistance" ? 0 : 1;
			g.m_pars[index] = c.held;
			Properties p;
			p.setParam(key, c.given);
			const LogRecorder log(Log::ERROR);
			g.configure(&p);
			EXPECT_EQ(g.m_pars[index], c.kept);
			// An error is expected exactly when the given value was not taken, so a silent refusal
			// fails as well as a needless message.
			EXPECT_EQ(log.count() > 0, c.kept != c.given);
		}
}

TEST(ConeBeamGeometrySettings, DeprecatedDetOffsetYAlias)
{
	const std::string warning =
		"The deprecated detOffsetY is set. Please remove and replace with a combination of detRotation and reconOffsetZ";
	{
		Properties p;
		p.setParam("detOffsetY", 5.0);
		ConeBeamGeometry g;
		LogRecorder rec(0);
		g.configure(&p);
		// The old key lands in the slot of detRotation.
		EXPECT_EQ(g.m_pars[5], 5.0);
		EXPECT_TRUE(rec.contains(Log::WARNING, "CT.ConeBeamGeometry", warning));
		EXPECT_EQ(rec.count("CT.ConeBeamGeometry"), 1u);
	}
	{
		Properties p;
		p.setParam("detOffsetY", 5.0);
		p.setParam("detRotation", 7.0);
		ConeBeamGeometry g;
		LogRecorder rec(0);
		g.configure(&p);
		// When both keys are set, detRotation wins and the old key is passed over without a
		// warning.
		EXPECT_EQ(g.m_pars[5], 7.0);
		EXPECT_EQ(rec.count("CT.ConeBeamGeometry"), 0u);
	}
}

TEST(ConeBeamGeometrySettings, IsoOffsetAccessors)
{
	ConeBeamGeometry g;
	g.m_isoMatRotCtr = Eigen::Vector3d(7, 8, 9);
	g.setIsoOffset(Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(g.isoOffset(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(g.m_pars[9], 1.0);
	EXPECT_EQ(g.m_pars[11], 3.0);
	// The rotation centre is a member of its own; setting the offset, slots 9 to 11, must not
	// touch it.
	EXPECT_EQ(g.m_isoMatRotCtr, Eigen::Vector3d(7, 8, 9));
}

TEST(ConeBeamGeometrySettings, CopyAndMove)
{
	ConeBeamGeometry source = filledGeometry();
	// The default is true, so only false shows that the flag is copied.
	source.m_useFrameMotion = false;

	ConeBeamGeometry copy(source);
	EXPECT_EQ(copy.m_pars, source.m_pars);
	EXPECT_EQ(copy.m_projMatrices, source.m_projMatrices);
	EXPECT_EQ(copy.m_frameRecords, source.m_frameRecords);
	EXPECT_FALSE(copy.m_useFrameMotion);
	EXPECT_TRUE(copy.m_framePars.detMatrix(2).isApprox(source.m_framePars.detMatrix(2)));

	ConeBeamGeometry assigned;
	assigned = source;
	EXPECT_EQ(assigned.m_angles, source.m_angles);
	EXPECT_EQ(assigned.m_frameIsoMatrices, source.m_frameIsoMatrices);
	// Assigning through a reference makes this a real self-assignment; one that cleared its lists
	// before copying would lose the angles.
	const ConeBeamGeometry& self = assigned;
	assigned = self;
	EXPECT_EQ(assigned.m_angles, source.m_angles);

	ConeBeamGeometry moved(std::move(copy));
	EXPECT_EQ(moved.m_angles, source.m_angles);
	EXPECT_EQ(moved.m_projMatrices, source.m_projMatrices);
	// The moved-from geometry keeps its parameters and has empty lists.
	EXPECT_EQ(copy.m_pars, source.m_pars);
	// Reading the moved-from object is deliberate: its state is part of what is promised here.
	EXPECT_TRUE(copy.m_angles.empty() && copy.m_offsets.empty() && copy.m_projMatrices.empty());
	EXPECT_TRUE(copy.m_modelViewMatrices.empty() && copy.m_frameIsoMatrices.empty() && copy.m_frameRecords.empty());

	ConeBeamGeometry moveAssigned;
	// The old content must be replaced by the assignment, not kept or appended to.
	moveAssigned.m_angles = {42.0};
	moveAssigned = std::move(moved);
	EXPECT_EQ(moveAssigned.m_angles, source.m_angles);
	EXPECT_TRUE(moved.m_angles.empty());
	EXPECT_EQ(moved.m_pars, source.m_pars);
	EXPECT_TRUE(moveAssigned.m_framePars.detMatrix(2).isApprox(source.m_framePars.detMatrix(2)));
}
