// The morphological-opening bead detector on rendered bead images with a known lattice.

#include "ct/grid/GridBasedDistortionCorrectionUtils.h"
#include "host/core/Log.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/grid/BeadGridPhantom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Grid = Ostrelan::CT::GridBasedDistortionCorrectionUtils;

namespace
{
	/// Bright beads of radius 4 px (value 1) on zero with noise of 2 %, 256², period 24 px at 7°, moved up to
	/// 1.5 px.
	BeadGrid::Spec beadImageSpec()
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 256;
		spec.lattice = {{127.5 + 3.3, 127.5 - 5.6}, 24.0, 7.0};
		spec.distortion = BeadGrid::Distortion::radial({127.5, 127.5}, 1.5 / std::pow(127.5 * std::sqrt(2.0), 3));
		spec.radius = 4.0;
		spec.beadImage = true;
		spec.darkening = 1.0;
		spec.noiseSigma = 0.02;
		return spec;
	}

	/// Lattice coordinates of a world position.
	Eigen::Vector2d latticeOf(const BeadGrid::Phantom& phantom, const Eigen::Vector2d& world)
	{
		return (phantom.latticeToWorldMatrix().inverse() * world.homogeneous()).hnormalized();
	}

	/// A float frame of w × h with bright discs (centre, radius) of value 1, unit spacing.
	std::unique_ptr<SharedImage> discs(int w, int h, const std::vector<std::pair<Eigen::Vector2d, double>>& list)
	{
		auto image = TypedImage<float>::create(w, h);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (const auto& [c, r] : list)
					image->at(x, y) += float(BeadGrid::coverage(x, y, c, r));
		return std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
	}

	/// Lattice → world of a frame with unit spacing and no turn: pixel − (w − 1)/2 after the lattice L.
	Eigen::Matrix3d latticeToWorld(const BeadGrid::Lattice& lattice, int w, int h)
	{
		Eigen::Matrix3d pixelToWorld = Eigen::Matrix3d::Identity();
		pixelToWorld(0, 2) = -0.5 * (w - 1);
		pixelToWorld(1, 2) = -0.5 * (h - 1);
		return pixelToWorld * lattice.matrix();
	}
}

TEST(OpeningBeadDetection, OneDetectionPerNodeOnABeadImage)
{
	for (const bool placed : {false, true})
	{
		SCOPED_TRACE(placed ? "spacing 0.5 mm, turned and moved" : "unit spacing");
		BeadGrid::Spec spec = beadImageSpec();
		if (placed)
		{
			spec.spacing = {0.5, 0.5};
			spec.imageToWorld.topLeftCorner<2, 2>() << std::cos(1.1), -std::sin(1.1), std::sin(1.1), std::cos(1.1);
			spec.imageToWorld.block<3, 1>(0, 3) << 12.0, -30.0, 0.0;
		}
		const BeadGrid::Phantom phantom(spec);
		const double pixel = spec.spacing.x();
		auto image = phantom.image();
		const auto found = Grid::morphologicalOpeningDetectPoints(*image, 0.25, phantom.latticeToWorldMatrix());
		ASSERT_TRUE(found.has_value());

		// Ordered by node, one per node; every bead wholly inside has its detection, close to its centre.
		std::map<std::pair<int, int>, const Grid::BeadDetection*> byNode;
		std::pair<int, int> previous(std::numeric_limits<int>::min(), std::numeric_limits<int>::min());
		for (const Grid::BeadDetection& d : *found)
		{
			const Eigen::Vector2d l = latticeOf(phantom, d.center);
			const std::pair<int, int> node(int(std::lround(l.x())), int(std::lround(l.y())));
			EXPECT_LT(previous, node) << "order or a second detection at node " << node.first << ", " << node.second;
			previous = node;
			byNode[node] = &d;
			EXPECT_EQ(d.score, d.radius);
			EXPECT_FALSE(d.withinTolerance);
			EXPECT_FALSE(d.gridIndex.has_value());
		}
		size_t inside = 0;
		for (const BeadGrid::Bead& b : phantom.beads())
		{
			if (!b.inside)
				continue;
			++inside;
			const auto it = byNode.find({b.index.x(), b.index.y()});
			ASSERT_NE(it, byNode.end()) << "no detection for bead " << b.index.transpose();
			EXPECT_LT((it->second->center - b.distortedWorld).norm(), 0.3 * pixel) << b.index.transpose();
			EXPECT_NEAR(it->second->radius, 4.0 * pixel, 0.15 * 4.0 * pixel) << b.index.transpose();
		}
		EXPECT_GT(inside, 80u);
		// Detections beyond those are beads cut by the border.
		for (const auto& entry : byNode)
		{
			const auto& node = entry.first;
			const auto bead = std::find_if(phantom.beads().begin(), phantom.beads().end(),
										   [&](const BeadGrid::Bead& b) { return b.index == Eigen::Vector2i(node.first, node.second); });
			ASSERT_NE(bead, phantom.beads().end());
		}
	}
}

