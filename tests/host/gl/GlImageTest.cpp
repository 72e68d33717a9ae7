#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;

namespace
{
	/// Values spanning the type's range, the extremes included.
	template <typename T>
	std::vector<T> spanningValues(size_t n)
	{
		std::vector<T> v(n);
		const double lo = std::is_floating_point_v<T> ? -1000.0 : double(std::numeric_limits<T>::lowest());
		const double hi = std::is_floating_point_v<T> ? 1000.0 : double(std::numeric_limits<T>::max());
		for (size_t i = 0; i < n; ++i)
			v[i] = T(std::round(lo + (hi - lo) * double(i) / double(n - 1)));
		return v;
	}

	template <typename T>
	void roundTrip(PixelType type, int channels, int slices)
	{
		const ImageDescriptor desc(type, 5, 3, slices, channels);
		TypedImage<T> cpu(desc);
		const auto values = spanningValues<T>(cpu.size());
		std::copy(values.begin(), values.end(), cpu.pointer());

		GlImage gpu(cpu);
		ASSERT_TRUE(gpu.isValid()) << pixelTypeName(type) << " " << channels << " channels";
		EXPECT_EQ(gpu.is3D(), slices > 1);
		EXPECT_EQ(gpu.isNormalized(), isIntegerPixelType(type));
		TypedImage<T> back(desc);
		ASSERT_TRUE(gpu.download(back));
		for (size_t i = 0; i < cpu.size(); ++i)
		{
			if constexpr (sizeof(T) == 4 && std::is_integral_v<T>)
			{
				// 32-bit integers are kept as normalised floats: 24 significant bits of the full range.
				EXPECT_NEAR(double(back[i]), double(cpu[i]), 512.0) << i;
			}
			else
				EXPECT_EQ(back[i], cpu[i]) << pixelTypeName(type) << " value " << i;
		}
	}
}

// Upload and download give back what was stored, for every pixel type with a GPU form, 2-D and 3-D,
// one to four channels.
TEST(GlImage, RoundTripsEveryPixelType)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	for (int slices : {1, 4})
		for (int channels : {1, 2, 3, 4})
		{
			roundTrip<int8_t>(PixelType::Byte, channels, slices);
			roundTrip<uint8_t>(PixelType::UByte, channels, slices);
			roundTrip<int16_t>(PixelType::Short, channels, slices);
			roundTrip<uint16_t>(PixelType::UShort, channels, slices);
			roundTrip<int32_t>(PixelType::Int, channels, slices);
			roundTrip<uint32_t>(PixelType::UInt, channels, slices);
			roundTrip<float>(PixelType::Float, channels, slices);
		}
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlImage, HalfFloatKeepsHalfPrecision)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ImageDescriptor desc(PixelType::HFloat, 4, 1, 1, 1);
	TypedImage<float> cpu(desc);
	cpu[0] = 1.5f;
	cpu[1] = -2048.f;
	cpu[2] = 0.1f;      // not representable: nearest half is 0.0999755859375
	cpu[3] = 65504.f;   // the largest half
	GlImage gpu(cpu);
	ASSERT_TRUE(gpu.isValid());
	EXPECT_EQ(gpu.internalFormat(), unsigned(GL_R16F));
	TypedImage<float> back(desc);
	ASSERT_TRUE(gpu.download(back));
	EXPECT_EQ(back[0], 1.5f);
	EXPECT_EQ(back[1], -2048.f);
	EXPECT_FLOAT_EQ(back[2], 0.0999755859375f);
	EXPECT_EQ(back[3], 65504.f);
}

