#include "host/gl/GlConvolutionFilter.h"
#include "host/gl/MultiIncludable.h"
#include "host/gl/Program.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Ostrelan;

namespace
{
	/// Plain convolution along rows with zero outside, the reference for the GPU filter.
	std::vector<double> referenceRow(const std::vector<double>& row, const std::vector<float>& kernel)
	{
		const int n = int(kernel.size()), d = (n - 1) / 2, w = int(row.size());
		std::vector<double> out(row.size(), 0.0);
		for (int x = 0; x < w; ++x)
			for (int j = 0; j < w; ++j)
			{
				const int k = x - j + d; // out(x) += kernel[k] * in(j) with j = x - k + d
				if (k >= 0 && k < n)
					out[size_t(x)] += kernel[size_t(k)] * row[size_t(j)];
			}
		return out;
	}

	/// A GLSL hook include with a fixed body.
	class HookInclude : public GL::MultiIncludable<HookInclude>
	{
	public:
		explicit HookInclude(std::string body)
			: m_body(std::move(body))
		{
		}
		std::string includeCode(const std::string& prefix) const override
		{
			std::string code = m_body;
			for (size_t p = code.find("PREFIX"); p != std::string::npos; p = code.find("PREFIX"))
				code.replace(p, 6, prefix);
			return code;
		}
		std::string includeKey() const override { return m_body; }
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override
		{
			program.setArgument(prefix + "_factor", 2.0);
			return 1;
		}

	private:
		std::string m_body;
	};
}

TEST(GlConvolutionFilter, ImpulseRowsGiveTheKernel)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const int w = 16, h = 3;
	for (const std::vector<float>& taps : {std::vector<float>{1, 2, 3, 4, 5}, std::vector<float>{-1, 0.5f, 4, 7}})
	{
		auto kernel = GlImage::createKernel(taps);
		ASSERT_TRUE(kernel);
		GlConvolutionFilter filter(nullptr, true);
		ASSERT_TRUE(filter.setKernel(*kernel));

		auto inCpu = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, w, h, 1, 1));
		inCpu->at(6, 0) = 1.f;  // an impulse in the middle
		inCpu->at(0, 1) = 1.f;  // at the left end: the left half of the kernel falls outside
		inCpu->at(3, 2) = 2.f;  // two impulses, overlapping responses
		inCpu->at(5, 2) = -1.f;
		SharedImage in(inCpu);
		SharedImage out(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, w, h, 1, 1)));
		const int dirty = out.dirtyGlCount();
		ASSERT_TRUE(filter.compute(in, out, nullptr, nullptr, false));
		EXPECT_EQ(out.dirtyGlCount(), dirty + 1);

		auto result = std::dynamic_pointer_cast<TypedImage<float>>(out.sharedMem());
		ASSERT_TRUE(result);
		const int d = (int(taps.size()) - 1) / 2;
		for (int k = 0; k < int(taps.size()); ++k)
			EXPECT_FLOAT_EQ(result->at(6 + k - d, 0), taps[size_t(k)]) << "tap " << k;
		for (int y = 0; y < h; ++y)
		{
			std::vector<double> row(static_cast<size_t>(w), 0.0);
			for (int x = 0; x < w; ++x)
				row[size_t(x)] = inCpu->at(x, y);
			const auto want = referenceRow(row, taps);
			for (int x = 0; x < w; ++x)
				EXPECT_NEAR(result->at(x, y), want[size_t(x)], 1e-5) << x << ", " << y;
		}
	}
}

