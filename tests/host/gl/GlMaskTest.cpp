#include "host/core/Log.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/GlMask.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/ShaderSources.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using namespace Ostrelan;

namespace
{
	using Slots = std::vector<const GL::MultiAbstractInclude*>;

	// Writes the mask value of each pixel, handing the mask the pixel's value from _img.
	const char* const kMaskValueShader = R"(
in vec3 texCoord;
out vec4 fragColor;
uniform GenericSampler _img;
void main()
{
	float m = -1.0;
#ifdef INCLUDE_mask
	m = mask_maskValue(texCoord, texture(_img, genericCoord(texCoord)));
#endif
	fragColor = vec4(m);
}
)";

	// Two masks in one program: the product of their values (their one-argument forms).
	const char* const kTwoMasksShader = R"(
in vec3 texCoord;
out vec4 fragColor;
void main()
{
	float m = -1.0;
#if defined(INCLUDE_maskIn) && defined(INCLUDE_maskOut)
	m = maskIn_maskValue(texCoord) * maskOut_maskValue(texCoord);
#endif
	fragColor = vec4(m);
}
)";

	/// A float test image; the value at pixel (x, y, z) is given by f.
	std::unique_ptr<SharedImage> valueImage(const Eigen::Vector3i& dims, const std::function<float(int, int, int)>& f)
	{
		ImageDescriptor d(PixelType::Float, dims);
		d.setSpacing(Eigen::Vector3d(0.5, 0.75, 1.25), true);
		auto mem = std::make_shared<TypedImage<float>>(d);
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
					mem->at(x, y, z) = f(x, y, z);
		return std::make_unique<SharedImage>(std::shared_ptr<MemImage>(mem));
	}

	float patternValue(int x, int y, int z)
	{
		if (x == 1 && y == 2)
			return std::numeric_limits<float>::quiet_NaN();
		return float((x * 7 + y * 3 + z * 5) % 5) - 1.5f;
	}

	/// Renders the mask's value at every pixel of the image on the GPU through an ImageProgram variant
	/// that includes the mask under "mask".
	std::unique_ptr<TypedImage<float>> renderMaskValues(const Mask& mask, const SharedImage& values)
	{
		GlMask* form = mask.glMask();
		if (!form)
			return nullptr;
		const bool is3D = values.dimensions().z() > 1;
		GL::ProgramCache cache(GL::ImageProgram::fromSource(kMaskValueShader, GL::ImageProgram::genericSamplerDefine(is3D)));
		const auto include = form->createMultiInclude("mask");
		auto* program = static_cast<GL::ImageProgram*>(cache.getProgram(Slots{include.get()}, ""));
		GlImage target(values.descriptor());
		program->enable();
		program->setArgument("_img", *values.gl());
		EXPECT_GT(include->setIncludeArguments(*program, "mask"), 0);
		EXPECT_TRUE(program->compute(target));
		program->unbindImages();
		program->disable();
		auto out = std::make_unique<TypedImage<float>>(values.descriptor());
		EXPECT_TRUE(target.download(*out));
		return out;
	}

	/// Every pixel's GPU value equals the CPU maskValue for the pixel's value.
	void expectGpuAgreesWithCpu(const Mask& mask, const SharedImage& values, const std::string& what)
	{
		SCOPED_TRACE(what);
		auto gpu = renderMaskValues(mask, values);
		ASSERT_NE(gpu, nullptr);
		const auto* cpuValues = static_cast<const TypedImage<float>*>(values.mem());
		const Eigen::Vector3i dims = values.dimensions();
		int wrong = 0, kept = 0;
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
				{
					const int want = mask.maskValue(Eigen::Vector3i(x, y, z), cpuValues->at(x, y, z));
					const float got = gpu->at(x, y, z);
					kept += want != 0;
					if (got != float(want) && wrong++ < 5)
						ADD_FAILURE() << "pixel (" << x << ", " << y << ", " << z << "): GPU " << got << ", CPU " << want;
				}
		EXPECT_EQ(wrong, 0);
		// A meaningful case keeps some pixels and leaves some out.
		EXPECT_GT(kept, 0);
		EXPECT_LT(kept, dims.prod());
	}

	std::unique_ptr<ExplicitMask> patternedExplicitMask(const Eigen::Vector3i& dims)
	{
		auto mask = std::make_unique<ExplicitMask>(dims, 0);
		const uint8_t bytes[] = {0, 1, 2, 255, 0, 7};
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
					mask->maskImageTyped()->at(x, y, z) = bytes[(x + 2 * y + 3 * z) % 6];
		mask->maskImage()->setDirtyMem();
		return mask;
	}

	std::unique_ptr<CroppingMask> croppingMask(const Eigen::Vector3i& dims, const Eigen::Vector3i& lower,
		const Eigen::Vector3i& upper, int roundness, int roundnessDims)
	{
		auto mask = std::make_unique<CroppingMask>(dims);
		mask->setBorder(lower, upper);
		mask->setRoundness(roundness);
		mask->setRoundnessDims(roundnessDims);
		return mask;
	}

	struct MaskCase
	{
		std::string name;
		std::function<std::unique_ptr<Mask>(const Eigen::Vector3i&)> make;
	};

	std::vector<MaskCase> maskCases()
	{
		return {
			{"explicit", [](const Eigen::Vector3i& d) { return std::unique_ptr<Mask>(patternedExplicitMask(d)); }},
			{"cropping border only",
				[](const Eigen::Vector3i& d) {
					return std::unique_ptr<Mask>(croppingMask(d, {1, 2, d.z() > 1 ? 1 : 0}, {2, 1, d.z() > 1 ? 1 : 0}, 0, 0));
				}},
			{"cropping ellipse in x-y",
				[](const Eigen::Vector3i& d) { return std::unique_ptr<Mask>(croppingMask(d, {1, 0, 0}, {0, 1, 0}, 100, 0)); }},
			{"cropping rounded box in 3-D",
				[](const Eigen::Vector3i& d) { return std::unique_ptr<Mask>(croppingMask(d, {0, 1, 0}, {1, 0, 0}, 60, 1)); }},
			{"cropping inverted rounded box",
				[](const Eigen::Vector3i& d) {
					auto mask = croppingMask(d, {1, 1, 0}, {1, 0, 0}, 60, 1);
					mask->setInverted(true);
					return std::unique_ptr<Mask>(std::move(mask));
				}},
			{"intensity", [](const Eigen::Vector3i&) { return std::unique_ptr<Mask>(std::make_unique<IntensityMask>(PixelType::Float, 0.25f)); }},
		};
	}

	class GlMaskTest : public ::testing::Test
	{
	protected:
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()); }
	};
}