TEST(OpeningBeadDetection, TwoBlobsAtOneNode)
{
	// Node (1, 1) of a 16-px lattice from (8, 8) lies at pixel (24, 24); maxDistance 0.45 (7.2 px) keeps
	// both blobs near it, and the rest of the 49² frame is background.
	const BeadGrid::Lattice lattice{{8.0, 8.0}, 16.0, 0.0};
	const Eigen::Matrix3d l = latticeToWorld(lattice, 49, 49);
	struct Row
	{
		const char* name;
		double left, right; // radii of the blobs at x = 20 and x = 28 (y = 24), 4 px either side of the node
		Eigen::Vector2d expected;
	};
	for (const Row& row : {Row{"larger right", 2.6, 3.2, {28.0, 24.0}}, Row{"equal: first label", 3.1, 3.1, {20.0, 24.0}}})
	{
		SCOPED_TRACE(row.name);
		auto image = discs(49, 49, {{{20.0, 24.0}, row.left}, {{28.0, 24.0}, row.right}});
		const auto found = Grid::morphologicalOpeningDetectPoints(*image, 0.45, l);
		ASSERT_TRUE(found.has_value());
		ASSERT_EQ(found->size(), 1u);
		const Eigen::Vector2d world = row.expected - Eigen::Vector2d(24.0, 24.0);
		EXPECT_LT(((*found)[0].center - world).norm(), 0.2) << (*found)[0].center.transpose();
	}
}

TEST(OpeningBeadDetection, ThresholdFailuresAndVanishingBeads)
{
	const BeadGrid::Phantom phantom(beadImageSpec());
	const Eigen::Matrix3d l = phantom.latticeToWorldMatrix();
	{
		// Every pixel lies near a node: no background, no threshold.
		LogRecorder log(Log::ERROR);
		auto image = phantom.image();
		EXPECT_FALSE(Grid::morphologicalOpeningDetectPoints(*image, 0.75, l).has_value());
		EXPECT_TRUE(log.contains(Log::ERROR, "", "Failed to compute threshold"));
		// The mask stays, selecting the pixels far from every node: none.
		auto* mask = dynamic_cast<ExplicitMask*>(image->mask().get());
		ASSERT_NE(mask, nullptr);
		mask->maskImage()->syncMem();
		const TypedImage<uint8_t>& m = *mask->maskImageTyped();
		EXPECT_TRUE(std::all_of(m.pointer(), m.pointer() + m.size(), [](uint8_t v) { return v == 0; }));
	}
	// An all-zero image (threshold 0) and one without any positive value (a negative threshold would make
	// every pixel a candidate).
	for (const float fill : {0.0f, -1.0f})
	{
		SCOPED_TRACE(fill);
		LogRecorder log(Log::ERROR);
		auto flat = TypedImage<float>::create(64, 64);
		flat->fill(fill);
		auto image = std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(flat)));
		EXPECT_FALSE(Grid::morphologicalOpeningDetectPoints(*image, 0.25, l).has_value());
		EXPECT_TRUE(log.contains(Log::ERROR, "", "Failed to compute threshold"));
	}
	// Beads of radius 1 px: the opening removes them all, which is no failure.
	BeadGrid::Spec tiny = beadImageSpec();
	tiny.radius = 1.0;
	const BeadGrid::Phantom small(tiny);
	auto image = small.image();
	const auto found = Grid::morphologicalOpeningDetectPoints(*image, 0.25, small.latticeToWorldMatrix());
	ASSERT_TRUE(found.has_value());
	EXPECT_TRUE(found->empty());
}

