#pragma once

#include "host/core/Log.h"
#include "host/imagemath/ReductionWrapperBase.h"
#include "host/imagemath/TypedEvaluation.h"
#include "host/lib/SharedImageSet.h"

#include <limits>
#include <memory>
#include <string>
#include <type_traits>

namespace Ostrelan::ImageMath::internal
{
	template <typename Op>
	constexpr ReduceKind reduceKindOf()
	{
		if constexpr (std::is_same_v<Op, ImgOps::add>)
			return ReduceKind::Sum;
		else if constexpr (std::is_same_v<Op, ImgOps::mult>)
			return ReduceKind::Product;
		else if constexpr (std::is_same_v<Op, ImgOps::max>)
			return ReduceKind::Max;
		else
		{
			static_assert(std::is_same_v<Op, ImgOps::min>, "reductions sum, multiply, or take the maximum or minimum");
			return ReduceKind::Min;
		}
	}

	/// Reduces a tree over single images or typed images: the pixel type of the first leaf of run-time element
	/// type (or of the tree's own descriptor) selects the typed form, which the parallel kernel reduces.
	template <typename Op, typename X>
	bool reduceImageExpr(const X& expr, int frame, Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions, std::string& why)
	{
		PixelType type = expr.imgDesc().pixelType;
		bool found = false;
		expr.visitLeaves([&](const auto& leaf) {
			using L = std::decay_t<decltype(leaf)>;
			if constexpr (L::isDynamic)
			{
				if (!found && leaf.image())
				{
					type = leaf.image()->descriptor().pixelType;
					found = true;
				}
			}
		});
		bool ok = false;
		const bool known = dispatchPixelType(type, [&](auto tag) {
			using T = decltype(tag);
			const auto typed = expr.template toTyped<T>();
			ok = reduceTyped(typed, reduceKindOf<Op>(), frame, result, positions, why);
		});
		if (!known)
			why = "pixel type " + std::to_string(int(type)) + " has no CPU path";
		return known && ok;
	}

	/// A reduction node over a copy of the expression, with the operator and a frame selection (every frame
	/// when empty).
	template <typename Op, typename X>
	class ReductionWrapperTpl : public ReductionWrapperBase, public ReductionWrapperGl
	{
	public:
		ReductionWrapperTpl(const X& expression, const Op& op = Op(), Selection selection = Selection())
			: ReductionWrapperBase(selection)
			, m_expression(expression)
			, m_op(op)
			, m_selection(selection)
		{
		}

		GlExprInterface& operandGl() override { return m_expression; }
		const GlExprInterface& operandGl() const override { return m_expression; }
		const ImgOps::BinaryImgOpGl& opGl() const override { return m_op; }

		Eigen::VectorXd reduce(std::vector<Eigen::Vector4i>* positions = nullptr) const override
		{
			Eigen::VectorXd result;
			if (reduceGl(result, positions))
				return result;
			std::string why;
			bool ok = true;
			if constexpr (X::kind == 2)
				ok = reduceSet(result, positions, why);
			else
				ok = reduceImageExpr<Op>(m_expression, 0, result, positions, why);
			if (!ok)
			{
				LOG_ERROR("ImageMath", "Cannot reduce the expression: " << why);
				return Eigen::VectorXd();
			}
			return result;
		}
		using ReductionWrapperBase::reduce;

