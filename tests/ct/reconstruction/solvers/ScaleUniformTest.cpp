#include "tests/host/imagemath/ImageMathTestUtils.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using Ostrelan::ImageMath::testing::makeImage;
using Ostrelan::ImageMath::testing::valueAt;

// The subset scale of the ordered-subset updates is a double owned by the solver and read by reference, so
// that a tree built once per solve follows it from subset to subset.
namespace
{
	/// x − s · divideIfNotZero(r, v) for plain values.
	double update(double x, double s, double r, double v) { return x - s * (v == 0.0 ? 0.0 : r / v); }

	int countOf(const std::string& text, const std::string& part)
	{
		int n = 0;
		for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size()))
			++n;
		return n;
	}
}

TEST(ScaleUniform, NamedAsTheFirstDoubleScalarAndDeclaredOnceAsFloat)
{
	double s = 0.0;
	auto x = makeImage<float>(2, 2, 1, 1, [](size_t) { return 1.0; });
	auto v = makeImage<float>(2, 2, 1, 1, [](size_t) { return 1.0; });
	const Scalar<double&> scale(s);
	EXPECT_EQ(scale.identifier(), "uninitialized");
	EXPECT_FALSE(scale.isUniformOwner());
	std::string none;
	scale.getUniformDefinitionList(none, {0}, "");
	EXPECT_EQ(none, "") << "an untagged scale declares nothing";

	// The update of the backprojection: x − s · divideIfNotZero(Variable, V), with the scale twice.
	const auto tree = Array<SharedImage>(x.get()) - scale * divideIfNotZero(Variable(1), Array<SharedImage>(v.get())) + scale;
	const internal::GeneratedGlsl glsl = internal::generateGlsl(tree, {0}, "");
	EXPECT_EQ(countOf(glsl.uniforms, "uniform float scalardouble0;\n"), 1) << glsl.uniforms;
	EXPECT_EQ(countOf(glsl.uniforms, "scalardouble1"), 0) << "copies of one reference share one uniform";
	EXPECT_EQ(countOf(glsl.text, "scalardouble0"), 2) << glsl.text;

	// A by-value double scalar counts with the referenced one and gets its own uniform.
	const auto mixed = scale * Array<SharedImage>(x.get()) + 3.0;
	const internal::GeneratedGlsl g2 = internal::generateGlsl(mixed, {0}, "");
	EXPECT_EQ(g2.uniforms.find("uniform float scalardouble0;\n") != std::string::npos, true) << g2.uniforms;
	EXPECT_EQ(g2.uniforms.find("uniform float scalardouble1;\n") != std::string::npos, true) << g2.uniforms;

	// Alone and tagged with an empty prefix the leaf is exactly scalardouble0 and owns its uniform.
	const Scalar<double&> alone(s);
	EXPECT_EQ(alone.evalString(true), "scalardouble0");
	EXPECT_TRUE(alone.isUniformOwner());
	std::string decl;
	alone.getUniformDefinitionList(decl, {0}, "");
	EXPECT_EQ(decl, "uniform float scalardouble0;\n");
	const Scalar<double&> copy(alone);
	EXPECT_EQ(copy.identifier(), "scalardouble0") << "a copy keeps its source's name";
}

TEST(ScaleUniform, CopiesFollowTheReferencedDouble)
{
	double s = 2.0;
	const Scalar<double&> leaf(s);
	const Scalar<double&> copy(leaf);
	const auto frameForm = leaf.convertToSharedImgExpr(3);
	s = 5.5;
	EXPECT_EQ(leaf.value(), 5.5);
	EXPECT_EQ(copy.value(), 5.5);
	EXPECT_EQ(frameForm.value(), 5.5);
	EXPECT_EQ(copy.referenced(), &s);
}

// The tree is built once; changes of s between two evaluations reach the GPU program (and the CPU loop)
// without re-tagging or rebuilding anything.
TEST(ScaleUniform, ChangesReachTheProgramWithoutRebuildingTheTree)
{
	const int n = 6;
	auto r = makeImage<float>(n, 1, 1, 1, [](size_t i) { return double(i) + 1.0; });
	auto v = makeImage<float>(n, 1, 1, 1, [](size_t i) { return i == 2 ? 0.0 : 2.0; });
	double s = 0.0;

	for (const bool onGpu : {true, false})
	{
		SCOPED_TRACE(onGpu ? "GPU" : "CPU");
		auto x = makeImage<float>(n, 1, 1, 1, [](size_t i) { return 10.0 + double(i); });
		if (onGpu)
		{
			ASSERT_TRUE(x->syncGl());
		}
		Array<SharedImage> xLeaf(x.get());
		const auto tree = xLeaf - Scalar<double&>(s) * divideIfNotZero(Array<SharedImage>(r.get()), Array<SharedImage>(v.get()));
		std::vector<double> expected(n);
		for (int i = 0; i < n; ++i)
			expected[size_t(i)] = 10.0 + double(i);
		for (const double value : {36.0, 72.0})
		{
			s = value;
			const auto before = internal::assignGlCounts();
			if (onGpu)
				xLeaf = tree;
			else
			{
				std::thread worker([&] { Array<SharedImage>(x.get()) = tree; });
				worker.join();
			}
			EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + (onGpu ? 1 : 0));
			for (int i = 0; i < n; ++i)
			{
				expected[size_t(i)] = update(expected[size_t(i)], value, double(i) + 1.0, i == 2 ? 0.0 : 2.0);
				EXPECT_NEAR(valueAt<float>(x, size_t(i)), expected[size_t(i)], 1e-4 * std::fabs(expected[size_t(i)]) + 1e-5)
					<< "s = " << value << ", element " << i;
			}
		}
		EXPECT_FLOAT_EQ(valueAt<float>(x, 2), 10.0f + 2.0f) << "a zero column sum leaves the voxel alone";
	}
}
