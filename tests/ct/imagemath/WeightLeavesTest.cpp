#include "tests/ct/CircularScanTestUtils.h"

#include "ct/imagemath/CosProjectionAngle.h"
#include "ct/imagemath/ParkerWeights.h"
#include "ct/imagemath/WangWeights.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// Evaluates the leaf into a float set laid out like the projections, on the GPU; the values per frame.
	template <typename Leaf>
	std::vector<std::vector<double>> evaluate(const SharedImageSet& projections, const ImageMath::ExprBaseTpl<Leaf>& leaf)
	{
		auto out = std::make_unique<SharedImageSet>();
		for (int i = 0; i < projections.size(); ++i)
		{
			auto mem = MemImage::create(ImageDescriptor(PixelType::Float, projections.get(i)->descriptor().width,
				projections.get(i)->descriptor().height));
			out->add(std::make_shared<SharedImage>(std::move(mem)));
		}
		ImageMath::Array<SharedImageSet> target(out.get());
		const auto before = ImageMath::internal::assignGlCounts();
		target.assign(leaf);
		EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered, before.rendered + uint64_t(projections.size())) << "every frame on the GPU";
		std::vector<std::vector<double>> values;
		for (int i = 0; i < out->size(); ++i)
		{
			out->get(i)->syncMem();
			const MemImage* mem = out->get(i)->mem();
			std::vector<double> v(mem->size());
			for (size_t k = 0; k < v.size(); ++k)
				v[k] = mem->valueDouble(k);
			values.push_back(std::move(v));
		}
		return values;
	}

	double smoothStep(double b)
	{
		return b <= -0.5 ? 0.0 : (b >= 0.5 ? 1.0 : 0.5 * (1.0 + std::sin(std::numbers::pi * b)));
	}

	/// The Parker weight of a ray at view angle beta and fan angle gamma (in the sense of rotation).
	double parker(double beta, double gamma, double delta, double overscan)
	{
		return smoothStep(beta / (2 * delta - 2 * gamma + overscan) - 0.5) - smoothStep((beta - std::numbers::pi + 2 * gamma) / (2 * delta + 2 * gamma + overscan) - 0.5);
	}

	size_t countOf(const std::string& text, const std::string& what)
	{
		size_t n = 0;
		for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
			++n;
		return n;
	}
}

// Leaves over one set share one tagger: its uniforms are declared once, in byte order of their keys, with
// one array element per frame of the pass; a second set gets the next tagger.
TEST(WeightLeaves, SharedGeometryDeclarations)
{
	ScanTest::CircularScan scan;
	scan.frames = 4;
	scan.width = 16;
	scan.height = 8;
	auto a = scan.makeProjections();
	auto b = scan.makeProjections();
	const CosProjectionAngle cosA(*a);
	const ParkerWeights parkerA(*a);
	const WangWeights wangB(*b);
	const auto expr = cosA * parkerA * wangB;
	const ImageMath::internal::GeneratedGlsl g = ImageMath::internal::generateGlsl(expr, {0, 1, 3}, "");
	EXPECT_EQ(countOf(g.uniforms, "uniform vec2 ConeBeamGeometry0DetSrcProj[3];\n"), 1u) << g.uniforms;
	EXPECT_EQ(countOf(g.uniforms, "uniform float ConeBeamGeometry0DetVerRatio;\n"), 1u);
	EXPECT_EQ(countOf(g.uniforms, "uniform int ConeBeamGeometry0Indices[3];\n"), 1u);
	EXPECT_EQ(countOf(g.uniforms, "uniform vec2 ConeBeamGeometry1DetSrcProj[3];\n"), 1u);
	const std::vector<std::string> keys = {"AngleDirection", "AngleStep", "DetSrcProj[", "DetSrcRatio", "DetVerRatio", "Indices[",
		"InvDetSrcRatioSquared", "MaxFanBeamAngle", "OverScan"};
	size_t last = 0;
	for (const std::string& key : keys)
	{
		const size_t at = g.uniforms.find("ConeBeamGeometry0" + key);
		ASSERT_NE(at, std::string::npos) << key;
		EXPECT_GT(at, last) << key;
		last = at;
	}
	EXPECT_EQ(countOf(g.variables, "float ParkerWeights0Denominator = "), 1u);
	EXPECT_EQ(countOf(g.variables, "float WangWeights0Theta = "), 1u);
	EXPECT_NE(g.variables.find("ConeBeamGeometry0ViewAngle = ConeBeamGeometry0Indices[index]  * ConeBeamGeometry0AngleStep"), std::string::npos)
		<< g.variables;

	// The view at frame 2 declares and binds frame 2 alone.
	const auto view = expr.atFrame(2);
	const ImageMath::internal::GeneratedGlsl v = ImageMath::internal::generateGlsl(view, {0, 1, 3}, "p_");
	EXPECT_EQ(countOf(v.uniforms, "uniform vec2 p_ConeBeamGeometry0DetSrcProj[1];\n"), 1u) << v.uniforms;
	EXPECT_NE(v.variables.find("ConeBeamGeometry0ViewAngle = 2 * p_ConeBeamGeometry0AngleStep"), std::string::npos) << v.variables;
	EXPECT_NE(v.variables.find("vec2 ConeBeamGeometry0DetPos = vec2(1,p_ConeBeamGeometry0DetVerRatio)*(tc.xy -  p_ConeBeamGeometry0DetSrcProj[index])"),
		std::string::npos);

	// An empty frame list stands for frame 0: no zero-length arrays, no undefined view angle.
	const ImageMath::internal::GeneratedGlsl e = ImageMath::internal::generateGlsl(cosA * parkerA, {}, "");
	EXPECT_EQ(countOf(e.uniforms, "uniform int ConeBeamGeometry0Indices[1];\n"), 1u) << e.uniforms;
	EXPECT_NE(e.variables.find("ConeBeamGeometry0ViewAngle = 0 * ConeBeamGeometry0AngleStep"), std::string::npos) << e.variables;
}

