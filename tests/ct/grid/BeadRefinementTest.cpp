// Bead template, median radii, refinement of detections by template registration and the missing lattice
// nodes of a frame.

#include "ct/grid/GridBeadRefinement.h"
#include "ct/imagemath/GridCorrectionExpressions.h"
#include "host/core/Log.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridTestFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace BeadRefinementTest
{
	namespace Refine = Ostrelan::CT::GridBeadRefinement;
	using Refine::BeadDetection;
	using GridTestFrames::refinementSpec;

	namespace
	{
		/// The float values of frame 0 of a set (downloaded from the GPU when that copy is newer).
		const TypedImage<float>& values(const SharedImageSet& set)
		{
			// The pixels must be brought up to date before mem() is read. EXPECT is used because
			// ASSERT cannot return from a function that yields a value. The cast to a reference
			// throws std::bad_cast for a set that does not hold float pixels.
			EXPECT_TRUE(set.get(0)->syncMem());
			return dynamic_cast<const TypedImage<float>&>(*set.get(0)->mem());
		}

		BeadDetection detection(const Eigen::Vector2d& c, double radius, std::optional<Eigen::Vector2i> index = std::nullopt)
		{
			BeadDetection d;
			d.center = c;
			d.radius = radius;
			d.gridIndex = index;
			return d;
		}

		/// The beads of the phantom whose centre lies at least `margin` pixels inside the frame.
		std::vector<BeadGrid::Bead> innerBeads(const BeadGrid::Phantom& phantom, double margin)
		{
			// The margin is measured from the outermost pixel centres, 0 and width − 1, to the
			// distorted centre. The phantom's (i, j) order is kept, and a later test relies on it
			// to get neighbours from the first two entries.
			std::vector<BeadGrid::Bead> out;
			for (const auto& b : phantom.beads())
				if (b.distortedPixel.minCoeff() >= margin && b.distortedPixel.x() <= phantom.spec().width - 1 - margin &&
					b.distortedPixel.y() <= phantom.spec().height - 1 - margin)
					out.push_back(b);
			return out;
		}
	}

	TEST(BeadRefinement, TemplateIsTheNegatedSphereDrawnOnTheGpu)
	{
		// An even pixel count puts the image centre between pixels: at 0.5 mm spacing the
		// innermost pixel centres lie at ±0.25 mm. The half extent of 3 mm leaves a border around
		// the sphere of radius 2 mm, where the value must be zero.
		ImageDescriptor d(PixelType::Float, 12, 12, 1, 1);
		d.setSpacing(0.5, 0.5, 1.0, true);
		SharedImageSet set(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		// Taken before the call, so that only a rise caused by this rendering satisfies the check
		// below.
		const auto before = ImageMath::internal::assignGlCounts();
		ASSERT_TRUE(GridCorrectionExpressions::renderBeadTemplate(set, 2.0));
		EXPECT_GT(ImageMath::internal::assignGlCounts().rendered, before.rendered);
		const TypedImage<float>& image = values(set);
		int centre = 0;
		for (int y = 0; y < 12; ++y)
			for (int x = 0; x < 12; ++x)
			{
				const Eigen::Vector2d p = d.pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>();
				// Minus the half thickness of a sphere of radius 2 mm, with the root's argument
				// clamped to 0..4. At (0.25, 0.25) the squared distance is 0.125, which gives
				// −√3.875 ≈ −1.968; beyond the radius the argument becomes 0.
				const double expected = -std::sqrt(std::min(std::max(4.0 - p.squaredNorm(), 0.0), 4.0));
				const float v = image.at(x, y);
				EXPECT_NEAR(v, expected, 2e-5) << x << ", " << y;
				EXPECT_LE(v, 0.0f);
				if (p.norm() >= 2.0)
				{
					EXPECT_EQ(v, 0.0f) << x << ", " << y; // −0 compares equal
				}
				if (std::abs(std::abs(p.x()) - 0.25) < 1e-12 && std::abs(std::abs(p.y()) - 0.25) < 1e-12)
				{
					EXPECT_NEAR(v, -std::sqrt(3.875), 2e-6);
					++centre;
				}
			}
		// Proves that the branch above was reached, at exactly the four pixels with x and y in {5,
		// 6}.
		EXPECT_EQ(centre, 4);
	}

	TEST(BeadRefinement, MedianRadiusAndTemplateSize)
	{
		struct Case
		{
			std::vector<double> radii;
			double median;
		};
		// An even count takes the upper of the two middle values, without averaging: 1, 2, 3, 4
		// gives 3. Input order does not matter, and repeats count separately: 1, 1, 1, 7, 7 gives
		// 1. An empty list gives 0.
		for (const Case& c : {Case{{1, 2, 3, 4}, 3}, Case{{4, 1, 3, 2}, 3}, Case{{}, 0}, Case{{5}, 5}, Case{{3, 1, 2}, 2}, Case{{7, 7, 1, 1, 1}, 1}})
		{
			std::vector<BeadDetection> list;
			for (double r : c.radii)
				list.push_back(detection({0, 0}, r));
			EXPECT_EQ(Refine::medianRadius(list), c.median);
		}
		// A frame without detections keeps its place with radius 0, so results still line up with
		// frame numbers.
		std::vector<std::vector<BeadDetection>> frames{{detection({0, 0}, 2), detection({0, 0}, 6)}, {}, {detection({0, 0}, 1.5)}};
		EXPECT_EQ(Refine::medianRadii(frames), (std::vector<double>{6, 0, 1.5}));

		Eigen::Matrix4d unit = Eigen::Matrix4d::Identity();
		EXPECT_EQ(Refine::beadTemplateSize(unit, 2.0, 1.2), 12); // ⌈2.4⌉ = 3, 4 · 3
		// The turn leaves zeros on the diagonal, so the scale has to come from the length of a
		// column, here 4, and not from the diagonal entries.
		Eigen::Matrix4d quarter = Eigen::Matrix4d::Identity();
		quarter.topLeftCorner<2, 2>() << 0.0, 4.0, -4.0, 0.0; // 4 px per mm, turned
		EXPECT_EQ(Refine::beadTemplateSize(quarter, 1.0, 1.2), 20); // ⌈4.8⌉ = 5
		quarter(0, 1) = -4.0;										 // mirrored: same pixel size
		EXPECT_EQ(Refine::beadTemplateSize(quarter, 1.0, 1.2), 20);
		// A radius that is not a number or not positive yields size 0 instead of a template.
		EXPECT_EQ(Refine::beadTemplateSize(unit, std::nan(""), 1.2), 0);
		EXPECT_EQ(Refine::beadTemplateSize(unit, 0.0, 1.2), 0);
	}

	TEST(BeadRefinement, TemplateHasTheBeadsWorldRadiusAtEverySpacing)
	{
		// Frame spacing 0.25 mm, bead radius 1 mm: the template's spacing is 0.125 mm and its zero contour lies
		// 1 mm from the centre, within half a template pixel.
		const BeadGrid::Phantom phantom(refinementSpec());
		auto frame = phantom.image();
		auto templ = Refine::makeBeadTemplate(*frame, 1.0, 1.2);
		ASSERT_TRUE(templ);
		const SharedImage& t = *templ->get(0);
		// In frame pixels the half width is ⌈1.0 · 1.2 / 0.25⌉ = 5. The full width of 10 frame
		// pixels is sampled at half the frame's spacing, which makes 20 template pixels covering
		// 2.5 mm.
		EXPECT_EQ(t.descriptor().width, 20);
		EXPECT_EQ(t.descriptor().height, 20);
		EXPECT_TRUE(t.spacing().isApprox(Eigen::Vector3d(0.125, 0.125, 1.0)));
		const TypedImage<float>& image = values(*templ);
		double outermostNegative = 0.0, innermostZero = 1e9;
		for (int y = 0; y < 20; ++y)
			for (int x = 0; x < 20; ++x)
			{
				const double distance = t.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>().norm();
				if (image.at(x, y) < 0.0f)
					outermostNegative = std::max(outermostNegative, distance);
				else
					innermostZero = std::min(innermostZero, distance);
			}
		// 0.0625 mm is half a template pixel. The bounds at 1.0 are one-sided because the value is
		// already zero at the radius itself.
		EXPECT_GT(outermostNegative, 1.0 - 0.0625);
		EXPECT_LT(outermostNegative, 1.0);
		EXPECT_GE(innermostZero, 1.0);
		EXPECT_LT(innermostZero, 1.0 + 0.0625);
	}

	TEST(BeadRefinement, DetectionsOffByOneAndAHalfPixelsEndOnTheBeads)
	{
		const BeadGrid::Phantom phantom(refinementSpec());
		auto frame = phantom.image();
		// A bead of 1 mm is 4 px in radius, so even after the shift of 1.5 px its disc reaches
		// only 5.5 px from the true centre and stays inside the frame.
		const auto beads = innerBeads(phantom, 6.0);
		ASSERT_GE(beads.size(), 60u);
		const double pixel = 0.25;
		for (const bool given : {true, false})
		{
			SCOPED_TRACE(given ? "given radius" : "mean radius");
			std::vector<BeadDetection> list;
			for (size_t k = 0; k < beads.size(); ++k)
			{
				// Stepping the angle by 0.7 rad per bead spreads the start errors over all
				// directions, so a refinement that favoured one direction would show up in the
				// worst error.
				const double a = 0.7 * double(k);
				const Eigen::Vector2d start = beads[k].distortedPixel + 1.5 * Eigen::Vector2d(std::cos(a), std::sin(a));
				// The radii run from 0.9 to 1.09 mm and average 0.995 over each full run of 20, so
				// the mean is close to the true 1 mm although single values are not. Index and
				// score differ from bead to bead, which reveals any reordering or loss.
				list.push_back(detection(phantom.pixelToWorld(start), 0.9 + 0.01 * double(k % 20), Eigen::Vector2i(int(k), 7)));
				list.back().score = double(k);
			}
			// The refinement works in place, so the input is copied for comparison.
			const auto original = list;
			const int kept = Refine::refineDetections(*frame, list, 1.2, given ? std::optional<double>(1.0) : std::nullopt);
			EXPECT_EQ(kept, 0);
			ASSERT_EQ(list.size(), beads.size());
			double worst = 0.0;
			for (size_t k = 0; k < list.size(); ++k)
			{
				worst = std::max(worst, (list[k].center - beads[k].distortedWorld).norm() / pixel);
				// A given radius replaces the radius of each detection; without one, the mean
				// serves the template only and the detections keep their own radii.
				EXPECT_EQ(list[k].radius, given ? 1.0 : original[k].radius);
				EXPECT_EQ(list[k].score, original[k].score);
				EXPECT_EQ(list[k].gridIndex, original[k].gridIndex);
			}
			EXPECT_LT(worst, 0.1);
		}
	}

	TEST(BeadRefinement, UnrefinableDetectionsKeepTheirCentre)
	{
		BeadGrid::Spec spec = refinementSpec();
		spec.leftOut = {{0, 0}};
		spec.noiseSigma = 0.0; // a flat window without noise has nothing to correlate with
		const BeadGrid::Phantom phantom(spec);
		auto frame = phantom.image();
		const auto beads = innerBeads(phantom, 6.0);
		ASSERT_FALSE(beads.empty());
		// Where bead (0, 0) would be the frame is flat: nothing to correlate with.
		const Eigen::Vector2d flat = phantom.pixelToWorld(phantom.distort(phantom.lattice(0, 0)));
		// Half way between two beads (12 px = 3 mm from each) the registration finds a bead, 3 radii away.
		const Eigen::Vector2d between = phantom.pixelToWorld(0.5 * (beads[0].distortedPixel + beads[1].distortedPixel));
		// The middle entry starts about 0.22 mm, or 0.9 px, off its bead and is the only one
		// expected to move. Placing it between the two failures shows that one failure does not
		// stop the others from being refined.
		std::vector<BeadDetection> list{detection(flat, 1.0), detection(beads[0].distortedWorld + Eigen::Vector2d(0.2, -0.1), 1.0),
										detection(between, 1.0)};
		// This setting outlives the test's scope, so it is switched back on at the end.
		Log::setConsoleOutput(false);
		LogRecorder log(Log::DEBUG);
		EXPECT_EQ(Refine::refineDetections(*frame, list, 1.2, 1.0), 2);
		// Compared exactly: a rejected detection must keep its centre unchanged, not merely end up
		// near it.
		EXPECT_EQ(list[0].center, flat);
		EXPECT_LT((list[1].center - beads[0].distortedWorld).norm(), 0.025);
		EXPECT_EQ(list[2].center, between);
		EXPECT_TRUE(log.contains(Log::DEBUG, "", "2 of 3 bead detections kept their centre"));

		// No detections and no radius: nothing to do (the mean of no radii is not a radius).
		std::vector<BeadDetection> none;
		log.clear();
		EXPECT_EQ(Refine::refineDetections(*frame, none, 1.2, std::nullopt), 0);
		EXPECT_TRUE(none.empty());
		Log::setConsoleOutput(true);
	}

	TEST(BeadRefinement, MissingLatticeNodes)
	{
		// A similarity with orthogonal columns of length √10 and a shift; node (2, 1) maps to (6 −
		// 1 + 10, 2 + 3 − 4) = (15, 1).
		Eigen::Matrix3d H = Eigen::Matrix3d::Identity();
		H.topLeftCorner<2, 2>() << 3.0, -1.0, 1.0, 3.0;
		H.topRightCorner<2, 1>() << 10.0, -4.0;
		// hnormalized() gives a lazy expression over the temporary product; eval() copies it into
		// a vector, without which the returned value would refer to a destroyed object.
		const auto at = [&](int i, int j) { return (H * Eigen::Vector3d(i, j, 1)).hnormalized().eval(); };
		/// Detections at the nodes of a 5 × 4 block (x 0..4, y 0..3) except the listed ones.
		const auto block = [&](const std::vector<Eigen::Vector2i>& without) {
			std::vector<BeadDetection> list;
			for (int j = 0; j < 4; ++j)
				for (int i = 0; i < 5; ++i)
					if (std::find(without.begin(), without.end(), Eigen::Vector2i(i, j)) == without.end())
						list.push_back(detection(at(i, j), 0.8, Eigen::Vector2i(i, j)));
			return list;
		};

		{
			SCOPED_TRACE("one interior node");
			// Node (2, 1) lies within the span of row 1 (x 0..4) and that of column 2 (y 0..3), so
			// it is filled. The radius passed in, 0.75, differs from the block's 0.8, so the check
			// below tells which one is used.
			const auto added = Refine::missingDetections(block({{2, 1}}), H, 0.75);
			ASSERT_EQ(added.size(), 1u);
			EXPECT_TRUE(added[0].center.isApprox(at(2, 1), 1e-12));
			EXPECT_EQ(added[0].radius, 0.75);
			EXPECT_EQ(added[0].score, 0.0);
			EXPECT_FALSE(added[0].gridIndex.has_value());
			EXPECT_FALSE(added[0].withinTolerance);
		}
		{
			SCOPED_TRACE("x-major order");
			// The block lists its detections row by row, so the expected order, x first and then
			// y, cannot simply be carried over from the input.
			const auto added = Refine::missingDetections(block({{3, 1}, {1, 2}, {1, 1}}), H, 0.75);
			ASSERT_EQ(added.size(), 3u);
			EXPECT_TRUE(added[0].center.isApprox(at(1, 1), 1e-12));
			EXPECT_TRUE(added[1].center.isApprox(at(1, 2), 1e-12));
			EXPECT_TRUE(added[2].center.isApprox(at(3, 1), 1e-12));
		}
		{
			SCOPED_TRACE("one row with a gap: its column is empty");
			std::vector<BeadDetection> row;
			for (int i : {0, 1, 2, 4, 5})
				row.push_back(detection(at(i, 3), 0.8, Eigen::Vector2i(i, 3)));
			// Row 3 spans x 0..5, but column 3 has no detection and therefore no span, and a node
			// needs both.
			EXPECT_TRUE(Refine::missingDetections(row, H, 0.75).empty());
		}
		{
			SCOPED_TRACE("a row gap outside its column's span; a corner outside the rows' spans");
			// Column 2 holds only y = 0, so (2, 1) … (2, 3) are not filled; row 3 spans x 0..3, so (4, 3) is not.
			const auto added = Refine::missingDetections(block({{2, 1}, {2, 2}, {2, 3}, {4, 3}}), H, 0.75);
			EXPECT_TRUE(added.empty());
		}
		{
			SCOPED_TRACE("detections without grid index take no part");
			auto list = block({{2, 2}});
			list.push_back(detection(at(2, 2), 0.8));
			// The added detection sits exactly on node (2, 2), yet the node still counts as
			// missing: occupancy goes by grid index, not by position.
			EXPECT_EQ(Refine::missingDetections(list, H, 0.75).size(), 1u);
		}
		{
			SCOPED_TRACE("no usable map");
			Eigen::Matrix3d singular = H;
			// Two equal rows make the determinant zero, so the map has no inverse.
			singular.row(1) = singular.row(0);
			Eigen::Matrix3d notFinite = H;
			notFinite(0, 2) = std::nan("");
			// The block lacks the same interior node that was filled in the first case, so an
			// empty result here can only come from the map.
			for (const std::optional<Eigen::Matrix3d>& map : {std::optional<Eigen::Matrix3d>(), std::optional<Eigen::Matrix3d>(singular),
															   std::optional<Eigen::Matrix3d>(notFinite)})
				EXPECT_TRUE(Refine::missingDetections(block({{2, 1}}), map, 0.75).empty());
		}
	}
}
