#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
	namespace GL
	{
		class Program;
	}
}

namespace Ostrelan::CT
{
	/// The shared description of one projection set's geometry in one generated GPU program: the
	/// uniforms and variables that the projective leaves over that set need, declared and uploaded once
	/// under one name ("ConeBeamGeometry" and the tagger's number). Entry names ending in "[]" are
	/// per-frame arrays. The maps are ordered by entry name.
	class GeometryTagger
	{
	public:
		using UniformSetter = std::function<void(GL::Program&, const SharedImageSet&, const std::string&, const std::vector<int>&)>;
		using VariableGenerator = std::function<std::string(const std::string&, const std::string&, const std::vector<int>&)>;

		GeometryTagger(const SharedImageSet* projections, int number);

		/// Registers (or replaces) a uniform entry: its GLSL type and the setter that uploads its value.
		void addUniform(const std::string& key, const std::string& type, UniformSetter setter);
		/// Registers (or replaces) a variable entry: its GLSL type and the generator of its initialiser.
		void addVariable(const std::string& key, const std::string& type, VariableGenerator generator);

		const SharedImageSet* projections = nullptr;
		std::map<std::string, UniformSetter> uniformSetters;
		std::map<std::string, std::string> uniformTypes;
		std::map<std::string, std::string> variableTypes;
		std::map<std::string, VariableGenerator> variableGenerators;
		std::string name;
	};
}
