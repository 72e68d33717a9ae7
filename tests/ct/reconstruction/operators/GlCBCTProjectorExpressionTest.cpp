#include "tests/ct/PluginTestUtils.h"
#include "OperatorTestUtils.h"
#include "tests/ct/CircularScanFixture.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/GlWorkImages.h"
#include "ct/plugin/CTPlugin.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace GlCBCTProjectorExpressionTest
{
	namespace
	{
		const char* const category = "CT.GlCBCTProjector";
		const char* const onGpu = "applied in the projector's shaders";
		const char* const onCpu = "applied on the CPU";
		const char* const inputInShaders = "The input expression is read in the projector's shaders";
		const char* const inputEvaluated = "The input expression is evaluated into a work set first";

		/// Frames of a circular scan over half a turn about the world z axis, 16 x 16 pixels of 4 mm, the
		/// source 100 mm and the detector 200 mm from it.
		std::unique_ptr<SharedImageSet> makeProjections(PixelType type = PixelType::Float, int frames = 2)
		{
			ScanFixture::CircularScan scan;
			scan.width = scan.height = 16;
			scan.pixel = 4.0;
			scan.frames = frames;
			scan.arc = 180.0;
			return scan.makeProjections(type);
		}

		/// An 8^3 volume of 3 mm voxels, centred at the world origin, with a smooth ramp of values (or f(k)).
		std::unique_ptr<SharedImageSet> makeVolume(
			const std::function<double(int)>& f = [](int k) { return 1.0 + 0.1 * (k % 8) + 0.05 * ((k / 64) % 8); },
			PixelType type = PixelType::Float)
		{
			auto set = OpTest::makeSet(1, 8, 8, 8, 1, [&](int, int k) { return f(k); }, type);
			set->get(0)->setSpacing(Eigen::Vector3d::Constant(3.0), true);
			return set;
		}

		/// Sets the value mapping of every image of the set (stored = (original + shift) * scale).
		void setMapping(SharedImageSet& set, double shift, double scale)
		{
			for (int i = 0; i < set.size(); ++i)
			{
				set.get(i)->setShift(shift);
				set.get(i)->setScale(scale);
			}
		}

		/// A float set laid out like the given one (geometry included), holding the values f(frame, k).
		std::unique_ptr<SharedImageSet> floatLike(const SharedImageSet& like, const std::function<double(int, int)>& f)
		{
			auto set = CT::detail::cloneContainer(like, PixelType::Float, 1);
			for (int i = 0; i < set->size(); ++i)
			{
				std::vector<double> v(set->get(i)->descriptor().size());
				for (size_t k = 0; k < v.size(); ++k)
					v[k] = f(i, int(k));
				OpTest::setValues(*set, i, v);
			}
			return set;
		}

		void expectClose(const SharedImageSet& result, const SharedImageSet& reference, double tolerance, const std::string& what)
		{
			ASSERT_EQ(result.size(), reference.size());
			for (int i = 0; i < result.size(); ++i)
			{
				const std::vector<double> r = OpTest::values(result, i), e = OpTest::values(reference, i);
				ASSERT_EQ(r.size(), e.size());
				double largest = 0.0;
				for (double v : e)
					largest = std::max(largest, std::abs(v));
				ASSERT_GT(largest, 0.0) << what << ": the reference must not be empty";
				for (size_t k = 0; k < r.size(); ++k)
					ASSERT_NEAR(r[k], e[k], tolerance * largest) << what << ", frame " << i << ", element " << k;
			}
		}

		void fill(SharedImageSet& set, double value)
		{
			for (int i = 0; i < set.size(); ++i)
				OpTest::setValues(set, i, std::vector<double>(OpTest::values(set, i).size(), value));
		}

		class GlCBCTProjectorExpressionTest : public ::testing::Test
		{
		protected:
			static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
			void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }

			/// old + 0.5 * plain, element by element, for every frame.
			static void expectUpdated(const SharedImageSet& result, const std::vector<std::vector<double>>& plain, double old, const char* what)
			{
				for (int i = 0; i < result.size(); ++i)
				{
					const std::vector<double> r = OpTest::values(result, i);
					ASSERT_EQ(r.size(), plain[size_t(i)].size());
					for (size_t k = 0; k < r.size(); ++k)
						ASSERT_NEAR(r[k], old + 0.5 * plain[size_t(i)][k], 1e-4 * (1.0 + std::abs(plain[size_t(i)][k]))) << what << " at " << k;
				}
			}
		};
	}

	TEST_F(GlCBCTProjectorExpressionTest, UpdateExpressionRunsInTheShadersOfBothDirections)
	{
		auto volume = makeVolume();
		auto y = makeProjections();
		GlCBCTProjector projector(*volume, *y);
		const Variable v(1);

		// Forward: y + 0.5 * Variable, drawn in the projector's pass.
		ASSERT_EQ(projector.apply(*volume, *y), Status::Success);
		const std::vector<std::vector<double>> ax = {OpTest::values(*y, 0), OpTest::values(*y, 1)};
		ASSERT_GT(ax[0][8 * 16 + 8], 1.0) << "the fixture must project something";
		fill(*y, 3.0);
		{
			LogRecorder rec(0);
			const auto update = (Array<SharedImageSet>(y.get()) + 0.5 * v).sharedPolyWrapper();
			ASSERT_EQ(projector.apply(*volume, *y, update.get()), Status::Success);
			EXPECT_TRUE(rec.contains(1, category, onGpu));
			EXPECT_FALSE(rec.contains(1, category, onCpu));
		}
		expectUpdated(*y, ax, 3.0, "forward");

		// Backward: the same on the volume.
		auto aty = projector.createDomainSis();
		ASSERT_EQ(projector.applyAdjoint(*y, *aty), Status::Success);
		const std::vector<std::vector<double>> plain = {OpTest::values(*aty, 0)};
		fill(*aty, 1.0);
		{
			LogRecorder rec(0);
			const auto update = (Array<SharedImageSet>(aty.get()) + 0.5 * v).sharedPolyWrapper();
			ASSERT_EQ(projector.applyAdjoint(*y, *aty, update.get()), Status::Success);
			EXPECT_TRUE(rec.contains(1, category, onGpu));
		}
		expectUpdated(*aty, plain, 1.0, "backward");
	}

	TEST_F(GlCBCTProjectorExpressionTest, UpdateReadingDoubleImagesIsLeftToTheCpu)
	{
		auto volume = makeVolume();
		auto y = makeProjections(PixelType::Double);
		fill(*y, 3.0);
		auto plain = makeProjections();
		GlCBCTProjector projector(*volume, *y);
		ASSERT_EQ(projector.apply(*volume, *plain), Status::Success);
		// Double images have no GPU form, so the shaders must not take this update; on the CPU its Variable
		// reads the projection converted to double, the pixel type of the other operand.
		LogRecorder rec(0);
		const auto update = (Array<SharedImageSet>(y.get()) + 0.5 * Variable(1)).sharedPolyWrapper();
		ASSERT_EQ(projector.apply(*volume, *y, update.get()), Status::Success);
		EXPECT_TRUE(rec.contains(1, category, onCpu));
		EXPECT_FALSE(rec.contains(1, category, onGpu));
		expectUpdated(*y, {OpTest::values(*plain, 0), OpTest::values(*plain, 1)}, 3.0, "double output");
	}

	// Input expressions other than a plain float leaf reach the shaders as the "exprIn" include, in original
	// values: each must project (and backproject) like a float set holding its values, computed here by a
	// plain loop. Leaves the GPU cannot read (double images) take the evaluated route, with the same result.
	TEST_F(GlCBCTProjectorExpressionTest, InputExpressionsMatchTheirEvaluatedValuesInBothDirections)
	{
		const auto ramp = [](int k) { return 1.0 + 0.1 * (k % 8) + 0.05 * ((k / 64) % 8); };
		const auto wave = [](int k) { return 0.5 + 0.25 * std::sin(0.3 * k); };
		const auto counts = [](int k) { return double(1000 + 37 * (k % 11) + 5 * (k / 64)); };
		const double shift = -200.0, scale = 4.0; // original = stored / 4 + 200
		auto x = makeVolume(ramp);
		auto z = makeVolume(wave);
		auto u = makeVolume(counts, PixelType::UShort);
		setMapping(*u, shift, scale);
		// A float volume whose descriptor maps stored to original values (original = stored / 2 + 1): its
		// texels are not its values, unlike those of an unmapped float volume.
		auto f = makeVolume(ramp);
		setMapping(*f, -1.0, 2.0);
		auto d = makeVolume(wave, PixelType::Double);
		const auto bytes = [](int k) { return double((k * 37) % 200); };
		auto b = makeVolume(bytes, PixelType::UByte);
		// Five channels, channel 0 holding the ramp: more channels than a texture holds.
		auto x5 = OpTest::makeSet(1, 8, 8, 8, 5, [&](int, int e) { return e % 5 == 0 ? ramp(e / 5) : 9.0; });
		x5->get(0)->setSpacing(Eigen::Vector3d::Constant(3.0), true);
		const Array<SharedImageSet> X(x.get()), Z(z.get()), U(u.get()), F(f.get()), D(d.get()), B(b.get()), X5(x5.get());

		auto p = makeProjections();
		auto q = makeProjections();
		auto pu = makeProjections(PixelType::UShort);
		setMapping(*pu, shift, scale);
		auto pf = makeProjections();
		setMapping(*pf, -1.0, 2.0);
		for (int i = 0; i < 2; ++i)
		{
			std::vector<double> pv(256), qv(256), uv(256);
			for (int k = 0; k < 256; ++k)
			{
				pv[size_t(k)] = 1.0 + 0.01 * k + i;
				qv[size_t(k)] = std::cos(0.2 * k);
				uv[size_t(k)] = 200.0 + 0.25 * (k % 13); // stored 0 .. 48, exact in 16 bits
			}
			OpTest::setValues(*p, i, pv);
			OpTest::setValues(*q, i, qv);
			OpTest::setValues(*pu, i, uv);
			OpTest::setValues(*pf, i, qv);
		}
		const Array<SharedImageSet> P(p.get()), Q(q.get()), PU(pu.get()), PF(pf.get());

		struct Case
		{
			const char* name;
			std::shared_ptr<ExprBase> input;
			const SharedImageSet* over;
			std::function<double(int, int)> value; ///< frame, element
			bool inShaders;
		};
		auto at = [](const SharedImageSet& set, int i, int k) { return OpTest::values(set, i)[size_t(k)]; };
		const std::vector<Case> forward = {
			{"2 x", (2.0 * X).sharedPolyWrapper(), x.get(), [&](int, int k) { return 2.0 * ramp(k); }, true},
			{"x + z", (X + Z).sharedPolyWrapper(), x.get(), [&](int, int k) { return ramp(k) + wave(k); }, true},
			{"uint16 with shift and scale", U.sharedPolyWrapper(), u.get(), [&](int, int k) { return counts(k) / scale - shift; }, true},
			{"x - 0.5 uint16", (X - 0.5 * U).sharedPolyWrapper(), x.get(), [&](int, int k) { return ramp(k) - 0.5 * (counts(k) / scale - shift); }, true},
			{"float with shift and scale", (1.0 * F).sharedPolyWrapper(), f.get(), [&](int, int k) { return ramp(k) / 2.0 + 1.0; }, true},
			{"double volume", D.sharedPolyWrapper(), d.get(), [&](int, int k) { return wave(k); }, false},
			// The GL filters 8-bit textures in reduced precision: linear reads of them go through the work set.
			{"uint8 volume read linearly", (1.0 * B).sharedPolyWrapper(), b.get(), [&](int, int k) { return bytes(k); }, false},
			{"channel 0 of a five-channel volume", X5.x().sharedPolyWrapper(), x5.get(), [&](int, int k) { return ramp(k); }, false},
			{"an input forced to the CPU", (2.0 * X).forceCPU().sharedPolyWrapper(), x.get(), [&](int, int k) { return 2.0 * ramp(k); }, false},
		};
		for (const Case& c : forward)
		{
			auto y = makeProjections();
			auto reference = makeProjections();
			auto evaluated = floatLike(*x, c.value);
			GlCBCTProjector projector(*x, *y);
			ASSERT_EQ(projector.apply(*evaluated, *reference), Status::Success) << c.name;
			LogRecorder rec(0);
			ASSERT_EQ(projector.apply(*c.input, *c.over, *y), Status::Success) << c.name;
			EXPECT_EQ(rec.contains(1, category, inputInShaders), c.inShaders) << c.name;
			EXPECT_EQ(rec.contains(1, category, inputEvaluated), !c.inShaders) << c.name;
			expectClose(*y, *reference, 1e-5, std::string("forward, ") + c.name);
		}

		const std::vector<Case> backward = {
			{"2 p", (2.0 * P).sharedPolyWrapper(), p.get(), [&](int i, int k) { return 2.0 * at(*p, i, k); }, true},
			{"p + q", (P + Q).sharedPolyWrapper(), p.get(), [&](int i, int k) { return at(*p, i, k) + at(*q, i, k); }, true},
			{"uint16 with shift and scale", PU.sharedPolyWrapper(), pu.get(), [&](int i, int k) { return at(*pu, i, k); }, true},
			{"p - 0.5 uint16", (P - 0.5 * PU).sharedPolyWrapper(), p.get(), [&](int i, int k) { return at(*p, i, k) - 0.5 * at(*pu, i, k); }, true},
			{"float with shift and scale", (1.0 * PF).sharedPolyWrapper(), pf.get(), [&](int i, int k) { return at(*pf, i, k); }, true},
			// Filtering applies to the leaves, so a product matches its evaluated values with nearest reads only.
			{"p * uint16, nearest", (P * PU).sharedPolyWrapper(), p.get(), [&](int i, int k) { return at(*p, i, k) * at(*pu, i, k); }, true},
		};
		for (const Case& c : backward)
		{
			auto volume = makeVolume();
			auto reference = makeVolume();
			auto evaluated = floatLike(*p, c.value);
			GlCBCTProjector projector(*volume, *p);
			projector.p_interpolateInputAdjoint = std::string(c.name).find("nearest") == std::string::npos;
			ASSERT_EQ(projector.applyAdjoint(*evaluated, *reference), Status::Success) << c.name;
			LogRecorder rec(0);
			ASSERT_EQ(projector.applyAdjoint(*c.input, *c.over, *volume), Status::Success) << c.name;
			EXPECT_TRUE(rec.contains(1, category, inputInShaders)) << c.name;
			expectClose(*volume, *reference, 1e-5, std::string("backward, ") + c.name);
		}
	}

	// "interpolateInputApply": a volume that is 1 in the slices below the centre plane and 0 above it, seen
	// by the two central detector rows, whose rays run at |z| between 0.88 and 1.12 mm, inside the two slices
	// next to the centre plane (slice centres at +-1.5 mm), and cross the 24 mm of the volume. Nearest: each
	// row sees one slice, 24 and 0. Linear: the slices are weighted 5/6 and 1/6 at |z| = 1 mm (the middle of
	// the ray, where z is linear along it), 20 and 4.
	TEST_F(GlCBCTProjectorExpressionTest, InterpolationSettingChoosesTheFilterOfTheForwardInput)
	{
		auto x = makeVolume([](int k) { return k / 64 < 4 ? 1.0 : 0.0; });
		auto y = makeProjections();
		y->setSelection(Selection(std::vector<int>{0}));
		GlCBCTProjector projector(*x, *y);
		for (bool linear : {false, true})
		{
			projector.p_interpolateInputApply = linear;
			const auto input = (1.0 * Array<SharedImageSet>(x.get())).sharedPolyWrapper();
			ASSERT_EQ(projector.apply(*input, *x, *y), Status::Success);
			const std::vector<double> v = OpTest::values(*y, 0);
			const double a = v[7 * 16 + 7], b = v[8 * 16 + 7];
			EXPECT_NEAR(std::max(a, b), linear ? 20.0 : 24.0, 0.1) << (linear ? "linear" : "nearest");
			EXPECT_NEAR(std::min(a, b), linear ? 4.0 : 0.0, 0.1) << (linear ? "linear" : "nearest");
		}
	}

	// "interpolateInputAdjoint": with one frame, a voxel's backprojection is the projection at the voxel's
	// detector point times a weight that does not depend on the values, so dividing the backprojection of a
	// 0/1 checkerboard by that of a constant 1 gives the value read there. Nearest reads pixels: 0 or 1
	// everywhere. Linear mixes neighbouring pixels wherever the point is off a pixel centre.
	TEST_F(GlCBCTProjectorExpressionTest, InterpolationSettingChoosesTheFilterOfTheAdjointInput)
	{
		auto p = makeProjections();
		auto ones = makeProjections();
		for (int i = 0; i < 2; ++i)
		{
			std::vector<double> board(256);
			for (int k = 0; k < 256; ++k)
				board[size_t(k)] = ((k % 16) + (k / 16)) % 2;
			OpTest::setValues(*p, i, board);
			OpTest::setValues(*ones, i, std::vector<double>(256, 1.0));
		}
		p->setSelection(Selection(std::vector<int>{0}));
		ones->setSelection(Selection(std::vector<int>{0}));
		auto volume = makeVolume();
		GlCBCTProjector projector(*volume, *p);
		for (bool linear : {false, true})
		{
			projector.p_interpolateInputAdjoint = linear;
			auto weights = makeVolume();
			ASSERT_EQ(projector.applyAdjoint(*ones, *weights), Status::Success);
			const auto input = (1.0 * Array<SharedImageSet>(p.get())).sharedPolyWrapper();
			ASSERT_EQ(projector.applyAdjoint(*input, *p, *volume), Status::Success);
			const std::vector<double> w = OpTest::values(*weights, 0), b = OpTest::values(*volume, 0);
			int reached = 0, mixed = 0;
			for (size_t k = 0; k < w.size(); ++k)
			{
				if (w[k] < 1e-3)
					continue;
				++reached;
				const double r = b[k] / w[k];
				if (!linear)
				{
					ASSERT_NEAR(r, std::round(r), 1e-4) << "nearest at voxel " << k;
				}
				mixed += r > 0.05 && r < 0.95 ? 1 : 0;
			}
			ASSERT_GT(reached, 100);
			if (linear)
				EXPECT_GT(mixed, reached / 3);
			else
				EXPECT_EQ(mixed, 0);
		}
	}

	// An input over two projection sets binds two textures per frame of a batch, so its batches hold half as
	// many frames as those of a plain input; with more frames than a plain batch holds, both are split into
	// several batches, and the sums must agree with the backprojection of the evaluated input.
	TEST_F(GlCBCTProjectorExpressionTest, TwoSetInputIsBatchedWithinTheTextureUnits)
	{
		const int frames = GlCBCTProjector::maxBatchSize() + 3;
		ASSERT_GT(frames, 4);
		auto p = makeProjections(PixelType::Float, frames);
		auto q = makeProjections(PixelType::Float, frames);
		for (int i = 0; i < frames; ++i)
		{
			std::vector<double> pv(256), qv(256);
			for (int k = 0; k < 256; ++k)
			{
				pv[size_t(k)] = 1.0 + 0.1 * i + 0.01 * (k % 16);
				qv[size_t(k)] = 0.5 * std::sin(0.1 * k + i);
			}
			OpTest::setValues(*p, i, pv);
			OpTest::setValues(*q, i, qv);
		}
		auto evaluated = floatLike(*p, [&](int i, int k) { return OpTest::values(*p, i)[size_t(k)] + OpTest::values(*q, i)[size_t(k)]; });
		auto volume = makeVolume();
		auto reference = makeVolume();
		GlCBCTProjector projector(*volume, *p);
		ASSERT_EQ(projector.applyAdjoint(*evaluated, *reference), Status::Success);
		const auto input = (Array<SharedImageSet>(p.get()) + Array<SharedImageSet>(q.get())).sharedPolyWrapper();
		LogRecorder rec(0);
		ASSERT_EQ(projector.applyAdjoint(*input, *p, *volume), Status::Success);
		EXPECT_TRUE(rec.contains(1, category, inputInShaders));
		expectClose(*volume, *reference, 1e-5, "p + q");
	}

	namespace
	{
		/// The projector with its kept work images in view.
		class ProjectorWithWorkImages : public GlCBCTProjector
		{
		public:
			using GlCBCTProjector::GlCBCTProjector;
			size_t keptImages() const { return workImages() ? workImages()->size() : 0; }
		};
	}

	// A solve keeps the projector's work images across its calls: calls in any order of shapes, frames and
	// update expressions give what the same calls give on a projector that makes its work images afresh (a
	// kept image still holds its last call's values), and calls repeated make no new image.
	TEST_F(GlCBCTProjectorExpressionTest, KeptWorkImagesGiveTheResultsOfFreshOnes)
	{
		// More frames than one draw reads: the backprojection sums batches in its scratch textures.
		const int frames = GlCBCTProjector::maxBatchSize() + 3;
		auto y = makeProjections(PixelType::Float, frames);
		for (int i = 0; i < frames; ++i)
		{
			std::vector<double> v(256);
			for (int k = 0; k < 256; ++k)
				v[size_t(k)] = 1.0 + 0.1 * i + 0.01 * (k % 16) + 0.02 * (k / 16);
			OpTest::setValues(*y, i, v);
		}
		auto volume = makeVolume();
		// On the GPU from the start, so that the outputs made like them are too (work sets then live there).
		y->uploadGl();
		volume->uploadGl();
		const Variable v(1);

		// Each step runs on a fresh projector and on the kept one, on copies of the same outputs.
		struct Step
		{
			std::string what;
			bool forward;
			std::vector<int> frames; // empty: all
			bool update;
			bool localize = false; // the backprojection's batches draw their slabs into a running sum
		};
		const std::vector<Step> steps = {
			{"backward, all frames, with update", false, {}, true},
			{"backward, two frames, with update", false, {1, 2}, true},
			{"forward, all frames, with update", true, {}, true},
			{"forward, one frame, plain", true, {3}, false},
			{"backward, all frames, plain", false, {}, false},
			{"backward, all frames, with update, localised", false, {}, true, true},
			{"backward, two frames, plain, localised", false, {1, 2}, false, true},
		};
		ProjectorWithWorkImages kept(*volume, *y);
		const CBCTProjector::KeepWorkImages keeping(&kept);
		// Two rounds of the same calls: the second finds every work image it needs.
		size_t afterFirstRound = 0;
		for (size_t n = 0; n < 2 * steps.size(); ++n)
		{
			const Step& step = steps[n % steps.size()];
			SCOPED_TRACE(step.what + (n < steps.size() ? ", first round" : ", second round"));
			const auto run = [&](GlCBCTProjector& projector) {
				projector.p_localizeBackprojection = step.localize;
				const Selection all;
				y->setSelection(step.forward || step.frames.empty() ? all : Selection(step.frames));
				std::unique_ptr<SharedImageSet> out = step.forward ? floatLike(*y, [&](int i, int k) { return 2.0 + 0.01 * ((k + i) % 7); })
																   : floatLike(*volume, [](int, int k) { return 1.0 + 0.001 * k; });
				out->setSelection(step.forward && !step.frames.empty() ? Selection(step.frames) : all);
				const auto update = (Array<SharedImageSet>(out.get()) + 0.5 * v).sharedPolyWrapper();
				const ImageMath::ExprBase* u = step.update ? update.get() : nullptr;
				const Status status = step.forward ? projector.apply(*volume, *out, u) : projector.applyAdjoint(*y, *out, u);
				y->setSelection(all);
				out->setSelection(all);
				EXPECT_EQ(status, Status::Success);
				return out;
			};
			GlCBCTProjector fresh(*volume, *y);
			const auto reference = run(fresh);
			const auto result = run(kept);
			expectClose(*result, *reference, 1e-6, step.what);
			if (n + 1 == steps.size())
				afterFirstRound = kept.keptImages();
		}
		EXPECT_GT(afterFirstRound, 0u) << "the scope keeps the work images";
		EXPECT_EQ(kept.keptImages(), afterFirstRound) << "calls seen before make no new work image";
	}

	// An update that the expression engine refuses (float y with a double operand) fails the call and leaves
	// y as it was in both directions.
	TEST_F(GlCBCTProjectorExpressionTest, RefusedUpdateFailsAndLeavesTheOutput)
	{
		auto volume = makeVolume();
		auto y = makeProjections();
		fill(*y, 3.0);
		auto other = makeProjections(PixelType::Double);
		GlCBCTProjector projector(*volume, *y);
		{
			LogRecorder rec(0);
			const auto update = (Array<SharedImageSet>(other.get()) + Variable(1)).sharedPolyWrapper();
			EXPECT_EQ(projector.apply(*volume, *y, update.get()), Status::Failure);
			EXPECT_TRUE(rec.contains(4, "ImageMath", "the target is left unchanged"));
			EXPECT_EQ(OpTest::values(*y, 0), std::vector<double>(256, 3.0));
		}
		auto aty = makeVolume([](int) { return 2.0; });
		auto otherVolume = makeVolume([](int) { return 1.0; }, PixelType::Double);
		{
			LogRecorder rec(0);
			const auto update = (Array<SharedImageSet>(otherVolume.get()) + Variable(1)).sharedPolyWrapper();
			EXPECT_EQ(projector.applyAdjoint(*y, *aty, update.get()), Status::Failure);
			EXPECT_TRUE(rec.contains(4, category, "Exception:"));
			EXPECT_EQ(OpTest::values(*aty, 0), std::vector<double>(512, 2.0));
		}
	}
}
