/*
 * Evaluates the pre-processing expression trees on small frames and compares each pixel with a
 * reference written as plain branches. A Scene owns the operands for one pixel type and derives
 * the constants that both the trees and the reference use. Two Scenes with equal content are run,
 * one with GPU copies and one without, and process-wide counters of GL attempts and draws tell
 * which device did the work. Further tests check the device choice and image count of composed
 * trees, the GLSL text of two operators, the precision of 32-bit and double input, and frame
 * selection.
 */
#include "PreProcessingTestUtils.h"

#include "ct/processing/preprocessing/PreProcessingExpressions.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT::PreProcessing;
using namespace Ostrelan::CT::PreProcessingTest;
namespace IM = Ostrelan::ImageMath;

namespace
{
	constexpr int kPreProcessingExpressionsTestW = 8, kPreProcessingExpressionsTestH = 6, kFrames = 2;

	/// Levels in units of L: raw values 0 … 255, dark about 10, flat about 180, minVal 20 and airVal 200, so
	/// that every comparison of the trees is far from a tie in float and double alike.
	double rawLevel(int k, size_t i) { return double((i * 37 + size_t(k) * 11) % 256); }
	double darkLevel(size_t i) { return 10.0 + double(i % 3); }
	double flatLevel(size_t i) { return 180.0 + double(i % 5); }
	// Leaves out elements 0, 4, 8 and so on, which are columns 0 and 4 of the 8 pixel wide frames.
	bool maskKeeps(size_t i) { return i % 4 != 0; }

	// The switches in name, run and reference handle GainScale in their default branch, so a new
	// enumerator without its own case would be treated as GainScale in all three.
	enum class Tree
	{
		FlatFieldImages,
		FlatFieldValues,
		LogConversion,
		MaskFill,
		GainScale
	};

	const char* name(Tree t)
	{
		switch (t)
		{
			case Tree::FlatFieldImages: return "FlatFieldImagesExpr";
			case Tree::FlatFieldValues: return "FlatFieldValuesExpr";
			case Tree::LogConversion: return "LogConversionExpr";
			case Tree::MaskFill: return "MaskFillExpr";
			default: return "GainScaleExpr";
		}
	}

	/// One pixel type's operands: raw frames, an output set of zeros, float dark and flat images and a mask.
	struct Scene
	{
		PixelType type;
		double L;
		std::unique_ptr<SharedImageSet> input, output;
		std::shared_ptr<SharedImage> dark, flat, mask;
		double u = 0.0, J = 0.0, minVal = 0.0, airVal = 0.0;

		// Uses EXPECT, since the ASSERT macros return from the function and cannot stand in a
		// constructor. Without gpu no frame gets a GL copy, which is what keeps the evaluation on
		// the CPU.
		Scene(PixelType t, double level, bool gpu) : type(t), L(level)
		{
			input = makeSet(type, kPreProcessingExpressionsTestW, kPreProcessingExpressionsTestH, kFrames, [&](int k, size_t i) { return rawLevel(k, i) * L; });
			output = makeSet(type, kPreProcessingExpressionsTestW, kPreProcessingExpressionsTestH, kFrames, [](int, size_t) { return 0.0; });
			dark = makeFrame(PixelType::Float, kPreProcessingExpressionsTestW, kPreProcessingExpressionsTestH, [&](size_t i) { return darkLevel(i) * L; });
			flat = makeFrame(PixelType::Float, kPreProcessingExpressionsTestW, kPreProcessingExpressionsTestH, [&](size_t i) { return flatLevel(i) * L; });
			mask = makeFrame(PixelType::UByte, kPreProcessingExpressionsTestW, kPreProcessingExpressionsTestH, [](size_t i) { return maskKeeps(i) ? 1.0 : 0.0; });
			// Needs output to exist already, as the full scale is read from the set that receives
			// the results. J becomes the mean of the flat image: i % 5 sums to 93 over the 48
			// elements, so J = (180 + 93 / 48) · L = 181.9375 · L.
			u = fullScaleValue(*output);
			for (size_t i = 0; i < size_t(kPreProcessingExpressionsTestW * kPreProcessingExpressionsTestH); ++i)
				J += flatLevel(i) * L / double(kPreProcessingExpressionsTestW * kPreProcessingExpressionsTestH);
			minVal = 20.0 * L;
			airVal = 200.0 * L;
			if (gpu)
			{
				EXPECT_TRUE(input->uploadGl());
				EXPECT_TRUE(output->uploadGl());
				EXPECT_TRUE(dark->syncGl() && flat->syncGl() && mask->syncGl());
			}
		}

