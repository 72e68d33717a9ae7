// The channel-wise constant whose channel count is known at run time: its GLSL declaration and binding,
// its values on both devices inside an attenuation sum, and the device strategy of such a tree.

#include "host/gl/ImageProgram.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "tests/host/imagemath/ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	using Constant = ChannelWiseScalar<float, -1>;

	/// out + w · exp(min(max(Σ_c −d_c·μ_c, lowest float), 0)), the shape of a spectral attenuation update.
	template <typename Out, typename In>
	auto attenuationUpdate(const Out& out, const In& in, const Constant& mu, float w)
	{
		return out + Scalar<float>(w) * ((-in) * mu).channelSum().max(std::numeric_limits<float>::lowest()).min(0).exp();
	}

	std::shared_ptr<SharedImage> densities(int channels)
	{
		return makeImage<float>(6, 5, 1, channels, [](size_t i) { return 0.1 * double(i % 13) - 0.2; });
	}
}

TEST(RunTimeChannelConstant, DeclaresFloatForOneValueAndVectorsOtherwise)
{
	for (int n = 1; n <= 4; ++n)
	{
		const Constant mu(std::vector<float>(size_t(n), 0.5f));
		EXPECT_EQ(mu.imgDesc().channels, n);
		EXPECT_EQ(mu.numImgs(), 0);
		EXPECT_EQ(mu.evalString(false), "uninitialized");

		auto in = densities(n);
		auto out = makeImage<float>(6, 5, 1, 1, [](size_t) { return 0.0; });
		const auto tree = attenuationUpdate(Array<SharedImage>(out.get()), Array<const SharedImage>(in.get()), mu, 1.0f);
		const internal::GeneratedGlsl glsl = internal::generateGlsl(tree, {0}, "");
		const std::string expected = "uniform " + std::string(n == 1 ? "float" : "vec" + std::to_string(n)) + " channelWiseScalarfloat0;\n";
		EXPECT_NE(glsl.uniforms.find(expected), std::string::npos) << glsl.uniforms;
	}

	// Counted with the fixed-count constants, so the two kinds never share a name in one pass.
	const ChannelWiseScalar<float, 2> fixed(std::array<float, 2>{1.f, 2.f});
	const Constant dynamic(std::vector<float>{3.f});
	internal::TagMap tags;
	internal::CounterMap counters;
	fixed.tagAndAssignNames(tags, counters, "P");
	dynamic.tagAndAssignNames(tags, counters, "P");
	EXPECT_EQ(dynamic.identifier(), "PchannelWiseScalarfloat1");

	// Bound as a float for one value and as a vector for several, under the binding prefix.
	auto program = GL::ImageProgram::fromSource("in vec3 texCoord;\nout vec4 fragColor;\nuniform float QchannelWiseScalarfloat0;\n"
												"uniform vec3 RchannelWiseScalarfloat0;\n"
												"void main() { fragColor = vec4(RchannelWiseScalarfloat0, QchannelWiseScalarfloat0); }\n");
	const Constant one(std::vector<float>{1.5f});
	const Constant three(std::vector<float>{1.f, 2.f, 3.f});
	internal::tagAndAssignNamesHelper(one, "P");
	internal::tagAndAssignNamesHelper(three, "P");
	program->enable();
	EXPECT_EQ(one.setArguments(*program, {}, "Q"), 1);
	EXPECT_EQ(three.setArguments(*program, {}, "R"), 1);
	EXPECT_EQ(program->arguments().at("QchannelWiseScalarfloat0"), (std::vector<double>{1.5}));
	EXPECT_EQ(program->arguments().at("RchannelWiseScalarfloat0"), (std::vector<double>{1.0, 2.0, 3.0}));
	program->disable();
}

// The update evaluated on the GPU and on the CPU against a plain loop, for one to four channels; the tree
// keeps its own copy of the values.
TEST(RunTimeChannelConstant, AttenuationSumOnBothDevices)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	for (int n = 1; n <= 4; ++n)
		for (bool gpu : {true, false})
		{
			std::vector<float> values = {0.7f, 1.9f, 0.3f, 2.5f};
			values.resize(size_t(n));
			const Constant mu(values);
			values.assign(values.size(), 100.f);
			auto in = densities(n);
			auto out = makeImage<float>(6, 5, 1, 1, [](size_t i) { return 0.01 * double(i); });
			if (gpu)
			{
				ASSERT_TRUE(out->gl());
			}
			const auto before = internal::assignGlCounts();
			Array<SharedImage> target(out.get());
			ASSERT_TRUE(target.tryAssign(attenuationUpdate(target, Array<const SharedImage>(in.get()), mu, 0.5f)));
			EXPECT_EQ(internal::assignGlCounts().rendered - before.rendered, gpu ? 1u : 0u);
			const std::vector<float> used = {0.7f, 1.9f, 0.3f, 2.5f};
			for (size_t p = 0; p < 30; ++p)
			{
				double e = 0.0;
				for (int c = 0; c < n; ++c)
					e -= double(typed<float>(in)[p * size_t(n) + size_t(c)]) * double(used[size_t(c)]);
				const double expected = 0.01 * double(p) + 0.5 * std::exp(std::min(0.0, e));
				EXPECT_NEAR(valueAt<float>(out, p), expected, 1e-6 * expected) << n << " channels, " << (gpu ? "GPU" : "CPU");
			}
		}
}

// A double, int or unsigned int frame (or more than four channels) makes the whole update CPU-only.
TEST(RunTimeChannelConstant, UpdateStrategyFollowsThePixelTypes)
{
	const Constant mu(std::vector<float>{1.f, 2.f});
	auto in = densities(2);
	struct Case
	{
		PixelType outType;
		DeviceStrategy expected;
	};
	for (const Case c : {Case{PixelType::Float, DeviceStrategy::Any}, Case{PixelType::Double, DeviceStrategy::CpuOnly},
						 Case{PixelType::Int, DeviceStrategy::CpuOnly}, Case{PixelType::UInt, DeviceStrategy::CpuOnly}})
	{
		auto out = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(c.outType, 6, 5, 1, 1)));
		const auto tree = attenuationUpdate(Array<SharedImage>(out.get()), Array<const SharedImage>(in.get()), mu, 1.0f);
		EXPECT_EQ(tree.deviceStrategy(), c.expected) << int(c.outType);
	}
	auto wide = makeImage<float>(6, 5, 1, 5, [](size_t) { return 0.0; });
	auto out = makeImage<float>(6, 5, 1, 1, [](size_t) { return 0.0; });
	const auto tree = attenuationUpdate(Array<SharedImage>(out.get()), Array<const SharedImage>(wide.get()), Constant(std::vector<float>(5, 1.f)), 1.0f);
	EXPECT_EQ(tree.deviceStrategy(), DeviceStrategy::CpuOnly);
}
