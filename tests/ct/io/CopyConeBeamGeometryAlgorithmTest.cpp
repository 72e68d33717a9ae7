/*
 * Runs CopyConeBeamGeometryAlgorithm on small source and target sets built by TestSets and
 * compares the target before and after compute(). Refused input must end in InvalidInput, log one
 * exact warning and leave the target's settings and first frame matrix as they were. Accepted
 * input must give the target the source's geometry, either as equal matrices per frame or as the
 * stored legacy fields. The static createCompatible() check is exercised separately, without
 * running a copy.
 */
#include "ct/io/CopyConeBeamGeometryAlgorithm.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// Has to equal the category the algorithm logs under, because exactWarning() ignores records
	// from other categories.
	const std::string kCopyConeBeamGeometryAlgorithmTestCategory = "CT.CopyConeBeamGeometryAlgorithm";

	// Writes the cone-beam metadata of the set into a fresh Properties object, so that two states
	// of one set can be compared with ==.
	Properties settings(const SharedImageSet& set)
	{
		Properties p("ConeBeamData");
		ConeBeamMetadata::get(set).configuration(&p);
		return p;
	}

	// Level, category and the complete text must all match in the same record; a message that
	// merely contains the text does not count.
	bool exactWarning(const LogRecorder& rec, const std::string& text)
	{
		for (const Log::Record& r : rec.records())
			if (r.level == Log::WARNING && r.category == kCopyConeBeamGeometryAlgorithmTestCategory && r.text == text)
				return true;
		return false;
	}
}

TEST(CopyConeBeamGeometryAlgorithm, RefusalsWarnAndLeaveTheTargetAlone)
{
	struct Case
	{
		const char* name;
		bool sourceModern, targetModern;
		int sourceFrames, targetFrames;
		std::string warning;
	};
	// The second row differs in both format and frame count (4 and 6) yet expects the format
	// warning, which pins the order of the checks: format first, count after it.
	const std::vector<Case> cases = {
		{"legacy onto modern", false, true, 4, 4, "Incompatible geometries. Please update the geometries to the new format."},
		{"modern onto legacy", true, false, 4, 6, "Incompatible geometries. Please update the geometries to the new format."},
		{"different frame counts", true, true, 10, 12, "Input SharedImageSets have different frame counts: 10 vs. 12."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto source = c.sourceModern ? TestSets::makeModernProjections(c.sourceFrames, false) : TestSets::makeProjections(c.sourceFrames);
		auto target = c.targetModern ? TestSets::makeModernProjections(c.targetFrames) : TestSets::makeProjections(c.targetFrames);
		if (!c.targetModern)
			ConeBeamMetadata::get(*target).geometry() = TestSets::legacyGeometry();
		// Both snapshots must be taken before compute(), since they are the reference for the
		// unchanged target.
		const Properties before = settings(*target);
		const Eigen::Matrix4d frame0 = GeometryUtils::matrixGlToImage(*target, 0);
		LogRecorder rec(0);
		CopyConeBeamGeometryAlgorithm copy(*source, *target);
		copy.compute();
		EXPECT_EQ(copy.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(exactWarning(rec, c.warning));
		EXPECT_EQ(settings(*target), before);
		// Exact equality is right here, without a tolerance: an untouched target yields the same
		// matrix bit for bit.
		EXPECT_EQ(GeometryUtils::matrixGlToImage(*target, 0), frame0);
	}
}

TEST(CopyConeBeamGeometryAlgorithm, PerFrameCopyGivesEqualFrameMatrices)
{
	auto source = TestSets::makeModernProjections(5, false);
	// Sets a curvature on the source so that the check at the end can tell that detector
	// properties travel along with the matrices.
	DetectorPropertiesDataComponent::getOrCreate(*source).p_curvature = DetectorPropertiesDataComponent::CYLINDRICAL;
	auto target = TestSets::makeModernProjections(5, true);
	CopyConeBeamGeometryAlgorithm copy(*source, *target);
	copy.compute();
	ASSERT_EQ(copy.status(), Algorithm::Success);
	for (int i = 0; i < 5; ++i)
	{
		const Eigen::Matrix4d expected = GeometryUtils::matrixGlToImage(*source, i);
		// The tolerance is relative to the size of the expected matrix, so large entries do not
		// turn rounding into a failure.
		EXPECT_LE((GeometryUtils::matrixGlToImage(*target, i) - expected).norm(), 1e-12 * expected.norm()) << "frame " << i;
	}
	// Stops the test on a missing component, because the next check dereferences the pointer.
	ASSERT_NE(DetectorPropertiesDataComponent::get(*target), nullptr);
	EXPECT_EQ(DetectorPropertiesDataComponent::get(*target)->p_curvature.value(), DetectorPropertiesDataComponent::CYLINDRICAL);
	EXPECT_FALSE(ConeBeamMetadata::get(*target).usingLegacyGeometry());
}

// Two legacy sets: the whole legacy geometry moves over, stored matrices included, whatever the frame counts.
TEST(CopyConeBeamGeometryAlgorithm, LegacyCopyTakesTheWholeGeometry)
{
	auto source = TestSets::makeProjections(3);
	// g refers to the geometry inside the source set, so the assignments below change the source
	// itself, and g still serves as the expected value after the copy.
	ConeBeamGeometry& g = ConeBeamMetadata::get(*source).geometry();
	g = TestSets::legacyGeometry();
	// Two projection matrices and one model-view matrix match neither each other nor the 3 and 5
	// frames, so a copy that trimmed or padded the lists to a frame count would be noticed.
	g.m_projMatrices = {Eigen::Matrix4d::Random(), Eigen::Matrix4d::Random()};
	g.m_modelViewMatrices = {Eigen::Matrix4d::Random()};
	auto target = TestSets::makeProjections(5);
	CopyConeBeamGeometryAlgorithm copy(*source, *target);
	copy.compute();
	ASSERT_EQ(copy.status(), Algorithm::Success);
	const ConeBeamGeometry& t = ConeBeamMetadata::get(*target).geometry();
	EXPECT_EQ(t.m_pars, g.m_pars);
	EXPECT_EQ(t.m_projMatrices, g.m_projMatrices);
	EXPECT_EQ(t.m_modelViewMatrices, g.m_modelViewMatrices);
}

TEST(CopyConeBeamGeometryAlgorithm, CompatibilityNeedsTwoConeBeamStacksOfEqualLength)
{
	auto a = TestSets::makeProjections(4), b = TestSets::makeProjections(4), c = TestSets::makeProjections(3);
	// Has four frames like a, but no cone-beam metadata is attached, so its refusal cannot come
	// from the frame count.
	auto plain = std::make_unique<SharedImageSet>();
	for (int i = 0; i < 4; ++i)
		plain->add(MemImage::create(ImageDescriptor(PixelType::Float, 16, 12)));
	EXPECT_TRUE(CopyConeBeamGeometryAlgorithm::createCompatible(DataList({a.get(), b.get()})));
	// Unequal lengths, 4 and 3, are refused here, although compute() accepts 3 and 5 frames for
	// legacy sets in the test above.
	EXPECT_FALSE(CopyConeBeamGeometryAlgorithm::createCompatible(DataList({a.get(), c.get()})));
	EXPECT_FALSE(CopyConeBeamGeometryAlgorithm::createCompatible(DataList({a.get(), plain.get()})));
	EXPECT_FALSE(CopyConeBeamGeometryAlgorithm::createCompatible(DataList({a.get()})));
	EXPECT_FALSE(CopyConeBeamGeometryAlgorithm::createCompatible(DataList({a.get(), b.get(), c.get()})));
}
