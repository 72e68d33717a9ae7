// Grid detection (Radon grid estimate, bead detectors) and the compute pipeline of the grid correction,
// end to end on fixture frames whose bead positions the test knows.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"

#include "host/core/Log.h"
#include "host/lib/Deformation.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/Tensor.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using Access = GridBasedDistortionCorrectionTestAccess;
	using G = GridBasedDistortionCorrection;

	std::unique_ptr<SharedImageSet> flatSet(int frames, int size, double spacing)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		for (int k = 0; k < frames; ++k)
		{
			ImageDescriptor d(PixelType::Float, size, size);
			d.setSpacing(spacing, spacing, 1.0, true);
			auto typed = std::make_unique<TypedImage<float>>(d);
			// The product is formed in size_t, so a large size does not overflow int.
			std::fill(typed->pointer(), typed->pointer() + size_t(size) * size, 1.0f);
			set->add(std::unique_ptr<MemImage>(std::move(typed)));
		}
		return set;
	}

	Eigen::Vector2d apply(const Eigen::Matrix3d& m, double i, double j)
	{
		// The division by the third component makes this valid for projective maps as well as
		// affine ones. It must not be zero for the given indices.
		const Eigen::Vector3d h = m * Eigen::Vector3d(i, j, 1.0);
		return h.head<2>() / h.z();
	}

	/// Angle difference modulo 180°, in [0, 90].
	double angleOff(double a, double b)
	{
		// Directions that differ by a half turn count as equal. For 175 and 5 the difference is
		// 170, and the smaller of 170 and 180 - 170 gives 10.
		const double d = std::fmod(std::abs(a - b), 180.0);
		return std::min(d, 180.0 - d);
	}
}

// An empty set leaves nothing to resample, and every entry point must report that as an error
// rather than crash. The log is counted before runAction, so the three records belong to
// detectGrid, addMissingDetections and compute, one each.
TEST(GridDetection, NoResampledFramesRefuseEveryStep)
{
	SharedImageSet empty;
	empty.setModality(Data::XRay);
	G g(empty);
	ASSERT_EQ(g.resampledProjections(), nullptr);
	LogRecorder log(Log::TRACE);
	EXPECT_EQ(g.detectGrid(), Algorithm::Error);
	EXPECT_EQ(g.addMissingDetections(), Algorithm::Error);
	g.compute();
	EXPECT_EQ(g.status(), Algorithm::Error);
	EXPECT_EQ(log.records().size(), 3u);
	EXPECT_EQ(g.runAction("detectGrid"), Algorithm::Error);
	EXPECT_FALSE(g.beadCenters().has_value());
}

/// One object on a flat 64² frame: its resampled frame lends the geometry to bead images set by the test.
class GridEstimate : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// The set and the correction are built once and shared by the tests of this suite, so
		// state that one test leaves behind is seen by the next. The tests therefore set or reset
		// what they depend on.
		s_set = flatSet(1, 64, 1.0).release();
		s_g = new G(*s_set);
	}
	static void TearDownTestSuite()
	{
		// The correction goes first because it was built on the set.
		delete s_g;
		delete s_set;
	}
	// A fatal failure here keeps the test body from running, so the bodies may dereference the
	// resampled set.
	void SetUp() override { ASSERT_NE(s_g->resampledProjections(), nullptr); }

	/// A bead image on the resampled frame's grid holding the phantom's pixels.
	static std::unique_ptr<SharedImageSet> beadImage(const BeadGrid::Phantom& phantom)
	{
		// Cloning the resampled set supplies the placement, and only the pixels are replaced. The
		// copy checks no sizes, so the phantom must not have more pixels than the resampled frame,
		// and the cast relies on float pixels.
		auto set = s_g->resampledProjections()->clone();
		auto* typed = static_cast<TypedImage<float>*>(set->get(0)->mem());
		std::copy(phantom.pixels().begin(), phantom.pixels().end(), typed->pointer());
		// The pixels were written through a raw pointer, so the image has to be told that its
		// memory copy changed.
		set->get(0)->setDirtyMem();
		return set;
	}
	static SharedImageSet* s_set;
	static G* s_g;
};
SharedImageSet* GridEstimate::s_set = nullptr;
G* GridEstimate::s_g = nullptr;

