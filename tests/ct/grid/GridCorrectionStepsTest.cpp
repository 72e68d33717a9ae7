// The grid correction's steps from detections to the correction: correspondences, lattice fit, dense
// deformation, inpainting mask, inpainting and the bake of the result.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/grid/GridDeformationFit.h"
#include "ct/imagemath/GridInpaintingExpressions.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"
#include "tests/ct/grid/GridTestFrames.h"

#include "host/core/Log.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/BakeDeformationAlgorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GridCorrectionStepsTest
{
	using GridTestFrames::flatSet;

	namespace
	{
		using Access = GridBasedDistortionCorrectionTestAccess;
		using G = GridBasedDistortionCorrection;
		using Bead = G::BeadDetection;

		/// The correction on flat, fully exposed frames placed with their centre on the world origin, with
		/// stand-ins for its resampled frames: these steps use only the frames' placement, which for such frames
		/// is centred on the origin with spacing 2.5 · ⌊(min(w, h) − 1)/2⌋ · s / 1024. Making the real frames,
		/// several seconds each in the sanitised build, is tested with the object.
		std::unique_ptr<G> correction(SharedImageSet& set)
		{
			auto g = std::make_unique<G>(set);
			// One image is added for each frame of the set, in the same order, so that index k
			// names the same projection in both sets.
			auto standIns = std::make_unique<SharedImageSet>();
			for (int k = 0; k < set.size(); ++k)
			{
				const ImageDescriptor& p = set.get(k)->descriptor();
				// The division by two is an integer division, matching the floor in the formula. A
				// 64 pixel frame at spacing 1 gives 63 / 2 = 31 and a spacing of 2.5 · 31 / 1024 ≈
				// 0.0757; computing the half in floating point would shift every normalised
				// position slightly.
				const double spacing = 2.5 * double(std::min(p.width - 1, p.height - 1) / 2) * p.spacing.x() / 1024.0;
				ImageDescriptor d(PixelType::Float, 1024, 1024);
				d.setSpacing(spacing, spacing, 1.0, true);
				standIns->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::make_unique<TypedImage<float>>(d))));
			}
			GridBasedDistortionCorrectionTestAccess::resampledProjections(*g) = std::move(standIns);
			return g;
		}

		// Builds a detection in world units with radius 1 and no lattice node. Tests that need a
		// node set gridIndex themselves, and the mask tests overwrite the radius.
		Bead bead(double x, double y, double score = 1.0, bool inlier = false)
		{
			Bead b;
			b.center = Eigen::Vector2d(x, y);
			b.score = score;
			b.withinTolerance = inlier;
			b.radius = 1.0;
			return b;
		}

		// Homogeneous map from lattice indices to world positions: the first two columns are the
		// steps along the lattice axes, the third is the position of node (0, 0). With scale 10,
		// angle 0 and no shift, node (1, 2) lands on (10, 20).
		Eigen::Matrix3d similarity(double scale, double degrees, const Eigen::Vector2d& t)
		{
			const double a = degrees * std::numbers::pi / 180.0;
			Eigen::Matrix3d m;
			m << scale * std::cos(a), -scale * std::sin(a), t.x(), scale * std::sin(a), scale * std::cos(a), t.y(), 0, 0, 1;
			return m;
		}

		Eigen::Vector2d apply(const Eigen::Matrix3d& m, double i, double j)
		{
			const Eigen::Vector3d h = m * Eigen::Vector3d(i, j, 1.0);
			// The division matters only for maps whose last row is not (0, 0, 1). FieldGrid uses
			// one with 0.1 in the corner, which moves its nodes ten times as far out.
			return h.head<2>() / h.z();
		}

		/// One shared correction object on two flat 64² frames (construction resamples to 1024², so tests share it).
		class GridCorrectionSteps : public ::testing::Test
		{
		protected:
			// Runs once for the suite. Both objects are released into raw static pointers, so they
			// live until TearDownTestSuite deletes them.
			static void SetUpTestSuite()
			{
				s_set = flatSet(2, 64, 1.0).release();
				s_g = correction(*s_set).release();
			}
			static void TearDownTestSuite()
			{
				// The correction was built on a reference to the set, so it goes first and the set
				// outlives it.
				delete s_g;
				delete s_set;
			}
			// Undoes what an earlier test may have left on the shared objects: the distortion
			// limit and the deformations of the frames. Bead lists and lattice maps are not reset
			// here, so each test has to assign its own before it calls a step.
			void SetUp() override
			{
				ASSERT_NE(s_g->resampledProjections(), nullptr);
				s_g->p_maxRelativeDistortion = 0.25;
				for (int f = 0; f < s_set->size(); ++f)
					s_set->get(f)->setDeformation(nullptr);
			}
			static SharedImageSet* s_set;
			static G* s_g;
		};
		SharedImageSet* GridCorrectionSteps::s_set = nullptr;
		G* GridCorrectionSteps::s_g = nullptr;
	}

	// ---------------------------------------------------------------------------------------------------------
	// Correspondences: lattice map of period 10, angle 0.

	namespace
	{
		struct CorrespondenceCase
		{
			const char* name;
			// Limit as a fraction of the lattice period. With period 10, a value of 0.25 allows a
			// bead to lie 2.5 from its node.
			double maxDistortion;
			// Passed on to updateCorrespondences: true removes the outliers, false only flags
			// them. Beads that lose their node to a better one go in either case.
			bool erase;
			std::vector<Bead> input;
			/// Expected survivors: (x position, inlier, node x, node y).
			std::vector<std::tuple<double, bool, int, int>> expected;
		};
	}

	TEST_F(GridCorrectionSteps, CorrespondenceTable)
	{
		// Distances are measured to the nearest node of the period 10 lattice. Position 12.6 is
		// 2.6 from node 1 and so just beyond 2.5. With 0.71 the limit is 7.1, while the middle of
		// a cell is only 10/√2 ≈ 7.07 from its corners, so no finite position can be an outlier.
		// In the erasing case 13 and 37 are both 3 away from their nodes and are dropped.
		const std::vector<CorrespondenceCase> cases = {
			{"distance equal to the threshold is an inlier", 0.25, false, {bead(12.5, 0)}, {{12.5, true, 1, 0}}},
			{"beyond the threshold: an outlier keeps its node", 0.25, false, {bead(12.6, 0)}, {{12.6, false, 1, 0}}},
			{"0.71 flags nothing", 0.71, false, {bead(14.99, 14.99), bead(-5.01, 24.99)}, {{14.99, true, 1, 1}, {-5.01, true, -1, 2}}},
			{"an inlier beats an outlier of greater score", 0.25, false, {bead(13, 0, 9.0), bead(10.5, 0, 1.0)}, {{10.5, true, 1, 0}}},
			{"then the greater score", 0.25, false, {bead(10.5, 0, 1.0), bead(11, 0, 2.0)}, {{11, true, 1, 0}}},
			{"then the nearer detection (nearer first)", 0.25, false, {bead(10.5, 0), bead(11, 0)}, {{10.5, true, 1, 0}}},
			{"then the nearer detection (nearer second)", 0.25, false, {bead(11, 0), bead(10.5, 0)}, {{10.5, true, 1, 0}}},
			{"identical inliers: the first stays", 0.25, false, {bead(10.5, 0, 1.0), bead(10.5, 0, 1.0)}, {{10.5, true, 1, 0}}},
			{"identical outliers both stay", 0.25, false, {bead(13, 0), bead(13, 0)}, {{13, false, 1, 0}, {13, false, 1, 0}}},
			{"NaN position is an outlier", 0.25, false, {bead(std::nan(""), 0), bead(20, 0)}, {{std::nan(""), false, 0, 0}, {20, true, 2, 0}}},
			{"erasing keeps only inliers", 0.25, true, {bead(13, 0), bead(20, 0), bead(37, 0), bead(40, 0)}, {{20, true, 2, 0}, {40, true, 4, 0}}},
		};
		for (const CorrespondenceCase& c : cases)
		{
			SCOPED_TRACE(c.name);
			s_g->p_maxRelativeDistortion = c.maxDistortion;
			// The shared set has two frames, but the table gives a list and a map for the first
			// one only, and only that list is read back.
			Access::beadCenters(*s_g) = G::BeadLists{c.input};
			Access::latticeToBeads(*s_g) = {similarity(10, 0, {0, 0})};
			Access::updateCorrespondences(*s_g, c.erase);
			const auto& out = (*s_g->beadCenters())[0];
			// This has to stop the case on a mismatch, because the loop below indexes the expected
			// entries with the position in the output.
			ASSERT_EQ(out.size(), c.expected.size());
			for (size_t k = 0; k < out.size(); ++k)
			{
				const auto& [x, inlier, nx, ny] = c.expected[k];
				// NaN compares unequal to itself, so the position needs its own check. The other
				// positions are compared exactly, since the step must hand them on unchanged.
				if (std::isnan(x))
					EXPECT_TRUE(std::isnan(out[k].center.x()));
				else
					EXPECT_EQ(out[k].center.x(), x);
				EXPECT_EQ(out[k].withinTolerance, inlier);
				// A bead at NaN must carry an index as well, but which one is left open: the (0,
				// 0) in its table row only fills the field and is not compared.
				ASSERT_TRUE(out[k].gridIndex.has_value());
				if (!std::isnan(x))
				{
					EXPECT_EQ(*out[k].gridIndex, Eigen::Vector2i(nx, ny));
				}
			}
		}
	}

	TEST_F(GridCorrectionSteps, CorrespondenceMessagesAndFramesWithoutMap)
	{
		// With period 10 and a limit of 2.5, the beads at 13 and 33 are 3 away from their nodes
		// and become outliers, while 20 and 40 sit exactly on nodes.
		const std::vector<Bead> beads = {bead(13, 0), bead(20, 0), bead(33, 0), bead(40, 0)};
		{
			LogRecorder log(Log::TRACE);
			Access::beadCenters(*s_g) = G::BeadLists{beads, beads};
			// Both frames get the same beads, but only the first has a map. The message must
			// therefore count 2 erased points: the second frame adds none.
			Access::latticeToBeads(*s_g) = {similarity(10, 0, {0, 0}), std::nullopt};
			Access::updateCorrespondences(*s_g, true);
			EXPECT_TRUE(log.contains(Log::WARNING, "", "Erasing 2 points because distortion above threshold."));
			EXPECT_EQ((*s_g->beadCenters())[0].size(), 2u);
		}
		{
			LogRecorder log(Log::TRACE);
			auto flagged = beads;
			// Gives the second frame a flag and a node from some earlier pass, so that the test
			// can tell what is cleared without a map (the node) from what is left alone (the
			// flag).
			flagged[1].withinTolerance = true;
			flagged[1].gridIndex = Eigen::Vector2i(7, 7);
			Access::beadCenters(*s_g) = G::BeadLists{beads, flagged};
			Access::latticeToBeads(*s_g) = {similarity(10, 0, {0, 0}), std::nullopt};
			int signals = 0;
			// The counter shows that one call signals once, however many frames it works through.
			auto connection = s_g->signalBeadsChanged.connect(nullptr, [&] { ++signals; });
			Access::updateCorrespondences(*s_g, false);
			EXPECT_FALSE(log.contains("Erasing"));
			EXPECT_EQ(signals, 1);
			// The handler holds a reference to the local counter, while the correction lives on
			// for the next tests. Without the disconnect, a later signal would write to a variable
			// that no longer exists.
			connection->disconnect();
			const auto& kept = (*s_g->beadCenters())[0];
			ASSERT_EQ(kept.size(), 4u);
			EXPECT_FALSE(kept[0].withinTolerance);
			EXPECT_EQ(*kept[0].gridIndex, Eigen::Vector2i(1, 0));
			// Frame without map: indices cleared, flags and detections unchanged.
			const auto& unmapped = (*s_g->beadCenters())[1];
			ASSERT_EQ(unmapped.size(), 4u);
			for (size_t k = 0; k < 4; ++k)
			{
				EXPECT_FALSE(unmapped[k].gridIndex.has_value());
				EXPECT_EQ(unmapped[k].withinTolerance, k == 1);
			}
			// The mask was rebuilt for the projections.
			ASSERT_NE(Access::inpaintingMask(*s_g), nullptr);
			EXPECT_EQ(Access::inpaintingMask(*s_g)->size(), 2);
		}
		// A singular map counts as no map; a missing entry too.
		Access::beadCenters(*s_g) = G::BeadLists{beads, beads};
		Access::latticeToBeads(*s_g) = {Eigen::Matrix3d::Zero()};
		// Erasing is on, so a usable map would cut each list from four beads to two. Four left in
		// both lists shows that neither frame was touched.
		Access::updateCorrespondences(*s_g, true);
		EXPECT_EQ((*s_g->beadCenters())[0].size(), 4u);
		EXPECT_EQ((*s_g->beadCenters())[1].size(), 4u);
	}

	TEST_F(GridCorrectionSteps, FitFromCorrespondences)
	{
		// Period 12, turned by 30° and shifted: scale, rotation and translation all differ from
		// the identity, so an error in any one of them shows in the comparison.
		const Eigen::Matrix3d truth = similarity(12.0, 30.0, {5.0, -3.0});
		// Makes a bead that already knows its node: it is placed where the true map puts node (i,
		// j), plus an optional offset that acts as a detection error.
		const auto indexed = [&](int i, int j, bool inlier, Eigen::Vector2d offset = Eigen::Vector2d::Zero()) {
			const Eigen::Vector2d p = apply(truth, i, j) + offset;
			Bead b = bead(p.x(), p.y(), 1.0, inlier);
			b.gridIndex = Eigen::Vector2i(i, j);
			return b;
		};
		// 4 exact (one without index in between, ignored) → the similarity; 3 → cleared.
		G::BeadLists lists = {{indexed(0, 0, true), bead(100, 100), indexed(3, 0, true), indexed(0, 2, true), indexed(-1, 5, true)},
							  {indexed(0, 0, true), indexed(1, 0, true), indexed(0, 1, true)}};
		Access::beadCenters(*s_g) = lists;
		Access::latticeToBeads(*s_g).clear(); // sized by the fit
		// Works from the stored node indices alone and needs no earlier map. The second list has
		// three indexed beads, one too few, so its entry must come back empty instead of holding a
		// poorly supported fit.
		Access::fitFromCorrespondences(*s_g);
		ASSERT_EQ(s_g->latticeToBeads().size(), 2u);
		ASSERT_TRUE(s_g->latticeToBeads()[0].has_value());
		EXPECT_LT((*s_g->latticeToBeads()[0] - truth).cwiseAbs().maxCoeff(), 1e-9);
		EXPECT_FALSE(s_g->latticeToBeads()[1].has_value());

		// An outlier that kept its node weighs like an inlier: the fit equals the fit of all five.
		lists = {{indexed(0, 0, true), indexed(3, 0, true), indexed(0, 2, true), indexed(-1, 5, true), indexed(2, 2, false, {4.0, 1.0})}};
		Access::beadCenters(*s_g) = lists;
		Access::fitFromCorrespondences(*s_g);
		std::vector<Eigen::Vector2d> from, to;
		for (const Bead& b : lists[0])
		{
			from.emplace_back(b.gridIndex->x(), b.gridIndex->y());
			to.push_back(b.center);
		}
		// The expected result comes from the fit routine itself, fed with all five pairs. It
		// returns rotation, scale and translation, which are put together below as world = s · R ·
		// node + t.
		const auto [r, s, t] = GridBasedDistortionCorrectionUtils::fitScaleAndRotation(from, to);
		Eigen::Matrix3d all;
		all << s * r(0, 0), s * r(0, 1), t.x(), s * r(1, 0), s * r(1, 1), t.y(), 0, 0, 1;
		EXPECT_LT((*s_g->latticeToBeads()[0] - all).cwiseAbs().maxCoeff(), 1e-9);
		// Guards the comparison above: the offset of (4, 1) on the fifth bead has to move the fit
		// visibly, otherwise a fit that ignored the outlier would pass too.
		EXPECT_GT((*s_g->latticeToBeads()[0] - truth).cwiseAbs().maxCoeff(), 1e-3);
	}

	// ---------------------------------------------------------------------------------------------------------
	// Dense deformation.

	namespace
	{
		// Returns null when the frame has no deformation or one of another type. The pointer does
		// not own the field, so it has to be fetched again after each createDeformation.
		const GlDenseDeformation* fieldOf(const SharedImageSet& set, int frame)
		{
			return dynamic_cast<const GlDenseDeformation*>(set.get(frame)->deformation().get());
		}

		// Bead list for a single frame. Each node is placed by the map and then moved by the
		// displacement, which is evaluated at the ideal position and not at the moved one. That is
		// also where the tests compare the field.
		G::BeadLists nodes(const Eigen::Matrix3d& m, std::vector<Eigen::Vector2i> indices,
						   const std::function<Eigen::Vector2d(const Eigen::Vector2d&)>& displacement)
		{
			std::vector<Bead> list;
			for (const Eigen::Vector2i& n : indices)
			{
				const Eigen::Vector2d ideal = apply(m, n.x(), n.y());
				const Eigen::Vector2d p = ideal + displacement(ideal);
				Bead b = bead(p.x(), p.y(), 1.0, true);
				b.gridIndex = n;
				list.push_back(b);
			}
			return {list};
		}

		// All nodes of a lattice rectangle with both ends included: box(-5, 5, -5, 6) gives 11 ·
		// 12 = 132 nodes.
		std::vector<Eigen::Vector2i> box(int x0, int x1, int y0, int y1)
		{
			std::vector<Eigen::Vector2i> n;
			for (int j = y0; j <= y1; ++j)
				for (int i = x0; i <= x1; ++i)
					n.emplace_back(i, j);
			return n;
		}
	}

	TEST_F(GridCorrectionSteps, FieldGrid)
	{
		const Eigen::Matrix3d m = similarity(3.0, 20.0, {1.0, -2.0});
		const auto zero = [](const Eigen::Vector2d&) { return Eigen::Vector2d::Zero(); };

		Access::beadCenters(*s_g) = nodes(m, {{0, 0}, {10, 11}, {3, 4}}, zero);
		Access::latticeToBeads(*s_g) = {m};
		ASSERT_EQ(Access::createDeformation(*s_g), Algorithm::Success);
		const GlDenseDeformation* d = fieldOf(*s_set, 0);
		ASSERT_NE(d, nullptr);
		// One field pixel is one lattice step. The size follows from the centre node and the
		// farthest node plus a margin of five: along y, 0 to 11 has its centre at 5 and reaches 6
		// further, so 2 · (6 + 5) + 1 = 23. Along x it is 2 · (5 + 5) + 1 = 21.
		EXPECT_EQ(d->displacementField().dimensions(), Eigen::Vector3i(21, 23, 1));
		EXPECT_NEAR(d->displacementField().spacing().x(), 3.0, 1e-12);
		// The centre pixel sits on the lattice centre (5, 5); the axes follow the lattice.
		EXPECT_LT((d->displacementField().pixelToWorld({10, 11, 0}).head<2>() - apply(m, 5, 5)).norm(), 1e-9);
		EXPECT_LT((d->displacementField().pixelToWorld({11, 11, 0}).head<2>() - apply(m, 6, 5)).norm(), 1e-9);
		EXPECT_LT((d->displacementField().pixelToWorld({10, 12, 0}).head<2>() - apply(m, 5, 6)).norm(), 1e-9);

		// minX = −3, maxX = 0: centred on lattice x = −1 (truncating halves).
		Access::beadCenters(*s_g) = nodes(m, {{-3, 0}, {0, 0}, {-1, 1}}, zero);
		ASSERT_EQ(Access::createDeformation(*s_g), Algorithm::Success);
		d = fieldOf(*s_set, 0);
		const Eigen::Vector3i dims = d->displacementField().dimensions();
		// The centre −1 is 2 away from −3 and 1 away from 0. The larger reach counts, which gives
		// 2 · (2 + 5) + 1 = 15 columns with the centre in column 7. Along y, 0 to 1 is centred on
		// 0 and gives 2 · (1 + 5) + 1 = 13.
		EXPECT_EQ(dims, Eigen::Vector3i(15, 13, 1));
		EXPECT_LT((d->displacementField().pixelToWorld({7, 6, 0}).head<2>() - apply(m, -1, 0)).norm(), 1e-9);

		// A box of 1000 steps is accepted, 1001 refused.
		Access::beadCenters(*s_g) = nodes(m, {{0, 0}, {1000, 0}}, zero);
		EXPECT_EQ(Access::createDeformation(*s_g), Algorithm::Success);
		// Centre 500, reach 500 and the margin of five: 2 · 505 + 1 = 1011.
		EXPECT_EQ(fieldOf(*s_set, 0)->displacementField().dimensions().x(), 1011);
		LogRecorder log(Log::ERROR);
		Access::beadCenters(*s_g) = nodes(m, {{0, 0}, {0, 1001}}, zero);
		EXPECT_EQ(Access::createDeformation(*s_g), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::ERROR, "", "Lattice coordinates too far apart"));

		// A map whose second axis is three periods long puts the outer rows off the field: reported, left out,
		// and the step still succeeds.
		{
			LogRecorder errors(Log::ERROR);
			Eigen::Matrix3d stretched = m;
			// The field is sized in lattice steps, here 10 pixels above and below the centre row
			// 5. If a pixel is one period of the first axis, a row four steps from the centre lies
			// 12 pixels out and misses the field, while one three steps away, at 9 pixels, still
			// hits it.
			stretched.col(1).head<2>() *= 3.0;
			Access::beadCenters(*s_g) = nodes(stretched, box(0, 2, 0, 10), zero);
			Access::latticeToBeads(*s_g) = {stretched};
			EXPECT_EQ(Access::createDeformation(*s_g), Algorithm::Success);
			EXPECT_TRUE(errors.contains(Log::ERROR, "", "Tried to access pixel coordinates at "));
			Access::latticeToBeads(*s_g) = {m};
		}

		// No sample at all (a projective map sends both nodes far off the field): the field is zero everywhere.
		{
			LogRecorder errors(Log::ERROR);
			Eigen::Matrix3d far = m;
			// The homogeneous division by 0.1 moves node (5, 0) from about (15.1, 3.1) to about
			// (151, 31).
			far(2, 2) = 0.1;
			// The displacement is deliberately not zero. If a sample did reach the field, it would
			// leave values there and the check for an all-zero field would fail.
			Access::beadCenters(*s_g) = nodes(far, {{-5, 0}, {5, 0}}, [](const Eigen::Vector2d&) { return Eigen::Vector2d(1.0, 2.0); });
			Access::latticeToBeads(*s_g) = {far};
			EXPECT_EQ(Access::createDeformation(*s_g), Algorithm::Success);
			// One message for each node that was left out.
			EXPECT_EQ(errors.records().size(), 2u);
			const auto* field = static_cast<const TypedImage<float>*>(fieldOf(*s_set, 0)->displacementField().mem());
			const size_t n = size_t(field->dimensions().prod()) * 3;
			EXPECT_TRUE(std::all_of(field->pointer(), field->pointer() + n, [](float v) { return v == 0.0f; }));
			Access::latticeToBeads(*s_g) = {m};
		}

		// No bead list: 1; an empty one: 0.
		Access::beadCenters(*s_g).reset();
		EXPECT_EQ(Access::createDeformation(*s_g), Algorithm::Error);
		Access::beadCenters(*s_g) = G::BeadLists{};
		EXPECT_EQ(Access::createDeformation(*s_g), Algorithm::Success);
	}

	namespace
	{
		/// Normalised position (u, v) of a world point for the resampled frame.
		Eigen::Vector2d normalised(const SharedImage& resampled, const Eigen::Vector2d& world)
		{
			// Texture coordinates run from 0 to 1 across the frame, so doubling and subtracting
			// one gives −1 to 1 with 0 in the middle. A point outside the frame gets a value
			// beyond ±1.
			const Eigen::Vector4d t = resampled.worldToTextureMatrix() * Eigen::Vector4d(world.x(), world.y(), 0.0, 1.0);
			return {2.0 * t.x() - 1.0, 2.0 * t.y() - 1.0};
		}

		/// Largest difference between the field and f over every field pixel, channels 0 and 1; channel 2 checked 0.
		double fieldError(const GlDenseDeformation& d, const SharedImage& resampled,
						  const std::function<Eigen::Vector2d(const Eigen::Vector2d&)>& f)
		{
			const auto* field = static_cast<const TypedImage<float>*>(d.displacementField().mem());
			const Eigen::Vector3i dims = field->dimensions();
			double worst = 0.0;
			for (int k = 0; k < dims.y(); ++k)
				for (int l = 0; l < dims.x(); ++l)
				{
					// The comparison covers the margin around the nodes as well, so f is also
					// tested where the field is extrapolated and not only between detections.
					const Eigen::Vector2d w = d.displacementField().pixelToWorld({double(l), double(k), 0.0}).head<2>();
					const Eigen::Vector2d expected = f(normalised(resampled, w));
					worst = std::max({worst, std::abs(field->at(l, k, 0, 0) - expected.x()), std::abs(field->at(l, k, 0, 1) - expected.y())});
					EXPECT_EQ(field->at(l, k, 0, 2), 0.0f);
				}
			return worst;
		}
	}

	TEST(GridCorrectionDeformation, FieldValuesAtTwoSpacings)
	{
		for (const double spacing : {1.0, 0.5})
		{
			SCOPED_TRACE(spacing);
			// The pixel count grows as the spacing shrinks, 64 pixels at 1.0 and 128 at 0.5, so
			// both frames cover 64 world units and the same lattice fits on them.
			auto set = flatSet(2, int(64 / spacing), spacing);
			auto gp = correction(*set);
			G& g = *gp;
			ASSERT_NE(Access::resampledProjections(g), nullptr);
			const SharedImage& resampled = *Access::resampledProjections(g)->get(0);
			const Eigen::Matrix3d m = similarity(5.0, 0.0, {-1.0, 2.0});
			// 132 nodes against the 21 coefficients of a degree 5 polynomial in two variables. The
			// nodes span x from −26 to 24, while the field, 10 pixels of size 5 to each side of x
			// = −1, runs from −51 to 49.
			const auto indices = box(-5, 5, -5, 6);
			LogRecorder log(Log::ERROR);

			// A constant displacement everywhere.
			Access::beadCenters(g) = nodes(m, indices, [](const Eigen::Vector2d&) { return Eigen::Vector2d(2.0, -1.0); });
			Access::latticeToBeads(g) = {m};
			ASSERT_EQ(Access::createDeformation(g), Algorithm::Success);
			ASSERT_NE(fieldOf(*set, 0), nullptr);
			EXPECT_LT(fieldError(*fieldOf(*set, 0), resampled, [](const Eigen::Vector2d&) { return Eigen::Vector2d(2.0, -1.0); }), 1e-4);
			EXPECT_EQ(log.count(), 0u) << "every node lands on a field pixel";

			// Any polynomial of degree ≤ 5 in (u, v) is reproduced; u⁶ is not.
			std::mt19937 rng(7);
			std::uniform_real_distribution<double> coef(-0.5, 0.5);
			std::vector<std::tuple<int, int, double, double>> terms;
			for (int a = 0; a <= 5; ++a)
				for (int b = 0; a + b <= 5; ++b)
					terms.push_back(std::tuple<int, int, double, double>{a, b, coef(rng), coef(rng)});
			// The displacement in world units as a function of the normalised position. The same
			// function moves the beads and serves as the expected field, so both must use the same
			// resampled frame for normalising.
			const auto poly = [&](const Eigen::Vector2d& uv) {
				Eigen::Vector2d s = Eigen::Vector2d::Zero();
				for (const auto& [a, b, cx, cy] : terms)
				{
					const double mono = std::pow(uv.x(), a) * std::pow(uv.y(), b);
					s += Eigen::Vector2d(cx, cy) * mono;
				}
				return s;
			};
			Access::beadCenters(g) = nodes(m, indices, [&](const Eigen::Vector2d& w) { return poly(normalised(resampled, w)); });
			ASSERT_EQ(Access::createDeformation(g), Algorithm::Success);
			EXPECT_LT(fieldError(*fieldOf(*set, 0), resampled, poly), 1e-4);

			const auto sixth = [](const Eigen::Vector2d& uv) { return Eigen::Vector2d(std::pow(uv.x(), 6), 0.0); };
			Access::beadCenters(g) = nodes(m, indices, [&](const Eigen::Vector2d& w) { return sixth(normalised(resampled, w)); });
			ASSERT_EQ(Access::createDeformation(g), Algorithm::Success);
			EXPECT_GT(fieldError(*fieldOf(*set, 0), resampled, sixth), 1e-3);

			// A frame without map or without detections keeps its earlier deformation.
			auto earlier = std::make_shared<GlDenseDeformation>(set->get(1)->descriptorWorld());
			set->get(1)->setDeformation(earlier);
			auto lists = nodes(m, indices, [](const Eigen::Vector2d&) { return Eigen::Vector2d(1.0, 1.0); });
			// The second frame gets the same usable detections as the first, so the absent map is
			// the only thing that can hold its deformation back. Further down the roles are
			// swapped: a map, but an empty list.
			lists.push_back(lists[0]);
			Access::beadCenters(g) = lists;
			Access::latticeToBeads(g) = {m}; // no entry for frame 1
			ASSERT_EQ(Access::createDeformation(g), Algorithm::Success);
			EXPECT_EQ(set->get(1)->deformation().get(), earlier.get());
			Access::latticeToBeads(g) = {m, m};
			(*Access::beadCenters(g))[1].clear();
			ASSERT_EQ(Access::createDeformation(g), Algorithm::Success);
			EXPECT_EQ(set->get(1)->deformation().get(), earlier.get());
			// Detections with a map but none indexed: no deformation either.
			for (Bead& b : (*Access::beadCenters(g))[0])
				b.gridIndex.reset();
			// Holding the old deformation keeps it alive, so a new one cannot turn up at the same
			// address and pass for it.
			auto before = set->get(0)->deformation();
			ASSERT_EQ(Access::createDeformation(g), Algorithm::Success);
			EXPECT_EQ(set->get(0)->deformation(), before);
		}
	}

	// Against the truth: a distorted bead grid, the field at the nodes and the baked frame.
	TEST(GridCorrectionDeformation, RecoversTheDistortionAndTheBakeStraightensTheGrid)
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 512;
		spec.spacing = {0.5, 0.5};
		spec.radius = 3.0; // 1.5 mm
		spec.lattice.period = 40.0; // 20 mm
		spec.lattice.angleDegrees = 10.0;
		spec.lattice.origin = {255.5, 255.5};
		const Eigen::Vector2d centre(255.5, 255.5);
		const double corner = centre.norm();
		// The coefficient multiplies the cube of the distance from the centre. A bead halfway to
		// the corner therefore moves by only 6 / 8 = 0.75 pixels.
		spec.distortion = BeadGrid::Distortion::radial(centre, 6.0 / (corner * corner * corner)); // 6 px (3 mm) at the corners
		const BeadGrid::Phantom phantom(spec);

		// The correction is made on a flat frame of the same grid and gets the phantom's pixels afterwards: the
		// resampled frames only lend their geometry to these steps.
		auto set = flatSet(2, spec.width, spec.spacing.x());
		auto gp = correction(*set);
		G& g = *gp;
		ASSERT_NE(Access::resampledProjections(g), nullptr);
		set->get(0)->syncMem();
		std::copy(phantom.pixels().begin(), phantom.pixels().end(), static_cast<TypedImage<float>*>(set->get(0)->mem())->pointer());
		// Follows the write into the CPU pixels, so that later steps such as the bake take the
		// phantom and not an older copy of the flat frame.
		set->get(0)->setDirtyMem();

		std::mt19937 rng(3);
		std::normal_distribution<double> noise(0.0, 0.02);
		std::vector<Bead> detections;
		double largestMove = 0.0;
		for (const BeadGrid::Bead& b : phantom.beads())
		{
			if (!b.inside)
				continue;
			// The noise of 0.02 pixels is added in pixel coordinates, before the conversion to
			// world units. The fixed seed keeps the run repeatable.
			const Eigen::Vector2d p = phantom.pixelToWorld(b.distortedPixel + Eigen::Vector2d{noise(rng), noise(rng)});
			Bead d = bead(p.x(), p.y(), 1.0, true);
			d.radius = 1.5;
			d.gridIndex = b.index;
			detections.push_back(d);
			largestMove = std::max(largestMove, (b.distortedPixel - b.idealPixel).norm());
		}
		ASSERT_GT(detections.size(), 100u);
		// Together with the bead count, this makes sure there is a real distortion to recover.
		// With small shifts the tolerances below would hold even without a correction.
		EXPECT_GT(largestMove, 4.0);
		Access::beadCenters(g) = G::BeadLists{detections};
		Access::latticeToBeads(g) = {std::nullopt};
		// The order matters. The fit turns the known nodes into a map, updateCorrespondences uses
		// that map to assign nodes and inlier flags, and createDeformation needs both the map and
		// the nodes.
		Access::fitFromCorrespondences(g);
		ASSERT_TRUE(g.latticeToBeads()[0].has_value());
		Access::updateCorrespondences(g, false);
		ASSERT_EQ(Access::createDeformation(g), Algorithm::Success);
		const auto deformation = set->get(0)->deformation();
		ASSERT_NE(deformation, nullptr);

		const Eigen::Matrix3d h = *g.latticeToBeads()[0];
		const Eigen::Matrix3d worldToPixel = phantom.pixelToWorldMatrix().inverse();
		for (const BeadGrid::Bead& b : phantom.beads())
		{
			if (!b.inside)
				continue;
			// The ideal position under the fitted map, not the phantom's undistorted node. The fit
			// takes up part of the radial distortion as scale, and the field only has to hold what
			// is left over.
			const Eigen::Vector2d q = apply(h, b.index.x(), b.index.y());
			// u_true(q) = D(L(H⁻¹q)) − q: the fixture's distorted position of the node minus q, in world units.
			const Eigen::Vector2d truth = phantom.pixelToWorld(phantom.distort(phantom.lattice(b.index.x(), b.index.y()))) - q;
			const Eigen::Vector2d u = deformation->displacement(q);
			// Dividing by the spacing of 0.5 turns world units into pixels, so the limit is a
			// tenth of a pixel.
			EXPECT_LT((u - truth).norm() / 0.5, 0.1) << b.index.transpose();
		}

		BakeDeformationAlgorithm bake(*set);
		bake.compute();
		ASSERT_EQ(bake.status(), Algorithm::Success);
		auto out = bake.takeOutput().extractFirstImage();
		ASSERT_NE(out, nullptr);
		ASSERT_EQ(out->size(), 2);
		const auto* baked = static_cast<const TypedImage<float>*>(out->get(0)->mem());
		int checked = 0;
		for (const BeadGrid::Bead& b : phantom.beads())
		{
			const Eigen::Vector2d node = (worldToPixel * apply(h, b.index.x(), b.index.y()).homogeneous()).hnormalized();
			// A window of 15 by 15 pixels holds a bead of radius 3 with room to spare, and with
			// neighbours 40 pixels apart no second bead gets in.
			const int r = 7;
			// Nodes from 8 to 503 pass. Their windows reach from 1 to 510 at most and stay inside
			// the 512 pixel frame.
			if (node.x() < r + 1 || node.y() < r + 1 || node.x() > 510 - r || node.y() > 510 - r)
				continue;
			// Darkness-weighted centroid in a window about the node.
			double sw = 0.0;
			Eigen::Vector2d sp = Eigen::Vector2d::Zero();
			for (int y = int(std::round(node.y())) - r; y <= int(std::round(node.y())) + r; ++y)
				for (int x = int(std::round(node.x())) - r; x <= int(std::round(node.x())) + r; ++x)
				{
					// Beads are darker than the background, so the weight is the depth below it.
					// Clamping at zero keeps pixels brighter than the background from pulling the
					// centroid away.
					const double w = std::max(0.0, spec.background - double(baked->at(x, y, 0, 0)));
					sw += w;
					sp += w * Eigen::Vector2d(x, y);
				}
			ASSERT_GT(sw, 0.0);
			EXPECT_LT((sp / sw - node).norm(), 0.3) << b.index.transpose();
			++checked;
		}
		// Makes sure the border test above did not skip so many nodes that the loop proves next to
		// nothing.
		EXPECT_GT(checked, 80);
	}

	// ---------------------------------------------------------------------------------------------------------
	// Inpainting mask and inpainting.

	TEST(GridCorrectionInpainting, MaskDiscsOutliersAndDevices)
	{
		// 40² frames at 0.5 mm: 2 pixels per world unit; pixel (20, 20) is at world (0.25, 0.25).
		auto set = flatSet(2, 40, 0.5);
		Bead inlier = bead(0.25, 0.25, 1.0, true);
		inlier.radius = 1.5;
		// At two pixels per unit this is pixel (7, 7), well away from the inlier's disc, so a disc
		// painted for it by mistake would show up in the comparison over all pixels.
		Bead outlier = bead(-6.25, -6.25, 1.0, false);
		outlier.radius = 1.5;
		// List i belongs to frame i: any other number of lists is refused with the counts.
		for (const G::BeadLists& lists : {G::BeadLists{}, G::BeadLists{{inlier}}, G::BeadLists{{inlier}, {outlier}, {inlier}}})
		{
			SCOPED_TRACE(lists.size());
			LogRecorder log(Log::ERROR);
			EXPECT_EQ(G::createInpaintingMask(*set, lists, 2), nullptr);
			EXPECT_TRUE(log.contains(Log::ERROR, "",
									 "createInpaintingMask: " + std::to_string(lists.size()) +
										 " bead lists for 2 frames; one list per frame is needed"));
		}
		const G::BeadLists beads = {{inlier, outlier}, {outlier}};
		// The inlier's radius of 1.5 is 3 pixels at this spacing. With the 2 passed here the disc
		// has a radius of 5 pixels, the value checked below.
		auto mask = G::createInpaintingMask(*set, beads, 2);
		// A frame with an empty list keeps every pixel.
		auto emptyList = G::createInpaintingMask(*set, {{inlier}, {}}, 2);
		ASSERT_NE(emptyList, nullptr);
		ASSERT_TRUE(emptyList->get(1)->syncMem());
		const auto* s1 = static_cast<const TypedImage<uint8_t>*>(emptyList->get(1)->mem());
		EXPECT_TRUE(std::all_of(s1->pointer(), s1->pointer() + 1600, [](uint8_t v) { return v == 1; }));
		ASSERT_NE(mask, nullptr);
		ASSERT_EQ(mask->size(), 2);
		EXPECT_EQ(mask->name(), "Inpainting mask");
		for (int f = 0; f < 2; ++f)
			ASSERT_TRUE(mask->get(f)->syncMem());
		const auto* m0 = static_cast<const TypedImage<uint8_t>*>(mask->get(0)->mem());
		const auto* m1 = static_cast<const TypedImage<uint8_t>*>(mask->get(1)->mem());
		EXPECT_EQ(mask->get(0)->descriptor().pixelType, PixelType::UByte);
		EXPECT_EQ(m0->at(25, 20, 0, 0), 0) << "5 px from the centre is inside";
		EXPECT_EQ(m0->at(25, 21, 0, 0), 1) << "√26 px is outside";
		for (int y = 0; y < 40; ++y)
			for (int x = 0; x < 40; ++x)
			{
				// The rim belongs to the disc. Zero marks a pixel to be filled in and one a pixel
				// to keep.
				const bool disc = std::hypot(x - 20.0, y - 20.0) <= 5.0;
				EXPECT_EQ(m0->at(x, y, 0, 0), disc ? 0 : 1) << x << "," << y;
				EXPECT_EQ(m1->at(x, y, 0, 0), 1) << "a frame without inliers keeps everything";
			}

		// The same mask built on the CPU only.
		auto cpu = flatSet(1, 40, 0.5, 0.0f);
		ImageDescriptor d(PixelType::UByte, 40, 40);
		d.setSpacing(0.5, 0.5, 1.0, true);
		SharedImage cpuMask(std::shared_ptr<MemImage>(std::make_shared<TypedImage<uint8_t>>(d)));
		// Takes centre and radius in pixels, unlike the bead lists, which are in world units: (20,
		// 20) and 5 describe the same disc as the inlier above.
		GridCorrectionExpressions::paintBeadDisc(cpuMask, {20.0, 20.0}, 5.0, GridCorrectionExpressions::Device::CpuOnly);
		GridCorrectionExpressions::binariseInpaintingMask(cpuMask, GridCorrectionExpressions::Device::CpuOnly);
		ASSERT_TRUE(cpuMask.isMemCurrent());
		const auto* mc = static_cast<const TypedImage<uint8_t>*>(cpuMask.mem());
		// Compares all 40 · 40 pixels, so the two ways of painting must also agree along the rim.
		EXPECT_TRUE(std::equal(mc->pointer(), mc->pointer() + 1600, m0->pointer()));
		// The set's mask was painted on the GPU (its frames live there).
		EXPECT_GT(mask->get(0)->dirtyGlCount(), 0);
	}

	TEST(GridCorrectionInpainting, InpaintBeads)
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 128;
		spec.spacing = {0.5, 0.5};
		spec.radius = 3.0;
		spec.lattice.period = 24.0;
		spec.lattice.origin = {63.5, 63.5};
		const BeadGrid::Phantom phantom(spec);
		// The correction is made on a flat frame of the same grid and gets the phantom's pixels afterwards: the
		// resampled frames only lend their geometry to these steps.
		auto set = flatSet(2, spec.width, spec.spacing.x());
		auto gp = correction(*set);
		G& g = *gp;
		ASSERT_NE(Access::resampledProjections(g), nullptr);
		set->get(0)->syncMem();
		std::copy(phantom.pixels().begin(), phantom.pixels().end(), static_cast<TypedImage<float>*>(set->get(0)->mem())->pointer());
		set->get(0)->setDirtyMem();

		{
			LogRecorder log(Log::ERROR);
			Access::inpaintingMask(g).reset();
			EXPECT_EQ(g.inpaintBeads(), Algorithm::Error);
			EXPECT_TRUE(log.contains(Log::ERROR, "", "Missing mask image for inpainting"));
		}

		std::vector<Bead> detections;
		// Beads not fully inside the frame are deliberately not skipped here. One cut by the
		// border still darkens pixels, and these are checked below too.
		for (const BeadGrid::Bead& b : phantom.beads())
		{
			Bead d = bead(b.distortedWorld.x(), b.distortedWorld.y(), 1.0, true);
			d.radius = 1.5;
			detections.push_back(d);
		}
		// The mask is built directly from the phantom's positions, which leaves detection and
		// correspondences out of this test. The second frame has an empty list, so all of its
		// pixels are kept.
		Access::inpaintingMask(g) = G::createInpaintingMask(*set, {detections, {}}, 2);
		{
			LogRecorder log(Log::WARNING);
			// The text is put together only when the assertion fails. It then lists what was
			// logged during the call.
			ASSERT_EQ(g.inpaintBeads(), Algorithm::Success) << [&] {
				std::string all;
				for (const Log::Record& r : log.records())
					all += r.category + ": " + r.text + "\n";
				return all;
			}();
		}
		// Inpainting changes the set's own frame. The phantom keeps the original pixels, so it
		// still tells which of them were covered by a bead.
		const auto* frame = static_cast<const TypedImage<float>*>(set->get(0)->mem());
		double worst = 0.0;
		for (int y = 0; y < 128; ++y)
			for (int x = 0; x < 128; ++x)
				if (phantom.at(x, y) < spec.background - 1e-6)
					worst = std::max(worst, std::abs(frame->at(x, y, 0, 0) - spec.background));
		EXPECT_LT(worst, 0.02 * spec.background);

		// Smoothing passes ⌈15k⌉, k = projection pixels per resampled pixel (no rotation: the spacing ratio).
		const SharedImage& resampled = *Access::resampledProjections(g)->get(0);
		const double k = resampled.spacing().x() / 0.5;
		// The resampled spacing is 2.5 · 63 · 0.5 / 1024 ≈ 0.0769, so k ≈ 0.154 and 15k ≈ 2.31,
		// which is rounded up to 3 passes.
		EXPECT_EQ(GridDeformationFit::inpaintingSmoothingPasses(*set->get(0), resampled), int(std::ceil(15.0 * k)));
	}
}
