#pragma once

#include "host/imagemath/DeviceStrategy.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class GlImage;
	class Mask;
	class SharedImage;
	class SharedImageSet;
	class ImageDescriptor;
}

namespace Ostrelan::GL
{
	class MultiAbstractInclude;
	class Program;
	class ProgramCache;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
	class GlExpr;
}

namespace Ostrelan::CT::detail
{
	class GlWorkImages;
}

namespace Ostrelan::CT
{
	/// How one call of a GPU operator reads its input, applies its update expression and writes its
	/// output; every fragment pass of the operators decides these things here and nowhere else.
	///
	/// - Input: the pass reads it through the "exprIn" include: an owned copy of the caller's expression when
	///   the GPU can read every leaf within the texture budget, else a plain leaf over the input evaluated
	///   into a float work set laid out like x (`detail::gpuInputExpression`).
	/// - Update: an update whose leaves the GPU can read is the "exprOut" include of the last draw of each
	///   output image; any other update runs on the CPU from the result in `finish`.
	/// - Output: draws go straight into y when nothing reads y, there is no update and y has no double
	///   image; otherwise into a float work set laid out like y, which `finish` writes into y.
	/// - Normalisation: `setOutputNormalization` gives the shader the image's value mapping and the type
	///   normalisation of `GlUtils::typeNormalization`.
	///
	/// A new per-pixel pass needs a fragment shader (`in vec3 texCoord`; `exprIn_value(texCoord)` for the
	/// input, `exprOut_update(value, texCoord)` under `INCLUDE_exprOut`, `maskIn_maskValue`/`maskOut_maskValue`
	/// under their `INCLUDE_` guards; store `((v + _imgShift) * _imgScale - _typeShift) / _typeScale`), its own
	/// uniforms, and one call:
	/// ```
	/// GpuPassPlan plan(input, x, frames, y, frames, update, channels, {category, "the pass's shader"});
	/// plan.drawPerFrame(programs, defines, [&](GL::Program& p, int i) { p.setArgument("_mine", ...); });
	/// plan.finish();
	/// ```
	/// Passes that draw several times per output image (the projector) use the parts: `inputInclude`,
	/// `updateInclude`, `target`, `scratch` and the static helpers. Needs the GL context on the calling
	/// thread; failures throw std::runtime_error (the operator logs them and returns Failure).
	class GpuPassPlan
	{
	public:
		/// The includes of one draw by role; absent roles are null. A program variant is keyed by them in
		/// the fixed order of `inCacheOrder` and their code follows the shader in that order.
		struct Includes
		{
			const GL::MultiAbstractInclude* deformIn = nullptr;
			const GL::MultiAbstractInclude* maskIn = nullptr;
			const GL::MultiAbstractInclude* deformOut = nullptr;
			const GL::MultiAbstractInclude* maskOut = nullptr;
			const GL::MultiAbstractInclude* exprIn = nullptr;
			const GL::MultiAbstractInclude* exprOut = nullptr;

			/// deformIn, maskIn, deformOut, maskOut, exprIn, exprOut.
			std::vector<const GL::MultiAbstractInclude*> inCacheOrder() const;
		};

		struct Options
		{
			/// Log category of the operator; the debug lines say which path the input and update took.
			std::string category;
			/// How the debug lines name the pass's shaders ("the identity operator's shader").
			std::string shaderName;
			/// The filter the pass reads the input's leaves with; none keeps the caller's filters.
			std::optional<ImageMath::MagFilter> readFilter;
			/// Texture units the pass binds besides the input and update includes (its own textures, masks,
			/// deformations); what remains of the implementation's units is the input's budget.
			int reservedUnits = 2;
			/// Where the work set and the scratch textures come from (null: made for this plan alone).
			detail::GlWorkImages* workImages = nullptr;
		};