		// With minVal 20 · L and airVal 200 · L this is u / 10 for every pixel type.
		double offset() const { return u * minVal / airVal; }
		// Smallest positive argument allowed for the logarithm: one stored unit for integer types,
		// the smallest normal float otherwise. The comparison relies on the floating-point types
		// coming at or after Float in the enum.
		double floor() const { return int(type) >= int(PixelType::Float) ? double(FLT_MIN) : 1.0; }
		double h() const { return std::max(offset(), floor()); }
		// Scales the logarithm so that y = h maps to the full scale u. Where the offset is the
		// larger term of h, h / u is 0.1 and lambda is ln 10, about 2.303.
		double lambda() const { return -std::log(h() / u); }

		/// Evaluates the tree and returns the set that holds the result (the image-level trees work in place).
		SharedImageSet& run(Tree tree)
		{
			// Constants passed here must stay those that reference uses, including the literal
			// gain 0.93. The first three trees write to output and leave input alone.
			switch (tree)
			{
				case Tree::FlatFieldImages:
					// The gain is passed relative to the air value, J / airVal = 0.9097, next to
					// airVal itself, while reference writes the product J directly.
					EXPECT_TRUE(evaluateInto(*output, flatFieldImagesExpr(ProjectionSetLeaf(input.get()), FloatImageLeaf(dark.get()),
														 FloatImageLeaf(flat.get()), J / airVal, airVal)));
					return *output;
				case Tree::FlatFieldValues:
					EXPECT_TRUE(evaluateInto(*output, flatFieldValuesExpr(ProjectionSetLeaf(input.get()), minVal, airVal, u)));
					return *output;
				case Tree::LogConversion:
					EXPECT_TRUE(evaluateInto(*output, logConversionExpr(ProjectionSetLeaf(input.get()), u, offset(), h(), lambda())));
					return *output;
				case Tree::MaskFill:
					// Source and target are the same frame, so input no longer holds the raw
					// values afterwards, and a Scene can serve one such run before it has to be
					// built again.
					for (int k = 0; k < kFrames; ++k)
						EXPECT_TRUE(evaluateInto(*input->get(k), maskFillExpr(MaskLeaf(mask.get()), FrameLeaf(input->get(k)), u)));
					return *input;
				default:
					for (int k = 0; k < kFrames; ++k)
						EXPECT_TRUE(evaluateInto(*input->get(k), gainScaleExpr(FrameLeaf(input->get(k)), 0.93)));
					return *input;
			}
		}

		/// The tree's value at element i of frame k, written as plain case distinctions.
		double reference(Tree tree, int k, size_t i) const
		{
			// Taken from the level functions and not from input, because MaskFill and GainScale
			// have overwritten input by the time the reference is asked for.
			const double I = rawLevel(k, i) * L, D = darkLevel(i) * L, F = flatLevel(i) * L;
			switch (tree)
			{
				case Tree::FlatFieldImages:
					if (I >= airVal)
						return airVal;
					if (I <= D)
						return 0.0;
					// Frame 0, element 1 has raw 37, dark 11 and flat 181, which gives 181.9375 ·
					// 26 / 170 = 27.83 in units of L. The minimum is needed because a bright pixel
					// below airVal can still be scaled past it.
					return std::min(J * (I - D) / (F - D), airVal);
				case Tree::FlatFieldValues:
					if (I >= airVal)
						return u;
					if (I <= minVal)
						return 0.0;
					// Raw level 74 (frame 0, element 2) gives u · 54 / 180 = 0.3 · u.
					return u * (I - minVal) / (airVal - minVal);
				case Tree::LogConversion:
				{
					// Maps 0 … u onto offset … u. Raw 0 gives y = offset, which is not above h,
					// and so the full scale u; raw u gives y = u and thus 0. At y = h both
					// branches agree, so rounding there does no harm.
					const double y = I * (u - offset()) / u + offset();
					return y <= h() ? u : -std::log(y / u) * u / lambda();
				}
				case Tree::MaskFill: return maskKeeps(i) ? I : u;
				default: return I * 0.93;
			}
		}