TEST_F(GridEstimate, PeriodOrientationAndOrigin)
{
	BeadGrid::Spec spec;
	spec.width = spec.height = 1024;
	spec.beadImage = true;
	spec.radius = 4.0;
	spec.lattice.period = 64.0;
	spec.lattice.angleDegrees = 10.0;
	spec.lattice.origin = {530.0, 500.0};
	const BeadGrid::Phantom phantom(spec);
	// Placing the bead image by hand and calling getGridParams directly tests the grid estimate
	// without a bead detector in front of it.
	Access::beadImage(*s_g) = beadImage(phantom);
	s_g->p_debugMode = true;
	int radonSignals = 0, latticeSignals = 0;
	s_g->signalRadonTransformChanged.connect(nullptr, [&] { ++radonSignals; });
	s_g->signalLatticeChanged.connect(nullptr, [&] { ++latticeSignals; });

	ASSERT_EQ(s_g->getGridParams(), Algorithm::Success);
	EXPECT_EQ(radonSignals, 1);
	EXPECT_EQ(latticeSignals, 1);
	ASSERT_EQ(s_g->latticeToBeads().size(), 1u);
	ASSERT_TRUE(s_g->latticeToBeads()[0].has_value());
	const Eigen::Matrix3d h = *s_g->latticeToBeads()[0];
	const SharedImage& resampled = *s_g->resampledProjections()->get(0);
	// The estimated map leads from lattice indices to world positions, while the phantom is
	// specified in pixels, so the mapped nodes are taken back to pixels before they are compared.
	const Eigen::Matrix4d toPixel = resampled.worldToPixelMatrix();
	const auto pixel = [&](const Eigen::Vector2d& w) { return (toPixel * Eigen::Vector4d(w.x(), w.y(), 0, 1)).head<2>().eval(); };
	const Eigen::Vector2d o = pixel(apply(h, 0, 0)), e1 = pixel(apply(h, 1, 0)) - o, e2 = pixel(apply(h, 0, 1)) - o;
	EXPECT_NEAR(e1.norm(), 64.0, 0.5);
	const double theta1 = std::atan2(e1.y(), e1.x()) * 180.0 / std::numbers::pi;
	// Either lattice axis may come out as the first one, in either direction. An angle of -80, for
	// instance, is 180 away from 100 and so counts as a perfect match.
	EXPECT_LT(std::min(angleOff(theta1, 10.0), angleOff(theta1, 100.0)), 0.05) << theta1;
	EXPECT_NEAR(e2.norm(), 64.0, 0.5);
	EXPECT_LT(std::abs(e1.normalized().dot(e2.normalized())), 1e-9);
	// The origin lies on a lattice node of the fixture (within a pixel).
	const Eigen::Vector2d l = spec.lattice.inverse(o);
	// Which node becomes the origin is left open. The estimate is turned into lattice coordinates,
	// rounded to the nearest node and mapped back, so a shift by whole periods costs nothing.
	EXPECT_LT((spec.lattice(std::round(l.x()), std::round(l.y())) - o).norm(), 1.0);

	const auto [profile, periods] = s_g->radonTransformPrincipalIntensity();
	ASSERT_NE(profile, nullptr);
	ASSERT_NE(periods, nullptr);
	EXPECT_EQ(profile->count(), Access::radonTransforms(*s_g)->get(0)->descriptor().height);
	// The first and last entries below fit a range in steps of one: 340 - 51 + 1 = 290 values,
	// with the true period of 64 among them.
	ASSERT_EQ(periods->count(), 290);
	Tensor<1>::ConstAccess p(*periods);
	EXPECT_EQ(p[0], 51.0);
	EXPECT_EQ(p[289], 340.0);
	s_g->p_debugMode = false;
}

TEST_F(GridEstimate, Failures)
{
	LogRecorder log(Log::TRACE);
	// Default mode on a frame without beads: the opening detector finds no threshold.
	Access::beadImage(*s_g).reset();
	// With no detection mode and the bead image just reset, nothing supplies a bead image, so
	// detectGrid must stop with the error below. The reset matters because another test may have
	// left an image on the shared object.
	s_g->p_beadDetectionMode = G::None;
	EXPECT_EQ(s_g->detectGrid(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::ERROR, "", "Missing bead image"));

	// Bead image of unequal x and y spacing.
	auto aniso = s_g->resampledProjections()->clone();
	aniso->get(0)->setSpacing(Eigen::Vector3d(1.0, 2.0, 1.0), true);
	Access::beadImage(*s_g) = std::move(aniso);
	EXPECT_EQ(s_g->getGridParams(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::ERROR, "", "Non-isotropic spacing detected"));

	// Hough mode with beads only outside the 0.4 circle keeps the detections.
	s_g->p_beadDetectionMode = G::HoughTransform;
	// Cleared first, so that the last check proves the failed run stored no detections. The source
	// frame has one value throughout and offers no bead to find.
	Access::beadCenters(*s_g).reset();
	EXPECT_EQ(s_g->runAction("detectGrid"), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::ERROR, "", "Failed to get any detections on frame 0"));
	EXPECT_FALSE(s_g->beadCenters().has_value());
	s_g->p_beadDetectionMode = G::MorphologicalClosing;
}

