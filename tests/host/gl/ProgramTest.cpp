/*
 * Tests shader programs from source text to pixels: a fragment shader is built, given arguments,
 * rendered into a small float image by renderRow and read back, so that most expectations concern
 * values the GPU really produced. Sources come from literals, from registered names or from
 * resource repositories. ProgramCache derives variants from a prototype program by adding defines
 * and includes; OffsetInclude and kIncludeShader are a small pair to drive it. Tests that set
 * arguments for a render enable the program first, and each test needs a current GL context.
 */
#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiIncludable.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Sampler.h"
#include "host/gl/ShaderSources.h"
#include "host/gl/Texture.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <stdexcept>

using namespace Ostrelan;

namespace
{
	/// Renders the program into a w x 1 RGBA float image and returns its values.
	std::vector<float> renderRow(GL::ImageProgram& program, int width)
	{
		// Four channels per pixel, so the returned vector has 4 * width values and pixel x starts
		// at index 4 * x.
		GlImage target(ImageDescriptor(PixelType::Float, width, 1, 1, 4));
		EXPECT_TRUE(target.isValid());
		EXPECT_TRUE(program.compute(target));
		TypedImage<float> out(target.descriptor());
		EXPECT_TRUE(target.download(out));
		return std::vector<float>(out.pointer(), out.pointer() + out.size());
	}

	/// An include that adds a constant, addressed under its prefix.
	class OffsetInclude : public GL::MultiIncludable<OffsetInclude>
	{
	public:
		explicit OffsetInclude(float offset)
			: m_offset(offset)
		{
		}
		// Every name carries the prefix, so two includes of this class can sit in one shader. The
		// prefix "exprIn" yields the uniform exprIn_offset and the function exprIn_apply.
		std::string includeCode(const std::string& prefix) const override
		{
			return "uniform float " + prefix + "_offset;\nfloat " + prefix + "_apply(float v) { return v + " + prefix +
				"_offset; }\n";
		}
		// The key leaves the offset out, because the value arrives as a uniform and does not
		// change the generated code. Anything that does change the code would have to be part of
		// the key.
		std::string includeKey() const override { return "offset"; }
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override
		{
			// Must spell the uniform as includeCode does. Undeclared names are ignored by
			// setArgument, so a mismatch would raise no error here.
			program.setArgument(prefix + "_offset", m_offset);
			return 1;
		}

	private:
		float m_offset;
	};

	// Each macro switches on one step, and the steps run in a fixed order: exprIn, then exprOut
	// with a factor of 10, then SCALE. With no macro the shader returns base unchanged.
	const char* const kIncludeShader = R"(
out vec4 fragColor;
uniform float base;
void main()
{
	float v = base;
#ifdef INCLUDE_exprIn
	v = exprIn_apply(v);
#endif
#ifdef INCLUDE_exprOut
	v = exprOut_apply(v) * 10.0;
#endif
#ifdef SCALE
	v *= SCALE;
#endif
	fragColor = vec4(v);
}
)";
}

// Scalar and vector comparison built-ins all work in one program, with the values they should give.
TEST(GlProgram, PreambleGivesScalarAndVectorComparisons)
{
	// Stops the test before any GL call if there is no current context.
	ASSERT_TRUE(GL::hasCurrentContext());
	// Packs sixteen results into one number, a bit for each comparison. The largest sum, 65535, is
	// held exactly by a 32-bit float, so no bit is lost on the way back.
	const char* shader = R"(
out vec4 fragColor;
uniform float a;
uniform float b;
uniform int ia;
uniform int ib;
void main()
{
	bool r[16];
	r[0] = lessThan(a, b);
	r[1] = lessThanEqual(a, a);
	r[2] = greaterThan(b, a);
	r[3] = greaterThanEqual(a, b);
	r[4] = equal(a, a);
	r[5] = notEqual(a, b);
	r[6] = not(equal(a, b));
	r[7] = not(lessThan(ia, ib));
	r[8] = equal(ia, ib) || equal(true, false);
	bvec3 lt = lessThan(vec3(a), vec3(b, a, a - 1.0));
	r[9] = lt.x && !lt.y && !lt.z;
	r[10] = all(equal(ivec2(ia, ib), ivec2(1, 2)));
	r[11] = any(not(equal(vec4(a), vec4(a, a, b, a))));
	r[12] = all(greaterThanEqual(dvec2(b, b), dvec2(a, b)));
	r[13] = all(notEqual(uvec2(1u, 2u), uvec2(2u, 1u)));
	r[14] = all(lessThanEqual(vec2(a, b), vec2(a, a)));
	r[15] = all(not(bvec2(false, false)));
	float bits = 0.0;
	for (int i = 0; i < 16; ++i)
		bits += r[i] ? float(1 << i) : 0.0;
	fragColor = vec4(bits);
}
)";
	auto program = GL::ImageProgram::fromSource(shader);
	program->enable();
	program->setArgument("a", 1.0);
	program->setArgument("b", 2.0);
	program->setArgument("ia", 1);
	program->setArgument("ib", 2);
	const std::vector<float> out = renderRow(*program, 1);
	program->disable();
	// False are 3 (1 >= 2), 7 (the negation of 1 < 2), 8 (neither pair is equal) and 14 (2 <= 1
	// fails in the second component). The packed value is therefore 48759.
	const bool expected[16] = {true, true, true, false, true, true, true, false, false, true, true, true, true, true,
		false, true};
	const int bits = int(out[0]);
	for (int i = 0; i < 16; ++i)
		EXPECT_EQ(bool(bits & (1 << i)), expected[i]) << "comparison " << i;
	// GLSL itself has these comparison functions for vectors only; the scalar overloads must come
	// from the preamble.
	EXPECT_NE(GL::Program::preamble().find("bool lessThan(float a, float b)"), std::string::npos);
	// rfind with position 0 is a "starts with" test. The shader above has no version line, and
	// GLSL wants that directive ahead of other code, so assembly has to put it first.
	EXPECT_EQ(program->assembledSource(GL_FRAGMENT_SHADER).rfind("#version 450 core", 0), 0u);
}