TEST_F(GlMaskTest, HostMaskKindsHaveGpuForms)
{
	ExplicitMask explicitMask(Eigen::Vector3i(3, 3, 1), 1);
	CroppingMask cropping(Eigen::Vector3i(3, 3, 1));
	IntensityMask intensity(PixelType::Float, 0.f);
	ASSERT_NE(explicitMask.glMask(), nullptr);
	ASSERT_NE(cropping.glMask(), nullptr);
	ASSERT_NE(intensity.glMask(), nullptr);
	// The form is made once and kept.
	EXPECT_EQ(explicitMask.glMask(), explicitMask.glMask());
	// A copy does not share the original's form (which reads the original's settings).
	CroppingMask copy = cropping;
	ASSERT_NE(copy.glMask(), nullptr);
	EXPECT_NE(copy.glMask(), cropping.glMask());
}

TEST_F(GlMaskTest, GpuValueAgreesWithCpuOnEveryPixel)
{
	for (const Eigen::Vector3i& dims : {Eigen::Vector3i(9, 7, 1), Eigen::Vector3i(8, 6, 5)})
	{
		const auto values = valueImage(dims, patternValue);
		for (const MaskCase& c : maskCases())
		{
			const auto mask = c.make(dims);
			expectGpuAgreesWithCpu(*mask, *values, c.name + (dims.z() > 1 ? " 3-D" : " 2-D"));
		}
	}
}

TEST_F(GlMaskTest, CroppingSettingsChangedAfterTheFormWasMadeReachTheGpu)
{
	const Eigen::Vector3i dims(10, 9, 1);
	const auto values = valueImage(dims, patternValue);
	auto mask = croppingMask(dims, {0, 0, 0}, {0, 0, 0}, 0, 0);
	ASSERT_NE(mask->glMask(), nullptr);
	mask->setBorder({2, 1, 0}, {1, 3, 0});
	mask->setRoundness(100);
	expectGpuAgreesWithCpu(*mask, *values, "changed cropping");
}

TEST_F(GlMaskTest, ExplicitMaskImageChangesReachTheGpu)
{
	const Eigen::Vector3i dims(6, 5, 1);
	const auto values = valueImage(dims, patternValue);
	auto mask = patternedExplicitMask(dims);
	expectGpuAgreesWithCpu(*mask, *values, "before");
	mask->maskImageTyped()->fill(0);
	mask->maskImageTyped()->at(3, 2) = 9;
	mask->maskImage()->setDirtyMem();
	expectGpuAgreesWithCpu(*mask, *values, "after");
}

