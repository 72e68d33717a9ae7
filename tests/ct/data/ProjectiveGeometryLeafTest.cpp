/*
 * Checks how image-math leaves built on the same cone-beam metadata share one GeometryTagger. The
 * first leaf to be tagged owns it, declares its uniforms and uploads them, while a later leaf only
 * takes over the name. Leaves must be tagged before the tagger is fetched and filled by
 * registerEntries. One test compares the generated GLSL text, the other compiles it and uploads
 * through a real GL program, so it needs a current context.
 */
#include "ConeBeamTestSets.h"

#include "ct/data/ProjectiveGeometryImageMathLeaf.h"

#include "host/gl/Program.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// Registers what a cosine-weight leaf needs, recording every upload.
	void registerEntries(GeometryTagger& tagger, std::vector<std::string>& uploads)
	{
		// The setters keep a reference to uploads, so the vector must still exist whenever
		// arguments are set. An entry joins name and frame count, as in
		// "ConeBeamGeometry0DetSrcProj[]/2".
		auto record = [&uploads](GL::Program& program, const SharedImageSet&, const std::string& name, const std::vector<int>& frames) {
			uploads.push_back(name + "/" + std::to_string(frames.size()));
			// The trailing "[]" marks an array and is cut off to get the GLSL name. At least one
			// element is sent even without frames, because the declared array cannot have size 0.
			if (name.back() == ']')
				program.setArgument(name.substr(0, name.size() - 2), std::vector<Eigen::Vector2f>(std::max<size_t>(frames.size(), 1), Eigen::Vector2f(1, 2)));
			else
				program.setArgument(name, 0.5f);
		};
		// Keys carry neither leaf name nor prefix. They are registered in a different order from
		// the one the tests expect, which is sorted by name.
		tagger.uniformTypes["InvDetSrcRatioSquared"] = "float";
		tagger.uniformSetters["InvDetSrcRatioSquared"] = record;
		tagger.uniformTypes["DetSrcProj[]"] = "vec2";
		tagger.uniformSetters["DetSrcProj[]"] = record;
		tagger.uniformTypes["DetVerRatio"] = "float";
		tagger.uniformSetters["DetVerRatio"] = record;
		tagger.variableTypes["DetPos"] = "vec2";
		// Returns only the right-hand side of the definition. It must build the uniform names with
		// the same prefix as their declarations, or the shader would refer to undeclared names.
		tagger.variableGenerators["DetPos"] = [](const std::string& name, const std::string& prefix, const std::vector<int>&) {
			return prefix + name + "DetSrcProj[0] * " + prefix + name + "DetVerRatio";
		};
	}
}