namespace
{
	/// A 512² frame at 0.5 mm with beads of radius 1.5 mm on a 20 mm lattice and a radial distortion.
	BeadGrid::Spec endToEndSpec(double angle, double cornerShiftPx, uint64_t seed)
	{
		// Lengths in the specification are in pixels: at 0.5 mm per pixel the radius of 3 is 1.5
		// mm and the period of 40 is 20 mm.
		BeadGrid::Spec spec;
		spec.width = spec.height = 512;
		spec.spacing = {0.5, 0.5};
		spec.radius = 3.0;
		spec.lattice.period = 40.0;
		spec.lattice.angleDegrees = angle;
		spec.lattice.origin = {255.5, 255.5};
		const Eigen::Vector2d centre(255.5, 255.5);
		const double corner = centre.norm();
		// The shift grows with the cube of the distance from the centre, so dividing by the cubed
		// corner distance gives the wanted shift at the corners. With 6 px there, a point halfway
		// out moves by 6 / 8 = 0.75 px.
		spec.distortion = BeadGrid::Distortion::radial(centre, cornerShiftPx / (corner * corner * corner));
		spec.noiseSigma = 0.01;
		spec.noiseSeed = seed;
		return spec;
	}

	/// Whether a world point lies within 0.85 of the crop radius of resampled frame f.
	bool wellInside(G& g, const Eigen::Vector2d& world, int f)
	{
		// Texture coordinates run from 0 to 1 with the centre at 0.5, so the limit is a fraction
		// of the frame's side: 0.85 · 0.4 = 0.34.
		const Eigen::Vector4d t =
			g.resampledProjections()->get(f)->worldToTextureMatrix() * Eigen::Vector4d(world.x(), world.y(), 0.0, 1.0);
		return (Eigen::Vector2d(t.x(), t.y()) - Eigen::Vector2d(0.5, 0.5)).norm() <= 0.85 * 0.4;
	}

	/// Darkness-weighted centroids of the corrected frame about every lattice node of the frame's map that
	/// lies within 0.85 of the crop radius; each within 0.3 input pixels. Returns the number checked.
	int checkCorrected(const SharedImage& frame, const Eigen::Matrix3d& h, const BeadGrid::Phantom& phantom, G& g, int f)
	{
		const auto* pixels = static_cast<const TypedImage<float>*>(const_cast<SharedImage&>(frame).mem());
		const Eigen::Matrix3d worldToPixel = phantom.pixelToWorldMatrix().inverse();
		int checked = 0;
		for (int i = -10; i <= 10; ++i)
			for (int j = -10; j <= 10; ++j)
			{
				const Eigen::Vector2d world = apply(h, i, j);
				if (!wellInside(g, world, f))
					continue;
				const Eigen::Vector2d node = (worldToPixel * world.homogeneous()).hnormalized();
				// The window of 15 by 15 pixels holds a bead of radius 3 with some margin, while
				// its neighbours 40 px away stay outside. The border test below keeps nodes
				// between 8 and 503, so the window never leaves the 512 px frame.
				const int r = 7;
				if (node.x() < r + 1 || node.y() < r + 1 || node.x() > 510 - r || node.y() > 510 - r)
					continue;
				double sw = 0.0;
				Eigen::Vector2d sp = Eigen::Vector2d::Zero();
				for (int y = int(std::round(node.y())) - r; y <= int(std::round(node.y())) + r; ++y)
					for (int x = int(std::round(node.x())) - r; x <= int(std::round(node.x())) + r; ++x)
					{
						// Pixels of 0.95 or brighter get no weight, which keeps a noisy background
						// near 1 from pulling the centroid. A pixel of 0.3 weighs 0.65.
						const double w = std::max(0.0, 0.95 - double(pixels->at(x, y, 0, 0)));
						sw += w;
						sp += w * Eigen::Vector2d(x, y);
					}
				EXPECT_GT(sw, 0.0);
				EXPECT_LT((sp / sw - node).norm(), 0.3) << i << ", " << j;
				++checked;
			}
		return checked;
	}
}

