#pragma once

#include "ct/data/GeometryTagger.h"

#include "host/imagemath/GlExprInterface.h"

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	/// The part that every projective image-expression leaf (cosine weight, Parker and Wang weights,
	/// fan crop) shares: naming by the projection set's metadata during tagging, so that all leaves over
	/// one set share one `GeometryTagger`, and the declaration, definition and upload of the tagger's
	/// entries by the leaf that owns it.
	class ProjectiveGeometryImageMathLeaf
	{
	public:
		explicit ProjectiveGeometryImageMathLeaf(const SharedImageSet& projections);
		/// A copy that owned a tagger uses its own copy of it.
		ProjectiveGeometryImageMathLeaf(const ProjectiveGeometryImageMathLeaf& other);
		ProjectiveGeometryImageMathLeaf(ProjectiveGeometryImageMathLeaf&& other) noexcept;
		ProjectiveGeometryImageMathLeaf& operator=(const ProjectiveGeometryImageMathLeaf&) = delete;
		virtual ~ProjectiveGeometryImageMathLeaf();

		void tagAndAssignNames(ImageMath::internal::TagMap& tags, ImageMath::internal::CounterMap& typeCounts,
							   const std::string& prefix) const;
		/// Declares the tagger's uniforms when this leaf owns it; an array gets one element per frame (at
		/// least one, since GLSL has no empty arrays).
		void getUniformDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& prefix) const;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& prefix) const;
		/// Uploads the tagger's uniforms when this leaf owns it: 1 then, 0 otherwise.
		int setArguments(GL::Program& program, const std::vector<int>& frames, const std::string& prefix) const;

		const SharedImageSet& projectionSet() const { return *projections; }
		/// The tagger in use (null before the first tagging); leaf kinds register their entries into it.
		GeometryTagger* geometryTagger() const { return tagger; }
		const std::string& leafName() const { return name; }
		bool ownsTagger() const { return ownTagger.has_value(); }

	protected:
		const SharedImageSet* projections = nullptr;
		mutable std::optional<GeometryTagger> ownTagger;
		mutable GeometryTagger* tagger = nullptr;
		mutable std::string name;
	};
}
