#pragma once

#include "ct/data/ProjectiveGeometryImageMathLeaf.h"

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/Forward.h"
#include "host/imagemath/GlExprInterface.h"
#include "host/lib/SharedImageSet.h"

#include <string>
#include <typeindex>
#include <vector>

namespace Ostrelan::CT
{
	/// What the projective leaves (cosine, Parker and Wang weights, fan crop) have in common as image-expression
	/// nodes: they hold no image, span the frames of their projection set, are the same in every typed form,
	/// and count as the constant 1 wherever a tree holding them is evaluated on the CPU (their value exists
	/// only as GLSL). Their GL side is the shared geometry tagger's plus their own text.
	///
	/// D supplies: `hasFrameIndex`; `nameStem` (empty, or the stem of a per-pass name such as "ParkerWeights");
	/// `deviceStrategy`; `evalString`; `initTagger(GeometryTagger&)`, which adds its keys to the tagger; and
	/// optionally `ownUniforms(out, prefix)` (declared before the tagger's), `ownVariables(out, frames, prefix)`
	/// (after the tagger's) and `setOwnArguments(program, prefix)`, whose result replaces the tagger's.
	///
	/// The weight leaves carry a frame index: −1 means "the frames of the GPU pass"; a per-frame view (atFrame)
	/// fixes it, so that a program generated for one frame declares and binds that frame's geometry alone.
	template <typename D>
	class ProjectiveLeafTpl : public ProjectiveGeometryImageMathLeaf,
							  public ImageMath::ExprInterface,
							  public ImageMath::internal::GlExprInterface,
							  public ImageMath::ExprBaseTpl<D>
	{
	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		int frameIndex() const { return m_frame; }
		/// The per-pass name ("ParkerWeights0"); empty before tagging and for leaves without one.
		const std::string& name() const { return m_name; }

		/// The layout of the projections' first frame.
		ImageDescriptor imgDesc() const override { return projections->size() > 0 ? projections->get(0)->descriptor() : ImageDescriptor(); }
		int numImgs() const override { return projections->size(); }
		const ImageMath::ExprInterface* exprInterface() const override { return this; }
		/// The leaves compute one number per pixel whatever the projections' channel count.
		std::string glslType() const override { return "float"; }
		std::vector<const GlExprInterface*> children() const override { return {}; }
		std::vector<GlExprInterface*> children() override { return {}; }

		void tagAndAssignNames(ImageMath::internal::TagMap& tags, ImageMath::internal::CounterMap& counters,
			const std::string& prefix) const override
		{
			ProjectiveGeometryImageMathLeaf::tagAndAssignNames(tags, counters, prefix);
			self().initTagger(*geometryTagger());
			if (!std::string(D::nameStem).empty())
			{
				int& k = counters[std::type_index(typeid(const D*))];
				m_name = D::nameStem + std::to_string(k++);
			}
		}
		void getUniformDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& prefix) const override
		{
			self().ownUniforms(out, prefix);
			ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(out, framesFor(frames), prefix);
		}
		void getVariableDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& prefix) const override
		{
			ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(out, framesFor(frames), prefix);
			self().ownVariables(out, prefix);
		}
		int setArguments(GL::Program& program, const std::vector<int>& frames, const std::string& prefix) const override
		{
			const int n = ProjectiveGeometryImageMathLeaf::setArguments(program, framesFor(frames), prefix);
			const int own = self().setOwnArguments(program, prefix);
			return own >= 0 ? own : n;
		}

		// Forms of the tree: a copy everywhere; the per-frame view fixes the frame.
		template <typename U>
		D toTyped() const { return self(); }
		template <typename U>
		D asTyped() const { return self(); }
		D atFrame(int i) const
		{
			D view(self());
			if constexpr (D::hasFrameIndex)
				static_cast<ProjectiveLeafTpl&>(view).m_frame = i;
			return view;
		}
		D convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename L>
		D bindVariable(const L&) const { return self(); }
		template <typename F>
		void visitLeaves(F&&) const {}

		// CPU evaluation: the factor 1.
		bool cpuReady(const ImageMath::internal::CpuCheck&, int, std::string&) const { return true; }
		double valueAt(const ImageMath::internal::PixelPos&, int) const { return 1.0; }

	protected:
		explicit ProjectiveLeafTpl(const SharedImageSet& set) : ProjectiveGeometryImageMathLeaf(set) {}
		ProjectiveLeafTpl(const ProjectiveLeafTpl& o)
			: ProjectiveGeometryImageMathLeaf(o)
			, ImageMath::ExprInterface(o)
			, ImageMath::internal::GlExprInterface(o)
			, ImageMath::ExprBaseTpl<D>(o)
			, m_frame(o.m_frame)
			, m_name(o.m_name)
		{
		}
		ProjectiveLeafTpl(ProjectiveLeafTpl&& o) noexcept
			: ProjectiveGeometryImageMathLeaf(std::move(o))
			, ImageMath::ExprInterface(o)
			, ImageMath::internal::GlExprInterface(o)
			, ImageMath::ExprBaseTpl<D>(o)
			, m_frame(o.m_frame)
			, m_name(std::move(o.m_name))
		{
			o.m_name.clear();
		}
		ProjectiveLeafTpl& operator=(const ProjectiveLeafTpl&) = delete;
		~ProjectiveLeafTpl() override = default;

		// Hooks with nothing of their own.
		void ownUniforms(std::string&, const std::string&) const {}
		void ownVariables(std::string&, const std::string&) const {}
		/// −1: the result of the tagger's upload stands.
		int setOwnArguments(GL::Program&, const std::string&) const { return -1; }

		/// The frames whose geometry this leaf declares and binds: its own frame when fixed, else the pass's
		/// frames, and frame 0 for an empty list (GLSL has no empty arrays, and averages over no frame would
		/// divide by zero).
		std::vector<int> framesFor(const std::vector<int>& frames) const
		{
			if (m_frame >= 0)
				return {m_frame};
			if (frames.empty())
				return {0};
			return frames;
		}

		int m_frame = -1;
		mutable std::string m_name;

	private:
		const D& self() const { return static_cast<const D&>(*this); }
	};
}
