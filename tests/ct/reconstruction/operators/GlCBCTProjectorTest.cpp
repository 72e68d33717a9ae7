/*
 * The tests run GlCBCTProjector forward and backward on small synthetic circular scans and compare
 * the results with references computed on the CPU. Forward results are held against analytic chord
 * lengths through ellipsoids and boxes; backprojections against sums over disjoint frame
 * selections, or against the forward direction through inner products. The remaining cases cover
 * update expressions, integer storage, masks, deformation, cancelling, errors and cloning, often
 * by comparing two runs of one projector with a setting changed between them. Selections, masks
 * and operator settings persist from call to call, so the order of steps inside a test matters. A
 * current GL context and the loaded plugin are required before a test body runs.
 */
#include "tests/ct/PluginTestUtils.h"
#include "OperatorTestUtils.h"
#include "tests/ct/CircularScanFixture.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryUtils.h"
#include "ct/plugin/CTPlugin.h"
#include "ct/registry/Registries.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/GlHeaders.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace GlCBCTProjectorTest
{
	namespace
	{
		using Scan = ScanFixture::CircularScan;
		using Ellipsoid = ScanFixture::Ellipsoid;

		// Plain sum of products over all images and elements, with no voxel or pixel size
		// weighting, so the two inner products of an adjoint check are compared in the operator's
		// own unweighted sense. The loops follow a's image count and element counts, so b must
		// hold at least as many of both.
		double dot(const SharedImageSet& a, const SharedImageSet& b)
		{
			double sum = 0.0;
			for (int i = 0; i < a.size(); ++i)
			{
				const std::vector<double> va = OpTest::values(a, i), vb = OpTest::values(b, i);
				for (size_t k = 0; k < va.size(); ++k)
					sum += va[k] * vb[k];
			}
			return sum;
		}

		/// The backprojection of every frame computed as the sum of three disjoint selections (every third frame),
		/// each of fewer frames than one draw reads, into volumes that makeVolume gives; empty on a failed call.
		std::vector<double> sumOfThirds(const GlCBCTProjector& projector, SharedImageSet& projections,
			const std::function<std::unique_ptr<SharedImageSet>()>& makeVolume)
		{
			// With 7 frames the selections are {0, 3, 6}, {1, 4} and {2, 5}: each frame is used
			// once, so linearity makes the sum equal to the backprojection of all frames.
			std::vector<double> sum;
			for (int part = 0; part < 3; ++part)
			{
				std::vector<int> frames;
				for (int i = part; i < projections.size(); i += 3)
					frames.push_back(i);
				projections.setSelection(Selection(frames));
				auto partial = makeVolume();
				const Status status = projector.applyAdjoint(projections, *partial);
				// The selection is reset before the status is looked at, so the caller's set reads
				// all frames again on a failed call too. It goes back to the default selection,
				// not to one the caller may have had.
				projections.setSelection(Selection());
				if (status != Status::Success)
				{
					// ASSERT macros need a void function, so the failure is recorded here and the
					// empty vector tells the caller; the callers assert on its size before they
					// index it.
					ADD_FAILURE() << "backprojection of every third frame from " << part << ": status " << int(status);
					return {};
				}
				const std::vector<double> v = OpTest::values(*partial, 0);
				// Only the first part grows the vector and fills it with zeros; for later parts of
				// the same size the call changes nothing and the running sum is kept.
				sum.resize(v.size(), 0.0);
				for (size_t k = 0; k < v.size(); ++k)
					sum[k] += v[k];
			}
			return sum;
		}

		// Shared fixture: the plugin is ensured once for the suite, while the context is tested
		// before each test. A fatal failure in SetUp makes googletest skip the body, so no GL call
		// is made without a context.
		class GlCBCTProjectorTest : public ::testing::Test
		{
		protected:
			static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
			void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }

			/// Projects the ellipsoid and compares with its chord lengths.
			void checkForward(const Ellipsoid& e, const Scan& scan)
			{
				// The voxel value inside the shape is 1, so a line integral through the phantom is
				// directly the chord length in mm and needs no further factor.
				auto volume = ScanFixture::makePhantom(32, 1.0, e, 1.0);
				auto projections = scan.makeProjections();
				GlCBCTProjector projector(*volume, *projections);
				ASSERT_EQ(projector.apply(*volume, *projections), Status::Success);
				// Edges excluded: voxelising the shape (partial volumes) and interpolating trilinearly blur its
				// border (a spread of about half a voxel), which lowers the chords where they bend fastest, near
				// the shadow's edge; a band of five voxels is left out.
				const Ellipsoid inner = e.grown(-5.0), outer = e.grown(2.5);
				// The longest chord over all frames and pixels sets the scale of the tolerance:
				// with a longest chord of 20 mm each compared pixel may be off by 0.2 mm, however
				// short its own chord. The check below also makes sure that the scan sees the
				// shape at all.
				double maxChord = 0.0;
				for (int i = 0; i < scan.frames; ++i)
					for (int v = 0; v < scan.height; ++v)
						for (int u = 0; u < scan.width; ++u)
							maxChord = std::max(maxChord, e.chord(scan.source(i), scan.pixelPoint(i, u, v)));
				ASSERT_GT(maxChord, 5.0);
				int inside = 0;
				for (int i = 0; i < scan.frames; ++i)
				{
					const std::vector<double> p = OpTest::values(*projections, i);
					for (int v = 0; v < scan.height; ++v)
						for (int u = 0; u < scan.width; ++u)
						{
							const Eigen::Vector3d a = scan.source(i), b = scan.pixelPoint(i, u, v);
							const double value = p[size_t(v * scan.width + u)];
							// Three classes of ray: those through the shrunken shape must match
							// the chord, those that miss the enlarged shape must give zero, and
							// those in the band between are left unchecked.
							if (inner.chord(a, b) > 0.0)
							{
								++inside;
								ASSERT_NEAR(value, e.chord(a, b), 0.01 * maxChord) << "frame " << i << " pixel " << u << ", " << v;
							}
							else if (outer.chord(a, b) == 0.0)
							{
								// Exact equality works because such a ray reads nothing but zero
								// voxels, and a sum of zeros has no rounding error.
								ASSERT_EQ(value, 0.0) << "frame " << i << " pixel " << u << ", " << v;
							}
						}
				}
				// Guards against passing with nothing compared, for example if the shrunken shape
				// cast no shadow on the detector.
				EXPECT_GT(inside, 100);
			}
		};
	}

	TEST_F(GlCBCTProjectorTest, ForwardProjectionOfBallMatchesChordLengths)
	{
		checkForward(Ellipsoid{}, Scan{});
	}

	TEST_F(GlCBCTProjectorTest, ForwardProjectionOfOffCentreEllipsoidMatchesChordLengths)
	{
		Scan scan;
		scan.frames = 3;
		scan.arc = 180.0;
		// The centre off the origin and three unequal half-axes make a swapped or mirrored axis
		// visible, which a ball centred on the axis of rotation would hide.
		checkForward(Ellipsoid{Eigen::Vector3d(2, -1, 1), Eigen::Vector3d(13, 10, 9), 30.0}, scan);
	}

	namespace
	{
		/// Length of the segment a -> b inside the box |p_i| <= half_i (slab clipping in double precision).
		double boxChord(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& half)
		{
			// Points on the segment are a + t d with t from 0 to 1, and each axis narrows the
			// interval [t0, t1]. For a = (-100, 0, 0), b = (100, 0, 0) and half = (8, 9, 10), x
			// gives t from 0.46 to 0.54 and y and z do not narrow it, so the length is 0.08 * 200
			// = 16.
			const Eigen::Vector3d d = b - a;
			double t0 = 0.0, t1 = 1.0;
			for (int k = 0; k < 3; ++k)
			{
				// A segment parallel to this pair of faces would divide by zero below. It lies
				// between them for its whole length or not at all; one running exactly in a face
				// counts as inside.
				if (d[k] == 0.0)
				{
					if (std::abs(a[k]) > half[k])
						return 0.0;
					continue;
				}
				// Which of the two faces is reached first depends on the sign of d[k], so the
				// entry is the smaller parameter and the exit the larger.
				const double u = (-half[k] - a[k]) / d[k], v = (half[k] - a[k]) / d[k];
				t0 = std::max(t0, std::min(u, v));
				t1 = std::min(t1, std::max(u, v));
			}
			// An empty interval means the axes' ranges do not overlap, a miss; touching at a
			// single point also counts as length 0.
			return t1 > t0 ? (t1 - t0) * d.norm() : 0.0;
		}
	}

	// A volume of ones projects to the length of each ray inside its box, whatever the ray's direction: rays
	// along an axis, along a diagonal, with either axis advancing fastest and in either sense, entering or
	// leaving through a side face part-way through a slice, and missing the box. Anisotropic voxels, a box
	// tipped so that its slice axis turns with the frames, and a box moved off the axis of rotation.
	TEST_F(GlCBCTProjectorTest, ForwardProjectionOfOnesIsTheBoxChordInEveryDirection)
	{
		struct Case
		{
			const char* name;
			Eigen::Affine3d placement;
		};
		const Case cases[] = {
			{"axis-aligned", Eigen::Affine3d::Identity()},
			{"tipped about x", Eigen::Affine3d(Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitX()))},
			{"turned and moved", Eigen::Translation3d(6.0, -4.0, 3.0) * Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, -0.5, 1.0).normalized())},
		};
		Scan scan;
		scan.frames = 8; // every 45 degrees from 0: rays along the axes and along diagonals
		const Eigen::Vector3d spacing(1.0, 1.5, 2.0);
		const Eigen::Vector3i size(16, 12, 10);
		// Half the box's edges in mm: (8, 9, 10). They are measured to the outer faces of the
		// voxels, not to the outermost voxel centres.
		const Eigen::Vector3d half = 0.5 * spacing.cwiseProduct(size.cast<double>());
		for (const Case& c : cases)
		{
			auto volume = OpTest::makeSet(1, size.x(), size.y(), size.z(), 1, [](int, int) { return 1.0; });
			volume->get(0)->setSpacing(spacing, true);
			volume->get(0)->setMatrixToWorld(c.placement.matrix());
			auto projections = scan.makeProjections();
			GlCBCTProjector projector(*volume, *projections);
			ASSERT_EQ(projector.apply(*volume, *projections), Status::Success) << c.name;
			// The rays are carried into the volume's own frame, where the box is axis-aligned and
			// centred as boxChord requires. The placements are rotations and translations, so
			// lengths in that frame are still world millimetres.
			const Eigen::Affine3d toVolume = c.placement.inverse();
			int hits = 0, misses = 0;
			for (int i = 0; i < scan.frames; ++i)
			{
				const std::vector<double> p = OpTest::values(*projections, i);
				for (int v = 0; v < scan.height; ++v)
					for (int u = 0; u < scan.width; ++u)
					{
						const double chord = boxChord(toVolume * scan.source(i), toVolume * scan.pixelPoint(i, u, v), half);
						(chord > 0.0 ? hits : misses) += 1;
						// The bound is absolute for short chords and relative for long ones:
						// 0.0002 for a miss and 0.0034 for a 16 mm chord. Unlike the ellipsoid
						// test, no edge band is left out.
						ASSERT_NEAR(p[size_t(v * scan.width + u)], chord, 2e-4 * (1.0 + chord))
							<< c.name << ", frame " << i << ", pixel " << u << ", " << v;
					}
			}
			EXPECT_GT(hits, 1000) << c.name;
			EXPECT_GT(misses, 1000) << c.name;
		}
	}

	// Doubling the voxel values and supplying the same image twice must both double the
	// projection. One projector, built for the single-image volume, serves all three inputs.
	TEST_F(GlCBCTProjectorTest, ForwardProjectionIsLinearAndSumsVolumeImages)
	{
		Scan scan;
		scan.frames = 2;
		auto one = ScanFixture::makePhantom(16, 2.0, Ellipsoid{}, 1.0);
		auto two = ScanFixture::makePhantom(16, 2.0, Ellipsoid{}, 2.0);
		auto both = ScanFixture::makePhantom(16, 2.0, Ellipsoid{}, 1.0, 2);
		auto p1 = scan.makeProjections(), p2 = scan.makeProjections(), p3 = scan.makeProjections();
		GlCBCTProjector projector(*one, *p1);
		ASSERT_EQ(projector.apply(*one, *p1), Status::Success);
		ASSERT_EQ(projector.apply(*two, *p2), Status::Success);
		ASSERT_EQ(projector.apply(*both, *p3), Status::Success);
		for (int i = 0; i < scan.frames; ++i)
		{
			const std::vector<double> a = OpTest::values(*p1, i), b = OpTest::values(*p2, i), c = OpTest::values(*p3, i);
			for (size_t k = 0; k < a.size(); ++k)
			{
				ASSERT_NEAR(b[k], 2.0 * a[k], 1e-4 * (1.0 + a[k]));
				ASSERT_NEAR(c[k], 2.0 * a[k], 1e-4 * (1.0 + a[k]));
			}
		}
	}

	namespace
	{
		struct AdjointCase
		{
			bool cylindrical;
			bool smooth;
			double tolerance;
		};

		// Relative gap between <A x, y> and <x, A^T y>, which would be zero for an exact adjoint
		// pair. The volume is x and the values written into the projections are y; both are either
		// noise or smooth functions.
		double adjointMismatch(const AdjointCase& c)
		{
			Scan scan;
			scan.width = scan.height = 32;
			scan.pixel = 3.0;
			scan.frames = 6;
			// The generator is seeded afresh in each call, so the flat and the cylindrical
			// detector are tested on the same noise and a failure can be repeated.
			std::mt19937 rng(7);
			std::uniform_real_distribution<double> uniform(0.0, 1.0);
			auto volume = OpTest::makeSet(1, 16, 16, 16, 1, [&](int, int k) {
				if (!c.smooth)
					return uniform(rng);
				// Undoes the linear index with x running fastest: k = 2168 gives x = 8, y = 7, z =
				// 8, close to the peak of the blob at (8, 7, 8.5), where the value is about 0.986.
				const int x = k % 16, y = (k / 16) % 16, z = k / 256;
				return std::exp(-((x - 8.0) * (x - 8.0) + (y - 7.0) * (y - 7.0) + (z - 8.5) * (z - 8.5)) / 18.0);
			});
			volume->get(0)->setSpacing(Eigen::Vector3d::Constant(2.0), true);
			auto projections = scan.makeProjections(PixelType::Float, c.cylindrical);
			for (int i = 0; i < scan.frames; ++i)
			{
				std::vector<double> v(size_t(scan.width * scan.height));
				for (size_t k = 0; k < v.size(); ++k)
				{
					const double u = double(k % 32), w = double(k / 32);
					// The smooth values stay between 0.5 and 1.5 and the noise between 0 and 1.
					// With nothing negative on either side the inner products cannot cancel, which
					// keeps the division by lhs meaningful.
					v[k] = c.smooth ? 1.0 + 0.5 * std::cos(u / 6.0) * std::sin(w / 7.0 + i) : uniform(rng);
				}
				OpTest::setValues(*projections, i, v);
			}
			GlCBCTProjector projector(*volume, *projections);
			// The forward result goes into a new set because projections holds y, which is still
			// needed for the backprojection and for the first inner product.
			auto ax = projector.createRangeSis();
			auto aty = projector.createDomainSis();
			EXPECT_EQ(projector.apply(*volume, *ax), Status::Success);
			EXPECT_EQ(projector.applyAdjoint(*projections, *aty), Status::Success);
			const double lhs = dot(*ax, *projections);
			const double rhs = dot(*volume, *aty);
			return std::abs(lhs - rhs) / std::abs(lhs);
		}
	}

	namespace
	{
		/// Counts the steps of the projection's task and the updates that come after a Cancel; asks for the
		/// Cancel as step `cancelAtStep` ends (0: never).
		class DrawCounter : public Progress
		{
		public:
			explicit DrawCounter(int cancelAtStep) : m_cancelAtStep(cancelAtStep) {}
			void onTaskUpdated(const Task* task) override
			{
				// Updates of other tasks are ignored, so the counts cover the draws alone. The
				// text must equal the one the projector gives its task, or all counts stay at 0.
				if (task->text() != "Projecting...")
					return;
				steps = task->numSteps();
				furthest = std::max(furthest, task->currentStep());
				// The cancelled state is tested first, so the update that itself triggers the
				// Cancel is not counted as one that came after it.
				if (wasCanceled())
					++updatesAfterCancel;
				else if (task->currentStep() == m_cancelAtStep)
					cancel();
			}
			int steps = 0, furthest = 0, updatesAfterCancel = 0;

		private:
			int m_cancelAtStep;
		};
	}

	// With a progress to report to, a forward projection reports each draw (a group of frames laid side by
	// side), and a Cancel stops it between two draws (status Cancelled, no draw after it); without a Cancel
	// it draws them all and gives the result it gives without a progress. 70 frames need two draws.
	TEST_F(GlCBCTProjectorTest, ProjectionReportsItsDrawsAndStopsOnCancel)
	{
		Scan scan;
		scan.frames = 70;
		scan.width = scan.height = 12;
		scan.pixel = 4.0;
		auto volume = ScanFixture::makePhantom(12, 2.0, Ellipsoid{Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(8.0), 0.0}, 1.0);
		auto reference = scan.makeProjections();
		GlCBCTProjector projector(*volume, *reference);
		ASSERT_EQ(projector.apply(*volume, *reference), Status::Success);

		auto reported = scan.makeProjections();
		DrawCounter whole(0);
		{
			// The block ends the reporting scope before the second counter is attached further
			// down, so each counter sees only its own projection.
			const CBCTProjector::ReportDraws reporting(&projector, &whole);
			ASSERT_EQ(projector.apply(*volume, *reported), Status::Success);
		}
		// At least two draws are also a precondition of the second half: with a single draw, a
		// Cancel at step 1 would come after all the work and show nothing about stopping in
		// between.
		ASSERT_GE(whole.steps, 2) << "the projection reported fewer than two draws: none reported, or the frames in one";
		EXPECT_EQ(whole.furthest, whole.steps);
		for (int i = 0; i < scan.frames; ++i)
			ASSERT_EQ(OpTest::values(*reported, i), OpTest::values(*reference, i)) << "frame " << i;

		auto cut = scan.makeProjections();
		// Asks for the Cancel when the first draw is reported. The furthest step must then stay at
		// 1, and no update of the task may follow.
		DrawCounter cancelling(1);
		Status status = Status::Success;
		{
			const CBCTProjector::ReportDraws reporting(&projector, &cancelling);
			status = projector.apply(*volume, *cut);
		}
		EXPECT_EQ(status, Status::Cancelled);
		EXPECT_EQ(cancelling.furthest, 1);
		EXPECT_EQ(cancelling.updatesAfterCancel, 0);
	}

	TEST_F(GlCBCTProjectorTest, BackprojectionIsTheAdjoint)
	{
		// Noise is allowed a 5 % mismatch and smooth data 1 %. The forward direction interpolates
		// in the volume and the backward one in the projection, so they are not exact transposes,
		// and the difference weighs most where neighbouring values vary strongly.
		for (const AdjointCase& c : {AdjointCase{false, false, 0.05}, AdjointCase{false, true, 0.01}, AdjointCase{true, false, 0.05},
				 AdjointCase{true, true, 0.01}})
		{
			const double mismatch = adjointMismatch(c);
			EXPECT_LT(mismatch, c.tolerance) << "cylindrical " << c.cylindrical << " smooth " << c.smooth;
		}
	}

	TEST_F(GlCBCTProjectorTest, VoxelsBehindTheSourceOrBeyondTheDetectorReceiveNothing)
	{
		// The source 10 mm from the axis inside a 32 mm volume, the detector 10 mm beyond the axis: along the
		// central row, voxels behind the source or beyond the detector would project onto the detector too
		// (through a negative depth, or magnified less than one) if the per-voxel test were skipped.
		Scan scan;
		scan.sod = 10.0;
		scan.sdd = 20.0;
		scan.frames = 1;
		auto projections = scan.makeProjections(PixelType::Float, false, [](int, size_t) { return 1.0; });
		const int n = 32;
		auto volume = ScanFixture::makeImages(1, n, n, n);
		volume->get(0)->setSpacing(Eigen::Vector3d::Constant(1.0), true);
		GlCBCTProjector projector(*volume, *projections);
		ASSERT_EQ(projector.applyAdjoint(*projections, *volume), Status::Success);
		const std::vector<double> v = OpTest::values(*volume, 0);
		for (int x = 0; x < n; ++x)
		{
			// Voxel centres run from -15.5 mm at x = 0 to 15.5 mm at x = 31, because the volume is
			// centred on the axis.
			const double along = x - (n - 1) / 2.0; // mm from the axis towards the detector
			const double value = v[size_t((16 * n + 16) * n + x)];
			// Voxels 0 to 5 lie behind the source and 26 to 31 beyond the detector, and must be
			// exactly 0. Voxels 7 to 24 must receive something. Voxels 6 and 25, at 9.5 mm from
			// the axis, are close to the limits and are not checked.
			if (along < -scan.sod || along > scan.sdd - scan.sod)
				EXPECT_EQ(value, 0.0) << "voxel " << x;
			else if (std::abs(along) < 9.0)
			{
				EXPECT_GT(value, 0.0) << "voxel " << x;
			}
		}
	}

	TEST_F(GlCBCTProjectorTest, BatchesAccumulateLikeDisjointSelections)
	{
		const int batch = GlCBCTProjector::maxBatchSize();
		ASSERT_GT(batch, 0);
		Scan scan;
		scan.width = scan.height = 8;
		scan.pixel = 6.0;
		// One frame more than two full batches, so that the last batch is only partly filled. The
		// frames hold different values, 1 + 0.01 i, so a frame dropped or used twice changes the
		// sum.
		scan.frames = 2 * batch + 1;
		auto projections = scan.makeProjections();
		for (int i = 0; i < scan.frames; ++i)
			OpTest::setValues(*projections, i, std::vector<double>(64, 1.0 + 0.01 * i));
		auto volume = ScanFixture::makePhantom(8, 4.0, Ellipsoid{}, 0.0);
		GlCBCTProjector projector(*volume, *projections);

		auto full = projector.createDomainSis();
		ASSERT_EQ(projector.applyAdjoint(*projections, *full), Status::Success);
		const std::vector<double> sum = sumOfThirds(projector, *projections, [&] { return projector.createDomainSis(); });
		ASSERT_EQ(sum.size(), 512u);
		const std::vector<double> f = OpTest::values(*full, 0);
		double maxValue = 0.0;
		for (size_t k = 0; k < f.size(); ++k)
		{
			maxValue = std::max(maxValue, f[k]);
			ASSERT_NEAR(f[k], sum[k], 1e-4 * (1.0 + std::abs(f[k])));
		}
		EXPECT_GT(maxValue, 0.0);

		// Localised draws give the same volume, with a caller's blending left on and restored.
		projector.p_localizeBackprojection = true;
		projector.p_backprojectionMaxTimeToGlFinish = 0.0;
		glEnable(GL_BLEND);
		glBlendFunc(GL_ONE, GL_ONE);
		auto localised = projector.createDomainSis();
		// The output starts with a value far from any expected one, so a voxel that the localised
		// draws fail to overwrite, or that they add to, stands out.
		OpTest::setValues(*localised, 0, std::vector<double>(512, 1234.0));
		ASSERT_EQ(projector.applyAdjoint(*projections, *localised), Status::Success);
		EXPECT_TRUE(glIsEnabled(GL_BLEND));
		// Blending was turned on by the test itself and has to be off again for the draws that
		// follow here and in later tests.
		glDisable(GL_BLEND);
		const std::vector<double> l = OpTest::values(*localised, 0);
		for (size_t k = 0; k < l.size(); ++k)
			ASSERT_NEAR(l[k], f[k], 1e-4 * (1.0 + std::abs(f[k])));

		// A single localised batch leaves no stale voxel either.
		projections->setSelection(Selection(std::vector<int>{0}));
		auto single = projector.createDomainSis();
		auto reference = projector.createDomainSis();
		OpTest::setValues(*single, 0, std::vector<double>(512, 1234.0));
		ASSERT_EQ(projector.applyAdjoint(*projections, *single), Status::Success);
		// The setting is read at the call, so it may be switched off only after the localised
		// result has been made; the reference then comes from the same projector and the same
		// single frame.
		projector.p_localizeBackprojection = false;
		ASSERT_EQ(projector.applyAdjoint(*projections, *reference), Status::Success);
		EXPECT_EQ(OpTest::values(*single, 0), OpTest::values(*reference, 0));
	}

	TEST_F(GlCBCTProjectorTest, BatchesSumIntoVolumesOfOneSliceAndOfIntegerTypes)
	{
		// More frames than one draw reads: the partial sums of the first batches are read back by the next
		// draw, from a texture of the volume's shape (2-D for one slice), and the last draw goes into the
		// volume's own format (an integer texture for an integer volume).
		const int batch = GlCBCTProjector::maxBatchSize();
		ASSERT_GT(batch, 0);
		Scan scan;
		scan.width = scan.height = 8;
		scan.pixel = 6.0;
		scan.frames = 2 * batch + 1;
		auto projections = scan.makeProjections();
		const auto volumeOf = [](int slices, PixelType type) {
			auto v = ScanFixture::makeImages(1, 8, 8, slices, type);
			v->get(0)->setSpacing(Eigen::Vector3d::Constant(4.0), true);
			return v;
		};
		struct Case
		{
			const char* what;
			int slices;
			PixelType type;
		};
		for (const Case& c : {Case{"one slice", 1, PixelType::Float}, Case{"unsigned 16-bit", 8, PixelType::UShort},
				 Case{"unsigned 16-bit, one slice", 1, PixelType::UShort}})
		{
			for (double sign : {1.0, -1.0})
			{
				for (int i = 0; i < scan.frames; ++i)
					OpTest::setValues(*projections, i, std::vector<double>(64, sign * (1.0 + 0.01 * i)));
				auto domain = volumeOf(c.slices, PixelType::Float);
				GlCBCTProjector projector(*domain, *projections);
				// The reference: three disjoint selections of fewer frames than a batch, summed here.
				const std::vector<double> sum = sumOfThirds(projector, *projections, [&] { return volumeOf(c.slices, PixelType::Float); });
				ASSERT_EQ(sum.size(), size_t(64 * c.slices)) << c.what;
				// Compared by magnitude, because for the negative sign the plain maximum would be
				// the value closest to zero and would give a useless scale.
				const double largest = std::abs(*std::max_element(sum.begin(), sum.end(), [](double a, double b) { return std::abs(a) < std::abs(b); }));
				ASSERT_GT(largest, 0.0) << c.what;
				// An integer volume holds up to 60 000 steps of the largest value; negative sums saturate at 0.
				const bool integer = c.type != PixelType::Float;
				// If the largest sum were 120, a step would be 0.002 and the scale 500, so 120 is
				// stored as 60000, below the 16-bit limit of 65535. Float volumes use a step of 0,
				// which also drops the rounding allowance from the tolerance.
				const double step = integer ? largest / 60000.0 : 0.0;
				const auto expected = [&](double v) { return integer ? std::max(v, 0.0) : v; };
				const Variable result(1);
				for (bool withUpdate : {false, true})
				{
					// A fresh volume for each run: the run with the update adds to the old
					// contents and yet expects the same values as the plain run, which holds only
					// if y starts at zero.
					auto y = volumeOf(c.slices, c.type);
					if (integer)
						y->get(0)->setScale(1.0 / step);
					const auto add = (Array<SharedImageSet>(y.get()) + result).sharedPolyWrapper();
					ASSERT_EQ(projector.applyAdjoint(*projections, *y, withUpdate ? add.get() : nullptr), Status::Success) << c.what;
					const std::vector<double> f = OpTest::values(*y, 0);
					for (size_t k = 0; k < f.size(); ++k)
						ASSERT_NEAR(f[k], expected(sum[k]), 1e-4 * (1.0 + std::abs(sum[k])) + step)
							<< c.what << (sign > 0 ? ", positive" : ", negative") << (withUpdate ? ", y + A^T x" : ", A^T x") << ", voxel " << k;
				}
			}
		}
	}

	TEST_F(GlCBCTProjectorTest, UpdateExpressionTable)
	{
		Scan scan;
		scan.width = scan.height = 16;
		scan.pixel = 4.0;
		scan.frames = 2;
		auto volume = ScanFixture::makePhantom(16, 2.0, Ellipsoid{}, 1.0);
		auto y = scan.makeProjections();
		GlCBCTProjector projector(*volume, *y);
		ASSERT_EQ(projector.apply(*volume, *y), Status::Success);
		// Copies of the plain projection, taken before the loop overwrites y; each expected value
		// is computed from them.
		std::vector<std::vector<double>> ax = {OpTest::values(*y, 0), OpTest::values(*y, 1)};
		const std::vector<double> start(256, 3.0);
		const Array<SharedImageSet> yl(y.get());
		const Variable v(1);
		struct Case
		{
			const char* what;
			std::shared_ptr<ExprBase> update;
			std::function<double(double, double)> expected; // (old y, A x)
		};
		// The expressions are built once but refer to y, so they read what it holds at the time of
		// the call. With an old value of 3 and a projected value of 10 the three cases give 8, 20
		// and 30.
		const std::vector<Case> cases = {
			{"y + 0.5 * Variable", (yl + 0.5 * v).sharedPolyWrapper(), [](double o, double a) { return o + 0.5 * a; }},
			{"2 * Variable", (2.0 * v).sharedPolyWrapper(), [](double, double a) { return 2.0 * a; }},
			{"y * Variable", (yl * v).sharedPolyWrapper(), [](double o, double a) { return o * a; }},
		};
		for (const Case& c : cases)
		{
			// Each case writes its result into y, so y must go back to 3 first or the next case
			// would start from the previous result.
			for (int i = 0; i < 2; ++i)
				OpTest::setValues(*y, i, start);
			ASSERT_EQ(projector.apply(*volume, *y, c.update.get()), Status::Success) << c.what;
			for (int i = 0; i < 2; ++i)
			{
				const std::vector<double> r = OpTest::values(*y, i);
				for (size_t k = 0; k < r.size(); ++k)
					ASSERT_NEAR(r[k], c.expected(3.0, ax[size_t(i)][k]), 1e-4 * (1.0 + ax[size_t(i)][k])) << c.what;
			}
		}

		// The same on the backprojection, through several batches.
		auto aty = projector.createDomainSis();
		ASSERT_EQ(projector.applyAdjoint(*y, *aty), Status::Success);
		const std::vector<double> plain = OpTest::values(*aty, 0);
		// Ones instead of zeros, so that an update which ignored the old volume would be off by 1
		// everywhere.
		OpTest::setValues(*aty, 0, std::vector<double>(plain.size(), 1.0));
		const auto add = (Array<SharedImageSet>(aty.get()) + 0.5 * v).sharedPolyWrapper();
		ASSERT_EQ(projector.applyAdjoint(*y, *aty, add.get()), Status::Success);
		const std::vector<double> added = OpTest::values(*aty, 0);
		for (size_t k = 0; k < plain.size(); ++k)
			ASSERT_NEAR(added[k], 1.0 + 0.5 * plain[k], 1e-4 * (1.0 + plain[k]));
	}

	TEST_F(GlCBCTProjectorTest, IntegerProjectionsStoreRoundedValues)
	{
		Scan scan;
		scan.width = scan.height = 16;
		scan.pixel = 4.0;
		scan.frames = 2;
		auto volume = ScanFixture::makePhantom(16, 2.0, Ellipsoid{}, 1.0);
		auto floats = scan.makeProjections();
		auto shorts = scan.makeProjections();
		for (int i = 0; i < scan.frames; ++i)
		{
			// Same shape and geometry as the float frame, with only the pixel type changed, so
			// both sets can be filled by the one projector and compared pixel by pixel.
			ImageDescriptor d = floats->get(i)->descriptor();
			d.pixelType = PixelType::UShort;
			auto image = MemImage::create(d);
			shorts->get(i)->assign(std::shared_ptr<MemImage>(std::move(image)));
			// Values are stored in steps of 0.001: 12.3456 becomes 12346 and reads back as 12.346.
			// The tolerance of 0.002 below covers two such steps.
			shorts->get(i)->setScale(1000.0);
		}
		GlCBCTProjector projector(*volume, *floats);
		ASSERT_EQ(projector.apply(*volume, *floats), Status::Success);
		ASSERT_EQ(projector.apply(*volume, *shorts), Status::Success);
		for (int i = 0; i < scan.frames; ++i)
		{
			const std::vector<double> f = OpTest::values(*floats, i), s = OpTest::values(*shorts, i);
			for (size_t k = 0; k < f.size(); ++k)
				ASSERT_NEAR(s[k], f[k], 2e-3);
		}
	}

	TEST_F(GlCBCTProjectorTest, ErrorsAreReportedAndLeaveOutputs)
	{
		Scan scan;
		scan.width = scan.height = 8;
		scan.frames = 2;
		auto volume = ScanFixture::makePhantom(8, 4.0, Ellipsoid{}, 1.0);
		auto projections = scan.makeProjections();
		// A set of the right size but without cone beam geometry. Its constant 5 makes any write
		// to it visible after the refused call.
		auto plain = OpTest::makeSet(2, 8, 8, 1, 1, [](int, int) { return 5.0; });
		GlCBCTProjector projector(*volume, *projections);
		{
			LogRecorder rec(0);
			EXPECT_EQ(projector.apply(*volume, *plain), Status::InvalidInput);
			EXPECT_TRUE(rec.contains(4, "CT.GlCBCTProjector", "Projections don't have ConeBeamMetadata"));
			EXPECT_EQ(OpTest::values(*plain, 0), std::vector<double>(64, 5.0));
			auto out = projector.createDomainSis();
			OpTest::setValues(*out, 0, std::vector<double>(512, 2.0));
			EXPECT_EQ(projector.applyAdjoint(*plain, *out), Status::InvalidInput);
			EXPECT_EQ(OpTest::values(*out, 0), std::vector<double>(512, 2.0));
		}
		{
			// A GL error pending when the backprojection starts is caught at the operator's boundary.
			LogRecorder rec(0);
			auto out = projector.createDomainSis();
			// Not a valid capability, so GL records an error and changes nothing else. The error
			// stays pending until it is queried, which happens inside the backprojection.
			glEnable(0xFFFF);
			EXPECT_EQ(projector.applyAdjoint(*projections, *out), Status::Failure);
			EXPECT_TRUE(rec.contains(4, "CT.GlCBCTProjector", "Exception:"));
			// The failed call has to consume the error, otherwise the next GL check, in whatever
			// test comes next, would report it.
			EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
		}
		{
			LogRecorder rec(0);
			auto w = OpTest::makeSet(2, 8, 8, 1);
			// An update needs a Variable to stand for the operator's result; without one the
			// projection would have no place in the expression, so the call must fail and leave y
			// as it was.
			const auto noVariable = (Array<SharedImageSet>(projections.get()) + 2.0 * Array<SharedImageSet>(w.get())).sharedPolyWrapper();
			OpTest::setValues(*projections, 0, std::vector<double>(64, 4.0));
			EXPECT_EQ(projector.apply(*volume, *projections, noVariable.get()), Status::Failure);
			EXPECT_TRUE(rec.contains(3, "", "No variable in expression"));
			EXPECT_EQ(OpTest::values(*projections, 0), std::vector<double>(64, 4.0));
		}
	}

	TEST_F(GlCBCTProjectorTest, RegistryCloneAndSettings)
	{
		Scan scan;
		scan.width = scan.height = 8;
		scan.frames = 2;
		auto volume = ScanFixture::makePhantom(8, 4.0, Ellipsoid{}, 1.0);
		auto projections = scan.makeProjections();
		auto made = Singleton<LinearOperatorFactory>::instance().create("GlCBCTProjector", *volume, *projections);
		ASSERT_TRUE(made);
		auto* projector = dynamic_cast<GlCBCTProjector*>(made.get());
		ASSERT_NE(projector, nullptr);
		// The operator refers to the very sets it was created with, as the pointers show, so they
		// have to outlive it.
		EXPECT_EQ(projector->domainRef(), volume.get());
		EXPECT_EQ(projector->rangeRef(), projections.get());
		EXPECT_EQ(Singleton<LinearOperatorFactory>::instance().availableTypes().front(), "GlCBCTProjector");

		// Two settings are changed before cloning, so that the checks on the copy tell copied
		// values from defaults.
		projector->p_backprojectionMaxTimeToGlFinish = 3.5;
		projector->p_interpolateInputApply = false;
		auto clone = projector->clone();
		auto* copy = dynamic_cast<GlCBCTProjector*>(clone.get());
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(copy->p_backprojectionMaxTimeToGlFinish.value(), std::optional<double>(3.5));
		EXPECT_FALSE(copy->p_interpolateInputApply.value());
		auto a = projector->createRangeSis(), b = copy->createRangeSis();
		ASSERT_EQ(projector->apply(*volume, *a), Status::Success);
		// Destroys the original before the clone projects, which shows that the clone does not
		// lean on it. From here on projector is a dangling pointer and must not be used.
		made.reset();
		ASSERT_EQ(copy->apply(*volume, *b), Status::Success);
		EXPECT_EQ(OpTest::values(*a, 1), OpTest::values(*b, 1));
	}

	TEST_F(GlCBCTProjectorTest, MasksRestrictBothDirections)
	{
		Scan scan;
		scan.width = scan.height = 16;
		scan.pixel = 4.0;
		scan.frames = 2;
		auto volume = ScanFixture::makePhantom(16, 2.0, Ellipsoid{}, 1.0);
		auto projections = scan.makeProjections();
		auto detectorMask = std::make_shared<CroppingMask>(Eigen::Vector3i(16, 16, 1));
		detectorMask->setBorder(Eigen::Vector3i(8, 0, 0), Eigen::Vector3i(0, 0, 0)); // the left half is left out
		if (!detectorMask->glMask())
			GTEST_SKIP() << "the host offers no GPU form of cropping masks";
		GlCBCTProjector projector(*volume, *projections);
		ASSERT_EQ(projector.apply(*volume, *projections), Status::Success);
		// Reference without masks, taken before one is attached; the last check of the test
		// returns to it after the masks have been switched off.
		const std::vector<double> unmasked = OpTest::values(*projections, 0);

		projections->setMask(detectorMask, -1);
		auto masked = projector.createRangeSis();
		masked->setMask(detectorMask, -1);
		ASSERT_EQ(projector.apply(*volume, *masked), Status::Success);
		const std::vector<double> m = OpTest::values(*masked, 0);
		for (int v = 0; v < 16; ++v)
			for (int u = 0; u < 16; ++u)
			{
				const size_t k = size_t(v * 16 + u);
				// Columns 0 to 7 lie in the border of 8 and must be exactly 0; columns 8 to 15
				// must be what they were without the mask.
				if (u < 8)
					ASSERT_EQ(m[k], 0.0) << u << ", " << v;
				else
					ASSERT_NEAR(m[k], unmasked[k], 1e-5) << u << ", " << v;
			}

		// A volume mask that leaves every voxel out: nothing is projected, nothing backprojected.
		auto volumeMask = std::make_shared<CroppingMask>(Eigen::Vector3i(16, 16, 16));
		volumeMask->setBorder(Eigen::Vector3i(16, 16, 16), Eigen::Vector3i(16, 16, 16));
		volume->setMask(volumeMask, 0);
		// The target still holds the non-zero projection from before, so zeros afterwards show
		// that the call overwrote it and did not merely skip the drawing.
		ASSERT_EQ(projector.apply(*volume, *masked), Status::Success);
		EXPECT_EQ(OpTest::values(*masked, 1), std::vector<double>(256, 0.0));
		auto back = projector.createDomainSis();
		back->setMask(volumeMask, 0);
		ASSERT_EQ(projector.applyAdjoint(*projections, *back), Status::Success);
		EXPECT_EQ(OpTest::values(*back, 0), std::vector<double>(4096, 0.0));

		// Switched off, the masks are ignored.
		projector.p_useMaskInputApply = false;
		projector.p_useMaskOutputApply = false;
		ASSERT_EQ(projector.apply(*volume, *masked), Status::Success);
		EXPECT_EQ(OpTest::values(*masked, 0), unmasked);
	}

	TEST_F(GlCBCTProjectorTest, VolumeDeformationMovesWhatIsProjected)
	{
		Scan scan;
		scan.width = scan.height = 16;
		scan.pixel = 4.0;
		scan.frames = 3;
		auto volume = ScanFixture::makePhantom(16, 2.0, Ellipsoid{Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(6.0), 0.0}, 1.0);
		// The shift is exactly two voxels of 2 mm, so the ball is voxelised in the same way at
		// both places and the two projections can be compared closely.
		auto shifted = ScanFixture::makePhantom(16, 2.0, Ellipsoid{Eigen::Vector3d(-4.0, 0, 0), Eigen::Vector3d::Constant(6.0), 0.0}, 1.0);
		// A constant displacement of 4 mm (two voxels) along x: the volume is read 4 mm further along x, so
		// its content appears moved by -4 mm.
		auto deformation = std::make_shared<GlDenseDeformation>(volume->get(0)->descriptorWorld());
		SharedImage& field = deformation->displacementField();
		// The field holds three components per voxel side by side; stepping by 3 from element 0
		// sets the x component and leaves y and z at zero.
		std::vector<double> u(field.descriptor().size(), 0.0);
		for (size_t k = 0; k < u.size(); k += 3)
			u[k] = 4.0;
		// The field belongs to the deformation, so the shared pointer gets a deleter that does
		// nothing; an ordinary one would free it a second time. The set is only a view and must
		// not outlive the deformation.
		SharedImageSet fieldSet(std::shared_ptr<SharedImage>(&field, [](SharedImage*) {}));
		OpTest::setValues(fieldSet, 0, u);
		volume->setDeformation(deformation, -1);

		auto projections = scan.makeProjections();
		auto reference = scan.makeProjections();
		GlCBCTProjector projector(*volume, *projections);
		ASSERT_EQ(projector.apply(*volume, *projections), Status::Success);
		ASSERT_EQ(projector.apply(*shifted, *reference), Status::Success);
		for (int i = 0; i < scan.frames; ++i)
		{
			const std::vector<double> a = OpTest::values(*projections, i), b = OpTest::values(*reference, i);
			// 12 mm is the diameter of the ball and so its longest chord, which makes the
			// tolerance 0.012 mm.
			for (size_t k = 0; k < a.size(); ++k)
				ASSERT_NEAR(a[k], b[k], 1e-3 * 12.0) << "frame " << i << " pixel " << k;
		}

		// The backprojection reads the inverse deformation, so the pair stays adjoint.
		auto y = scan.makeProjections();
		for (int i = 0; i < scan.frames; ++i)
			OpTest::setValues(*y, i, std::vector<double>(256, 1.0 + 0.2 * i));
		auto aty = projector.createDomainSis();
		// The output has to carry the deformation before the call, since the backprojection takes
		// it from the volume it writes. Without it, this would be the adjoint of the undeformed
		// projection and the inner products would differ.
		aty->setDeformation(deformation, -1);
		ASSERT_EQ(projector.applyAdjoint(*y, *aty), Status::Success);
		const double lhs = dot(*projections, *y), rhs = dot(*volume, *aty);
		EXPECT_LT(std::abs(lhs - rhs) / std::abs(lhs), 0.01);
	}
}