TEST(GlProgram, ArgumentsAreConvertedToTheDeclaredType)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	// Each pixel column shows one group of arguments, so a single render of six pixels covers them
	// all. gl_FragCoord.x is 0.5 in the first column, which truncates to 0.
	const char* shader = R"(
out vec4 fragColor;
uniform float f;
uniform vec3 v3;
uniform vec2 v2;
uniform mat4 mats[2];
uniform dvec3 dv;
uniform dmat4 dm;
uniform int count;
uniform float list[3];
void main()
{
	int x = int(gl_FragCoord.x);
	vec4 p = vec4(1.0, 2.0, 3.0, 4.0);
	if (x == 0) fragColor = vec4(f, v3);
	else if (x == 1) fragColor = mats[0] * p;
	else if (x == 2) fragColor = mats[1] * p;
	else if (x == 3) fragColor = vec4(dv.x * 2.0, float(count), v2);
	else if (x == 4) fragColor = vec4(dm * dvec4(p));
	else fragColor = vec4(list[0], list[1], list[2], 0.0);
}
)";
	auto program = GL::ImageProgram::fromSource(shader);
	Eigen::Matrix4d m0 = Eigen::Matrix4d::Identity();
	// A pure translation. Since p has w = 4, the expected pixel is (1 + 20, 2 + 24, 3 + 28, 4) =
	// (21, 26, 31, 4).
	m0.col(3) << 5, 6, 7, 1;
	Eigen::Matrix4d m1;
	// The stream fills row by row and the matrix is not symmetric, so a transposed upload would
	// show. Times p it gives (5, 14, 6, 5).
	m1 << 1, 2, 0, 0, 0, 1, 0, 3, 0, 0, 2, 0, 1, 0, 0, 1;
	Eigen::Matrix4d dm = Eigen::Matrix4d::Zero();
	// One third has no exact binary form. Times w = 4 it puts 4/3 into the x of the fifth pixel.
	dm(0, 3) = 1.0 / 3.0;
	dm(1, 1) = 1;
	program->enable();
	program->setArgument("f", 0.25);                                 // double on float
	program->setArgument("v3", Eigen::Vector3d(1.5, -2.0, 3.25));     // Vector3d on vec3
	program->setArgument("v2", Eigen::Vector2d(7.0, 8.0));            // Vector2d on vec2
	program->setArgument("mats", std::vector<Eigen::Matrix4d>{m0, m1}); // array named without []
	program->setArgument("dv", Eigen::Vector3f(1.5f, 0.f, 0.f));      // float vector on a double vector
	program->setArgument("dm", dm);
	program->setArgument("count", 7.0);                              // double on int
	program->setArgument("list", std::vector<double>{0.5, 1.5, 2.5, 3.5}); // longer than the array
	program->setArgument("unused", 1.0);                             // not declared: ignored
	const std::vector<float> out = renderRow(*program, 6);
	program->disable();

	auto pixel = [&](int x) { return Eigen::Vector4f(out[4 * x], out[4 * x + 1], out[4 * x + 2], out[4 * x + 3]); };
	const Eigen::Vector4d p(1, 2, 3, 4);
	EXPECT_TRUE(pixel(0).isApprox(Eigen::Vector4f(0.25f, 1.5f, -2.f, 3.25f)));
	EXPECT_TRUE(pixel(1).isApprox((m0 * p).cast<float>())) << pixel(1).transpose();
	EXPECT_TRUE(pixel(2).isApprox((m1 * p).cast<float>())) << pixel(2).transpose();
	EXPECT_TRUE(pixel(3).isApprox(Eigen::Vector4f(3.f, 7.f, 7.f, 8.f))) << pixel(3).transpose();
	EXPECT_TRUE(pixel(4).isApprox((dm * p).cast<float>())) << pixel(4).transpose();
	EXPECT_TRUE(pixel(5).head<3>().isApprox(Eigen::Vector3f(0.5f, 1.5f, 2.5f)));

	// Every argument is recorded as given, used or not.
	EXPECT_EQ(program->arguments().at("f"), std::vector<double>{0.25});
	// Two matrices of 16 values; the record is one flat list.
	EXPECT_EQ(program->arguments().at("mats").size(), 32u);
	EXPECT_TRUE(program->arguments().count("unused"));
	// The array size comes from the declaration in the shader, and the uniform is found under its
	// name without brackets.
	EXPECT_EQ(program->uniform("mats").arraySize, 2);
	EXPECT_FALSE(program->hasUniform("unused"));

	// A value whose shape does not fit the declaration is refused with a clear error.
	EXPECT_THROW(program->setArgument("v3", Eigen::Vector2d(1, 2)), std::invalid_argument);
	// eval() turns the identity expression into a real 3x3 matrix, whose shape does not fit mat4.
	EXPECT_THROW(program->setArgument("mats", Eigen::Matrix3d::Identity().eval()), std::invalid_argument);
	// The refused values must not have left a GL error behind; the exception is the only report.
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlProgram, NamedShadersResolveOrFailClearly)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	// This source brings its own version line, so the defines have to go in after it. VALUE is
	// left open for the defines to supply.
	GL::ShaderSources::registerSource("Test/Fill.frag", "#version 450 core\nout vec4 c;\nvoid main() { c = vec4(VALUE); }\n");
	GL::ShaderSources::registerSource("Test/Broken.frag", "out vec4 c;\nvoid main() { c = undefinedThing; }\n");
	EXPECT_THROW(GL::ImageProgram("Test/Missing.frag", "", false, GL::ImageProgram::NormalizedPixelCenters,
					 GL::Program::Verbose),
		std::runtime_error);
	EXPECT_THROW(GL::ImageProgram("Test/Broken.frag"), std::runtime_error);
	EXPECT_THROW(GL::ImageProgram("Test/Fill.frag"), std::runtime_error) << "VALUE is not defined";
	GL::ImageProgram program("Test/Fill.frag", "\n#define VALUE 0.5\n");
	EXPECT_NEAR(renderRow(program, 1)[0], 0.5f, 1e-7);
	// New defines must lead to a new build of the same program object, visible as the changed
	// pixel value.
	program.setDefines("\n#define VALUE 0.75\n", 1);
	EXPECT_NEAR(renderRow(program, 1)[0], 0.75f, 1e-7);
	// One build for each set of defines.
	EXPECT_EQ(program.buildCount(), 2);
	EXPECT_THROW(GL::Program::createVertexFragment("Test/Missing.vert", "Test/Fill.frag", "", 1), std::runtime_error);
	// The registry is shared by the whole process, so the names are taken out again for the tests
	// that follow.
	GL::ShaderSources::unregisterSource("Test/Fill.frag");
	GL::ShaderSources::unregisterSource("Test/Broken.frag");
}