TEST(OpeningBeadDetection, TheFrameAfterwards)
{
	// 65² frame, lattice from pixel (8, 8) with period 16: maxDistance 0.25 is 4 px exactly.
	const BeadGrid::Lattice lattice{{8.0, 8.0}, 16.0, 0.0};
	std::vector<std::pair<Eigen::Vector2d, double>> list;
	for (int j = 0; j < 4; ++j)
		for (int i = 0; i < 4; ++i)
			list.push_back({lattice(i, j) + Eigen::Vector2d(0.3, -0.2), 3.0});
	auto image = discs(65, 65, list);
	// A bright line between nodes: candidate material far from the nodes that the mask drops.
	auto& typed = dynamic_cast<TypedImage<float>&>(*image->mem());
	for (int x = 0; x < 65; ++x)
		typed.at(x, 16) = 1.0f;
	const std::unique_ptr<TypedImage<float>> copy = typed.cloneTyped();
	const TypedImage<float>& before = *copy;
	const auto found = Grid::morphologicalOpeningDetectPoints(*image, 0.25, latticeToWorld(lattice, 65, 65));
	ASSERT_TRUE(found.has_value());
	EXPECT_EQ(found->size(), 16u);

	auto* mask = dynamic_cast<ExplicitMask*>(image->mask().get());
	ASSERT_NE(mask, nullptr);
	mask->maskImage()->syncMem();
	const TypedImage<uint8_t>& m = *mask->maskImageTyped();
	EXPECT_EQ(m.at(11, 8), 1) << "3 px from node (0, 0)";
	EXPECT_EQ(m.at(12, 8), 0) << "exactly 4 px = maxDistance from node (0, 0)";
	EXPECT_EQ(m.at(8, 12), 0);
	image->syncMem();
	const auto& after = dynamic_cast<TypedImage<float>&>(*image->mem());
	for (int y = 0; y < 65; ++y)
		for (int x = 0; x < 65; ++x)
		{
			if (m.at(x, y) == 0)
				EXPECT_EQ(after.at(x, y), 0.0f) << x << ", " << y;
			else
				EXPECT_TRUE(after.at(x, y) == 0.0f || after.at(x, y) == before.at(x, y)) << x << ", " << y;
		}
	EXPECT_EQ(after.at(8, 8), before.at(8, 8)) << "a bead centre keeps its value";
}

TEST(OpeningBeadDetection, RefusedGeometryAndFailingSteps)
{
	BeadGrid::Spec spec = beadImageSpec();
	const BeadGrid::Phantom phantom(spec);
	for (const Eigen::Matrix3d& bad : {Eigen::Matrix3d::Zero().eval(), Eigen::Matrix3d::Constant(std::nan("")).eval()})
	{
		LogRecorder log(Log::ERROR);
		auto image = phantom.image();
		EXPECT_FALSE(Grid::morphologicalOpeningDetectPoints(*image, 0.25, bad).has_value());
		EXPECT_TRUE(log.contains(Log::ERROR, "", "lattice-to-world matrix is singular or not finite"));
		EXPECT_EQ(image->mask(), nullptr) << "refused before anything was changed";
	}
	{
		// The opening takes 8-bit and float frames only.
		LogRecorder log(Log::ERROR);
		auto shorts = TypedImage<int16_t>::create(256, 256);
		for (size_t i = 0; i < shorts->size(); ++i)
			(*shorts)[i] = int16_t(std::lround(phantom.pixels()[i] * 1000.0f));
		SharedImage image{std::unique_ptr<MemImage>(std::move(shorts))};
		EXPECT_FALSE(Grid::morphologicalOpeningDetectPoints(image, 0.25, phantom.latticeToWorldMatrix()).has_value());
		EXPECT_TRUE(log.contains(Log::ERROR, "", "opening"));
	}
	{
		// Without a GL context (another thread) the histogram cannot read the frame.
		LogRecorder log(Log::ERROR);
		auto image = phantom.image();
		std::optional<std::vector<Grid::BeadDetection>> found = std::vector<Grid::BeadDetection>();
		std::thread([&] { found = Grid::morphologicalOpeningDetectPoints(*image, 0.25, phantom.latticeToWorldMatrix()); }).join();
		EXPECT_FALSE(found.has_value());
		EXPECT_TRUE(log.contains(Log::ERROR, "", "histogram"));
	}
}