// The three leaves and two Parker leaves in one program compile and run; on the CPU the weights are 1.
TEST(WeightLeaves, ProgramsCompileAndCpuCountsOne)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	ScanTest::CircularScan scan;
	scan.frames = 3;
	scan.width = 16;
	scan.height = 8;
	auto set = scan.makeProjections();
	const CosProjectionAngle c(*set);
	const ParkerWeights p(*set);
	const WangWeights w(*set);
	const auto values = evaluate(*set, c * p * w * p);
	for (double x : values[1])
		ASSERT_TRUE(std::isfinite(x));

	// Double images cannot go to the GPU: there the weights count as 1.
	auto cpu = scan.makeProjections([](int, int, int) { return 2.0; }, PixelType::Double);
	ImageMath::Array<SharedImageSet> target(cpu.get());
	target.assign(target * c * p * w);
	EXPECT_FALSE(cpu->get(0)->hasGl());
	EXPECT_EQ(cpu->get(1)->mem()->valueDouble(5), 2.0);
}

// The cosine weight of a centred flat detector 400 mm wide at 1000 mm: 1 at the projected source,
// 0.980581 half a detector width away, symmetric, and the ray cosine everywhere.
TEST(WeightLeaves, CosineOfTheRayAngle)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	ScanTest::CircularScan scan;
	scan.frames = 2;
	scan.width = 41;
	scan.height = 41;
	scan.sdd = 1000.0;
	scan.pixel = 400.0 / 41.0;
	auto centred = scan.makeProjections();
	const auto values = evaluate(*centred, CosProjectionAngle(*centred));
	const std::vector<double>& v = values[1];
	EXPECT_NEAR(v[20 * 41 + 20], 1.0, 1e-6);
	for (int row = 0; row < 41; ++row)
		for (int u = 0; u < 41; ++u)
		{
			const double dx = (u - 20) * scan.pixel, dy = (row - 20) * scan.pixel;
			const double expected = scan.sdd / std::sqrt(scan.sdd * scan.sdd + dx * dx + dy * dy);
			ASSERT_NEAR(v[size_t(row) * 41 + u], expected, 2e-6) << u << " " << row;
			ASSERT_NEAR(v[size_t(row) * 41 + u], v[size_t(row) * 41 + 40 - u], 1e-6);
		}

	// The projected source on the detector's left edge: the middle column is half a width away.
	scan.offsetPixels = -20.5;
	auto edge = scan.makeProjections();
	EXPECT_NEAR(evaluate(*edge, CosProjectionAngle(*edge))[0][20 * 41 + 20], 0.980581, 1e-6);
}

