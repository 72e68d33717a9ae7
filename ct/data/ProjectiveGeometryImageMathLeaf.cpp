/*
 * Lets several expression leaves over one projection set share a single set of shader uniforms and
 * variables. Tagging comes first: the first leaf to meet a set's metadata creates and owns the
 * tagger, and later leaves point to it and take its name. Entries registered in the tagger are
 * then declared, defined and uploaded by the owner alone, so shared names appear once in the
 * shader. Declaration and upload must get the same prefix and frames, since names and array sizes
 * follow from them.
 */
#include "ct/data/ProjectiveGeometryImageMathLeaf.h"

#include "ct/data/ConeBeamMetadata.h"

#include "host/lib/SharedImageSet.h"

#include <typeindex>

namespace Ostrelan::CT
{
	GeometryTagger::GeometryTagger(const SharedImageSet* set, int number)
		: projections(set)
		, name("ConeBeamGeometry" + std::to_string(number))
	{
	}

	// Registering a key again replaces its entry, so leaves sharing the tagger can add the same
	// uniform without declaring it twice.
	void GeometryTagger::addUniform(const std::string& key, const std::string& type, UniformSetter setter)
	{
		uniformTypes[key] = type;
		uniformSetters[key] = std::move(setter);
	}

	void GeometryTagger::addVariable(const std::string& key, const std::string& type, VariableGenerator generator)
	{
		variableGenerators[key] = std::move(generator);
		variableTypes[key] = type;
	}

	ProjectiveGeometryImageMathLeaf::ProjectiveGeometryImageMathLeaf(const SharedImageSet& set)
		: projections(&set)
	{
	}

	ProjectiveGeometryImageMathLeaf::ProjectiveGeometryImageMathLeaf(const ProjectiveGeometryImageMathLeaf& other)
		: projections(other.projections)
		, ownTagger(other.ownTagger)
		, tagger(other.tagger)
		, name(other.name)
	{
		// A pointer to the source's own tagger would dangle once the source goes.
		if (ownTagger && other.tagger == &*other.ownTagger)
			tagger = &*ownTagger;
	}

	ProjectiveGeometryImageMathLeaf::ProjectiveGeometryImageMathLeaf(ProjectiveGeometryImageMathLeaf&& other) noexcept
		: projections(other.projections)
		, ownTagger(std::move(other.ownTagger))
		, tagger(other.tagger)
		, name(std::move(other.name))
	{
		// A moved-from optional still holds its (moved-from) value, so the address comparison
		// works here; the source must be reset after it, not before.
		if (ownTagger && other.tagger == &*other.ownTagger)
			tagger = &*ownTagger;
		other.ownTagger.reset();
		other.tagger = nullptr;
	}

	ProjectiveGeometryImageMathLeaf::~ProjectiveGeometryImageMathLeaf() = default;

	void ProjectiveGeometryImageMathLeaf::tagAndAssignNames(ImageMath::internal::TagMap& tags,
															ImageMath::internal::CounterMap& typeCounts, const std::string&) const
	{
		// Leaves over sets without metadata share the key of the absent metadata.
		const ImageMath::internal::TaggingIndex key(static_cast<const void*>(projections->components().get<ConeBeamMetadata>()));
		if (auto it = tags.find(key); it != tags.end())
		{
			tagger = const_cast<GeometryTagger*>(static_cast<const GeometryTagger*>(it->second));
			name = tagger->name;
			return;
		}
		// Numbers run per tagger type, so the first set becomes ConeBeamGeometry0 and the next
		// ConeBeamGeometry1.
		int& count = typeCounts[std::type_index(typeid(GeometryTagger))];
		const int number = count++;
		ownTagger.reset();
		ownTagger.emplace(projections, number);
		name = ownTagger->name;
		tagger = &*ownTagger;
		// The map keeps a plain pointer into this leaf, so the leaf must stay alive and in place
		// while other leaves use the tagger.
		tags[key] = tagger;
	}

	void ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(std::string& out, const std::vector<int>& frames,
																   const std::string& prefix) const
	{
		if (!ownTagger)
			return;
		const std::string p = prefix + ownTagger->name;
		std::string lines;
		for (const auto& [entry, type] : ownTagger->uniformTypes)
		{
			std::string declared = entry;
			// A key ending in "[]" gets its size put between the brackets: "[]" becomes "[3]" for
			// three frames and "[1]" for none.
			if (entry.size() >= 3 && entry.compare(entry.size() - 2, 2, "[]") == 0)
				declared = entry.substr(0, entry.size() - 1) + std::to_string(std::max<size_t>(frames.size(), 1)) + "]";
			lines += "uniform " + type + " " + p + declared + ";\n";
		}
		out += lines;
	}

	void ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(std::string& out, const std::vector<int>& frames,
																	const std::string& prefix) const
	{
		if (!ownTagger)
			return;
		std::string lines;
		for (const auto& [entry, type] : ownTagger->variableTypes)
		{
			const GeometryTagger::VariableGenerator& generate = ownTagger->variableGenerators.at(entry);
			// The variable's own name carries no prefix; the generator receives the prefix so that
			// its expression can name the prefixed uniforms.
			lines += type + " " + ownTagger->name + entry + " = " + generate(ownTagger->name, prefix, frames) + ";\n";
		}
		out += lines;
	}

	int ProjectiveGeometryImageMathLeaf::setArguments(GL::Program& program, const std::vector<int>& frames,
													  const std::string& prefix) const
	{
		if (!ownTagger)
			return 0;
		// The setter gets the key as registered, so an array's name still ends in "[]" without a
		// size.
		for (const auto& [entry, setter] : ownTagger->uniformSetters)
			setter(program, *ownTagger->projections, prefix + ownTagger->name + entry, frames);
		return 1;
	}
}