namespace
{
	/// A plain, independent form of the detector for frames whose background is exactly 0 (so that the
	/// histogram threshold is half the first bin, max / 256): candidates above twice that near the nodes, an
	/// opening by the disc of radius 2 with pixels outside the frame taking no part, 4-connected labels in
	/// scan order, and per label the centroid, the area radius and the distance from the centroid to the
	/// nearest pixel of any other label, searched over the whole frame.
	std::vector<Grid::BeadDetection> referenceDetections(const TypedImage<float>& v, double maxDistance, const Eigen::Matrix3d& latticeToPixel)
	{
		const int w = v.width(), h = v.height();
		const Eigen::Matrix3d pixelToLattice = latticeToPixel.inverse();
		auto latticeOfPixel = [&](double x, double y) { return (pixelToLattice * Eigen::Vector3d(x, y, 1.0)).hnormalized().eval(); };
		float imax = 0.0f;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				imax = std::max(imax, v.at(x, y));
		const double threshold = 0.5 * imax / 128.0;
		std::vector<uint8_t> candidate(size_t(w) * h);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const Eigen::Vector2d l = latticeOfPixel(x, y);
				const bool nearNode = (l - l.array().round().matrix()).norm() < maxDistance;
				candidate[size_t(y) * w + x] = nearNode && v.at(x, y) > 2.0 * threshold;
			}
		auto morph = [&](const std::vector<uint8_t>& in, bool dilate) {
			std::vector<uint8_t> out(in.size());
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					uint8_t r = dilate ? 0 : 1;
					for (int dy = -2; dy <= 2; ++dy)
						for (int dx = -2; dx <= 2; ++dx)
						{
							const int xx = x + dx, yy = y + dy;
							if (dx * dx + dy * dy > 4 || xx < 0 || yy < 0 || xx >= w || yy >= h)
								continue;
							r = dilate ? std::max(r, in[size_t(yy) * w + xx]) : std::min(r, in[size_t(yy) * w + xx]);
						}
					out[size_t(y) * w + x] = r;
				}
			return out;
		};
		const std::vector<uint8_t> opened = morph(morph(candidate, false), true);

		std::vector<int> label(opened.size(), 0);
		int labels = 0;
		for (int start = 0; start < w * h; ++start)
		{
			if (!opened[size_t(start)] || label[size_t(start)])
				continue;
			label[size_t(start)] = ++labels;
			std::vector<int> stack{start};
			while (!stack.empty())
			{
				const int p = stack.back();
				stack.pop_back();
				const int px = p % w, py = p / w;
				const int next[4][2] = {{px - 1, py}, {px + 1, py}, {px, py - 1}, {px, py + 1}};
				for (const auto& [nx, ny] : next)
					if (nx >= 0 && ny >= 0 && nx < w && ny < h && opened[size_t(ny) * w + nx] && !label[size_t(ny) * w + nx])
					{
						label[size_t(ny) * w + nx] = labels;
						stack.push_back(ny * w + nx);
					}
			}
		}

		std::map<std::pair<int, int>, Grid::BeadDetection> nodes;
		for (int j = 1; j <= labels; ++j)
		{
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			double area = 0.0;
			for (int p = 0; p < w * h; ++p)
				if (label[size_t(p)] == j)
				{
					sum += Eigen::Vector2d(p % w, p / w);
					area += 1.0;
				}
			const Eigen::Vector2d c = sum / area;
			double clearance = std::numeric_limits<double>::infinity();
			for (int p = 0; p < w * h; ++p)
				if (label[size_t(p)] != j)
					clearance = std::min(clearance, (Eigen::Vector2d(p % w, p / w) - c).norm());
			const double radius = 0.5 * (clearance + std::sqrt(area / std::numbers::pi));
			const Eigen::Vector2d l = latticeOfPixel(c.x(), c.y());
			const std::pair<int, int> node(int(std::round(l.x())), int(std::round(l.y())));
			const auto it = nodes.find(node);
			if (it == nodes.end() || radius > it->second.radius)
			{
				Grid::BeadDetection d;
				d.center = c;
				d.radius = radius;
				d.score = radius;
				nodes[node] = d;
			}
		}
		std::vector<Grid::BeadDetection> result;
		for (const auto& [node, d] : nodes)
			result.push_back(d);
		return result;
	}
}