		/// Difference allowed against the reference: one stored unit, single or half precision.
		double tolerance(double reference) const
		{
			// Half floats have 11 significant bits, a relative step of about 0.001; the small
			// constant covers references at or near 0, where a relative bound would vanish.
			if (type == PixelType::HFloat)
				return 1e-3 * std::abs(reference) + 1e-6;
			// Measured against the full scale at least, so that small results of differences
			// between large terms are not held to their own magnitude.
			if (type == PixelType::Float)
				return 1e-6 * std::max(std::abs(reference), u);
			return 1.0;
		}
	};

	struct TypeCase
	{
		PixelType type;
		double level;
	};
	// The levels spread raw 0 … 255 over nearly the whole range of each type: up to 255, 65280 and
	// 255 / 256.
	const TypeCase kTypes[] = {{PixelType::UByte, 1.0}, {PixelType::UShort, 256.0}, {PixelType::Float, 1.0 / 256.0}, {PixelType::HFloat, 1.0 / 256.0}};
	const Tree kTrees[] = {Tree::FlatFieldImages, Tree::FlatFieldValues, Tree::LogConversion, Tree::MaskFill, Tree::GainScale};
}

TEST(PreProcessingExpressions, DeviceStrategyAndImageCountFollowTheOperands)
{
	// Two frames in the set against one in the plain images make the expected counts 2 and 1 tell
	// which operand set them.
	auto set16 = makeSet(PixelType::UShort, 4, 3, 2, [](int, size_t i) { return double(i); });
	auto set32 = makeSet(PixelType::Int, 4, 3, 2, [](int, size_t i) { return double(i); });
	auto int32 = makeFrame(PixelType::Int, 4, 3, [](size_t i) { return double(i); });
	auto float64 = makeFrame(PixelType::Double, 4, 3, [](size_t i) { return double(i); });
	auto fiveChannels = makeFrame(PixelType::Float, 4, 3, [](size_t i) { return double(i); }, 5);
	auto darkFlat = makeFrame(PixelType::Float, 4, 3, [](size_t i) { return double(i); });
	auto mask = makeFrame(PixelType::UByte, 4, 3, [](size_t) { return 1.0; });

	const ProjectionSetLeaf s(set16.get());
	const FrameLeaf i32(int32.get()), f64(float64.get()), c5(fiveChannels.get());
	const FloatImageLeaf d(darkFlat.get());
	const IM::Scalar<double> k(2.0);
	using S = IM::DeviceStrategy;

	struct Row
	{
		std::string name;
		S strategy;
		int count;
		S expectedStrategy;
		int expectedCount;
	};
	// Generic, since every tree has a type of its own. Strategy and count are read at once, so the
	// temporary leaves and trees in the table need not outlive their row.
	auto row = [](const std::string& n, const auto& e, S strategy, int count) { return Row{n, e.deviceStrategy(), e.numImgs(), strategy, count}; };
	// One operand of 32-bit integers, doubles or five channels makes the whole tree CpuOnly,
	// whichever side it stands on; hence both orders are listed. A set operand gives its frame
	// count, and atFrame reduces it to 1.
	const Row rows[] = {
		row("uint16 set", s, S::Any, 2),
		row("set * int32", s * i32, S::CpuOnly, 2),
		row("int32 * set", i32 * s, S::CpuOnly, 2),
		row("set * double", s * f64, S::CpuOnly, 2),
		row("double * set", f64 * s, S::CpuOnly, 2),
		row("set * 5 channels", s * c5, S::CpuOnly, 2),
		row("5 channels * set", c5 * s, S::CpuOnly, 2),
		row("set * scalar", s * 2.0, S::Any, 2),
		row("scalar * int32", k * i32, S::CpuOnly, 1),
		row("scalar - set", 1.0 - s, S::Any, 2),
		row("FlatFieldImagesExpr", flatFieldImagesExpr(s, d, d, 0.5, 100.0), S::Any, 2),
		row("FlatFieldImagesExpr over int32", flatFieldImagesExpr(ProjectionSetLeaf(set32.get()), d, d, 0.5, 100.0), S::CpuOnly, 2),
		row("FlatFieldValuesExpr", flatFieldValuesExpr(s, 0.0, 100.0, 65535.0), S::Any, 2),
		row("LogConversionExpr", logConversionExpr(s, 65535.0, 0.0, 1.0, 11.0), S::Any, 2),
		row("LogConversionExpr, frame 1", logConversionExpr(s, 65535.0, 0.0, 1.0, 11.0).atFrame(1), S::Any, 1),
		row("MaskFillExpr", maskFillExpr(MaskLeaf(mask.get()), FrameLeaf(set16->get(0)), 65535.0), S::Any, 1),
		row("MaskFillExpr over int32", maskFillExpr(MaskLeaf(mask.get()), i32, 65535.0), S::CpuOnly, 1),
		row("GainScaleExpr over double", gainScaleExpr(f64, 1.5), S::CpuOnly, 1),
	};
	for (const Row& r : rows)
	{
		EXPECT_EQ(r.strategy, r.expectedStrategy) << r.name;
		EXPECT_EQ(r.count, r.expectedCount) << r.name;
	}
	// A cast reports its operand's descriptor: the 16-bit type, not the cast's target type.
	EXPECT_EQ(FrameLeaf(set16->get(0)).castTo<float>().imgDesc().pixelType, PixelType::UShort);
}

