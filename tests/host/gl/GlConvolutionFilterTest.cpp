#include "host/gl/GlConvolutionFilter.h"
#include "host/gl/MultiIncludable.h"
#include "host/gl/Program.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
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

namespace
{
	/// The rows of a float image, through the filter with the kernel of these taps, against the plain loop;
	/// returns the largest difference relative to the largest reference value.
	double relativeError(GlConvolutionFilter& filter, const std::vector<float>& taps, const TypedImage<float>& input,
		bool& usedFourier)
	{
		const ImageDescriptor& desc = input.descriptor();
		auto kernel = GlImage::createKernel(taps);
		EXPECT_TRUE(filter.setKernel(*kernel));
		auto copy = std::make_shared<TypedImage<float>>(desc);
		std::copy(input.pointer(), input.pointer() + desc.size(), copy->pointer());
		SharedImage in(copy);
		SharedImage out(std::make_shared<TypedImage<float>>(desc));
		EXPECT_TRUE(filter.compute(in, out));
		usedFourier = filter.lastUsedFourier();
		auto result = std::dynamic_pointer_cast<TypedImage<float>>(out.sharedMem());
		double largest = 0.0, error = 0.0;
		for (int z = 0; z < desc.slices; ++z)
			for (int y = 0; y < desc.height; ++y)
				for (int c = 0; c < desc.channels; ++c)
				{
					std::vector<double> row(static_cast<size_t>(desc.width));
					for (int x = 0; x < desc.width; ++x)
						row[size_t(x)] = input.pointer()[((size_t(z) * desc.height + y) * desc.width + x) * desc.channels + c];
					const std::vector<double> want = referenceRow(row, taps);
					for (int x = 0; x < desc.width; ++x)
					{
						const double got = result->pointer()[((size_t(z) * desc.height + y) * desc.width + x) * desc.channels + c];
						largest = std::max(largest, std::abs(want[size_t(x)]));
						error = std::max(error, std::abs(got - want[size_t(x)]));
					}
				}
		return largest > 0.0 ? error / largest : error;
	}
}

