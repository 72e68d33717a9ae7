/*
 * Joins projection sets through CombineConeBeamData and checks which frames the result holds, in
 * what order, with which cameras, and what unfit or mixed inputs lead to. Most tests build inputs
 * with TestSets and pass raw pointers to combineSets, which runs the algorithm, checks its status
 * and hands back the extracted result. The tests own the inputs throughout and compare them with
 * the result frame by frame. The compatibility test goes through createCompatible instead, since
 * that is where the input order is settled. Log messages are seen only by a LogRecorder that is
 * constructed before the algorithm runs.
 */
#include "ct/io/CombineConeBeamData.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/core/Log.h"
#include "host/lib/Pose.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	const std::string kCombineConeBeamDataTestCategory = "CT.CombineConeBeamData";

	void expectNear(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected, const std::string& what)
	{
		// The bound is relative, with a floor of 1 on the norm: an expected norm of 2000 allows a
		// difference of 2e-6, while one of 0.5 still allows 1e-9, so small matrices are not held
		// to an ever tighter limit.
		EXPECT_LE((actual - expected).norm(), 1e-9 * std::max(1.0, expected.norm())) << what << "\n" << actual << "\nvs\n" << expected;
	}

	// The inputs stay with the caller. The status is checked here with a non-fatal EXPECT, so the
	// result comes back either way and is null when nothing was combined.
	std::unique_ptr<SharedImageSet> combineSets(const std::vector<SharedImageSet*>& inputs, int expectedStatus = Algorithm::Success)
	{
		CombineConeBeamData combine(inputs);
		combine.compute();
		EXPECT_EQ(combine.status(), expectedStatus);
		// The output is moved out of the algorithm and the set then out of the list, because both
		// locals end with this function.
		OwningDataList out = combine.takeOutput();
		return out.extractFirstImage();
	}
}

// Frames 0, 1, 2 of the first input and the selected frames 1 and 2 of the second: the result reproduces
// each frame's projection and model-view from stored matrices, shares the images and carries timestamps
// only where the input had them. The first input moves its frames with per-frame motion and per-frame
// iso matrices; the result must not apply them a second time.
TEST(CombineConeBeamData, StoredMatricesReproduceEveryInputFrameAndImagesAreShared)
{
	auto a = TestSets::makeProjections(3);
	auto b = TestSets::makeProjections(4);
	ConeBeamMetadata& ma = ConeBeamMetadata::get(*a);
	ma.geometry() = TestSets::legacyGeometry();
	// Only frame 1 gets a motion matrix and an iso matrix that are not neutral, so applying either
	// a second time shows up at k = 1, while frames 0 and 2 have identity iso matrices.
	ma.geometry().m_framePars.setDetMatrix(1, Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6)));
	ma.geometry().m_frameIsoMatrices = {Eigen::Matrix4d::Identity(), Pose::eulerToMat(Eigen::Vector3d(-2, 0, 1), Eigen::Vector3d(0, 3, 0)),
										Eigen::Matrix4d::Identity()};
	ma.p_i0 = 0.25;
	ma.p_globalScaling = 3.0;
	ma.p_folder = "/acquisitions/run";
	ConeBeamMetadata::get(*b).geometry() = TestSets::legacyGeometry(8.0, 6.0, true);
	for (int j = 0; j < 3; ++j)
		a->setTimestamp(10.0 + j, j);
	// Two of the four frames are selected, which makes 3 + 2 = 5 frames in the result. This set
	// gets no timestamps.
	b->setSelection(Selection({1, 2}));

	auto result = combineSets({a.get(), b.get()});
	ASSERT_TRUE(result);
	ASSERT_EQ(result->size(), 5);
	ASSERT_TRUE(CT::Utils::isConeBeamData(*result));
	const ConeBeamMetadata& m = ConeBeamMetadata::get(*result);
	const ConeBeamGeometry& G = m.geometry();
	ASSERT_EQ(G.m_projMatrices.size(), 5u);
	ASSERT_EQ(G.m_modelViewMatrices.size(), 5u);
	EXPECT_TRUE(G.m_useMatrices);
	EXPECT_EQ(m.p_i0.value(), 0.25);
	EXPECT_EQ(m.p_globalScaling.value(), 3.0);
	EXPECT_EQ(m.p_folder.value(), "/acquisitions/run");

	// Maps each result index to its input and to the frame index there: result frame 3 is frame 1
	// of b, not frame 0, because the selection skips that one.
	const std::vector<std::pair<const SharedImageSet*, int>> sources = {{a.get(), 0}, {a.get(), 1}, {a.get(), 2}, {b.get(), 1}, {b.get(), 2}};
	for (int k = 0; k < 5; ++k)
	{
		const auto& [input, j] = sources[size_t(k)];
		const ConeBeamGeometry& g = ConeBeamMetadata::get(*input).geometry();
		const std::string what = "frame " + std::to_string(k);
		// The expected matrix is asked for with the input's full size, 4 for b, and not with its
		// two selected frames, since j counts within the whole set. The product and V are compared
		// separately, so an error moved from one factor to the other cannot cancel out.
		expectNear(G.m_projMatrices[size_t(k)] * G.m_modelViewMatrices[size_t(k)], g.matrix(j, input->size()), what + " P·V");
		expectNear(G.m_modelViewMatrices[size_t(k)], g.modelMatrix(j, input->size()), what + " V");
		expectNear(G.matrix(k, 5), g.matrix(j, input->size()), what + " result geometry");
		// Compares the shared pointers themselves, so an equal copy of the image would fail.
		EXPECT_EQ(result->getShared(k), input->getShared(j)) << what;
		if (input == a.get())
			EXPECT_EQ(result->timestamp(k), 10.0 + j);
		else
			EXPECT_TRUE(std::isnan(result->timestamp(k)));
	}

	// Pixels written through an input are seen through the result.
	static_cast<float*>(b->mem(2)->data())[7] = 42.0f;
	// The pixel was written through a raw pointer, so the image has to be told that its memory
	// changed. Result frame 4 is b's frame 2: three frames of a, then the second selected one.
	b->get(2)->setDirtyMem();
	EXPECT_EQ(result->mem(4)->valueDouble(7), 42.0);
}

