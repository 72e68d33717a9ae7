#pragma once

#include "host/imagemath/GlExprInterface.h"
#include "host/imagemath/ImgOps.h"
#include "host/lib/Selection.h"

#include <Eigen/Core>

#include <memory>

#include <vector>

namespace Ostrelan::ImageMath::internal
{
	/// A reduction of an expression over all its pixels (and the selected frames of a set) to one value per
	/// channel. It is not an expression itself.
	class ReductionWrapperBase
	{
	public:
		explicit ReductionWrapperBase(Selection selection = Selection()) : m_selection(std::move(selection)) {}
		virtual ~ReductionWrapperBase() = default;

		virtual GlExprInterface& operandGl() = 0;
		virtual const GlExprInterface& operandGl() const = 0;
		virtual const ImgOps::BinaryImgOpGl& opGl() const = 0;
		/// One value per channel; with positions, where the maximum or minimum is reached (x, y, z, frame).
		/// Empty when the expression cannot be reduced (the reason is logged).
		virtual Eigen::VectorXd reduce(std::vector<Eigen::Vector4i>* positions = nullptr) const = 0;
		void reduce(Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions) const { result = reduce(positions); }

		const Selection& selection() const { return m_selection; }

	private:
		Selection m_selection;
	};

	/// The GPU reduction of a reduction node over single images: the expression is drawn into a float texture
	/// and folded per channel in double. It declines (false) on pool threads, without a context, for sets of
	/// several frames, one-dimensional or CPU-only expressions, and for trees whose images have no GPU copy
	/// yet (unless the tree is GPU-only); the CPU kernels then run.
	class ReductionWrapperGl
	{
	public:
		virtual ~ReductionWrapperGl() = default;
		bool reduceGl(Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions) const;
	};

	/// Per-image positions of a set reduction: one matrix per channel, column j holding where image j reached
	/// its extreme (x, y, z, j), or (-1, -1, -1, -1) for an image that was not reduced.
	using ImagePositions = std::vector<Eigen::Matrix<int, 4, Eigen::Dynamic>>;

	/// Combines the per-image maxima of a set (column j of values = image j, one row per channel; unreduced
	/// images hold the lowest finite double) into one maximum per channel. With out, the position of each
	/// channel's maximum is appended in channel order (earlier entries are kept): the first image, in image
	/// order, with the strictly largest value wins, so among equal values the lowest index does, and a NaN
	/// never replaces (a NaN of image 0 stays). values must have a column; positions one matrix per channel
	/// when out is given. Neither input is changed.
	Eigen::VectorXd vec4argmax(const Eigen::MatrixXd& values, const ImagePositions& positions, std::vector<Eigen::Vector4i>* out = nullptr);
	/// The same for minima (unreduced images hold the highest finite double).
	Eigen::VectorXd vec4argmin(const Eigen::MatrixXd& values, const ImagePositions& positions, std::vector<Eigen::Vector4i>* out = nullptr);

	/// Reduces every node on a thread pool that lives for this call: node k's values go to column
	/// columns[k] of results (which must have a row per channel and those columns). With positions, entry
	/// columns[k] (the list is grown to results' column count) receives node k's positions, one per channel.
	/// A node that does not deliver one value per row leaves NaN in its column and makes the call return false
	/// (the reason is logged). Returns when all nodes are done.
	bool reduceThreadPool(Eigen::MatrixXd& results, const std::vector<int>& columns, std::vector<std::unique_ptr<ReductionWrapperBase>> wrappers,
		std::vector<std::vector<Eigen::Vector4i>>* positions = nullptr);
}