// On a short scan of π + 2δ plus over-scan the weights of conjugate rays add up to 1.
TEST(WeightLeaves, ParkerConjugateRaysSumToOne)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	ScanTest::CircularScan scan;
	scan.width = 64;
	scan.height = 4;
	scan.frames = 361;
	const double delta = std::atan(0.5 * scan.width * scan.pixel / scan.sdd);
	const double overscan = 5.0 * std::numbers::pi / 180.0;
	const double span = std::numbers::pi + 2 * delta + overscan;
	// Frames from the first to the last cover the span.
	scan.arc = span * 180.0 / std::numbers::pi * scan.frames / (scan.frames - 1);
	auto set = scan.makeProjections();
	const auto values = evaluate(*set, ParkerWeights(*set));
	const double step = span / (scan.frames - 1);
	const int row = 2;
	// The fan angle in the sense of rotation: towards larger columns the ray turns against it.
	auto gamma = [&](int u) { return -std::atan((u - scan.principalU()) * scan.pixel / scan.sdd); };
	for (int i = 0; i < scan.frames; i += 7)
		for (int u = 0; u < scan.width; u += 3)
		{
			const double w = values[size_t(i)][size_t(row) * scan.width + u];
			ASSERT_NEAR(w, parker(i * step, gamma(u), delta, overscan), 2e-4) << "frame " << i << " column " << u;
			// The conjugate ray: the mirrored column, view angle β + π + 2γ (between two frames).
			const double conjugate = (i * step + std::numbers::pi + 2 * gamma(u)) / step;
			const int j = int(std::floor(conjugate));
			if (j < 0 || j + 1 >= scan.frames)
				continue;
			const size_t mirrored = size_t(row) * scan.width + size_t(scan.width - 1 - u);
			const double f = conjugate - j;
			const double wc = (1 - f) * values[size_t(j)][mirrored] + f * values[size_t(j + 1)][mirrored];
			EXPECT_NEAR(w + wc, 1.0, 5e-3) << "frame " << i << " column " << u;
		}
}

// An offset detector: exactly 1 outside the band around the projected source, w(x) + w(−x) = 1 inside,
// 0 at the nearer edge.
TEST(WeightLeaves, WangWeightsAcrossTheOverlap)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	for (double offset : {24.0, -20.0})
	{
		ScanTest::CircularScan scan;
		scan.width = 96;
		scan.height = 4;
		scan.frames = 3;
		scan.offsetPixels = offset;
		auto set = scan.makeProjections();
		const auto values = evaluate(*set, WangWeights(*set));
		const double cx = scan.principalU();
		const double theta = std::min(cx + 0.5, scan.width - 0.5 - cx);
		// Signed: the nearer edge lies at offset −Θ from the projected source.
		const double signedTheta = offset > 0 ? -theta : theta;
		int inside = 0;
		for (int u = 0; u < scan.width; ++u)
		{
			const double w = values[1][size_t(scan.width) + u];
			const double x = u - cx;
			if (std::abs(x) > theta + 1e-6)
			{
				ASSERT_EQ(w, 1.0) << "column " << u;
				continue;
			}
			++inside;
			const int mirrored = int(std::lround(2 * cx - u));
			ASSERT_GE(mirrored, 0);
			ASSERT_LT(mirrored, scan.width);
			EXPECT_NEAR(w + values[1][size_t(scan.width) + mirrored], 1.0, 1e-5) << "column " << u;
			const double q = std::atan(x * scan.pixel / scan.sdd) / std::atan(signedTheta * scan.pixel / scan.sdd);
			EXPECT_NEAR(w, 0.5 * (1 + std::sin(std::numbers::pi / 2 * q)), 1e-5) << "column " << u;
		}
		EXPECT_GT(inside, 20);
		// The column next to the nearer edge weighs almost nothing.
		const int nearEdge = offset > 0 ? scan.width - 1 : 0;
		EXPECT_LT(values[1][size_t(scan.width) + nearEdge], 0.01);
	}
}

// A wrapped tree without images (the normalisation weights) has a per-frame view too: its leaves take the frame.
TEST(WeightLeaves, WrappedWeightsViewAFrame)
{
	ScanTest::CircularScan scan;
	scan.frames = 4;
	scan.width = 16;
	scan.height = 8;
	auto set = scan.makeProjections();
	const std::unique_ptr<ImageMath::ExprBase> wrapped = (ParkerWeights(*set) * ImageMath::Scalar<double>(1.0)).uniquePolyWrapper();
	const std::unique_ptr<ImageMath::ExprBase> view = wrapped->atFrame(3);
	EXPECT_EQ(wrapped->exprKind(), 0);
	EXPECT_EQ(view->exprInterface().numImgs(), 4);
	const ImageMath::internal::GeneratedGlsl g = ImageMath::internal::generateGlsl(view->glExprInterface(), {0, 1}, "");
	EXPECT_NE(g.variables.find("ConeBeamGeometry0ViewAngle = 3 * ConeBeamGeometry0AngleStep"), std::string::npos) << g.variables;
}