// A set in the per-frame mode gives its frames' own geometry, not the legacy geometry it still carries.
TEST(CombineConeBeamData, PerFrameInputsGiveTheirFrameGeometry)
{
	auto legacy = TestSets::makeProjections(2);
	ConeBeamMetadata::get(*legacy).geometry() = TestSets::legacyGeometry();
	auto modern = TestSets::makeModernProjections(3, false);
	ConeBeamMetadata::get(*modern).geometry().m_pars[ConeBeamGeometry::SourceDetDistance] = 3000.0; // unused now

	auto result = combineSets({legacy.get(), modern.get()});
	ASSERT_TRUE(result);
	ASSERT_EQ(result->size(), 5);
	const ConeBeamGeometry& G = ConeBeamMetadata::get(*result).geometry();
	for (int j = 0; j < 3; ++j)
	{
		const auto [P, V] = GeometryUtils::matrixComponentsGl(*modern, j);
		// The legacy set fills result frames 0 and 1, so modern frame j sits at 2 + j. P is
		// covered through the product on the next line.
		expectNear(G.m_modelViewMatrices[size_t(2 + j)], V, "V of modern frame " + std::to_string(j));
		expectNear(G.matrix(2 + j, 5), GeometryUtils::matrixGlToImage(*modern, j), "P·V of modern frame " + std::to_string(j));
	}
}

// Every input is checked first: a later input that does not fit leaves no partial result behind status 2.
TEST(CombineConeBeamData, AnUnfitInputGivesStatusTwoAndNoResult)
{
	auto a = TestSets::makeProjections(3);
	auto plain = std::make_unique<SharedImageSet>();
	plain->add(MemImage::create(ImageDescriptor(PixelType::Float, 16, 12)));
	auto broken = TestSets::makeModernProjections(2);
	broken->add(MemImage::create(ImageDescriptor(PixelType::Float, 16, 12))); // a frame without geometry

	// The fitting set comes first both times, so the refusal has to come from the second input. A
	// new recorder in each round keeps the first round's warning from satisfying the second.
	for (SharedImageSet* second : {plain.get(), broken.get()})
	{
		LogRecorder rec(0);
		EXPECT_FALSE(combineSets({a.get(), second}, Algorithm::InvalidInput));
		EXPECT_TRUE(rec.contains(Log::WARNING, kCombineConeBeamDataTestCategory, "nothing was combined"));
	}
	EXPECT_FALSE(combineSets({}, Algorithm::InvalidInput));
}