TEST_F(GlMaskTest, CreateExplicitMaskGlMatchesCreateExplicitMask)
{
	for (const Eigen::Vector3i& dims : {Eigen::Vector3i(9, 7, 1), Eigen::Vector3i(7, 6, 4)})
	{
		const auto values = valueImage(dims, patternValue);
		for (const MaskCase& c : maskCases())
		{
			SCOPED_TRACE(c.name + (dims.z() > 1 ? " 3-D" : " 2-D"));
			const auto mask = c.make(dims);
			auto cpu = mask->createExplicitMask(*values);
			ASSERT_NE(cpu, nullptr);
			auto gpu = mask->glMask()->createExplicitMaskGl(*values->gl(), false);
			ASSERT_NE(gpu, nullptr);
			EXPECT_EQ(gpu->type(), PixelType::UByte);
			EXPECT_EQ(gpu->dimensions(), dims);
			EXPECT_EQ(gpu->channels(), 1);
			EXPECT_TRUE(gpu->spacing().isApprox(values->spacing()));
			TypedImage<uint8_t> back(gpu->descriptor());
			ASSERT_TRUE(gpu->download(back));
			int wrong = 0;
			for (size_t i = 0; i < back.size(); ++i)
				if (back[i] != cpu->pointer()[i] && wrong++ < 5)
					ADD_FAILURE() << "element " << i << ": GPU " << int(back[i]) << ", CPU " << int(cpu->pointer()[i]);
		}
	}
}

TEST_F(GlMaskTest, CreateExplicitMaskGlReadsOriginalValuesOfIntegerImages)
{
	// Stored bytes b with shift 10 and scale 2: original value b / 2 - 10. The threshold 20 lies on an
	// original value (b = 60), which must be left out exactly as on the CPU.
	ImageDescriptor d(PixelType::UByte, 16, 8, 1, 1);
	d.shift = 10.0;
	d.scale = 2.0;
	auto mem = std::make_shared<TypedImage<uint8_t>>(d);
	for (size_t i = 0; i < mem->size(); ++i)
		(*mem)[i] = uint8_t(i * 2 % 256);
	SharedImage image{std::shared_ptr<MemImage>(mem)};
	IntensityMask mask(PixelType::Float, 20.f);
	auto cpu = mask.createExplicitMask(image);
	auto gpu = mask.glMask()->createExplicitMaskGl(*image.gl(), false);
	ASSERT_NE(cpu, nullptr);
	ASSERT_NE(gpu, nullptr);
	TypedImage<uint8_t> back(gpu->descriptor());
	ASSERT_TRUE(gpu->download(back));
	for (size_t i = 0; i < back.size(); ++i)
		EXPECT_EQ(back[i], cpu->pointer()[i]) << "stored value " << int((*mem)[i]);
}

TEST_F(GlMaskTest, TwoMaskKindsGiveDifferentVariantsAndOneKindSharesOne)
{
	GL::ProgramCache cache(GL::ImageProgram::fromSource(kMaskValueShader, GL::ImageProgram::genericSamplerDefine(false)));
	ExplicitMask explicit2D(Eigen::Vector3i(4, 4, 1), 1);
	ExplicitMask explicit3D(Eigen::Vector3i(4, 4, 3), 1);
	CroppingMask croppingA(Eigen::Vector3i(4, 4, 1));
	CroppingMask croppingB(Eigen::Vector3i(8, 8, 1));
	IntensityMask intensity(PixelType::Float, 1.f);

	const auto a = croppingA.glMask()->createMultiInclude("mask");
	const auto b = croppingB.glMask()->createMultiInclude("mask");
	const auto e2 = explicit2D.glMask()->createMultiInclude("mask");
	const auto e3 = explicit3D.glMask()->createMultiInclude("mask");
	const auto i = intensity.glMask()->createMultiInclude("mask");

	GL::Program* pa = cache.getProgram(Slots{a.get()}, "");
	EXPECT_EQ(cache.getProgram(Slots{b.get()}, ""), pa);
	EXPECT_EQ(cache.buildCount(), 1);
	GL::Program* pe = cache.getProgram(Slots{e2.get()}, "");
	GL::Program* pi = cache.getProgram(Slots{i.get()}, "");
	EXPECT_NE(pe, pa);
	EXPECT_NE(pi, pa);
	EXPECT_NE(pi, pe);
	EXPECT_EQ(cache.buildCount(), 3);
	// The sampler of an explicit mask follows its dimension, so 2-D and 3-D masks are different code.
	EXPECT_NE(explicit2D.glMask()->fingerprint(), explicit3D.glMask()->fingerprint());
	EXPECT_NE(e2->key(), e3->key());
}