TEST(PreProcessingExpressions, LogicalOperatorsPrintTheirGlslExactly)
{
	// The parentheses keep a compound operand whole. For vectors, GLSL's != yields a single bool,
	// while not(equal()) compares per component.
	EXPECT_EQ(IM::ImgOps::binaryAnd().glslOperation("a", "b"), "(a) && (b)");
	EXPECT_EQ(IM::ImgOps::notEqual().glslOperation("a", "b"), "not(equal((a), (b)))");
}

TEST(PreProcessingExpressions, GpuAndCpuAgreeWithTheReferenceOnEveryGpuPixelType)
{
	for (const TypeCase& tc : kTypes)
		for (Tree tree : kTrees)
		{
			SCOPED_TRACE(std::string(name(tree)) + " on pixel type " + std::to_string(int(tc.type)));
			// Two separate scenes, because the in-place trees would otherwise feed the result of
			// the first run into the second.
			Scene gpu(tc.type, tc.level, true), cpu(tc.type, tc.level, false);
			// The counters keep running across tests, so only differences between readings mean
			// something.
			const uint64_t draws = gpuDraws();
			SharedImageSet& onGpu = gpu.run(tree);
			EXPECT_EQ(gpuDraws(), draws + kFrames) << "every frame is drawn on the GPU";
			const uint64_t attempts = gpuAttempts();
			SharedImageSet& onCpu = cpu.run(tree);
			EXPECT_EQ(gpuAttempts(), attempts) << "frames without GPU copies stay on the CPU";
			for (int k = 0; k < kFrames; ++k)
				for (size_t i = 0; i < size_t(kPreProcessingExpressionsTestW * kPreProcessingExpressionsTestH); ++i)
				{
					// The CPU result is held to the reference and the GPU result to the CPU, so
					// the GPU may be up to two tolerances away from the reference.
					const double ref = gpu.reference(tree, k, i);
					EXPECT_NEAR(original(*onCpu.get(k), i), ref, cpu.tolerance(ref)) << "CPU, frame " << k << ", element " << i;
					EXPECT_NEAR(original(*onGpu.get(k), i), original(*onCpu.get(k), i), gpu.tolerance(ref)) << "GPU, frame " << k << ", element " << i;
				}
		}
}