TEST(ProjectiveGeometryLeaf, LeavesOverOneMetadataShareOneTagger)
{
	auto a = TestSets::makeProjections(3);
	auto b = TestSets::makeProjections(2);
	ProjectiveGeometryImageMathLeaf first(*a), second(*a), other(*b);
	// All three leaves go through the same two maps; this lets second find the tagger of first and
	// gives other the number 1.
	ImageMath::internal::TagMap tags;
	ImageMath::internal::CounterMap counts;
	first.tagAndAssignNames(tags, counts, "");
	second.tagAndAssignNames(tags, counts, "");
	other.tagAndAssignNames(tags, counts, "");
	EXPECT_TRUE(first.ownsTagger());
	EXPECT_FALSE(second.ownsTagger());
	EXPECT_EQ(first.leafName(), "ConeBeamGeometry0");
	EXPECT_EQ(second.leafName(), "ConeBeamGeometry0");
	EXPECT_EQ(second.geometryTagger(), first.geometryTagger());
	EXPECT_EQ(other.leafName(), "ConeBeamGeometry1");

	std::vector<std::string> uploads;
	// Registered through second but declared through first below, which works only because both
	// use one tagger.
	registerEntries(*second.geometryTagger(), uploads);
	std::string uniforms, variables;
	second.getUniformDefinitionList(uniforms, {0, 1, 2}, "p_");
	EXPECT_TRUE(uniforms.empty()) << "only the owner declares";
	first.getUniformDefinitionList(uniforms, {0, 1, 2}, "p_");
	EXPECT_EQ(uniforms, "uniform vec2 p_ConeBeamGeometry0DetSrcProj[3];\n"
						"uniform float p_ConeBeamGeometry0DetVerRatio;\n"
						"uniform float p_ConeBeamGeometry0InvDetSrcRatioSquared;\n");
	first.getVariableDefinitionList(variables, {0, 1, 2}, "p_");
	// The prefix goes on the uniforms that are read, not on the local variable.
	EXPECT_EQ(variables, "vec2 ConeBeamGeometry0DetPos = p_ConeBeamGeometry0DetSrcProj[0] * p_ConeBeamGeometry0DetVerRatio;\n");

	// A name that is only "[]" is no array.
	GeometryTagger* tagger = first.geometryTagger();
	tagger->uniformTypes["[]"] = "float";
	std::string odd;
	first.getUniformDefinitionList(odd, {0}, "");
	EXPECT_NE(odd.find("uniform float ConeBeamGeometry0[];"), std::string::npos);
	// Taken out again before first is copied.
	tagger->uniformTypes.erase("[]");

	// A copy of the owner uses its own tagger.
	ProjectiveGeometryImageMathLeaf copy(first);
	EXPECT_NE(copy.geometryTagger(), first.geometryTagger());
	EXPECT_EQ(copy.leafName(), first.leafName());
}

// The declarations compile in a real program, also for an empty frame list (GLSL has no arrays of
// size 0), and the owner uploads every uniform once.
TEST(ProjectiveGeometryLeaf, DeclarationsCompileAndUpload)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto set = TestSets::makeProjections(2);
	ProjectiveGeometryImageMathLeaf owner(*set), sharer(*set);
	ImageMath::internal::TagMap tags;
	ImageMath::internal::CounterMap counts;
	owner.tagAndAssignNames(tags, counts, "");
	sharer.tagAndAssignNames(tags, counts, "");
	std::vector<std::string> uploads;
	registerEntries(*owner.geometryTagger(), uploads);
	for (const std::vector<int>& frames : {std::vector<int>{0, 1}, std::vector<int>{}})
	{
		uploads.clear();
		std::string uniforms, variables;
		owner.getUniformDefinitionList(uniforms, frames, "");
		owner.getVariableDefinitionList(variables, frames, "");
		const std::string vs = "layout(location = 0) in vec2 position;\nvoid main() { gl_Position = vec4(position, 0.0, 1.0); }\n";
		// Uniforms stand at global scope and variables inside main, as their initializers read
		// uniforms. The output uses all three uniforms directly or through DetPos; a GLSL compiler
		// may drop an unused one.
		const std::string fs = uniforms + "out vec4 fragColor;\nvoid main() {\n" + variables +
							   "fragColor = vec4(ConeBeamGeometry0DetPos, ConeBeamGeometry0InvDetSrcRatioSquared, 1.0);\n}\n";
		std::unique_ptr<GL::Program> program;
		ASSERT_NO_THROW(program = GL::Program::fromSources(vs, fs)) << fs;
		// Uniforms are set on the enabled program, so this precedes setArguments.
		program->enable();
		// The sharer goes first, so that the empty upload list can be attributed to it.
		EXPECT_EQ(sharer.setArguments(*program, frames, ""), 0);
		EXPECT_TRUE(uploads.empty());
		EXPECT_EQ(owner.setArguments(*program, frames, ""), 1);
		program->disable();
		// The setters see the real frame count, so the second round expects "/0" although one
		// array element is sent.
		const std::string n = std::to_string(frames.size());
		EXPECT_EQ(uploads, (std::vector<std::string>{"ConeBeamGeometry0DetSrcProj[]/" + n, "ConeBeamGeometry0DetVerRatio/" + n,
													 "ConeBeamGeometry0InvDetSrcRatioSquared/" + n}));
	}
}