namespace
{
	// Holds a single entry, a shader that paints 0.5. It is asked with the part of the name after
	// "GlTestRepository/", and an unknown entry gives nullopt, which has to surface as an
	// exception when a program is made from it.
	class TestRepository : public Resource::Repository
	{
	public:
		std::string name() const override { return "GlTestRepository"; }
		bool contains(std::string_view n) const override { return n == "Shaders/Half.frag"; }
		std::optional<ByteBuffer> query(std::string_view n) const override
		{
			if (!contains(n))
				return std::nullopt;
			const std::string text = "out vec4 c;\nvoid main() { c = vec4(0.5); }\n";
			// Sized to the text alone, with no terminating zero, so the reader must go by the
			// buffer's length.
			ByteBuffer b(text.size());
			std::copy(text.begin(), text.end(), b.data());
			return b;
		}
	};
}

// Shader names reach the host's resource repositories: "Repository/entry".
TEST(GlProgram, NamesResolveThroughResourceRepositories)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	EXPECT_THROW(GL::ImageProgram("GlTestRepository/Shaders/Half.frag"), std::runtime_error) << "not announced yet";
	{
		// The inner scope ends the repository's life. Nothing here removes it by hand, yet its
		// names must stop resolving after the closing brace.
		TestRepository repository;
		Resource::addRepository(&repository);
		GL::ImageProgram program("GlTestRepository/Shaders/Half.frag");
		EXPECT_FLOAT_EQ(renderRow(program, 1)[0], 0.5f);
		// A known repository does not help an entry it lacks.
		EXPECT_THROW(GL::ImageProgram("GlTestRepository/Shaders/Other.frag"), std::runtime_error);
	}
	EXPECT_FALSE(GL::ShaderSources::find("GlTestRepository/Shaders/Half.frag")) << "withdrawn with the repository";
}