TEST_F(GlMaskTest, MasksOfOneKindLiveSideBySideUnderTwoPrefixes)
{
	const Eigen::Vector3i dims(9, 8, 1);
	auto inMask = croppingMask(dims, {2, 0, 0}, {0, 0, 0}, 0, 0);
	auto outMask = croppingMask(dims, {0, 0, 0}, {0, 3, 0}, 100, 0);
	GL::ProgramCache cache(GL::ImageProgram::fromSource(kTwoMasksShader, GL::ImageProgram::genericSamplerDefine(false)));
	const auto in = inMask->glMask()->createMultiInclude("maskIn");
	const auto out = outMask->glMask()->createMultiInclude("maskOut");
	auto* program = static_cast<GL::ImageProgram*>(cache.getProgram(Slots{in.get(), out.get()}, ""));
	GlImage target(ImageDescriptor(PixelType::Float, dims));
	program->enable();
	EXPECT_EQ(in->setIncludeArguments(*program, "maskIn"), 8);
	EXPECT_EQ(out->setIncludeArguments(*program, "maskOut"), 8);
	ASSERT_TRUE(program->compute(target));
	program->disable();
	TypedImage<float> back(target.descriptor());
	ASSERT_TRUE(target.download(back));
	for (int y = 0; y < dims.y(); ++y)
		for (int x = 0; x < dims.x(); ++x)
		{
			const Eigen::Vector3i p(x, y, 0);
			EXPECT_EQ(back.at(x, y), float(inMask->maskValue(p, 0.f) * outMask->maskValue(p, 0.f))) << x << ", " << y;
		}
}

namespace
{
	/// A program include that only provides a function of the texture coordinate.
	class CoordinateInclude : public GL::MultiIncludable<CoordinateInclude>
	{
	public:
		std::string includeCode(const std::string& prefix) const override
		{
			return "float " + prefix + "_value(vec3 t) { return t.x; }\n";
		}
		std::string includeKey() const override { return "CoordinateInclude"; }
		int setIncludeArguments(GL::Program&, const std::string&) const override { return 0; }
		using GL::AbstractInclude::setIncludeArguments;
	};

	/// A mask given by an include text and built on an expression include named "maskExpr": keeps the
	/// left part of the image (texture x below one half).
	class DependentMask : public GlMask
	{
	public:
		DependentMask()
			: GlMask("Test/DependentMask.glh")
			, m_expr(m_coordinate.createMultiInclude("maskExpr"))
		{
		}
		std::vector<const GL::MultiAbstractInclude*> dependentIncludes() const override { return {m_expr.get()}; }
		int setIncludeArguments(GL::Program&, const std::string&) const override { return 0; }
		using GlMask::setIncludeArguments;

	private:
		CoordinateInclude m_coordinate;
		std::unique_ptr<GL::MultiAbstractInclude> m_expr;
	};
}

TEST_F(GlMaskTest, IncludePathMaskWithDependentIncludeIsRenamedPerPrefix)
{
	GL::ShaderSources::registerSource("Test/DependentMask.glh",
		"float ${prefix}_maskValue(vec3 texCoord, vec4 value) { return ${prefix}Expr_value(texCoord) < 0.5 ? 1.0 : 0.0; }\n");
	DependentMask inMask, outMask;
	EXPECT_EQ(inMask.fingerprint(), "Test/DependentMask.glh");
	EXPECT_NE(inMask.includeKey().find("maskExpr=CoordinateInclude"), std::string::npos);
	const std::string code = inMask.includeCode("maskIn");
	EXPECT_NE(code.find("#define INCLUDE_maskInExpr"), std::string::npos) << code;
	EXPECT_NE(code.find("float maskInExpr_value"), std::string::npos) << code;

	// Both masks in one program: the renamed dependent includes do not collide.
	const auto in = inMask.createMultiInclude("maskIn");
	const auto out = outMask.createMultiInclude("maskOut");
	auto program = GL::ImageProgram::fromSource(kTwoMasksShader, GL::ImageProgram::genericSamplerDefine(false));
	program->addAbstractIncludeDefinition(*in);
	program->addAbstractIncludeDefinition(*out);
	GlImage target(ImageDescriptor(PixelType::Float, 6, 2, 1, 1));
	program->enable();
	ASSERT_TRUE(program->compute(target));
	program->disable();
	TypedImage<float> back(target.descriptor());
	ASSERT_TRUE(target.download(back));
	for (int x = 0; x < 6; ++x)
		EXPECT_EQ(back.at(x, 1), x < 3 ? 1.f : 0.f) << x;
	GL::ShaderSources::unregisterSource("Test/DependentMask.glh");
}