// The sum is taken over original values, whatever the storage of input and output.
TEST(GlConvolutionFilter, WorksOnOriginalValuesOfIntegerImagesAndVolumes)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto kernel = GlImage::createKernel({0.5f, 1.f, 0.5f});
	GlConvolutionFilter filter;
	ASSERT_TRUE(filter.setKernel(*kernel));

	ImageDescriptor inDesc(PixelType::UShort, 8, 2, 3, 1);
	inDesc.shift = 10.0; // stored = (original + 10) * 2
	inDesc.scale = 2.0;
	auto inCpu = std::make_shared<TypedImage<uint16_t>>(inDesc);
	for (int z = 0; z < 3; ++z)
		for (int y = 0; y < 2; ++y)
			for (int x = 0; x < 8; ++x)
				inCpu->at(x, y, z) = uint16_t((x * 3 + y * 7 + z * 11 + 10) * 2);
	SharedImage in(inCpu);
	ImageDescriptor outDesc(PixelType::Short, 8, 2, 3, 1);
	outDesc.shift = 0.0;
	outDesc.scale = 4.0;
	SharedImage out(std::make_shared<TypedImage<int16_t>>(outDesc));
	ASSERT_TRUE(filter.compute(in, out));
	auto result = std::dynamic_pointer_cast<TypedImage<int16_t>>(out.sharedMem());
	ASSERT_TRUE(result);
	for (int z = 0; z < 3; ++z)
		for (int y = 0; y < 2; ++y)
		{
			std::vector<double> row(8);
			for (int x = 0; x < 8; ++x)
				row[size_t(x)] = inCpu->at(x, y, z) / 2.0 - 10.0;
			const auto want = referenceRow(row, {0.5f, 1.f, 0.5f});
			for (int x = 0; x < 8; ++x)
				EXPECT_NEAR(result->at(x, y, z), want[size_t(x)] * 4.0, 0.51) << x << ", " << y << ", " << z;
		}
}

TEST(GlConvolutionFilter, ExpressionHooksReplaceInputAndCombineOutput)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto kernel = GlImage::createKernel({1.f, 1.f, 1.f});
	GlConvolutionFilter filter;
	ASSERT_TRUE(filter.setKernel(*kernel));
	SharedImage in(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 6, 1, 1, 1)));
	auto outCpu = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 6, 1, 1, 1));
	outCpu->fill(100.f);
	SharedImage out(outCpu);
	// The input is the pixel's column index; the update doubles the filtered value (factor bound by the
	// include) and adds what out holds.
	HookInclude input("vec4 PREFIX_value(vec3 tc) { return vec4(floor(tc.x * 6.0)); }\n");
	HookInclude update("uniform float PREFIX_factor;\n"
					   "vec4 PREFIX_update(vec4 v, vec3 tc) { return v * PREFIX_factor + 100.0; }\n");
	ASSERT_TRUE(filter.compute(in, out, &input, &update, false));
	auto result = std::dynamic_pointer_cast<TypedImage<float>>(out.sharedMem());
	const std::vector<double> want = referenceRow({0, 1, 2, 3, 4, 5}, {1.f, 1.f, 1.f});
	for (int x = 0; x < 6; ++x)
		EXPECT_FLOAT_EQ(result->at(x, 0), float(want[size_t(x)] * 2.0 + 100.0)) << x;
}

TEST(GlConvolutionFilter, RefusesBadKernelsAndInputs)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	GlConvolutionFilter filter;
	SharedImage a(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 4, 2, 1, 1)));
	SharedImage b(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 4, 2, 1, 1)));
	EXPECT_FALSE(filter.compute(a, b)) << "no kernel";
	GlImage twoRows(ImageDescriptor(PixelType::Float, 3, 2, 1, 1));
	GlImage bytes(ImageDescriptor(PixelType::UByte, 3, 1, 1, 1));
	EXPECT_FALSE(filter.setKernel(twoRows));
	EXPECT_FALSE(filter.setKernel(bytes));
	auto kernel = GlImage::createKernel({1.f});
	ASSERT_TRUE(filter.setKernel(*kernel));
	EXPECT_FALSE(filter.compute(a, a)) << "in place";
	SharedImage other(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 5, 2, 1, 1)));
	EXPECT_FALSE(filter.compute(a, other)) << "sizes differ";
	const int dirty = b.dirtyGlCount();
	bool ok = true;
	std::thread pool([&] { ok = filter.compute(a, b); });
	pool.join();
	EXPECT_FALSE(ok) << "no context on the pool thread";
	EXPECT_EQ(b.dirtyGlCount(), dirty);
	EXPECT_TRUE(filter.compute(a, b));
}