		/// Settles the plan for the input frames of x that the pass reads and the output frames of y it
		/// writes; channels is the result's channel count. Throws when the input cannot be evaluated.
		GpuPassPlan(const ImageMath::ExprBase& input, const SharedImageSet& x, const std::vector<int>& inputFrames, SharedImageSet& y,
			const std::vector<int>& outputFrames, const ImageMath::ExprBase* update, int channels, Options options);
		~GpuPassPlan();
		GpuPassPlan(const GpuPassPlan&) = delete;
		GpuPassPlan& operator=(const GpuPassPlan&) = delete;

		/// The expression the pass reads (the copy of the input, or a leaf over its evaluation).
		const ImageMath::ExprBase& input() const { return *m_input; }
		bool inputEvaluatedFirst() const { return m_evaluatedFirst; }
		/// Whether the update is applied in the shader ("exprOut") rather than by finish on the CPU.
		bool updateInShader() const { return m_updateInclude != nullptr; }
		/// Whether the draws go into a float work set rather than y.
		bool usesWorkSet() const { return m_result != nullptr; }
		int channels() const { return m_channels; }

		/// Textures the input include binds when it reads frameCount frames.
		int inputTextures(int frameCount) const;
		/// Textures the update include binds (0 when the update is not applied in the shader).
		int updateTextures() const;

		/// The "exprIn" include reading the listed input frames (valid until the next call).
		std::unique_ptr<GL::MultiAbstractInclude> inputInclude(const std::vector<int>& frames);
		/// The "exprOut" include for output frame i, or null when the update is not applied in the shader.
		std::unique_ptr<GL::MultiAbstractInclude> updateInclude(int frame);

		/// The image that output frame i is drawn into (y's or the work set's).
		SharedImage& target(int frame);
		/// The GPU copy of target(frame); throws when there is none.
		GlImage& targetGl(int frame);
		/// Float texture k % 2 of the grid of like, with the plan's channels: two of them let several draws
		/// of one output image sum in the shader without reading the texture being written.
		GlImage& scratch(int k, const ImageDescriptor& like);
		GlImage* scratchIfMade(int k);

		/// One draw per output frame i, reading input frame i, with the includes maskIn (x's mask of frame
		/// i), maskOut (y's set-wide mask), exprIn and exprOut, the output normalisation, and the pass's
		/// own uniforms set by uniforms (may be empty). Blending off; the targets are marked GPU-newer.
		void drawPerFrame(GL::ProgramCache& programs, const std::string& defines,
			const std::function<void(GL::Program&, int frame)>& uniforms);

		/// Writes the work set into y's output frames: through the update on the CPU, or as a copy. Throws when
		/// the expression engine refuses it (y unchanged). Nothing to do when the draws went into y.
		void finish();

		/// Texture units a fragment pass can use (the smaller of the combined and the fragment limit).
		static int textureUnits();
		/// Sets _imgShift, _imgScale, _typeShift and _typeScale for a draw into an image of the descriptor;
		/// returns whether the image holds integers.
		static bool setOutputNormalization(GL::Program& program, const ImageDescriptor& target);
		/// The include of a mask's GPU form under the name; null without mask, with use off, or without GPU form.
		static std::unique_ptr<GL::MultiAbstractInclude> maskInclude(const std::shared_ptr<Mask>& mask, bool use, const std::string& name);
		/// Binds the uniforms and textures of the present includes in the given order, under their names.
		static void bindIncludes(GL::Program& program, const std::vector<const GL::MultiAbstractInclude*>& includes);

	private:
		const SharedImageSet& m_x;
		SharedImageSet& m_y;
		std::vector<int> m_outputFrames;
		const ImageMath::ExprBase* m_update;
		int m_channels;
		bool m_evaluatedFirst = false;
		std::unique_ptr<SharedImageSet> m_evaluatedInput;
		std::unique_ptr<ImageMath::ExprBase> m_input;
		std::unique_ptr<ImageMath::GlExpr> m_inputInclude;
		std::unique_ptr<ImageMath::GlExpr> m_updateInclude;
		std::unique_ptr<SharedImageSet> m_result;
		detail::GlWorkImages* m_workImages;
		std::shared_ptr<GlImage> m_scratch[2];
	};
}
