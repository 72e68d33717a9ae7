#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::internal;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	std::shared_ptr<SharedImage> zeros(PixelType type, int channels = 1)
	{
		std::shared_ptr<SharedImage> out;
		dispatchPixelType(type, [&](auto tag) { out = makeImage<decltype(tag)>(2, 2, 1, channels, [](size_t) { return 0.0; }); });
		return out;
	}

	double frameValueHelper(const SharedImageSet& s)
	{
		return double(dynamic_cast<TypedImage<float>&>(*s.get(0)->sharedMem())[3]);
	}
}

TEST(ImageMathNodeModel, PixelTypeOfNodes)
{
	auto f = zeros(PixelType::Float);
	auto us = zeros(PixelType::UShort);
	auto d = zeros(PixelType::Double);
	Array<SharedImage> lf(f.get()), lus(us.get()), ld(d.get());
	Array<SharedImage, uint16_t> pus(us.get());
	Array<SharedImage, float> pf(f.get());
	auto& tus = typed<uint16_t>(us);
	Array<TypedImage<uint16_t>> tl(&tus);

	struct Case
	{
		const char* name;
		PixelType actual;
		PixelType expected;
	};
	const Case cases[] = {
		// Comparisons give uchar.
		{"double < float", (Array<SharedImage, double>(d.get()) < 0.5f).imgDesc().pixelType, PixelType::UByte},
		{"float <= int", (lf <= 3).imgDesc().pixelType, PixelType::UByte},
		{"float == int", (lf == 3).imgDesc().pixelType, PixelType::UByte},
		// Two operands of fixed element type give double.
		{"ushort * ushort (typed)", (tl * tl).imgDesc().pixelType, PixelType::Double},
		{"ushort * float (fixed)", (pus * pf).imgDesc().pixelType, PixelType::Double},
		{"ushort^int (fixed)", pus.pow(2).imgDesc().pixelType, PixelType::Double},
		{"2.0 * fixed ushort", (2.0 * pus).imgDesc().pixelType, PixelType::Double},
		// A run-time operand takes the left operand's type.
		{"fixed ushort * float image", (pus * lf).imgDesc().pixelType, PixelType::UShort},
		{"float image * fixed ushort", (lf * pus).imgDesc().pixelType, PixelType::Float},
		{"int - float image", (3 - lf).imgDesc().pixelType, PixelType::Int},
		{"double * float image", (2.0 * lf).imgDesc().pixelType, PixelType::Double},
		{"float image - double", (lf - 2.0).imgDesc().pixelType, PixelType::Float},
		{"max(ushort image, float)", lus.max(1.0f).imgDesc().pixelType, PixelType::UShort},
		// Squares: of a run-time leaf its type, of a fixed or typed leaf double.
		{"pow2(float image)", lf.pow2().imgDesc().pixelType, PixelType::Float},
		{"pow2(ushort image)", lus.pow2().imgDesc().pixelType, PixelType::UShort},
		{"pow2(typed ushort)", tl.pow2().imgDesc().pixelType, PixelType::Double},
		{"pow2(fixed float)", pf.pow2().imgDesc().pixelType, PixelType::Double},
		// Typed conversion makes every arithmetic node double.
		{"typed pow2(float image)", lf.pow2().toTyped<float>().imgDesc().pixelType, PixelType::Double},
		{"typed less", (Array<SharedImage, int16_t>(zeros(PixelType::Short).get()) < 1.0f).toTyped<float>().imgDesc().pixelType,
			PixelType::UByte},
		// Channel reductions: double, except a sum over run-time leaves.
		{"channelSum(float image)", lf.channelSum().imgDesc().pixelType, PixelType::Float},
		{"channelMax(float image)", lf.channelMax().imgDesc().pixelType, PixelType::Double},
		{"length(float image)", lf.length().imgDesc().pixelType, PixelType::Double},
		// A cast reports its operand's descriptor.
		{"int(float < float)", (lf < 1.0f).castTo<int>().imgDesc().pixelType, PixelType::UByte},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(ImageMathNodeModel, DeviceStrategyAndImageCount)
{
	auto f1 = zeros(PixelType::Float);
	auto f4 = zeros(PixelType::Float, 4);
	auto f5 = zeros(PixelType::Float, 5);
	auto us = zeros(PixelType::UShort);
	EXPECT_EQ(Array<SharedImage>(f4.get()).deviceStrategy(), DeviceStrategy::Any);
	EXPECT_EQ(Array<SharedImage>(f5.get()).deviceStrategy(), DeviceStrategy::CpuOnly);
	EXPECT_EQ(Array<SharedImage>(us.get()).deviceStrategy(), DeviceStrategy::Any);
	for (PixelType t : {PixelType::Int, PixelType::UInt, PixelType::Double})
		EXPECT_EQ(Array<SharedImage>(zeros(t).get()).deviceStrategy(), DeviceStrategy::CpuOnly) << pixelTypeName(t);
	// The element type plays no part.
	EXPECT_EQ((Array<SharedImage, double>(f1.get())).deviceStrategy(), DeviceStrategy::Any);

	Array<SharedImage> lf(f1.get());
	EXPECT_EQ(Scalar<double>(1.0).deviceStrategy(), DeviceStrategy::Any);
	EXPECT_EQ(Scalar<double>(1.0).numImgs(), 0);
	EXPECT_EQ((2.0 * lf).deviceStrategy(), DeviceStrategy::Any);
	Array<TypedImage<float>> typedLeaf(&typed<float>(f1));
	EXPECT_EQ((2.0 * lf + typedLeaf).deviceStrategy(), DeviceStrategy::CpuOnly);

	// Swizzles of up to four channels keep the strategy, of five or more are CPU-only.
	Array<SharedImage> l4(f4.get());
	EXPECT_EQ(l4.channelSwizzle({0, 1, 2, 3}).deviceStrategy(), DeviceStrategy::Any);
	EXPECT_EQ(l4.channelSwizzle({0, 1, 2, 3, 0}).deviceStrategy(), DeviceStrategy::CpuOnly);

	// Image counts: the larger of the operands, not checked for agreement.
	SharedImageSet set3, set5;
	for (int i = 0; i < 3; ++i)
		set3.add(zeros(PixelType::Float));
	for (int i = 0; i < 5; ++i)
		set5.add(zeros(PixelType::Float));
	Array<SharedImageSet> s3(&set3), s5(&set5);
	EXPECT_EQ((s5 * 2.0).numImgs(), 5);
	EXPECT_EQ((s3 + s5).numImgs(), 5);
	EXPECT_EQ((lf + s5).numImgs(), 5);
	EXPECT_EQ(combineChannels(lf, s3, s5).numImgs(), 5);
}

TEST(ImageMathNodeModel, CopiesAndSettings)
{
	auto f = zeros(PixelType::Float);
	Array<SharedImage> leaf(f.get());
	EXPECT_EQ(leaf.evalString(true), "image0");
	Array<SharedImage> copy(leaf);
	EXPECT_EQ(copy.evalString(false), "uninitialized");

	Scalar<double> s(2.0);
	EXPECT_EQ(s.evalString(false), "uninitialized");
	s.evalString(true);
	Scalar<double> sc(s);
	EXPECT_EQ(sc.evalString(false), "scalardouble0");
	EXPECT_TRUE(sc.isUniformOwner());

	EXPECT_FALSE(leaf.setWrap(Wrap::ClampToEdge));
	EXPECT_TRUE(leaf.setWrap(Wrap::ClampToBorder));
	EXPECT_EQ(leaf.wrap(), Wrap::ClampToBorder);
	EXPECT_FALSE(leaf.setMagFilter(MagFilter::Nearest));
	EXPECT_TRUE(leaf.setMagFilter(MagFilter::Linear));
}

TEST(ImageMathNodeModel, GlslTextsAndNaming)
{
	ImgOps::minus m;
	EXPECT_EQ(m.glslOperation("x", "y"), "(x)-(y)");
	EXPECT_EQ(ImgOps::max().glslOperation("x", "y"), "max((x), (y))");
	EXPECT_EQ(ImgOps::less().glslOperation("x", "y"), "lessThan((x), (y))");
	EXPECT_EQ(ImgOps::lessEqual().glslOperation("x", "y"), "lessThanEqual((x), (y))");
	EXPECT_EQ(ImgOps::abs().glslOperation("x"), "abs(x)");
	EXPECT_EQ(ImgOps::pow2().glslOperation("x"), "(x)*(x)");
	EXPECT_EQ(ImgOps::minus().glslOperation("", ""), "()-()");

	// Two float scalars and one int scalar in one pass.
	auto f = zeros(PixelType::Float);
	Array<SharedImage> leaf(f.get());
	auto expr = (leaf * Scalar<float>(1.f) + Scalar<float>(2.f)) - Scalar<int>(3);
	const std::string text = expr.evalString(true);
	EXPECT_EQ(text, "(((image0)*(scalarfloat0))+(scalarfloat1))-(scalarint0)");
	std::string uniforms;
	expr.getUniformDefinitionList(uniforms, {}, "");
	// The leaf declares its texture and read function first; the scalars follow in the order of the pass.
	EXPECT_NE(uniforms.find("uniform float scalarfloat0;\nuniform float scalarfloat1;\nuniform int scalarint0;\n"), std::string::npos);

	Scalar<double> d(1.0);
	tagAndAssignNamesHelper(d, "k_");
	EXPECT_EQ(d.identifier(), "k_scalardouble0");

	// Two leaves over different images never print the same text; the same image gives one name.
	auto g = zeros(PixelType::Float);
	Array<SharedImage> other(g.get());
	EXPECT_EQ((leaf + other).evalString(true), "(image0)+(image1)");
	EXPECT_EQ((leaf + leaf).evalString(true), "(image0)+(image0)");
	EXPECT_TRUE(isVariable(Variable(2)));
	EXPECT_FALSE(isVariable(leaf));
}

TEST(ImageMathNodeModel, TypedConversionKeepsReferenceCounts)
{
	auto f = zeros(PixelType::Float);
	auto us = zeros(PixelType::UShort);
	const long before = f->sharedMem().use_count();
	{
		Array<SharedImage> lf(f.get(), true, MagFilter::Linear, Wrap::ClampToBorder, {1.f, 2.f, 3.f, 4.f});
		Array<SharedImage, uint16_t> lu(us.get());
		auto typedExpr = (lf * lu + 2.0).toTyped<float>();
		EXPECT_EQ(f->sharedMem().use_count(), before);
		const auto& leaf = typedExpr.lhs().lhs();
		EXPECT_EQ(leaf.image(), &typed<float>(f));
		EXPECT_TRUE(leaf.storageValues());
		EXPECT_EQ(leaf.magFilter(), MagFilter::Linear);
		EXPECT_EQ(leaf.border()[3], 4.f);
		// A typed view carries the strategy of the leaf it views; copied into a node it derives its own again.
		EXPECT_EQ(lf.toTyped<float>().deviceStrategy(), DeviceStrategy::Any);
		EXPECT_EQ(leaf.deviceStrategy(), DeviceStrategy::CpuOnly);
		// A fixed element type keeps its type for every dispatched type.
		EXPECT_EQ(typedExpr.lhs().rhs().image(), &typed<uint16_t>(us));
		// A leaf over an image of another type has no typed image.
		EXPECT_EQ(lf.toTyped<double>().image(), nullptr);
	}
	EXPECT_EQ(f->sharedMem().use_count(), before);
}

TEST(ImageMathNodeModel, PerFrameViewsAndOffsetLeaves)
{
	SharedImageSet one, many;
	one.add(zeros(PixelType::Float));
	for (int i = 0; i < 6; ++i)
		many.add(zeros(PixelType::Float));
	Array<SharedImageSet> lone(&one), lmany(&many);
	EXPECT_EQ(lone.atFrame(5).image(), one.get(0));
	EXPECT_EQ(lmany.atFrame(5).image(), many.get(5));
	EXPECT_EQ((lone + lmany).atFrame(3).rhs().image(), many.get(3));

	// The offset-leaf maker moves axes of extent 1 last.
	const int offset[3] = {0, 0, 1};
	const int extent[3] = {512, 1, 300};
	auto view = lmany.offsetView(offset, extent);
	EXPECT_EQ(view.offsetBlock().leafAxes, (std::array<int, 3>{0, 2, 1}));
	EXPECT_EQ(view.offsetBlock().extent, (std::array<int, 3>{512, 300, 1}));
	EXPECT_EQ(view.offsetBlock().offset, (std::array<int, 3>{0, 1, 0}));
	EXPECT_EQ(view.offsetBlock().axisOrder, (std::array<int, 3>{0, 2, 1}));
	EXPECT_EQ(view.imgDesc().width, 512);
	EXPECT_EQ(view.imgDesc().height, 300);
	EXPECT_EQ(view.imgDesc().slices, 1);
	EXPECT_EQ(view.atFrame(2).offsetBlock().extent, view.offsetBlock().extent);
}

TEST(ImageMathNodeModel, PolyWrapperForms)
{
	auto f = zeros(PixelType::Float);
	SharedImageSet set, values;
	set.add(makeImage<float>(2, 2, 1, 1, [](size_t i) { return double(i); }));
	values.add(makeImage<float>(2, 2, 1, 1, [](size_t) { return 10.0; }));
	Array<SharedImage> lf(f.get());
	Array<SharedImageSet> ls(&set);

	EXPECT_EQ((2.0 * lf).uniquePolyWrapper()->exprKind(), 1);
	EXPECT_EQ((2.0 * ls).uniquePolyWrapper()->exprKind(), 2);
	EXPECT_EQ(Scalar<double>(1.0).uniquePolyWrapper()->exprKind(), 0);
	auto wrapper = (lf * 2.0).polyWrapper();
	EXPECT_EQ(wrapper.children().size(), 1u);
	const std::string tagged = wrapper.evalString(true);
	EXPECT_EQ(tagged, "(image0)*(scalardouble0)");
	EXPECT_EQ(tagged, wrapper.node().evalString(false));

	// output + Variable, bound to a set: every frame becomes output + value.
	std::shared_ptr<ExprBase> update = (ls + Variable(1)).sharedPolyWrapper();
	EXPECT_EQ(update->substituteVariable(&values)->exprKind(), 2);
	EXPECT_EQ((ls * 2.0).uniquePolyWrapper()->substituteVariable(static_cast<const SharedImage*>(f.get())), nullptr);
	Array<SharedImageSet> target(&set);
	update->eval(target, &values);
	EXPECT_EQ(frameValueHelper(set), 13.0);

	// A wrapper over single images leaves an image-set target untouched, and the other way round.
	auto clone = (lf + 1.0).uniquePolyWrapper();
	clone->evalInto(target);
	EXPECT_EQ(frameValueHelper(set), 13.0);
}

TEST(ImageMathNodeModel, TreeQueries)
{
	SharedImageSet out, other;
	out.add(zeros(PixelType::Float));
	other.add(zeros(PixelType::Float));
	Array<SharedImageSet> lo(&out), lother(&other);
	Array<SharedImageSet, float> fixed(&other);
	auto expr = lother * 2.0 + lo;
	const GlExprInterface* found = nullptr;
	EXPECT_TRUE(containsOutputImage(expr, out, &found));
	EXPECT_EQ(found, static_cast<const GlExprInterface*>(&expr.rhs()));
	EXPECT_FALSE(containsOutputImage(lother * 2.0, out));

	// Leaves of run-time element type, in tree order.
	const auto mixed = fixed + lo * lother;
	const auto voids = getVoidArrays(mixed);
	ASSERT_EQ(voids.size(), 2u);
	EXPECT_EQ(voids[0]->exprInterface()->numImgs(), 1);

	// A wrapper that only passes its child through is skipped.
	auto wrapped = (lo + lother).polyWrapper();
	const auto children = getChildrenNoOpNodes(wrapped);
	ASSERT_EQ(children.size(), 1u);
	EXPECT_EQ(children[0]->children().size(), 2u);
	EXPECT_TRUE(isVariable(*getChildrenNoOpNodes(lo + Variable(1))[1]));
}
