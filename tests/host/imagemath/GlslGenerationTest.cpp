/*
 * Checks the shader text that image expressions generate and the values the GPU computes from it.
 * The first tests compare strings: operators print their text over their operands' texts, naming
 * gives the leaves identifiers, and the same identifiers come back in uniform declarations and
 * bound arguments, so naming has to come before declaring and binding. The later tests evaluate
 * small images whose results can be worked out by hand. They also compare counters taken before
 * and after an evaluation, because a correct value alone does not tell whether the GPU or the CPU
 * produced it.
 */
#include "ImageMathTestUtils.h"

#include "host/gl/ImageProgram.h"
#include "host/imagemath/BinaryOp.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/GlExpr.h"
#include "host/lib/GlImage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace GlslGenerationTest
{
	namespace
	{
		/// A program whose fragment shader declares the uniforms, so that bound values can be checked.
		std::unique_ptr<GL::ImageProgram> programDeclaring(const std::string& declarations)
		{
			// main() does not read the declared uniforms, so tests look at the arguments recorded
			// by the program and not at pixels.
			return GL::ImageProgram::fromSource("in vec3 texCoord;\nout vec4 o;\n" + declarations + "void main() { o = vec4(0.0); }\n", "", GL::Program::Immediate);
		}

		std::shared_ptr<SharedImage> gpuImage(int w, int h, int d, int c, const std::function<double(size_t)>& f)
		{
			// The index given to f runs over interleaved channels: channel c of pixel p is element
			// p * channels + c.
			auto s = makeImage<float>(w, h, d, c, f);
			s->syncGl();
			return s;
		}

		double at(const std::shared_ptr<SharedImage>& s, size_t i) { return valueAt<float>(s, i); }
	}

	TEST(ImageMathGlsl, OperatorTextsAreExact)
	{
		struct Row
		{
			std::string got, expected;
		};
		// Operands are wrapped in parentheses so that nesting keeps its grouping: a product inside
		// a difference prints as ((a)*(b))-(x). An empty operand still prints its parentheses.
		const Row rows[] = {
			{ImgOps::minus().glslOperation("x", "y"), "(x)-(y)"},
			{ImgOps::mult().glslOperation("x", "y"), "(x)*(y)"},
			{ImgOps::divide().glslOperation("x", "y"), "(x)/(y)"},
			{ImgOps::add().glslOperation("x", "y"), "(x)+(y)"},
			{ImgOps::pow2().glslOperation("x"), "(x)*(x)"},
			{ImgOps::pow2().glslOperation("(a)*(b)"), "((a)*(b))*((a)*(b))"},
			{ImgOps::abs().glslOperation("x"), "abs(x)"},
			{ImgOps::min().glslOperation("x", "y"), "min((x), (y))"},
			{ImgOps::max().glslOperation("x", "y"), "max((x), (y))"},
			{ImgOps::pow().glslOperation("x", "y"), "pow((x), (y))"},
			{ImgOps::equal().glslOperation("x", "y"), "equal((x), (y))"},
			{ImgOps::notEqual().glslOperation("x", "y"), "not(equal((x), (y)))"},
			{ImgOps::less().glslOperation("x", "y"), "lessThan((x), (y))"},
			{ImgOps::lessEqual().glslOperation("x", "y"), "lessThanEqual((x), (y))"},
			{ImgOps::minus().glslOperation("", ""), "()-()"},
			{ImgOps::minus().glslOperation(ImgOps::mult().glslOperation("a", "b"), "x"), "((a)*(b))-(x)"},
			{ImgOps::length().glslReduction("x"), "length( x)"},
		};
		for (const Row& r : rows)
			EXPECT_EQ(r.got, r.expected);

		// A mult or divide node prints exactly its operator's text over its operands' texts.
		auto f = makeImage<float>(2, 2, 1, 1, [](size_t) { return 1.0; });
		Array<SharedImage> leaf(f.get());
		const auto node = leaf / Scalar<double>(2.0);
		// This call has to come first: the later calls with false expect image0 and scalardouble0
		// to be assigned already. A scalar that was never named prints "uninitialized".
		const std::string text = node.evalString(true);
		EXPECT_EQ(text, ImgOps::divide().glslOperation(node.lhs().evalString(false), node.rhs().evalString(false)));
		EXPECT_EQ(text, "(image0)/(scalardouble0)");
		EXPECT_EQ(node.evalString(false), text) << "printing twice gives the same bytes";
		EXPECT_EQ(Scalar<int>(4).evalString(false), "uninitialized");
	}

	TEST(ImageMathGlsl, ScalarNamingDeclarationAndBinding)
	{
		auto f = makeImage<float>(2, 2, 1, 1, [](size_t) { return 1.0; });
		Array<SharedImage> leaf(f.get());
		Scalar<float> a(1.f), b(1.f);
		Scalar<int> k(3);
		// The tree is minus(add(mult(leaf, a), b), k), so a is reached by lhs().lhs().rhs(), b by
		// lhs().rhs() and k by rhs().
		const auto expr = (leaf * a + b) - k;
		internal::tagAndAssignNamesHelper(expr, "");
		// Numbering runs separately for each scalar type: the two floats get 0 and 1, and the int
		// starts again at 0.
		EXPECT_EQ(expr.lhs().lhs().rhs().identifier(), "scalarfloat0");
		EXPECT_EQ(expr.lhs().rhs().identifier(), "scalarfloat1") << "equal values are still two uniforms";
		EXPECT_EQ(expr.rhs().identifier(), "scalarint0");
		EXPECT_TRUE(expr.lhs().rhs().isUniformOwner());

		Scalar<double> d(0.5);
		internal::tagAndAssignNamesHelper(d, "k_");
		EXPECT_EQ(d.identifier(), "k_scalardouble0");
		std::string decl;
		// Tagging again replaces the earlier name, so the k_ prefix is gone from the declaration.
		// The double is declared as a GLSL float.
		internal::tagAndAssignNamesHelper(d, "");
		d.getUniformDefinitionList(decl, {}, "");
		EXPECT_EQ(decl, "uniform float scalardouble0;\n");

		// A never-named scalar declares and binds nothing.
		Scalar<int> fresh(1);
		std::string none;
		fresh.getUniformDefinitionList(none, {}, "");
		EXPECT_EQ(none, "");

		auto program = programDeclaring("uniform float q_scalardouble0;\nuniform int p_scalarint0;\nuniform float bscalarfloat0;\n");
		program->enable();
		EXPECT_EQ(fresh.setArguments(*program, {}, ""), 0);
		// Named without prefix, bound with q_.
		EXPECT_EQ(d.setArguments(*program, {}, "q_"), 1);
		EXPECT_EQ(program->arguments().at("q_scalardouble0").front(), 0.5);
		// Named with p_, bound with p_ and with q_: only the leading prefix is exchanged.
		internal::tagAndAssignNamesHelper(k, "p_");
		k.setArguments(*program, {}, "p_");
		EXPECT_EQ(program->arguments().at("p_scalarint0").front(), 3.0);
		// The program declares no q_scalarint0, so the check below concerns the recorded argument
		// name, not an active uniform.
		k.setArguments(*program, {}, "q_");
		EXPECT_TRUE(program->arguments().count("q_scalarint0"));
		// Named with "a", bound with "b": ascalarfloat0 becomes bscalarfloat0, never a name nobody declared.
		Scalar<float> s(2.f);
		internal::tagAndAssignNamesHelper(s, "a");
		EXPECT_EQ(s.identifier(), "ascalarfloat0");
		s.setArguments(*program, {}, "b");
		EXPECT_TRUE(program->arguments().count("bscalarfloat0"));
		// This is the name that would result from replacing each "a" in ascalarfloat0 instead of
		// the leading one only.
		EXPECT_FALSE(program->arguments().count("bscblbrflobt0"));
		program->disable();
	}

	TEST(ImageMathGlsl, ScalarReachedTwiceIsDeclaredAndBoundOnce)
	{
		const std::shared_ptr<ExprBase> shared = Scalar<double>(2.0).sharedPolyWrapper();
		// Both operands are the same object, unlike two scalars of equal value, which get a
		// uniform each. A second declaration of the same uniform would not compile.
		internal::BinaryOp<ImgOps::mult> node(shared, shared);
		const internal::GeneratedGlsl g = internal::generateGlsl(node, {0}, "");
		EXPECT_EQ(g.text, "(scalardouble0)*(scalardouble0)");
		EXPECT_EQ(g.uniforms, "uniform float scalardouble0;\n");
		std::string raw;
		// Asking the node directly, after generateGlsl has named the scalar, must also give a
		// single declaration.
		node.getUniformDefinitionList(raw, {0}, "");
		EXPECT_EQ(raw, "uniform float scalardouble0;\n");
		auto program = programDeclaring(g.uniforms);
		program->enable();
		EXPECT_EQ(node.setArguments(*program, {0}, ""), 1);
		program->disable();
	}

	TEST(ImageMathGlsl, EveryOperatorCompilesAndComputes)
	{
		const int w = 4, h = 3;
		// Values run from 0.3 to 3.05: positive, so sqrt and log are defined, and on both sides of
		// 1.0, so select takes both branches. Only pixel 0 equals 0.3, which makes the != term 0
		// there.
		auto a = gpuImage(w, h, 1, 1, [](size_t i) { return 0.3 + 0.25 * double(i); });
		auto v = gpuImage(w, h, 1, 3, [](size_t i) { return double(i % 5) - 1.5; });
		auto target = gpuImage(w, h, 1, 1, [](size_t) { return 0.0; });
		using L = Array<SharedImage>;
		L la(a.get()), lv(v.get()), lt(target.get());
		using namespace internal;
		const auto before = assignGlCounts();
		// One sum holds many operators, so a single draw compiles them together. Terms with a
		// constant result still matter: greater(la, la) adds 0, the sign of -la adds -1, and
		// xyz().x() * 0.0 adds nothing but has to compile.
		const auto expr = BinaryOpTpl<ImgOps::atan, L, Scalar<double>>(la, Scalar<double>(2.0)) + (la != 0.3f) + BinaryOpTpl<ImgOps::greater, L, L>(la, la) +
						  BinaryOpTpl<ImgOps::binaryAnd, L, Scalar<int>>(la, Scalar<int>(1)) + la.sqrt() + la.exp() + la.log() + la.sin() + la.cos() +
						  (-la).sign() + BinaryOpTpl<ImgOps::length, L, L>(la, la) + lv.squaredLength() + lv.channelMean() + lv.homogeneous().w() +
						  select(la < 1.0, Scalar<double>(10.0), la) + la.forceGPU() + ChannelWiseScalar<float, 3>(std::array<float, 3>{1.f, 2.f, 3.f}).y() +
						  lv.xyz().x() * 0.0 + StringLeaf("tc.x");
		ASSERT_TRUE(lt.assignGl(expr));
		EXPECT_EQ(assignGlCounts().rendered, before.rendered + 1) << "the generated program built and ran";
		for (size_t i = 0; i < size_t(w * h); ++i)
		{
			const double x = 0.3 + 0.25 * double(i);
			double sq = 0, sum = 0;
			for (int c = 0; c < 3; ++c)
			{
				// Rebuilds the interleaved channels of v. Pixel 1 reads elements 3, 4 and 5, which
				// are 1.5, 2.5 and -1.5, giving a squared length of 10.75 and a channel sum of
				// 2.5.
				const double vc = double((3 * i + size_t(c)) % 5) - 1.5;
				sq += vc * vc;
				sum += vc;
			}
			// The terms follow the order of the expression above. The two-operand length of (x, x)
			// is sqrt(2) * x, and tc.x is the pixel centre, so column 0 of 4 gives 0.5 / 4 =
			// 0.125.
			const double expected = std::atan2(x, 2.0) + (x != 0.3 ? 1.0 : 0.0) + 0.0 + 1.0 + std::sqrt(x) + std::exp(x) + std::log(x) + std::sin(x) +
									std::cos(x) - 1.0 + std::sqrt(2.0) * x + sq + sum / 3.0 + 1.0 + (x < 1.0 ? 10.0 : x) + x + 2.0 +
									(double(i % size_t(w)) + 0.5) / double(w);
			// The tolerance grows with the expected value because the shader adds up the terms in
			// float precision.
			EXPECT_NEAR(at(target, i), expected, 1e-4 * (1.0 + std::abs(expected))) << "pixel " << i;
		}
	}

	TEST(ImageMathGlsl, ChannelReductionsOnTheGpu)
	{
		// Mixed signs separate the reductions: the maximum of -5, 2 and 1 is 2, where a comparison
		// by magnitude would pick -5.
		auto v = gpuImage(1, 1, 1, 3, [](size_t i) { return i == 0 ? -5.0 : (i == 1 ? 2.0 : 1.0); });
		auto p = gpuImage(1, 1, 1, 2, [](size_t i) { return i == 0 ? 3.0 : 4.0; });
		auto t = gpuImage(1, 1, 1, 1, [](size_t) { return 0.0; });
		Array<SharedImage> lv(v.get()), lp(p.get()), lt(t.get());
		const auto before = internal::assignGlCounts();
		struct Row
		{
			// The assignments are stored as closures and run one at a time in the loop, since they
			// share the target t.
			std::function<void()> run;
			double expected;
		};
		// The GPU path only (assignGl): the CPU forms of these nodes are tested with the channel nodes.
		const Row rows[] = {{[&] { lt.assignGl(lv.channelMax()); }, 2.0}, {[&] { lt.assignGl(lv.channelMin()); }, -5.0},
			{[&] { lt.assignGl(lv.channelProd()); }, -10.0}, {[&] { lt.assignGl(lv.channelSum()); }, -2.0}, {[&] { lt.assignGl(lp.length()); }, 5.0},
			{[&] { lt.assignGl(lp.squaredLength()); }, 25.0}};
		for (const Row& r : rows)
		{
			// at() reads the previous result through the CPU copy, so the target is synced to the
			// GPU again before the next draw.
			ASSERT_TRUE(t->syncGl());
			r.run();
			EXPECT_NEAR(at(t, 0), r.expected, 1e-5);
		}
		// One draw per row. An assignment that was declined would leave the count short.
		EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 6);
	}

	TEST(ImageMathGlsl, GpuReductionsAgreeWithTheCpu)
	{
		const auto values = [](size_t i) { return i == 0 ? -3.0 : (i == 1 ? 0.0 : 2.0); };
		auto gpu = gpuImage(3, 1, 1, 1, values);
		auto cpu = makeImage<float>(3, 1, 1, 1, values);
		// A 1-D image is left to the CPU even with a GPU copy; a 2-D one goes to the GPU.
		auto gpu2 = gpuImage(3, 2, 1, 1, [&](size_t i) { return values(i % 3); });
		auto before = internal::assignGlCounts();
		EXPECT_DOUBLE_EQ(Array<SharedImage>(gpu.get()).abs().sum()[0], 5.0);
		EXPECT_DOUBLE_EQ(Array<SharedImage>(cpu.get()).abs().sum()[0], 5.0);
		// Neither 1-D image adds to the counter, with or without a GPU copy.
		EXPECT_EQ(internal::assignGlCounts().reductions, before.reductions);
		EXPECT_DOUBLE_EQ(Array<SharedImage>(gpu2.get()).abs().sum()[0], 10.0);
		EXPECT_EQ(internal::assignGlCounts().reductions, before.reductions + 1);

		// Three channels give three values; max and min with positions; NaN propagates into a sum.
		auto rgb = gpuImage(2, 2, 1, 3, [](size_t i) { return double(i) - 4.5; });
		before = internal::assignGlCounts();
		const Eigen::VectorXd s = Array<SharedImage>(rgb.get()).sum();
		ASSERT_EQ(s.size(), 3);
		EXPECT_DOUBLE_EQ(s[0], (-4.5) + (-1.5) + 1.5 + 4.5);
		EXPECT_DOUBLE_EQ(s[2], (-2.5) + 0.5 + 3.5 + 6.5);
		std::vector<Eigen::Vector4i> where;
		const Eigen::VectorXd mx = Array<SharedImage>(rgb.get()).max(&where);
		EXPECT_DOUBLE_EQ(mx[1], 5.5);
		// Channel 1 peaks at element 10, in pixel 3 of the 2x2 image, hence column 1 and row 1.
		EXPECT_EQ(where[1], Eigen::Vector4i(1, 1, 0, 0));
		EXPECT_DOUBLE_EQ(Array<SharedImage>(rgb.get()).min()[0], -4.5);
		EXPECT_EQ(internal::assignGlCounts().reductions, before.reductions + 3);
		auto withNan = gpuImage(2, 2, 1, 1, [](size_t i) { return i == 3 ? std::numeric_limits<double>::quiet_NaN() : 1.0; });
		EXPECT_TRUE(std::isnan(Array<SharedImage>(withNan.get()).abs().sum()[0]));

		// Masked squared deviation: mask 0 drops a pixel, mask 2 counts four times.
		auto x = gpuImage(2, 2, 1, 1, [](size_t i) { return double(i); });
		auto m = makeImage<uint8_t>(2, 2, 1, 1, [](size_t i) { return i == 0 ? 0.0 : (i == 3 ? 2.0 : 1.0); });
		m->syncGl();
		before = internal::assignGlCounts();
		// The mask is multiplied in before squaring, so its weight is squared too. The products
		// are 0, -0.5, 0.5 and 3, and their squares add up to 9.5.
		const double masked = ((Array<SharedImage>(x.get()) - 1.5) * Array<SharedImage>(m.get())).pow2().sum()[0];
		EXPECT_EQ(internal::assignGlCounts().reductions, before.reductions + 1);
		EXPECT_NEAR(masked, 0.25 + 0.25 + 4.0 * 2.25, 1e-6);
	}

	TEST(ImageMathGlsl, SetReductionsSplitFramesBetweenCallerAndPool)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->add(gpuImage(3, 2, 1, 1, [](size_t i) { return i % 3 == 0 ? -3.0 : (i % 3 == 1 ? 0.0 : 2.0); }));
		set->add(makeImage<double>(3, 2, 1, 1, [](size_t i) { return i % 3 == 0 ? -3.0 : (i % 3 == 1 ? 0.0 : 2.0); }));
		// Both counters are running totals, so they are read just before the reduction and
		// compared by difference.
		const uint64_t tasks = Threading::ThreadPool::totalTasksRun();
		const auto before = internal::assignGlCounts();
		// Each frame holds -3, 0 and 2 in two rows, so its absolute sum is 10 and the set gives
		// 20.
		EXPECT_DOUBLE_EQ(Array<SharedImageSet>(set.get()).abs().sum()[0], 20.0);
		EXPECT_EQ(internal::assignGlCounts().reductions, before.reductions + 1) << "the float frame on the GPU";
		EXPECT_EQ(Threading::ThreadPool::totalTasksRun(), tasks + 1) << "the double frame on the pool";

		Eigen::MatrixXd m = Eigen::MatrixXd::Zero(1, 3);
		std::vector<std::unique_ptr<internal::ReductionWrapperBase>> nodes;
		auto img = makeImage<float>(2, 1, 1, 1, [](size_t i) { return double(i) + 1.0; });
		using Node = internal::ReductionWrapperTpl<ImgOps::add, Array<SharedImage>>;
		nodes.push_back(std::make_unique<Node>(Array<SharedImage>(img.get())));
		nodes.push_back(std::make_unique<Node>(Array<SharedImage>(img.get())));
		// The list {2, 0} selects columns of m. Both nodes reduce the image 1, 2 to 3, so columns
		// 2 and 0 become 3 and the unlisted column 1 keeps its zero.
		EXPECT_TRUE(internal::reduceThreadPool(m, {2, 0}, std::move(nodes)));
		EXPECT_EQ(m, (Eigen::MatrixXd(1, 3) << 3.0, 0.0, 3.0).finished());
	}

	TEST(ImageMathGlsl, GlExprIncludeReadsTheListedFrames)
	{
		const int w = 3, h = 2;
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < 5; ++f)
			set->add(makeImage<float>(w, h, 1, 1, [f](size_t i) { return 10.0 * f + double(i); }));
		Array<SharedImageSet> leaf(set.get());
		const auto expr = leaf * 2.0;
		GlExpr include(expr);
		// The shader's second argument to valueAt is a position in this list, not a frame number:
		// 0 reads frame 1 and 1 reads frame 3.
		include.setIndices({1, 3});
		const auto multi = include.createMultiInclude("exprIn");
		// The #else branch lets the source compile before the include is added. A result of -1
		// would mean that INCLUDE_exprIn was not defined.
		auto program = GL::ImageProgram::fromSource(
			"in vec3 texCoord;\nout vec4 o;\nvoid main()\n{\n#ifdef INCLUDE_exprIn\n\to = vec4(exprIn_valueAt(texCoord, 0).x, exprIn_valueAt(texCoord, 1).x, "
			"exprIn_value(texCoord).x, 0.0);\n#else\n\to = vec4(-1.0);\n#endif\n}\n",
			"", GL::Program::Immediate);
		program->addAbstractIncludeDefinition(*multi, GL::Program::Immediate);
		GlImage out(PixelType::Float, w, h, 1, 4, 0x8814 /* GL_RGBA32F */, nullptr);
		program->enable();
		// The name has to match the one given to createMultiInclude and used in the shader, and
		// the program is enabled before its arguments are set.
		EXPECT_GT(multi->setIncludeArguments(*program, "exprIn"), 0);
		ASSERT_TRUE(program->compute(out));
		program->unbindImages();
		program->disable();
		TypedImage<float> host(ImageDescriptor(PixelType::Float, w, h, 1, 4));
		ASSERT_TRUE(out.download(host));
		for (size_t i = 0; i < size_t(w * h); ++i)
		{
			// The output has four interleaved channels, so pixel i starts at 4 * i. Pixel 2 should
			// hold 24, 64 and 24 in its first three.
			EXPECT_FLOAT_EQ(host[4 * i], 2.0f * float(10 + i)) << "frame 1";
			EXPECT_FLOAT_EQ(host[4 * i + 1], 2.0f * float(30 + i)) << "frame 3";
			EXPECT_FLOAT_EQ(host[4 * i + 2], 2.0f * float(10 + i)) << "value() reads the first listed frame";
		}
	}
}