TEST(PreProcessingExpressions, ThirtyTwoBitAndDoubleFramesRunOnTheCpuAndRoundOnlyTheArithmetic)
{
	// minVal 2^24 − 8, airVal 2^24 + 8: raw 2^24 + 1 is inside the bounds for the comparisons, while the
	// arithmetic takes it as float, 2^24, so the result is u · 8 / 16 instead of u · 9 / 16.
	const double big = 16777216.0;
	for (PixelType type : {PixelType::Int, PixelType::Double})
	{
		SCOPED_TRACE(int(type));
		// Element 0 probes the rounding, all others lie above airVal.
		auto input = makeSet(type, 4, 3, 2, [&](int, size_t i) { return i == 0 ? big + 1.0 : big + 9.0; });
		auto output = makeSet(type, 4, 3, 2, [](int, size_t) { return 0.0; });
		// GL copies are made for the integer sets, so the unchanged attempt count below shows that
		// the pixel type, not a lack of copies, keeps the work on the CPU.
		if (type == PixelType::Int)
		{
			ASSERT_TRUE(input->uploadGl());
			ASSERT_TRUE(output->uploadGl());
		}
		const double u = fullScaleValue(*output);
		const uint64_t attempts = gpuAttempts();
		ASSERT_TRUE(evaluateInto(*output, flatFieldValuesExpr(ProjectionSetLeaf(input.get()), big - 8.0, big + 8.0, u)));
		EXPECT_EQ(gpuAttempts(), attempts);
		for (int k = 0; k < 2; ++k)
		{
			// Integer frames store whole numbers, so half of the full scale is rounded there,
			// while double frames keep it.
			EXPECT_DOUBLE_EQ(original(*output->get(k), 0), type == PixelType::Int ? std::round(u * 0.5) : u * 0.5);
			EXPECT_DOUBLE_EQ(original(*output->get(k), 1), u) << "2^24 + 9 is at or above airVal";
		}

		// The comparison I < airVal sees 2^24 + 1 itself: with airVal 2^24 + 1 the pixel is saturated.
		ASSERT_TRUE(evaluateInto(*output, flatFieldValuesExpr(ProjectionSetLeaf(input.get()), big - 8.0, big + 1.0, u)));
		EXPECT_DOUBLE_EQ(original(*output->get(0), 0), u);
	}
}

TEST(PreProcessingExpressions, TreesTakeTheSelectedFramesAndAOneImageOperandForEveryFrame)
{
	auto input = makeSet(PixelType::Float, 3, 2, 1, [](int, size_t i) { return 0.25 * double(i); });
	// The fill of -1 lies outside the result range 0 … 1, so an untouched frame is told from a
	// written one.
	auto output = makeSet(PixelType::Float, 3, 2, 3, [](int, size_t) { return -1.0; });
	output->setSelection(Selection({0, 2}));
	ASSERT_TRUE(evaluateInto(*output, flatFieldValuesExpr(ProjectionSetLeaf(input.get()), 0.0, 1.0, 1.0)));
	// Output frame 2 has no input frame of its own and takes the single input image. Element 5 is
	// 1.25 and is bounded to 1.
	for (int k : {0, 2})
		for (size_t i = 0; i < 6; ++i)
			EXPECT_FLOAT_EQ(float(original(*output->get(k), i)), float(std::min(0.25 * double(i), 1.0)));
	EXPECT_EQ(original(*output->get(1), 3), -1.0) << "an unselected frame keeps its values";
}