TEST(GridCorrectionEndToEnd, DefaultModeOneFrame)
{
	const BeadGrid::Phantom phantom(endToEndSpec(10.0, 6.0, 7));
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::XRay);
	set->add(std::shared_ptr<SharedImage>(phantom.image()));
	G g(*set);
	ASSERT_NE(g.resampledProjections(), nullptr);
	// The beads must stay visible in the corrected frame, because checkCorrected measures their
	// centroids.
	g.p_inpaintBeads = false;
	int beadSignals = 0;
	g.signalBeadsChanged.connect(nullptr, [&] { ++beadSignals; });
	LogRecorder log(Log::TRACE);
	g.compute();
	for (const Log::Record& r : log.records())
		if (r.level >= Log::ERROR)
			ADD_FAILURE() << r.text;
	ASSERT_EQ(g.status(), Algorithm::Success);
	ASSERT_TRUE(g.beadCenters().has_value());
	ASSERT_EQ(g.latticeToBeads().size(), 1u);
	ASSERT_TRUE(g.latticeToBeads()[0].has_value());
	const Eigen::Matrix3d h = *g.latticeToBeads()[0];

	// Every indexed detection sits exactly on its node after the bake.
	int indexed = 0;
	for (const auto& d : (*g.beadCenters())[0])
		if (d.gridIndex)
		{
			EXPECT_LT((d.center - apply(h, d.gridIndex->x(), d.gridIndex->y())).norm(), 1e-9);
			++indexed;
		}
	EXPECT_GT(indexed, 60);
	ASSERT_EQ(set->size(), 1);
	// compute has replaced the content of the caller's set, so the frame read here is the
	// corrected one. The minimum count guards against a pass in which nearly every node was
	// skipped.
	EXPECT_GT(checkCorrected(*set->get(0), h, phantom, g, 0), 50);

	// A second run does not detect again: the detections stay those just moved onto the nodes.
	const auto before = *g.beadCenters();
	// Without applying the deformation again, the second run leaves the frame alone. Only the
	// number of detections is compared, against a copy taken beforehand.
	g.p_applyDeformation = false;
	g.compute();
	EXPECT_EQ(g.status(), Algorithm::Success);
	ASSERT_EQ((*g.beadCenters())[0].size(), before[0].size());
}

// A diagnostic printout that GoogleTest skips unless disabled tests are requested. For each
// detection it prints the distance to the nearest true bead and, where a grid index exists, the
// error of the fitted displacement field at that node.
TEST(GridCorrectionEndToEnd, DISABLED_Debug)
{
	const BeadGrid::Phantom phantom(endToEndSpec(10.0, 6.0, 7));
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::XRay);
	set->add(std::shared_ptr<SharedImage>(phantom.image()));
	G g(*set);
	g.p_inpaintBeads = false;
	g.p_applyDeformation = false;
	g.compute();
	ASSERT_EQ(g.status(), Algorithm::Success);
	const Eigen::Matrix3d h = *g.latticeToBeads()[0];
	auto def = set->get(0)->deformation();
	ASSERT_NE(def, nullptr);
	for (const auto& d : (*g.beadCenters())[0])
	{
		double best = 1e9;
		const BeadGrid::Bead* nb = nullptr;
		for (const auto& b : phantom.beads())
			if ((b.distortedWorld - d.center).norm() < best)
			{
				best = (b.distortedWorld - d.center).norm();
				nb = &b;
			}
		std::printf("det %8.3f %8.3f r %.3f idx %d  err %.4f px", d.center.x(), d.center.y(), d.radius, d.gridIndex ? 1 : 0, best / 0.5);
		if (d.gridIndex)
		{
			const Eigen::Vector2d q = apply(h, d.gridIndex->x(), d.gridIndex->y());
			// The field is expected to lead from the ideal node to the place where the bead really
			// appears, so the true displacement is the distorted bead position minus the node.
			// Dividing by 0.5 turns millimetres into pixels.
			const Eigen::Vector2d truth = nb->distortedWorld - q;
			std::printf("  field err %.4f px", (def->displacement(q) - truth).norm() / 0.5);
		}
		std::printf("\n");
	}
}