TEST(CombineConeBeamData, CompatibilityTakesSingleImagesBeforeStacks)
{
	auto stack = TestSets::makeProjections(3);
	auto single = TestSets::makeProjections(1);
	auto other = TestSets::makeProjections(2);
	auto plain = std::make_unique<SharedImageSet>();
	plain->add(MemImage::create(ImageDescriptor(PixelType::Float, 16, 12)));
	plain->add(MemImage::create(ImageDescriptor(PixelType::Float, 16, 12)));

	// One set alone leaves nothing to combine, however many frames it has.
	EXPECT_FALSE(CombineConeBeamData::createCompatible(DataList({stack.get()})));
	EXPECT_FALSE(CombineConeBeamData::createCompatible(DataList({stack.get(), plain.get()})));
	EXPECT_TRUE(CombineConeBeamData::createCompatible(DataList({stack.get(), other.get()})));

	Algorithm* created = nullptr;
	// With the second argument the call also creates the algorithm, and the caller owns it, hence
	// the unique_ptr right after.
	ASSERT_TRUE(CombineConeBeamData::createCompatible(DataList({stack.get(), single.get()}), &created));
	std::unique_ptr<Algorithm> combine(created);
	combine->compute();
	auto result = combine->takeOutput().extractFirstImage();
	ASSERT_TRUE(result);
	ASSERT_EQ(result->size(), 4);
	// The stack was listed first, yet the single image leads: 1 + 3 = 4 frames, with the stack's
	// frame 0 at index 1.
	EXPECT_EQ(result->getShared(0), single->getShared(0));
	EXPECT_EQ(result->getShared(1), stack->getShared(0));
}

// Sets whose frames differ in size or in kind (line integrals, "i0" 0, beside detector intensities) are
// combined as they are, with one warning that names both; alike sets combine without a word.
TEST(CombineConeBeamData, MixedSizesOrKindsAreCombinedWithAWarningNamingBoth)
{
	// Size and "i0" describe the second set only. The first is the same in each case, so a case
	// differs from "alike" in exactly what its warning must mention.
	struct Case
	{
		const char* name;
		int width, height;
		double i0;
		const char* warning; ///< null: none
	};
	const Case cases[] = {
		{"alike", 16, 12, 0.0, nullptr},
		{"smaller frames", 8, 6, 0.0,
		 "Combining input 1 \"integrals\" (16 x 12 frames of line integrals) with input 2 \"second\" (8 x 6 frames of line integrals): the "
		 "result mixes frame sizes"},
		{"intensities", 16, 12, 4000.0,
		 "Combining input 1 \"integrals\" (16 x 12 frames of line integrals) with input 2 \"second\" (16 x 12 frames of detector "
		 "intensities): the result mixes kinds of values"},
		{"both", 8, 6, 4000.0,
		 "Combining input 1 \"integrals\" (16 x 12 frames of line integrals) with input 2 \"second\" (8 x 6 frames of detector "
		 "intensities): the result mixes frame sizes and kinds of values, and takes the first input's \"i0\" for every frame"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto first = TestSets::makeModernProjections(2);
		first->setName("integrals");
		auto second = TestSets::makeModernProjections(3, true, c.width, c.height);
		second->setName("second");
		ConeBeamMetadata::get(*second).p_i0 = c.i0;
		LogRecorder rec(0);
		auto result = combineSets({first.get(), second.get()});
		ASSERT_TRUE(result);
		EXPECT_EQ(result->size(), 5);
		int warnings = 0;
		for (const Log::Record& r : rec.records())
			warnings += r.level == Log::WARNING && r.category == kCombineConeBeamDataTestCategory;
		// The loop adds a bool per record, counting only warnings of this category. The count
		// matters for "both", where two differences must share one message instead of giving two.
		EXPECT_EQ(warnings, c.warning ? 1 : 0);
		if (c.warning)
		{
			EXPECT_TRUE(rec.contains(Log::WARNING, kCombineConeBeamDataTestCategory, c.warning));
		}
	}
}