// Against the plain reference on blobs that test each statistic: a ring whose centroid lies in its hole, a
// disc cut by the frame's edge, an L, a disc with a one-pixel spur the opening removes, two blobs at one
// node, squares meeting at a corner and a disc near the opening's size.
TEST(OpeningBeadDetection, MatchesAPlainReferenceOfItsSteps)
{
	const int w = 96, h = 96;
	auto typed = TypedImage<float>::create(w, h);
	typed->fill(0.0f);
	auto paint = [&](const std::function<bool(double, double)>& inside) {
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				if (inside(x, y))
					typed->at(x, y) = 1.0f;
	};
	auto disc = [](double cx, double cy, double r) { return [=](double x, double y) { return std::hypot(x - cx, y - cy) <= r; }; };
	auto box = [](int x0, int x1, int y0, int y1) { return [=](double x, double y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }; };
	// Lattice: nodes at 8, 32, 56, 80 along both axes.
	paint(disc(8.5, 7.2, 5.0));
	paint(disc(3.0, 32.0, 6.0));
	paint([](double x, double y) { const double r = std::hypot(x - 32.4, y - 31.7); return r <= 8.0 && r > 2.5; });
	paint(box(50, 54, 26, 38));
	paint(box(50, 62, 34, 38));
	paint(disc(32.0, 56.0, 4.0));
	paint(box(36, 42, 56, 56));
	paint(disc(52.0, 56.0, 2.6));
	paint(disc(60.0, 56.0, 3.4));
	paint(box(2, 7, 74, 79));
	paint(box(8, 13, 80, 85));
	paint(disc(80.0, 80.0, 2.2));
	paint(disc(80.3, 8.0, 3.0));
	paint(disc(80.0, 32.0, 3.0));
	paint(disc(83.0, 32.0, 3.0));

	const BeadGrid::Lattice lattice{{8.0, 8.0}, 24.0, 0.0};
	const std::vector<Grid::BeadDetection> expected = referenceDetections(*typed, 0.45, lattice.matrix());
	ASSERT_GE(expected.size(), 9u);

	SharedImage image{std::unique_ptr<MemImage>(std::move(typed))};
	// Unit spacing, the world origin at the frame's centre: world = pixel − (w − 1)/2.
	const auto found = Grid::morphologicalOpeningDetectPoints(image, 0.45, latticeToWorld(lattice, w, h));
	ASSERT_TRUE(found.has_value());
	ASSERT_EQ(found->size(), expected.size());
	const Eigen::Vector2d offset(0.5 * (w - 1), 0.5 * (h - 1));
	for (size_t k = 0; k < expected.size(); ++k)
	{
		SCOPED_TRACE(expected[k].center.transpose());
		EXPECT_LT(((*found)[k].center + offset - expected[k].center).norm(), 1e-9);
		EXPECT_NEAR((*found)[k].radius, expected[k].radius, 1e-5 * expected[k].radius);
		EXPECT_EQ((*found)[k].score, (*found)[k].radius);
	}
}