TEST(GlImage, RefusesWhatItCannotHold)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	EXPECT_FALSE(GlImage::hasGpuForm(PixelType::Double));
	EXPECT_FALSE(GlImage(ImageDescriptor(PixelType::Double, 4, 4, 1, 1)).isValid());
	EXPECT_FALSE(GlImage(ImageDescriptor(PixelType::Float, 4, 4, 1, 5)).isValid()) << "five channels";
	EXPECT_FALSE(GlImage(ImageDescriptor(PixelType::Float, 0, 4, 1, 1)).isValid()) << "empty";
	// A CPU image of another size or type is not uploaded or downloaded.
	GlImage gpu(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
	TypedImage<float> other(ImageDescriptor(PixelType::Float, 4, 3, 1, 1));
	TypedImage<uint8_t> otherType(ImageDescriptor(PixelType::UByte, 4, 4, 1, 1));
	EXPECT_FALSE(gpu.upload(other));
	EXPECT_FALSE(gpu.download(other));
	EXPECT_FALSE(gpu.download(otherType));
	EXPECT_FALSE(gpu.update(std::vector<float>(15, 0.f)));
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlImage, UpdateCloneKernelAndRawFormats)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	// update() takes stored values; integer targets take the integer storage rule.
	GlImage bytes(ImageDescriptor(PixelType::UByte, 4, 1, 1, 1));
	ASSERT_TRUE(bytes.update({1.4f, 2.5f, 300.f, -1.f}));
	TypedImage<uint8_t> b(bytes.descriptor());
	ASSERT_TRUE(bytes.download(b));
	EXPECT_EQ(b[0], 1);
	EXPECT_EQ(b[1], 3);
	EXPECT_EQ(b[2], 44);
	EXPECT_EQ(b[3], 255);

	// A clone is an independent texture with the same pixels and value mapping.
	bytes.setShift(2.0);
	bytes.setScale(0.5);
	auto copy = bytes.clone();
	ASSERT_TRUE(copy && copy->isValid());
	EXPECT_NE(copy->id(), bytes.id());
	EXPECT_EQ(copy->shift(), 2.0);
	EXPECT_EQ(copy->scale(), 0.5);
	ASSERT_TRUE(bytes.update({0.f, 0.f, 0.f, 0.f}));
	TypedImage<uint8_t> c(copy->descriptor());
	ASSERT_TRUE(copy->download(c));
	EXPECT_EQ(c[2], 44);

	// A clone as a volume is a 3-D texture also for one slice, for a program with a 3-D sampler: same size,
	// format, value mapping and pixels.
	ASSERT_FALSE(copy->is3D());
	auto volume = copy->cloneAsVolume();
	ASSERT_TRUE(volume && volume->isValid());
	EXPECT_TRUE(volume->is3D());
	EXPECT_EQ(volume->target(), unsigned(GL_TEXTURE_3D));
	EXPECT_EQ(volume->dimensions(), copy->dimensions());
	EXPECT_EQ(volume->internalFormat(), copy->internalFormat());
	EXPECT_EQ(volume->shift(), 2.0);
	EXPECT_EQ(volume->scale(), 0.5);
	TypedImage<uint8_t> v(volume->descriptor());
	ASSERT_TRUE(volume->download(v));
	for (size_t i = 0; i < 4; ++i)
		EXPECT_EQ(v[i], c[i]) << i;

	// The filter kernel: N x 1 float, nearest filtering, clamped at the edges.
	auto kernel = GlImage::createKernel({0.25f, 0.5f, 0.25f});
	ASSERT_TRUE(kernel);
	EXPECT_EQ(kernel->width(), 3);
	EXPECT_EQ(kernel->height(), 1);
	EXPECT_EQ(kernel->type(), PixelType::Float);
	EXPECT_EQ(kernel->magFilter(), GL_NEAREST);
	EXPECT_EQ(kernel->wrap(), GL_CLAMP_TO_EDGE);
	GLint filter = 0, wrap = 0;
	glGetTextureParameteriv(kernel->id(), GL_TEXTURE_MAG_FILTER, &filter);
	glGetTextureParameteriv(kernel->id(), GL_TEXTURE_WRAP_S, &wrap);
	EXPECT_EQ(filter, GL_NEAREST);
	EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
	EXPECT_FALSE(GlImage::createKernel({}));

	// An explicit integer format keeps the values as they are.
	const uint32_t raw[4] = {0u, 7u, 100000u, 4000000000u};
	GlImage labels(PixelType::UInt, 2, 2, 1, 1, GL_R32UI, raw);
	ASSERT_TRUE(labels.isValid());
	EXPECT_FALSE(labels.isNormalized());
	TypedImage<uint32_t> l(labels.descriptor());
	ASSERT_TRUE(labels.download(l));
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(l[size_t(i)], raw[i]);
	auto labelVolume = labels.cloneAsVolume();
	ASSERT_TRUE(labelVolume && labelVolume->is3D());
	EXPECT_FALSE(labelVolume->isNormalized());
	TypedImage<uint32_t> lv(labelVolume->descriptor());
	ASSERT_TRUE(labelVolume->download(lv));
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(lv[size_t(i)], raw[i]);
	const float rawFloat[2] = {-3.5f, 1e20f};
	GlImage floats(PixelType::Float, 2, 1, 1, 1, GL_R32F, rawFloat);
	TypedImage<float> f(floats.descriptor());
	ASSERT_TRUE(floats.download(f));
	EXPECT_EQ(f[0], -3.5f);
	EXPECT_EQ(f[1], 1e20f);
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlUtils, NormalisedValuesMapToStorage)
{
	struct Case
	{
		PixelType type;
		double one;  // storage of normalised 1
		double zero; // storage of normalised 0
	};
	const Case cases[] = {{PixelType::Byte, 127, -128}, {PixelType::UByte, 255, 0}, {PixelType::Short, 32767, -32768},
		{PixelType::UShort, 65535, 0}, {PixelType::Int, 2147483647.0, -2147483648.0}, {PixelType::UInt, 4294967295.0, 0},
		{PixelType::Float, 1, 0}, {PixelType::Double, 1, 0}, {PixelType::HFloat, 1, 0}};
	for (const Case& c : cases)
	{
		const ImageDescriptor d(c.type, 1, 1, 1, 1);
		EXPECT_EQ(GlUtils::normalizedToStorage(d, 1.0), c.one) << pixelTypeName(c.type);
		EXPECT_EQ(GlUtils::normalizedToStorage(d, 0.0), c.zero) << pixelTypeName(c.type);
		EXPECT_DOUBLE_EQ(GlUtils::storageToNormalized(d, GlUtils::normalizedToStorage(d, 0.3)), 0.3);
	}
}

