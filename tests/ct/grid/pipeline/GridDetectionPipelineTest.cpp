// Grid detection (Radon grid estimate, bead detectors) and the compute pipeline of the grid correction,
// end to end on fixture frames whose bead positions the test knows.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"
#include "tests/ct/grid/GridTestFrames.h"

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

namespace GridDetectionPipelineTest
{
	using GridTestFrames::flatSet;

	namespace
	{
		using Access = GridBasedDistortionCorrectionTestAccess;
		using G = GridBasedDistortionCorrection;
		using BeadDetection = G::BeadDetection;

		Eigen::Vector2d apply(const Eigen::Matrix3d& m, double i, double j)
		{
			const Eigen::Vector3d h = m * Eigen::Vector3d(i, j, 1.0);
			return h.head<2>() / h.z();
		}

		/// Angle difference modulo 180°, in [0, 90].
		double angleOff(double a, double b)
		{
			const double d = std::fmod(std::abs(a - b), 180.0);
			return std::min(d, 180.0 - d);
		}
	}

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

	/// One object on a flat 64² frame: its resampled frame lends the geometry to bead images set by the test. A
	/// zero stand-in of the placement the field detection gives that frame (centred on the origin, spacing
	/// 2.5 · 31 / 1024) takes its place; the resampled frame of a flat frame is flat, so that the closing's bead
	/// image is zero either way. Making the real frames is tested with the object.
	class GridEstimate : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			s_set = flatSet(1, 64, 1.0).release();
			s_g = new G(*s_set);
			ImageDescriptor d(PixelType::Float, 1024, 1024);
			d.setSpacing(2.5 * 31.0 / 1024.0, 2.5 * 31.0 / 1024.0, 1.0, true);
			auto standIn = std::make_unique<SharedImageSet>();
			standIn->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::make_unique<TypedImage<float>>(d))));
			Access::resampledProjections(*s_g) = std::move(standIn);
		}
		static void TearDownTestSuite()
		{
			delete s_g;
			delete s_set;
		}
		void SetUp() override { ASSERT_NE(s_g->resampledProjections(), nullptr); }

		/// A bead image on the resampled frame's grid holding the phantom's pixels.
		static std::unique_ptr<SharedImageSet> beadImage(const BeadGrid::Phantom& phantom)
		{
			auto set = s_g->resampledProjections()->clone();
			auto* typed = static_cast<TypedImage<float>*>(set->get(0)->mem());
			std::copy(phantom.pixels().begin(), phantom.pixels().end(), typed->pointer());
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
		Access::beadImage(*s_g) = beadImage(phantom);
		s_g->p_debugMode = true;
		int radonSignals = 0, latticeSignals = 0;
		SignalReceiver receiver;
		s_g->signalRadonTransformChanged.connect(&receiver, [&] { ++radonSignals; });
		s_g->signalLatticeChanged.connect(&receiver, [&] { ++latticeSignals; });

		ASSERT_EQ(s_g->getGridParams(), Algorithm::Success);
		EXPECT_EQ(radonSignals, 1);
		EXPECT_EQ(latticeSignals, 1);
		ASSERT_EQ(s_g->latticeToBeads().size(), 1u);
		ASSERT_TRUE(s_g->latticeToBeads()[0].has_value());
		const Eigen::Matrix3d h = *s_g->latticeToBeads()[0];
		const SharedImage& resampled = *s_g->resampledProjections()->get(0);
		const Eigen::Matrix4d toPixel = resampled.worldToPixelMatrix();
		const auto pixel = [&](const Eigen::Vector2d& w) { return (toPixel * Eigen::Vector4d(w.x(), w.y(), 0, 1)).head<2>().eval(); };
		const Eigen::Vector2d o = pixel(apply(h, 0, 0)), e1 = pixel(apply(h, 1, 0)) - o, e2 = pixel(apply(h, 0, 1)) - o;
		EXPECT_NEAR(e1.norm(), 64.0, 0.5);
		const double theta1 = std::atan2(e1.y(), e1.x()) * 180.0 / std::numbers::pi;
		EXPECT_LT(std::min(angleOff(theta1, 10.0), angleOff(theta1, 100.0)), 0.05) << theta1;
		EXPECT_NEAR(e2.norm(), 64.0, 0.5);
		EXPECT_LT(std::abs(e1.normalized().dot(e2.normalized())), 1e-9);
		// The origin lies on a lattice node of the fixture (within a pixel).
		const Eigen::Vector2d l = spec.lattice.inverse(o);
		EXPECT_LT((spec.lattice(std::round(l.x()), std::round(l.y())) - o).norm(), 1.0);

		const auto [profile, periods] = s_g->radonTransformPrincipalIntensity();
		ASSERT_NE(profile, nullptr);
		ASSERT_NE(periods, nullptr);
		EXPECT_EQ(profile->count(), Access::radonTransforms(*s_g)->get(0)->descriptor().height);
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
		Access::beadCenters(*s_g).reset();
		EXPECT_EQ(s_g->runAction("detectGrid"), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::ERROR, "", "Failed to get any detections on frame 0"));
		EXPECT_FALSE(s_g->beadCenters().has_value());
		s_g->p_beadDetectionMode = G::MorphologicalClosing;
	}

	TEST_F(GridEstimate, DefaultModeWithoutBeads)
	{
		// The flat frame has no beads: the grid estimate finishes on an empty bead image, the opening finds no
		// threshold. The outcome does not depend on the frame's size: a zero stand-in of 256² (a sixteenth of
		// the closing's and the sinograms' work on 1024²) takes the resampled frame's place.
		auto set = flatSet(1, 64, 1.0);
		G g(*set);
		{
			ImageDescriptor d(PixelType::Float, 256, 256);
			d.setSpacing(2.5 * 31.0 / 256.0, 2.5 * 31.0 / 256.0, 1.0, true);
			auto standIn = std::make_unique<SharedImageSet>();
			standIn->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::make_unique<TypedImage<float>>(d))));
			Access::resampledProjections(g) = std::move(standIn);
		}
		LogRecorder log(Log::TRACE);
		g.p_beadDetectionMode = G::MorphologicalClosing;
		EXPECT_EQ(g.detectGrid(), Algorithm::Error);
		std::vector<std::string> errors;
		for (const Log::Record& r : log.records())
			if (r.level == Log::ERROR)
			{
				EXPECT_EQ(r.category, "");
				errors.push_back(r.text);
			}
		ASSERT_EQ(errors.size(), 2u);
		EXPECT_EQ(errors[0], "Failed to compute threshold");
		EXPECT_EQ(errors[1], "Initial center detection failed");
	}

	TEST_F(GridEstimate, PipelineWithGivenDetections)
	{
		G& g = *s_g;
		// Period 6 mm at 20° about the frame centre; one detection 0.3 mm off its node, one without index.
		const double a = 20.0 * std::numbers::pi / 180.0;
		Eigen::Matrix3d truth;
		truth << 6 * std::cos(a), -6 * std::sin(a), 0.5, 6 * std::sin(a), 6 * std::cos(a), -0.25, 0, 0, 1;
		std::vector<BeadDetection> beads;
		for (int i = -3; i <= 3; ++i)
			for (int j = -3; j <= 3; ++j)
			{
				BeadDetection d;
				d.center = apply(truth, i, j) + (i == 1 && j == 2 ? Eigen::Vector2d(0.3, 0.0) : Eigen::Vector2d::Zero());
				d.radius = 1.0;
				d.score = 1.0;
				d.withinTolerance = true;
				d.gridIndex = Eigen::Vector2i(i, j);
				beads.push_back(d);
			}
		BeadDetection loose;
		loose.center = {2.0, 3.0};
		loose.radius = 1.0;
		beads.push_back(loose);
		g.setBeadsCenters(G::BeadLists{beads});
		Access::fitFromCorrespondences(g);
		ASSERT_TRUE(g.latticeToBeads()[0].has_value());
		const Eigen::Matrix3d h = *g.latticeToBeads()[0];
		int beadSignals = 0;
		SignalReceiver receiver;
		g.signalBeadsChanged.connect(&receiver, [&] { ++beadSignals; });

		// Bead inpainting without a mask stops the pipeline with the inpainting's own message only.
		g.p_inpaintBeads = true;
		Access::inpaintingMask(g).reset();
		{
			LogRecorder log(Log::TRACE);
			g.compute();
			EXPECT_EQ(g.status(), Algorithm::Error);
			ASSERT_EQ(log.records().size(), 1u);
			EXPECT_EQ(log.records()[0].text, "Missing mask image for inpainting");
			EXPECT_EQ(log.records()[0].level, Log::ERROR);
		}
		g.p_inpaintBeads = false;

		// Without applying: status 0, frame untouched, no signal.
		const auto framePointer = s_set->getShared(0);
		const std::vector<float> before(static_cast<TypedImage<float>*>(framePointer->mem())->pointer(),
										static_cast<TypedImage<float>*>(framePointer->mem())->pointer() + 64 * 64);
		g.p_applyDeformation = false;
		g.compute();
		EXPECT_EQ(g.status(), Algorithm::Success);
		EXPECT_EQ(beadSignals, 0);
		EXPECT_EQ(s_set->getShared(0), framePointer);
		EXPECT_TRUE(std::equal(before.begin(), before.end(), static_cast<TypedImage<float>*>(framePointer->mem())->pointer()));

		// Applying: the frame is replaced by the baked one, indexed detections sit exactly on their nodes.
		g.p_applyDeformation = true;
		g.compute();
		EXPECT_EQ(g.status(), Algorithm::Success);
		EXPECT_EQ(beadSignals, 1);
		ASSERT_EQ(s_set->size(), 1);
		EXPECT_NE(s_set->getShared(0), framePointer);
		const auto& after = (*g.beadCenters())[0];
		ASSERT_EQ(after.size(), beads.size());
		for (size_t k = 0; k + 1 < after.size(); ++k)
		{
			ASSERT_TRUE(after[k].gridIndex.has_value());
			const Eigen::Vector3d p = h * Eigen::Vector3d(after[k].gridIndex->x(), after[k].gridIndex->y(), 1.0);
			EXPECT_EQ(after[k].center, (p.head<2>() / p.z()).eval());
		}
		EXPECT_EQ(after.back().center, loose.center);
		Access::beadCenters(g).reset();
	}

	namespace
	{
		/// A 512² frame at 0.5 mm with beads of radius 1.5 mm on a 20 mm lattice and a radial distortion that
		/// moves points 240 px from the centre by `shiftPx` (outwards when positive).
		BeadGrid::Spec endToEndSpec(double angle, double shiftPx, uint64_t seed)
		{
			BeadGrid::Spec spec;
			spec.width = spec.height = 512;
			spec.spacing = {0.5, 0.5};
			spec.radius = 3.0;
			spec.lattice.period = 40.0;
			spec.lattice.angleDegrees = angle;
			spec.lattice.origin = {255.5, 255.5};
			const Eigen::Vector2d centre(255.5, 255.5);
			spec.distortion = BeadGrid::Distortion::radial(centre, shiftPx / (240.0 * 240.0 * 240.0));
			spec.noiseSigma = 0.01;
			spec.noiseSeed = seed;
			return spec;
		}

		/// Whether a world point lies within 0.85 of the crop radius of resampled frame f.
		bool wellInside(G& g, const Eigen::Vector2d& world, int f)
		{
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
					const int r = 7;
					if (node.x() < r + 1 || node.y() < r + 1 || node.x() > 510 - r || node.y() > 510 - r)
						continue;
					double sw = 0.0;
					Eigen::Vector2d sp = Eigen::Vector2d::Zero();
					for (int y = int(std::round(node.y())) - r; y <= int(std::round(node.y())) + r; ++y)
						for (int x = int(std::round(node.x())) - r; x <= int(std::round(node.x())) + r; ++x)
						{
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

	namespace
	{
		void endToEnd(const BeadGrid::Spec& spec, G::BeadDetectionMode mode)
	{
		const BeadGrid::Phantom phantom(spec);
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		set->add(std::shared_ptr<SharedImage>(phantom.image()));
		G g(*set);
		ASSERT_NE(g.resampledProjections(), nullptr);
		g.p_beadDetectionMode = mode;
		g.p_inpaintBeads = false;
		g.p_applyDeformation = false;
		const std::vector<float> input(static_cast<TypedImage<float>*>(set->get(0)->mem())->pointer(),
									   static_cast<TypedImage<float>*>(set->get(0)->mem())->pointer() + 512 * 512);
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
		const auto& detections = (*g.beadCenters())[0];

		// Every bead well inside the circle carries exactly one indexed detection; the attached field at that
		// node is u_true(q) = D(L(H⁻¹q)) − q, which for the bead's own node is its distorted position minus q.
		const auto deformation = set->get(0)->deformation();
		ASSERT_NE(deformation, nullptr);
		int beads = 0;
		double largestMove = 0.0;
		for (const BeadGrid::Bead& b : phantom.beads())
		{
			if (!wellInside(g, b.distortedWorld, 0))
				continue;
			++beads;
			largestMove = std::max(largestMove, (b.distortedPixel - b.idealPixel).norm());
			const BeadDetection* found = nullptr;
			int count = 0;
			for (const auto& d : detections)
				if (d.gridIndex && (d.center - b.distortedWorld).norm() < 0.5 * 3.0)
				{
					found = &d;
					++count;
				}
			ASSERT_EQ(count, 1) << b.index.transpose();
			const Eigen::Vector2d q = apply(h, found->gridIndex->x(), found->gridIndex->y());
			EXPECT_LT((deformation->displacement(q) - (b.distortedWorld - q)).norm() / 0.5, 0.15) << b.index.transpose();
		}
		EXPECT_GT(beads, 60);
		EXPECT_GT(largestMove, 3.5);
		// Without applying, the frame is the input, bit for bit.
		ASSERT_EQ(set->size(), 1);
		const auto* unchanged = static_cast<TypedImage<float>*>(set->get(0)->mem());
		EXPECT_TRUE(std::equal(input.begin(), input.end(), unchanged->pointer()));

		// A second run does not detect again; it bakes and moves every indexed detection onto its node.
		const size_t count = detections.size();
		int beadSignals = 0;
		SignalReceiver receiver;
		g.signalBeadsChanged.connect(&receiver, [&] { ++beadSignals; });
		g.p_applyDeformation = true;
		g.compute();
		ASSERT_EQ(g.status(), Algorithm::Success);
		EXPECT_EQ(beadSignals, 1);
		ASSERT_EQ((*g.beadCenters())[0].size(), count);
		EXPECT_EQ(*g.latticeToBeads()[0], h);
		for (const auto& d : (*g.beadCenters())[0])
			if (d.gridIndex)
			{
				EXPECT_EQ(d.center, apply(h, d.gridIndex->x(), d.gridIndex->y()));
			}
		ASSERT_EQ(set->size(), 1);
		EXPECT_GT(checkCorrected(*set->get(0), h, phantom, g, 0), 50);
	}
	}

	TEST(GridCorrectionEndToEnd, DefaultMode)
	{
		endToEnd(endToEndSpec(10.0, 6.0, 7), G::MorphologicalClosing);
	}

	TEST(GridCorrectionEndToEnd, HoughMode)
	{
		endToEnd(endToEndSpec(-25.0, -6.0, 8), G::HoughTransform);
	}

	// Bead inpainting within compute, on detections given by hand (the detectors have their own rows above):
	// after the bake every bead sits on its node and its disc holds the background. Without detection, the
	// resampled frame only lends its placement: a stand-in of the one the fully exposed 512² frame at 0.5 mm
	// gets (centred on the frame, spacing 2.5 · 127.5 / 1024) takes its place.
	TEST(GridCorrectionEndToEnd, InpaintedBeadsVanish)
	{
		const BeadGrid::Phantom phantom(endToEndSpec(-25.0, -6.0, 9));
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		set->add(std::shared_ptr<SharedImage>(phantom.image()));
		G g(*set);
		{
			ImageDescriptor d(PixelType::Float, 1024, 1024);
			d.setSpacing(2.5 * 127.5 / 1024.0, 2.5 * 127.5 / 1024.0, 1.0, true);
			auto standIn = std::make_unique<SharedImageSet>();
			auto frame = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::make_unique<TypedImage<float>>(d)));
			frame->setMatrixToWorld(set->get(0)->matrixToWorld());
			standIn->add(frame);
			Access::resampledProjections(g) = std::move(standIn);
		}
		std::vector<BeadDetection> given;
		for (const BeadGrid::Bead& b : phantom.beads())
			if (b.inside)
			{
				BeadDetection d;
				d.center = b.distortedWorld;
				d.radius = 3.0 * 0.5;
				d.score = 1.0;
				given.push_back(d);
			}
		g.setBeadsCenters({given});
		Access::latticeToBeads(g) = {phantom.latticeToWorldMatrix()};
		// Indexing the detections builds the inpainting mask, as the detection does.
		Access::updateCorrespondences(g, false);
		ASSERT_NE(Access::inpaintingMask(g), nullptr);
		g.p_inpaintBeads = true;
		g.compute();
		ASSERT_EQ(g.status(), Algorithm::Success);
		const Eigen::Matrix3d h = *g.latticeToBeads()[0];
		const auto* pixels = static_cast<const TypedImage<float>*>(set->get(0)->mem());
		const Eigen::Matrix3d worldToPixel = phantom.pixelToWorldMatrix().inverse();
		int checked = 0;
		for (const auto& d : (*g.beadCenters())[0])
		{
			if (!d.gridIndex || !wellInside(g, d.center, 0))
				continue;
			// The bead now sits on its node; every pixel of its disc holds the background.
			const Eigen::Vector2d node = (worldToPixel * apply(h, d.gridIndex->x(), d.gridIndex->y()).homogeneous()).hnormalized();
			for (int y = int(node.y()) - 3; y <= int(node.y()) + 3; ++y)
				for (int x = int(node.x()) - 3; x <= int(node.x()) + 3; ++x)
					if ((Eigen::Vector2d(x, y) - node).norm() <= 3.0)
					{
						EXPECT_NEAR(pixels->at(x, y, 0, 0), 1.0, 0.02) << d.gridIndex->transpose();
					}
			++checked;
		}
		EXPECT_GT(checked, 60);
	}
}
