#pragma once

#include "ct/reconstruction/operators/CBCTProjector.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Ostrelan::GL
{
	class ProgramCache;
}

namespace Ostrelan::CT
{
	/// The GPU cone-beam projector between a volume set (domain) and a cone-beam projection set (range).
	/// apply is the forward projection of the volume images into the taking-part frames of the projection
	/// set (the ray integral of the voxel values in millimetres); applyAdjoint is the backprojection of the
	/// taking-part frames into the taking-part volume images, batched by the GL texture-unit limits.
	/// Flat and cylindrical detectors, several volume images (their projections are summed), any pixel type
	/// with a GPU form on the output side (integer targets store rounded values).
	///
	/// Both directions need the GL context current on the calling thread. Results: Success; InvalidInput
	/// for projections without cone-beam metadata or inputs of more than four channels; Failure for an
	/// update expression without Variable, for an input or update expression that the expression engine
	/// refuses, and for any exception inside the GPU work (logged).
	///
	/// The whole per-pixel chain runs in one fragment pass per draw. The input is read through the "exprIn"
	/// include: an owned copy of the caller's expression, its image leaves filtered linearly or nearest as
	/// "interpolateInputApply" / "interpolateInputAdjoint" say; an input with leaves the GPU cannot read
	/// (typed or offset leaves, double or 32-bit integer images) is first evaluated into a float work set
	/// laid out like x, which the include then reads. A backprojection batch holds as many frames as the
	/// texture units allow once every set leaf of the input binds one texture per frame. An update
	/// expression whose image leaves the GPU can read is applied in the last draw of each output image (as
	/// the "exprOut" include, its Variable bound to the finished sum) into a float work set laid out like y,
	/// which is then copied into y; any other update is applied on the CPU after the projector has written
	/// its result into that work set (the Variable then reads it converted to y's pixel types).
	class GlCBCTProjector : public CBCTProjector
	{
	public:
		GlCBCTProjector(const SharedImageSet& domain, const SharedImageSet& range);
		~GlCBCTProjector() override;

		using CBCTProjector::apply;
		using CBCTProjector::applyAdjoint;
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		/// Same references, same settings, program caches of its own.
		std::unique_ptr<LinearOperator> clone() const override;

		Parameter<Eigen::Vector2d> p_fadeOff{"fadeOff", Eigen::Vector2d(-0.2, 0.1), this};
		Parameter<bool> p_interpolateInputApply{"interpolateInputApply", true, this};
		Parameter<bool> p_interpolateInputAdjoint{"interpolateInputAdjoint", true, this};
		Parameter<bool> p_localizeBackprojection{"localizeBackprojection", false, this};
		Parameter<std::optional<double>> p_backprojectionMaxTimeToGlFinish{"backprojectionMaxTimeToGlFinish", std::nullopt, this};

		/// The number of projections that one backprojection draw consumes at most (0 without a context).
		static int maxBatchSize();

	private:
		void ensurePrograms() const;
		/// False when the draws' progress asked to stop between two draws.
		bool forward(int channels, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const;
		/// False when the draws' progress asked to stop between two batches.
		bool backward(int channels, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const;

		// Made on first use, so that a projector can be built (and cloned) on a thread without GL context.
		mutable std::unique_ptr<GL::ProgramCache> m_forwardPrograms;
		mutable std::unique_ptr<GL::ProgramCache> m_backwardPrograms;
	};
}