// The GPU reads of an integer image see the normalised values that GlUtils describes.
TEST(GlUtils, ShadersSeeTheDescribedNormalisation)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const char* shader = R"(
in vec3 texCoord;
out vec4 fragColor;
uniform sampler2D src;
void main() { fragColor = texture(src, texCoord.xy); }
)";
	auto program = GL::ImageProgram::fromSource(shader);
	TypedImage<int16_t> cpu(ImageDescriptor(PixelType::Short, 3, 1, 1, 1));
	cpu[0] = -32768;
	cpu[1] = 0;
	cpu[2] = 1000;
	GlImage src(cpu);
	GlImage dst(ImageDescriptor(PixelType::Float, 3, 1, 1, 1));
	program->enable();
	program->setArgument("src", src);
	ASSERT_TRUE(program->compute(dst));
	program->unbindImages(true);
	program->disable();
	TypedImage<float> out(dst.descriptor());
	ASSERT_TRUE(dst.download(out));
	for (int i = 0; i < 3; ++i)
		EXPECT_NEAR(out[size_t(i)], GlUtils::storageToNormalized(cpu.descriptor(), cpu[size_t(i)]), 1e-6);
}

namespace
{
	/// Writes a constant into a GPU image (through the renderer, as GPU algorithms do).
	void fillOnGpu(GlImage& target, float value)
	{
		auto program = GL::ImageProgram::fromSource("out vec4 c;\nuniform float v;\nvoid main() { c = vec4(v); }\n");
		program->enable();
		program->setArgument("v", value);
		ASSERT_TRUE(program->compute(target));
		program->disable();
	}
}

TEST(SharedImageSync, GpuWritesReachTheCpuAndBack)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto cpu = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 4, 3, 2, 1));
	cpu->fill(1.f);
	SharedImage image(cpu);
	EXPECT_TRUE(image.isMemCurrent());
	EXPECT_FALSE(image.hasGl());

	// CPU to GPU: the GPU copy is made from the CPU copy.
	GlImage* gl = image.gl();
	ASSERT_TRUE(gl && gl->isValid());
	{
		TypedImage<float> check(cpu->descriptor());
		ASSERT_TRUE(gl->download(check));
		EXPECT_EQ(check[7], 1.f);
	}

	// GPU to CPU: without setDirtyGl the CPU copy stays authoritative...
	fillOnGpu(*gl, 5.f);
	EXPECT_EQ(static_cast<TypedImage<float>*>(image.mem())->at(1, 1, 1), 1.f);
	// ...and after it the CPU copy is refreshed on demand, without stale reads.
	image.setDirtyGl();
	EXPECT_FALSE(image.isMemCurrent());
	auto mem = std::dynamic_pointer_cast<TypedImage<float>>(image.sharedMem());
	ASSERT_TRUE(mem);
	EXPECT_EQ(mem->at(3, 2, 1), 5.f);
	EXPECT_TRUE(image.isMemCurrent());

	// CPU written again: the GPU copy is refreshed when next asked for.
	mem->fill(9.f);
	image.setDirtyMem();
	EXPECT_FALSE(image.isGlCurrent());
	gl = image.gl();
	ASSERT_TRUE(gl);
	TypedImage<float> check(cpu->descriptor());
	ASSERT_TRUE(gl->download(check));
	EXPECT_EQ(check[0], 9.f);
	EXPECT_EQ(check[23], 9.f);
	EXPECT_TRUE(image.isGlCurrent() && image.isMemCurrent());
}

TEST(SharedImageSync, GpuOnlyImageGetsACpuCopyOnDemandAndPoolThreadsSeeNoStaleData)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto gpu = std::make_shared<GlImage>(ImageDescriptor(PixelType::UShort, 4, 4, 1, 1));
	fillOnGpu(*gpu, 0.25f);
	SharedImage image(gpu);
	EXPECT_FALSE(image.hasMem());
	MemImage* mem = image.mem();
	ASSERT_TRUE(mem);
	EXPECT_EQ(static_cast<TypedImage<uint16_t>*>(mem)->at(2, 3), 16384) << "0.25 of 65535, rounded";

	// A newer GPU copy cannot be read on a pool thread: the sync declines instead of handing out old pixels.
	fillOnGpu(*gpu, 1.f);
	image.setDirtyGl();
	bool synced = true;
	std::thread pool([&] { synced = image.syncMem(); });
	pool.join();
	EXPECT_FALSE(synced);
	EXPECT_FALSE(image.isMemCurrent());
	EXPECT_EQ(static_cast<TypedImage<uint16_t>*>(image.mem())->at(0, 0), 65535);

	// Double images have no GPU copy: the sync says so.
	SharedImage doubles(std::make_shared<TypedImage<double>>(ImageDescriptor(PixelType::Double, 2, 2, 1, 1)));
	EXPECT_EQ(doubles.gl(), nullptr);
	EXPECT_FALSE(doubles.syncGl());
}