// The spectral form gives the direct sums, without wrap-around, for kernels shorter and longer than the
// rows, odd and even, below, at and above the length from which it is chosen by default, for transform
// lengths of 2 to 2048 (every way its stages are grouped: by four, by two, a single one left) and for
// kernels of twice the row's width, as the ramp filter's.
TEST(GlConvolutionFilter, SpectralAndDirectFormsGiveThePlainSums)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const int crossover = GlConvolutionFilter::fourierFromTaps();
	struct Case
	{
		int taps, width, height, slices, channels;
	};
	const std::vector<Case> cases = {{1, 64, 3, 1, 1}, {2, 64, 3, 1, 1}, {7, 100, 5, 1, 1}, {crossover - 1, 64, 4, 1, 1},
		{crossover, 64, 4, 1, 1}, {crossover + 1, 64, 4, 1, 1}, {64, 64, 3, 1, 1}, {129, 128, 5, 1, 1}, {257, 128, 2, 1, 1},
		{300, 100, 3, 1, 1}, {33, 40, 3, 2, 2}, {65, 50, 2, 1, 4}, {1, 2, 2, 1, 1}, {2, 3, 2, 1, 1}, {3, 6, 2, 1, 1}, {5, 12, 2, 1, 2},
		{3, 30, 2, 1, 1}, {5, 1000, 2, 1, 1}, {3, 2000, 2, 1, 1}, {125, 63, 2, 1, 1}, {127, 64, 2, 2, 1}};
	std::mt19937 random(7);
	std::uniform_real_distribution<float> uniform(-1.f, 1.f);
	// One filter per method for every case, as a user keeps one and changes its kernel: each builds its
	// shader variants once (a build takes seconds on llvmpipe in the sanitised build).
	const GlConvolutionFilter::Method methods[] = {
		GlConvolutionFilter::Method::Direct, GlConvolutionFilter::Method::Fourier, GlConvolutionFilter::Method::Automatic};
	GlConvolutionFilter filters[3];
	for (int k = 0; k < 3; ++k)
		filters[k].setMethod(methods[k]);
	for (const Case& c : cases)
	{
		const std::string name = std::to_string(c.taps) + " taps, " + std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
			std::to_string(c.slices) + ", " + std::to_string(c.channels) + " channels";
		const ImageDescriptor desc(PixelType::Float, c.width, c.height, c.slices, c.channels);
		// A ramp under a box kernel: each output is an arithmetic series, known in closed form.
		TypedImage<float> ramp(desc);
		for (size_t i = 0; i < desc.size(); ++i)
			ramp.pointer()[i] = float((i / size_t(c.channels)) % size_t(c.width));
		const std::vector<float> box(size_t(c.taps), 1.f);
		TypedImage<float> noise(desc);
		for (size_t i = 0; i < desc.size(); ++i)
			noise.pointer()[i] = uniform(random);
		std::vector<float> taps(size_t(c.taps));
		for (float& t : taps)
			t = uniform(random);
		for (int k = 0; k < 3; ++k)
		{
			const GlConvolutionFilter::Method method = methods[k];
			bool fourier = false;
			EXPECT_LE(relativeError(filters[k], box, ramp, fourier), 1e-5) << name << ", ramp, method " << int(method);
			EXPECT_EQ(fourier, method == GlConvolutionFilter::Method::Fourier || (method == GlConvolutionFilter::Method::Automatic && c.taps >= crossover))
				<< name;
			EXPECT_LE(relativeError(filters[k], taps, noise, fourier), 1e-5) << name << ", random, method " << int(method);
		}
		// The closed form of the ramp's sums: out(x) = sum of j over the window [x - (N - 1 - d), x + d] within the row.
		const int d = (c.taps - 1) / 2;
		std::vector<double> row(static_cast<size_t>(c.width));
		for (int x = 0; x < c.width; ++x)
			row[size_t(x)] = x;
		const std::vector<double> sums = referenceRow(row, box);
		for (int x = 0; x < c.width; ++x)
		{
			const long lo = std::max(0, x - (c.taps - 1 - d)), hi = std::min(c.width - 1, x + d);
			ASSERT_EQ(sums[size_t(x)], double((lo + hi) * (hi - lo + 1) / 2)) << "the reference loop itself, " << name;
		}
	}
}

// An input expression and an update expression take part in the spectral form as in the direct one.
TEST(GlConvolutionFilter, SpectralFormAppliesTheExpressionHooks)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const int w = 40;
	std::vector<float> taps(33);
	for (size_t k = 0; k < taps.size(); ++k)
		taps[k] = float(k % 5) - 1.5f;
	auto kernel = GlImage::createKernel(taps);
	GlConvolutionFilter filter;
	filter.setMethod(GlConvolutionFilter::Method::Fourier);
	ASSERT_TRUE(filter.setKernel(*kernel));
	SharedImage in(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, w, 3, 1, 1)));
	auto outCpu = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, w, 3, 1, 1));
	outCpu->fill(100.f);
	SharedImage out(outCpu);
	HookInclude input("vec4 PREFIX_value(vec3 tc) { return vec4(floor(tc.x * 40.0)); }\n");
	HookInclude update("uniform float PREFIX_factor;\n"
					   "vec4 PREFIX_update(vec4 v, vec3 tc) { return v * PREFIX_factor + 100.0; }\n");
	ASSERT_TRUE(filter.compute(in, out, &input, &update, false));
	EXPECT_TRUE(filter.lastUsedFourier());
	auto result = std::dynamic_pointer_cast<TypedImage<float>>(out.sharedMem());
	std::vector<double> row(static_cast<size_t>(w));
	for (int x = 0; x < w; ++x)
		row[size_t(x)] = x;
	const std::vector<double> want = referenceRow(row, taps);
	for (int y = 0; y < 3; ++y)
		for (int x = 0; x < w; ++x)
			EXPECT_NEAR(result->at(x, y), want[size_t(x)] * 2.0 + 100.0, 1e-4) << x << ", " << y;
}