TEST_F(GlMaskTest, MissingIncludeTextLogsAndGivesNoCode)
{
	class Missing : public GlMask
	{
	public:
		Missing()
			: GlMask("Test/NoSuchMask.glh")
		{
		}
		int setIncludeArguments(GL::Program&, const std::string&) const override { return 0; }
		using GlMask::setIncludeArguments;
	} missing;
	LogRecorder rec(0);
	EXPECT_EQ(missing.includeCodeSubstitution("mask"), "");
	EXPECT_TRUE(rec.contains(4, "GL.GlMask", "Test/NoSuchMask.glh"));
	// Rendering it fails to build and reports no image rather than a wrong one.
	GlImage image(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
	EXPECT_EQ(missing.createExplicitMaskGl(image, false), nullptr);
}

TEST_F(GlMaskTest, ExplicitMaskBindsItselfUnderAName)
{
	const Eigen::Vector3i dims(5, 4, 1);
	auto mask = patternedExplicitMask(dims);
	auto program = GL::ImageProgram::fromSource(kMaskValueShader, GL::ImageProgram::genericSamplerDefine(false));
	program->addAbstractIncludeDefinition(*mask->glMask()->createMultiInclude("mask"));
	program->enable();
	EXPECT_EQ(mask->setIncludeArguments(*program, "mask"), 2);
	EXPECT_EQ(program->arguments().count("mask_image"), 1u);
	EXPECT_EQ(program->arguments().at("mask_size"), (std::vector<double>{5, 4, 1}));
	program->unbindImages();
	program->disable();
}

TEST_F(GlMaskTest, IncludeOfADestroyedMaskBindsNothingAndLogs)
{
	auto program = GL::ImageProgram::fromSource(kMaskValueShader, GL::ImageProgram::genericSamplerDefine(false));
	auto mask = std::make_unique<CroppingMask>(Eigen::Vector3i(4, 4, 1));
	const auto include = mask->glMask()->createMultiInclude("mask");
	EXPECT_TRUE(include->isValid());
	mask.reset();
	EXPECT_FALSE(include->isValid());
	EXPECT_EQ(include->code(), "");
	LogRecorder rec(0);
	program->enable();
	EXPECT_EQ(include->setIncludeArguments(*program, "mask"), 0);
	program->disable();
	EXPECT_TRUE(rec.contains(1, "GL.MultiAbstractInclude", "Called setIncludeArguments() on an invalid include."));
	EXPECT_TRUE(program->arguments().empty());
}

TEST_F(GlMaskTest, WithoutAContextTheGpuFormDeclines)
{
	CroppingMask mask(Eigen::Vector3i(4, 4, 1));
	GlImage image(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
	auto program = GL::ImageProgram::fromSource(kMaskValueShader, GL::ImageProgram::genericSamplerDefine(false));
	GlMask* form = mask.glMask();
	ASSERT_NE(form, nullptr);
	int bound = -1;
	bool rendered = true;
	std::thread worker([&] {
		bound = form->setIncludeArguments(*program, "mask");
		rendered = form->createExplicitMaskGl(image, false) != nullptr;
	});
	worker.join();
	EXPECT_EQ(bound, 0);
	EXPECT_FALSE(rendered);
	EXPECT_TRUE(program->arguments().empty());
}

TEST_F(GlMaskTest, DeformationsReachTheirIncludeSide)
{
	class CpuOnly : public Deformation
	{
	public:
		Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return Eigen::Vector3d::Ones(); }
		using Deformation::displacement;
	} cpuOnly;
	EXPECT_EQ(cpuOnly.glInclude(), nullptr);
	EXPECT_EQ(cpuOnly.fingerprint(), "");

	GlDenseDeformation dense(ImageDescriptorWorld(ImageDescriptor(PixelType::Float, 3, 3, 3, 1)));
	const Deformation& asDeformation = dense;
	const GL::AbstractInclude* include = asDeformation.glInclude();
	EXPECT_EQ(include, static_cast<const GL::AbstractInclude*>(&dense));
	EXPECT_EQ(include->includeKey(), "GlDenseDeformation3D");
}