// The default capacity is ten variants; the eviction is checked at a capacity of three, which shows the
// same least-recently-used order with fewer shader builds.
TEST(GlProgramCache, BuildsEachVariantOnceAndHoldsAtMostItsCapacity)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	EXPECT_EQ(GL::ProgramCache(GL::ImageProgram::fromSource(kIncludeShader)).capacity(), 10);
	GL::ProgramCache cache(GL::ImageProgram::fromSource(kIncludeShader, "\n#define PROTOTYPE_DEFINE\n"), 3);
	EXPECT_EQ(cache.capacity(), 3);
	// Plain pointers to programs held by the cache, kept to compare identity. An entry must not be
	// used any more once its variant has been dropped.
	std::vector<GL::Program*> first;
	for (int i = 0; i < 3; ++i)
		first.push_back(cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{nullptr, nullptr},
			"\n#define SCALE " + std::to_string(i + 1) + ".0\n"));
	EXPECT_EQ(cache.buildCount(), 3);
	EXPECT_EQ(cache.size(), 3);
	// Asking again builds nothing and gives the same programs.
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{nullptr, nullptr},
					  "\n#define SCALE " + std::to_string(i + 1) + ".0\n"),
			first[size_t(i)]);
	EXPECT_EQ(cache.buildCount(), 3);
	// The variant keeps the prototype's defines and class.
	auto* variant = dynamic_cast<GL::ImageProgram*>(first[2]);
	ASSERT_NE(variant, nullptr);
	EXPECT_NE(variant->defines().find("PROTOTYPE_DEFINE"), std::string::npos);
	variant->enable();
	variant->setArgument("base", 2.0);
	// first[2] is the variant with SCALE 3.0, so base 2 gives 6.
	EXPECT_FLOAT_EQ(renderRow(*variant, 1)[0], 6.f);

	// Two more variants: still three held, the least recently used ones (SCALE 1 and 2, asked for first) gone.
	cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{}, "\n#define SCALE 11.0\n");
	cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{}, "\n#define SCALE 12.0\n");
	EXPECT_EQ(cache.size(), 3);
	// Three builds from the first loop plus these two; the repeated requests added none.
	EXPECT_EQ(cache.buildCount(), 5);
	const auto keys = cache.variantKeys();
	// Keys are listed from the most recently used on, and they show the variant's own defines
	// without those of the prototype.
	EXPECT_EQ(keys.front(), "\n#define SCALE 12.0\n");
	for (const std::string& k : keys)
	{
		// The search text is exact enough to leave "SCALE 11.0" and "SCALE 12.0" alone, as neither
		// contains "SCALE 1.0" or "SCALE 2.0".
		EXPECT_EQ(k.find("SCALE 1.0"), std::string::npos);
		EXPECT_EQ(k.find("SCALE 2.0"), std::string::npos);
	}
	cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{nullptr, nullptr}, "\n#define SCALE 1.0\n");
	EXPECT_EQ(cache.buildCount(), 6) << "a dropped variant is built again";
}