	private:
		/// Every selected frame is reduced through its single-image form, one column per frame: on the calling
		/// thread (GPU first) unless the frame is one-dimensional or CPU-only, in which case it is queued for the
		/// thread pool. Sums and products combine the selected columns with the operator; maxima and minima go
		/// through vec4argmax / vec4argmin, unselected frames holding the start value (so a set without a
		/// selected frame gives the lowest or highest double and positions of -1).
		bool reduceSet(Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions, std::string& why) const
		{
			const ImageDescriptor d = m_expression.imgDesc();
			const int channels = d.channels > 0 ? d.channels : 0;
			constexpr ReduceKind kind = reduceKindOf<Op>();
			constexpr bool extreme = kind == ReduceKind::Max || kind == ReduceKind::Min;
			result = Eigen::VectorXd::Constant(channels, kind == ReduceKind::Product ? 1.0 : 0.0);
			if (positions)
				positions->assign(size_t(channels), Eigen::Vector4i(-1, -1, -1, -1));
			const int frames = m_expression.numImgs();
			// Columns of frames that are not reduced keep the start value, which every value beats.
			const double start = kind == ReduceKind::Max ? std::numeric_limits<double>::lowest()
														 : (kind == ReduceKind::Min ? std::numeric_limits<double>::max() : 0.0);
			Eigen::MatrixXd columns = Eigen::MatrixXd::Constant(channels, frames > 0 ? frames : 0, start);
			std::vector<std::vector<Eigen::Vector4i>> where(size_t(frames > 0 ? frames : 0));
			std::vector<int> selected, queued;
			std::vector<std::unique_ptr<ReductionWrapperBase>> wrappers;
			for (int i = 0; i < frames; ++i)
			{
				if (!m_selection.isSelected(i, Selection::EmptyIsAll))
					continue;
				if (!framesAvailable(i, why))
					return false;
				selected.push_back(i);
				auto frameExpr = m_expression.atFrame(i);
				using FrameExpr = decltype(frameExpr);
				using FrameNode = ReductionWrapperTpl<Op, FrameExpr>;
				if (frameExpr.imgDesc().dimension() == 1 || frameExpr.deviceStrategy() == DeviceStrategy::CpuOnly)
				{
					// The CPU copies are fetched (downloaded, if only a GPU copy exists) here, on the thread that may
					// hold the GL context: the pool's threads have none.
					frameExpr.visitLeaves([](const auto& leaf) {
						using L = std::decay_t<decltype(leaf)>;
						if constexpr (SourceTraits<typename L::SourceType>::isImage)
							if (leaf.image())
								(void)leaf.image()->syncMem();
					});
					wrappers.push_back(std::make_unique<FrameNode>(frameExpr, m_op));
					queued.push_back(i);
					continue;
				}
				const Eigen::VectorXd v = FrameNode(frameExpr, m_op).reduce(positions ? &where[size_t(i)] : nullptr);
				if (v.size() != channels)
				{
					why = "frame " + std::to_string(i) + " gave " + std::to_string(v.size()) + " values for " + std::to_string(channels) + " channels";
					return false;
				}
				columns.col(i) = v;
			}
			if (!wrappers.empty() && !reduceThreadPool(columns, queued, std::move(wrappers), positions ? &where : nullptr))
			{
				why = "a frame reduced on the thread pool gave no result";
				return false;
			}
			if constexpr (extreme)
			{
				combineExtremes(columns, where, result, positions);
				return true;
			}
			bool any = false;
			for (int i : selected)
			{
				for (int c = 0; c < channels; ++c)
				{
					const double v = columns(c, i);
					if (kind == ReduceKind::Sum)
						result[c] += v;
					else if (kind == ReduceKind::Product)
						result[c] *= v;
					else if (!any || (kind == ReduceKind::Max ? v > result[c] : v < result[c]))
					{
						result[c] = v;
						if (positions && size_t(c) < where[size_t(i)].size())
						{
							Eigen::Vector4i p = where[size_t(i)][size_t(c)];
							p[3] = i;
							(*positions)[size_t(c)] = p;
						}
					}
				}
				any = true;
			}
			return true;
		}

		/// One maximum (minimum) per channel over the frames' columns, with the frame that holds it.
		static void combineExtremes(const Eigen::MatrixXd& columns, const std::vector<std::vector<Eigen::Vector4i>>& where, Eigen::VectorXd& result,
									std::vector<Eigen::Vector4i>* positions)
		{
			ImagePositions perImage(size_t(columns.rows()), Eigen::Matrix<int, 4, Eigen::Dynamic>::Constant(4, columns.cols(), -1));
			if (positions)
			{
				for (Eigen::Index i = 0; i < columns.cols(); ++i)
					for (size_t c = 0; c < perImage.size() && c < where[size_t(i)].size(); ++c)
					{
						perImage[c].col(i) = where[size_t(i)][c];
						perImage[c](3, i) = int(i);
					}
				positions->clear();
			}
			if constexpr (reduceKindOf<Op>() == ReduceKind::Max)
				result = vec4argmax(columns, perImage, positions);
			else
				result = vec4argmin(columns, perImage, positions);
		}

		bool framesAvailable(int i, std::string& why) const
		{
			bool ok = true;
			m_expression.visitLeaves([&](const auto& leaf) {
				using L = std::decay_t<decltype(leaf)>;
				if constexpr (SourceTraits<typename L::SourceType>::isSet)
				{
					const int n = leaf.image() ? leaf.image()->size() : 0;
					if (ok && n != 1 && i >= n)
					{
						why = "an operand set of " + std::to_string(n) + " images has no frame " + std::to_string(i);
						ok = false;
					}
				}
			});
			return ok;
		}

		X m_expression;
		Op m_op;
		Selection m_selection;
	};
}
