#pragma once

#include "host/imagemath/GlExprInterface.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Ostrelan::ImageMath::internal
{
	/// How often the GPU evaluator was asked, declined, drew an assignment and took a reduction (process
	/// totals; tests compare differences).
	struct AssignGlCounts
	{
		uint64_t attempts = 0;
		uint64_t declined = 0;
		uint64_t rendered = 0;
		uint64_t reductions = 0;
	};
	AssignGlCounts assignGlCounts();

	/// The parts of a generated shader for one tree: global declarations (uniforms and the leaves' read
	/// functions), local values (one statement per line, expecting `texCoord` (vec3), `tc` and `index` in
	/// scope), the expression text and its GLSL type.
	struct GeneratedGlsl
	{
		std::string uniforms;
		std::string variables;
		std::string text;
		std::string type;
	};
	/// Names the tree with the prefix and collects its declarations and text for the frames of a pass.
	GeneratedGlsl generateGlsl(const GlExprInterface& expr, const std::vector<int>& indices, const std::string& prefix);

	/// Array uniforms for the GL sides that live outside the evaluator (GL headers stay in one file).
	void setMatrixArrayUniform(GL::Program& program, const std::string& name, const std::vector<Eigen::Matrix4f>& values);
	void setVec3ArrayUniform(GL::Program& program, const std::string& name, const std::vector<Eigen::Vector3f>& values);
}