TEST(GlProgramCache, IncludesSelectVariantsAndBindTheirArguments)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	GL::ProgramCache cache(GL::ImageProgram::fromSource(kIncludeShader));
	OffsetInclude a(1.f), b(100.f);
	// The handles refer to a and b and do not keep them alive, so both objects must outlast their
	// use.
	auto inA = a.createMultiInclude("exprIn");
	auto outB = b.createMultiInclude("exprOut");

	// Null entries are empty slots. With no include and no extra define this is the bare prototype
	// shader.
	GL::Program* plain = cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{nullptr, nullptr}, "");
	GL::Program* withIn = cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{inA.get(), nullptr}, "");
	GL::Program* withBoth =
		cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{inA.get(), outB.get()}, "");
	EXPECT_NE(plain, withIn);
	EXPECT_NE(withIn, withBoth);
	EXPECT_EQ(cache.buildCount(), 3);
	EXPECT_NE(withBoth->includeCode().find("#define INCLUDE_exprOut"), std::string::npos);

	auto render = [&](GL::Program* p) {
		// The cast relies on variants having the class of the prototype, which is an ImageProgram.
		auto* ip = static_cast<GL::ImageProgram*>(p);
		ip->enable();
		ip->setArgument("base", 2.0);
		// Both includes are bound whatever the variant: plain declares neither uniform, and
		// arguments without a declaration are ignored.
		inA->setIncludeArguments(*ip, "exprIn");
		outB->setIncludeArguments(*ip, "exprOut");
		const float v = renderRow(*ip, 1)[0];
		ip->unbindImages(true);
		ip->disable();
		return v;
	};
	EXPECT_FLOAT_EQ(render(plain), 2.f);
	EXPECT_FLOAT_EQ(render(withIn), 3.f);
	// (2 + 1 + 100) * 10 = 1030: exprIn adds 1, then exprOut adds 100 and the shader multiplies by
	// 10.
	EXPECT_FLOAT_EQ(render(withBoth), 1030.f);

	// An include whose object is gone binds nothing, says so, and counts as an empty slot.
	auto dangling = std::make_unique<OffsetInclude>(5.f);
	auto inDangling = dangling->createMultiInclude("exprIn");
	// Destroys the include while its handle lives on; the handle must notice this instead of
	// reaching for the dead object.
	dangling.reset();
	EXPECT_FALSE(inDangling->isValid());
	// Has to exist before the call whose message it is meant to catch.
	LogRecorder rec(0);
	auto* p = static_cast<GL::ImageProgram*>(withIn);
	p->enable();
	inDangling->setIncludeArguments(*p, "exprIn");
	EXPECT_TRUE(rec.contains(1, "GL.MultiAbstractInclude", "Called setIncludeArguments() on an invalid include."));
	EXPECT_EQ(p->arguments().at("exprIn_offset"), std::vector<double>{1.0}) << "still the value of the live include";
	p->disable();
	// The invalid handle is treated like a null slot, so the lookup returns the existing plain
	// program and not withIn.
	EXPECT_EQ(cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{inDangling.get(), nullptr}, ""), plain);
}

// A sampler object overrides the texture's own filtering for the unit it is bound to; images bound by
// setArgument are released by unbindImages.
TEST(GlProgram, TexturesBindWithOrWithoutSampler)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const char* shader = R"(
out vec4 fragColor;
uniform sampler2D a;
uniform sampler2D b;
void main() { fragColor = vec4(texture(a, vec2(0.5, 0.5)).r, texture(b, vec2(0.5, 0.5)).r, 0.0, 0.0); }
)";
	auto program = GL::ImageProgram::fromSource(shader);
	// Sampling at 0.5 falls midway between the texel centres 0.25 and 0.75. Linear filtering gives
	// 0.5 and nearest gives either 0 or 1, so the two modes cannot be confused.
	const float values[2] = {0.f, 1.f};
	GlImage ramp(ImageDescriptor(PixelType::Float, 2, 1, 1, 1), 0, values); // nearest filtering by default
	GL::Sampler linear(GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR);
	ASSERT_NE(linear.id(), 0u);
	program->enable();
	program->setArgument("a", GL::Texture(ramp), linear);
	program->setArgument("b", ramp);
	// The recorded argument of a sampler is its texture unit. The same image is bound twice, and
	// sharing one unit would make the sampler act on both lookups.
	EXPECT_NE(program->arguments().at("a"), program->arguments().at("b")) << "two units";
	const std::vector<float> out = renderRow(*program, 1);
	EXPECT_NEAR(out[0], 0.5f, 1e-6) << "linear through the sampler";
	EXPECT_TRUE(out[1] == 0.f || out[1] == 1.f) << "nearest through the texture";
	program->unbindImages(true);
	// Starts at a value other than 0, so a query that wrote nothing would not pass for a released
	// binding.
	GLint bound = -1;
	// The binding query reports on the active unit only, so the unit is selected first.
	glActiveTexture(GL_TEXTURE0);
	glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
	EXPECT_EQ(bound, 0);
	program->disable();
}
